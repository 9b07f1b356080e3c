#include "AddressForLog.h"

#include <algorithm>
#include <cctype>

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

}  // namespace

std::string rtmp_url_for_log(const char* url) {
    if (!url) return "";
    std::string u = percent_decoded(url);
    size_t scheme = u.find("://");
    // Without a scheme the text's shape is unknown (it may be a bare key):
    // none of it is logged.
    if (scheme == std::string::npos) return "(not an rtmp:// address)";
    size_t hostStart = scheme + 3;
    // librtmp takes options after a space ("playpath=", "pubPasswd=" ...); a
    // key may also come as a query or a fragment.
    const char* kCuts = " \t?#";
    u.erase(std::min(u.size(), u.find_first_of(kCuts, hostStart)));
    // The authority ends at the first '/'; "user:password@" is looked for
    // only inside it, so an '@' in a key is never taken for its end.
    size_t authEnd = std::min(u.size(), u.find('/', hostStart));
    size_t at = u.rfind('@', authEnd == 0 ? 0 : authEnd - 1);
    if (at != std::string::npos && at >= hostStart && at < authEnd) {
        u.erase(hostStart, at + 1 - hostStart);
        authEnd -= at + 1 - hostStart;
    }
    for (size_t i = 0; i < scheme; ++i)
        if (!isalpha((unsigned char)u[i])) return "(not an rtmp:// address)";
    // What cannot be read as host[:port] (a '\' for the '/', a key in the
    // port) is not shown.
    if (!plain_host_port(u.substr(hostStart, authEnd - hostStart))) return u.substr(0, hostStart) + "(address not shown)";
    // The application is kept only when a further path segment follows it:
    // a lone segment may be the key itself.
    size_t appStart = authEnd < u.size() ? authEnd : std::string::npos;
    if (appStart != std::string::npos) {
        size_t keyStart = u.find('/', appStart + 1);
        bool keyFollows = keyStart != std::string::npos && keyStart + 1 < u.size();
        u.erase(keyFollows ? keyStart : appStart);
    }
    for (char& c : u)
        if ((unsigned char)c < 0x20 || c == 0x7F) c = '?';
    return u;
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
