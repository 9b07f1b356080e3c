/*
 * Builds paths under a root folder taken once from the environment, checks names that come from
 * outside before joining them to a folder, and quotes paths for the shell.
 */
#include "DevicePath.h"

#include <cstdlib>

const std::string& device_root() {
    // Read once: the environment does not change while the process runs.
    // Never destroyed: threads that read device paths may outlive main.
    static const std::string* root = [] {
        const char* r = std::getenv("DEVICE_ROOT");
        std::string s = r ? r : "";
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        // A root of "/" becomes empty, otherwise "/dev" would turn into "//dev".
        if (s == "/") s.clear();
        return new std::string(s);
    }();
    return *root;
}

std::string device_path(const char* absPath) {
    if (!absPath) return device_root();
    if (absPath[0] != '/') return absPath;  // relative paths stay relative
    return device_root() + absPath;
}

bool join_user_path(const std::string& dir, const std::string& name, std::string& out) {
    if (name.empty() || name[0] == '/') return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string comp = name.substr(start, end - start);
        // An empty component is allowed only at the end: "a/" passes, "a//b" is refused. Only a
        // whole ".." is refused, so "a..b" passes.
        if (comp == ".." || (comp.empty() && end != name.size())) return false;
        start = end + 1;
    }
    if (name.find('\0') != std::string::npos) return false;
    out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return true;
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}
