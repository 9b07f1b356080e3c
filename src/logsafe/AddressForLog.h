// Stream addresses carry stream keys and passwords: what the engine and the
// UI back-end may write to a log about one. Shared by both, so they cut the
// same way.
#pragma once
#include <string>

// An address as the log may show it: no stream key, password or librtmp
// option, whatever the address's form ("rtmp://host[:port]/app" at most).
// User information is looked for only in the authority; an authority that
// is not host[:port] is not shown at all.
std::string rtmp_url_for_log(const char* url);

// A line of free text (a library's message) as the log may show it: every
// address in it cut as above, and any word with a user-information part
// ("key@host") cut to what follows its last '@'.
std::string rtmp_text_for_log(const std::string& text);
