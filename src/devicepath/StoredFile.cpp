#include "StoredFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

std::string dir_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

int open_exclusive(const std::string& tmp, mode_t mode) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(tmp.c_str(), flags, mode);
    if (fd < 0 && errno == EEXIST && unlink(tmp.c_str()) == 0) fd = open(tmp.c_str(), flags, mode);
    return fd;
}

bool write_locked(const std::string& path, const void* data, size_t len, mode_t mode, bool (*beforeRename)()) {
    std::string tmp = path + ".tmp";
    int fd = open_exclusive(tmp, mode);
    if (fd < 0) return false;
    fchmod(fd, mode);  // whatever the umask
    const char* p = (const char*)data;
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    bool ok = done == len && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    if (beforeRename && !beforeRename()) return false;
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool write_stored_file(const std::string& path, const void* data, size_t len, mode_t mode,
                       bool (*beforeRename)()) {
    // Writers of one folder take turns (processes too: the NDI profile has
    // several), so no writer replaces another's temporary file half written.
    int dir = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) flock(dir, LOCK_EX);
    bool ok = write_locked(path, data, len, mode, beforeRename);
    if (dir >= 0) {
        if (ok) fsync(dir);
        close(dir);  // releases the lock
    }
    return ok;
}

StoredRead read_stored_file(const std::string& path, size_t maxBytes, std::string& out) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return StoredRead::Missing;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return StoredRead::Missing;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return StoredRead::NotRegular;
    }
    if ((unsigned long long)st.st_size > maxBytes) {
        close(fd);
        return StoredRead::TooBig;
    }
    // Read one byte past the bound: a file that grew since fstat is caught.
    out.resize(maxBytes + 1);
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = read(fd, &out[got], out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    if (got > maxBytes) {
        out.clear();
        return StoredRead::TooBig;
    }
    out.resize(got);
    return StoredRead::Ok;
}
