/*
 * Replaces a file through a synced temporary file and a rename, undoing the temporary file when
 * writing or renaming fails.
 */
#include "SafeWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {
void fsync_dir_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    // For "/name" the text before the slash is empty, and the folder is the root.
    if (dir.empty()) dir = "/";
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}
}  // namespace

int safe_replace_file(const std::string& path, const void* data, size_t len, mode_t mode, bool (*beforeRename)()) {
    const std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Retries once, and only when the name was taken and could be removed; other open errors fail
    // at once.
    if (fd < 0 && errno == EEXIST && unlink(tmp.c_str()) == 0)
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    fchmod(fd, mode);
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    // Synced before the rename, so the new name cannot reach the disk ahead of the content.
    bool ok = done == len && fsync(fd) == 0;
    // close() stands first so that it runs even after a failed write.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(tmp.c_str());
        return -1;
    }
    if (beforeRename && !beforeRename()) return -1;
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    fsync_dir_of(path);
    return 0;
}
