#include "AddressForLog.h"
#include "LogSink.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace {

// %XX escapes decoded, repeatedly (a key may hide behind "%252F"); a bad
// escape is kept as it is.
std::string percent_decoded(std::string u) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (int round = 0; round < 4; ++round) {
        std::string d;
        for (size_t i = 0; i < u.size(); ++i) {
            if (u[i] == '%' && i + 2 < u.size() && hex(u[i + 1]) >= 0 && hex(u[i + 2]) >= 0) {
                d += (char)(hex(u[i + 1]) * 16 + hex(u[i + 2]));
                i += 2;
            } else {
                d += u[i];
            }
        }
        if (d == u) break;
        u = d;
    }
    return u;
}

bool host_char(char c) { return isalnum((unsigned char)c) || c == '.' || c == '-' || c == '_'; }

// host[:port] with a plain host name or address (or [IPv6]) and a numeric
// port: anything else may be a key typed in the wrong place.
bool plain_host_port(const std::string& a) {
    size_t hostEnd;
    if (!a.empty() && a[0] == '[') {
        hostEnd = a.find(']');
        if (hostEnd == std::string::npos) return false;
        for (size_t i = 1; i < hostEnd; ++i)
            if (!isxdigit((unsigned char)a[i]) && a[i] != ':' && a[i] != '.') return false;
        ++hostEnd;
    } else {
        hostEnd = std::min(a.size(), a.find(':'));
        if (!std::all_of(a.begin(), a.begin() + (long)hostEnd, host_char)) return false;
    }
    if (hostEnd == a.size()) return true;
    if (a[hostEnd] != ':') return false;
    std::string port = a.substr(hostEnd + 1);
    return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
        return isdigit((unsigned char)c);
    });
}

// What one reading of an address shows and hides.
struct AddressReading {
    std::string shown;
    std::vector<std::string> hidden;      // whole texts not shown
    std::vector<std::string> shownParts;  // scheme, host[:port], host, application
};

const char* const kNotAnAddress = "(not an rtmp:// address)";

AddressReading read_address(std::string u) {
    AddressReading r;
    size_t scheme = u.find("://");
    bool schemeOk = scheme != std::string::npos && scheme > 0;
    for (size_t i = 0; schemeOk && i < scheme; ++i) schemeOk = isalpha((unsigned char)u[i]) != 0;
    // Without a scheme the text's shape is unknown (it may be a bare key):
    // none of it is logged.
    if (!schemeOk) {
        r.shown = kNotAnAddress;
        r.hidden.push_back(u);
        return r;
    }
    r.shownParts.push_back(u.substr(0, scheme));
    size_t hostStart = scheme + 3;
    // librtmp takes options after a space ("playpath=", "pubPasswd=",
    // "socks=" ...); a key may also come as a query or a fragment.
    size_t cut = u.find_first_of(" \t?#", hostStart);
    if (cut != std::string::npos) {
        r.hidden.push_back(u.substr(cut));
        u.erase(cut);
    }
    // The authority ends at the first '/'; "user:password@" is looked for
    // only inside it, so an '@' in a key is never taken for its end.
    size_t authEnd = std::min(u.size(), u.find('/', hostStart));
    size_t at = u.rfind('@', authEnd == 0 ? 0 : authEnd - 1);
    if (at != std::string::npos && at >= hostStart && at < authEnd) {
        r.hidden.push_back(u.substr(hostStart, at - hostStart));
        u.erase(hostStart, at + 1 - hostStart);
        authEnd -= at + 1 - hostStart;
    }
    // What cannot be read as host[:port] (a '\' for the '/', a key in the
    // port, a ';') is not shown.
    std::string auth = u.substr(hostStart, authEnd - hostStart);
    if (!plain_host_port(auth)) {
        r.hidden.push_back(u.substr(hostStart));
        r.shown = u.substr(0, hostStart) + "(address not shown)";
        return r;
    }
    r.shownParts.push_back(auth);
    if (!auth.empty() && auth[0] != '[') r.shownParts.push_back(auth.substr(0, auth.find(':')));
    if (authEnd < u.size()) {
        // The application is shown only in the usual "app/key" form: a
        // lone segment may be the key itself, and in a longer path librtmp
        // takes "app/instance" for the application, which a key may be.
        std::string path = u.substr(authEnd + 1);
        size_t slash = path.find('/');
        bool usual = slash != std::string::npos && slash > 0 && slash + 1 < path.size() &&
                     path.find('/', slash + 1) == std::string::npos;
        if (usual) {
            r.shownParts.push_back(path.substr(0, slash));
            r.hidden.push_back(path.substr(slash + 1));
            u.erase(authEnd + 1 + slash);
        } else {
            if (!path.empty()) r.hidden.push_back(path);
            u.erase(authEnd);
        }
    }
    for (char& c : u)
        if ((unsigned char)c < 0x20 || c == 0x7F) c = '?';
    r.shown = u;
    return r;
}

