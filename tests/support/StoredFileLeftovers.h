// What writes of a stored file left next to it: names in its folder that
// begin with the file's name and ".tmp", apart from the bare ".tmp" name
// (where tests plant links and folders). Empty after every finished write.
#pragma once
#include <dirent.h>

#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::string> stored_file_leftovers(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp";
    std::vector<std::string> left;
    if (DIR* d = opendir(dir.c_str())) {
        for (struct dirent* e; (e = readdir(d));) {
            std::string n = e->d_name;
            if (n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0) left.push_back(n);
        }
        closedir(d);
    }
    return left;
}

}  // namespace testsupport
