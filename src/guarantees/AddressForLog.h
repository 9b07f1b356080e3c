// Stream addresses carry stream keys and passwords: what the engine and the
// UI back-end may write to a log about one. Shared by both, so they cut the
// same way. This only decides which parts of an address are shown; the log
// sink (LogSink.h) masks every other part, by value, in every line.
#pragma once
#include <string>
#include <vector>

// An address as the log may show it: at most the scheme, a plain
// host[:port] and, for the usual "app/key" form (exactly two path segments),
// the application name. User information, the key and all after it,
// librtmp's options after a space, a query, and an authority that is not
// host[:port] are never shown.
std::string rtmp_url_for_log(const char* url);

// Every text of the address that rtmp_url_for_log does not show (whole, and
// cut at the separators librtmp and a resolver cut it at, both as written
// and with %XX escapes decoded), for the log sink to mask wherever it
// appears. Texts too short or too common to mask (under 3 characters, a
// port number) and texts that are shown are left out.
std::vector<std::string> rtmp_url_hidden_texts(const char* url);
// The hidden texts too short or too common for the sink to mask wherever
// they appear (under 3 characters, up to 5 digits).
std::vector<std::string> rtmp_url_short_hidden_texts(const char* url);

// The parts of the address that a log shows on their own (scheme,
// host[:port], host, application).
std::vector<std::string> rtmp_url_shown_parts(const char* url);

// A line of free text (a library's message) as the log may show it: every
// address in it cut as above, and any word with a user-information part
// ("key@host") cut to what follows its last '@'.
std::string rtmp_text_for_log(const std::string& text);
// The same for a line about one address (a library's message while it
// reads or uses it): also the address's short hidden texts are masked where
// they stand as words of their own.
std::string rtmp_text_for_log(const std::string& text, const char* url);

// The address without its user information ("user:password@"), which no
// RTMP server takes in the address: librtmp would take the user for the
// host.
std::string rtmp_url_without_user(const std::string& url);