// librtmp's option names: a hidden option's name is masked only when it is
// not one of these ("Unknown option KEY" names a key).
bool librtmp_option_name(const std::string& s) {
    static const char* const names[] = {"socks", "app", "tcUrl", "pageUrl", "swfUrl", "flashVer", "conn",
                                        "playpath", "playlist", "live", "subscribe", "jtv", "token", "swfhash",
                                        "swfsize", "swfVfy", "swfAge", "start", "stop", "buffer", "timeout",
                                        "pubUser", "pubPasswd", "rtmp", "rtmps", "rtmpt", "rtmpe"};
    for (const char* n : names)
        if (s == n) return true;
    return false;
}

}  // namespace

std::string rtmp_url_for_log(const char* url) {
    if (!url) return "";
    return read_address(percent_decoded(url)).shown;
}

std::vector<std::string> rtmp_url_shown_parts(const char* url) {
    std::vector<std::string> out;
    if (!url) return out;
    for (const std::string& u : {std::string(url), percent_decoded(url)}) {
        AddressReading r = read_address(u);
        out.insert(out.end(), r.shownParts.begin(), r.shownParts.end());
    }
    return out;
}

namespace {
std::vector<std::string> hidden_texts(const char* url, bool shortOnes) {
    std::vector<std::string> out;
    if (!url || !*url) return out;
    AddressReading readings[2] = {read_address(url), read_address(percent_decoded(url))};
    std::vector<std::string> shown;
    for (const AddressReading& r : readings) shown.insert(shown.end(), r.shownParts.begin(), r.shownParts.end());
    auto keep = [&](std::string s) {
        if (s.empty()) return;
        bool isShort = s.size() < 3 || (s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) {
                                            return isdigit((unsigned char)c);
                                        }));
        if (isShort != shortOnes) return;
        if (std::find(shown.begin(), shown.end(), s) != shown.end() || librtmp_option_name(s)) return;
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    };
    // Where librtmp, a resolver or a server may cut an address into pieces.
    const char* kSeparators = "/:@?&=#;,\\ \t\r\n%\"'";
    for (const AddressReading& r : readings)
        for (const std::string& h : r.hidden) {
            keep(h);
            size_t from = 0;
            while (from <= h.size()) {
                size_t end = std::min(h.size(), h.find_first_of(kSeparators, from));
                if (end > from && !(from == 0 && end == h.size())) keep(h.substr(from, end - from));
                from = end + 1;
            }
        }
    return out;
}
}  // namespace

std::vector<std::string> rtmp_url_hidden_texts(const char* url) { return hidden_texts(url, false); }

std::vector<std::string> rtmp_url_short_hidden_texts(const char* url) { return hidden_texts(url, true); }

std::string rtmp_text_for_log(const std::string& text, const char* url) {
    std::string out = rtmp_text_for_log(text);
    auto wordChar = [](char c) { return isalnum((unsigned char)c) != 0; };
    for (const std::string& t : rtmp_url_short_hidden_texts(url))
        for (size_t at = out.find(t); at != std::string::npos;) {
            bool alone = (at == 0 || !wordChar(out[at - 1])) &&
                         (at + t.size() >= out.size() || !wordChar(out[at + t.size()]));
            if (alone) out.replace(at, t.size(), LOG_MASK);
            at = out.find(t, at + (alone ? strlen(LOG_MASK) : 1));
        }
    return out;
}

std::string rtmp_url_without_user(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    size_t hostStart = scheme + 3;
    size_t authEnd = std::min(url.size(), url.find_first_of("/ \t?#", hostStart));
    size_t at = url.rfind('@', authEnd == 0 ? 0 : authEnd - 1);
    if (at == std::string::npos || at < hostStart || at >= authEnd) return url;
    return url.substr(0, hostStart) + url.substr(at + 1);
}

std::string rtmp_text_for_log(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find_first_of(" \t\r\n", i);
        if (end == std::string::npos) end = text.size();
        if (end == i) {
            out += text[i++];
            continue;
        }
        std::string word = text.substr(i, end - i);
        size_t scheme = word.find("://");
        if (scheme != std::string::npos) {
            // Letters before "://" are the scheme; what comes before them
            // ("(addr:", a quote) stays.
            size_t s = scheme;
            while (s > 0 && isalpha((unsigned char)word[s - 1])) --s;
            word = word.substr(0, s) + rtmp_url_for_log(word.c_str() + s);
        } else {
            std::string d = percent_decoded(word);
            size_t at = d.rfind('@');
            if (at != std::string::npos) word = d.substr(at + 1);
        }
        out += word;
        i = end;
    }
    return out;
}
