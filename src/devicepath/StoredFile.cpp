#include "StoredFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace {

std::string dir_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Turns of the writers of one file in this process. A lock that lives only
// in this process: no other user can hold it (a flock on the folder could be
// held by anyone who can open the folder), and waiting for it has a bound.
class WriterTurns {
public:
    bool take(const std::string& path, int waitMs) {
        std::unique_lock<std::mutex> l(lock_);
        Turn& t = turns_[path];
        ++t.waiting;
        bool got = free_.wait_until(l, std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs),
                                    [&] { return !t.busy; });
        --t.waiting;
        // Timed out: the holder still has its turn and removes the entry.
        if (got) t.busy = true;
        return got;
    }
    void give(const std::string& path) {
        std::lock_guard<std::mutex> l(lock_);
        auto it = turns_.find(path);
        if (it == turns_.end()) return;
        if (it->second.waiting == 0) turns_.erase(it);
        else it->second.busy = false;
        free_.notify_all();
    }

private:
    struct Turn {
        bool busy = false;
        int waiting = 0;
    };
    std::mutex lock_;
    std::condition_variable free_;
    std::map<std::string, Turn> turns_;  // only files being written
};

WriterTurns& writer_turns() {
    static WriterTurns* t = new WriterTurns();  // writers may run while the process ends
    return *t;
}

struct Owner {
    bool keep = false;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// A temporary file next to path that no other file occupied: a fresh name
// each time, created exclusively (never through a link). fd or -1.
int open_temporary(const std::string& path, std::string& tmp) {
    std::string name = path + ".tmp-XXXXXX";
    int fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd >= 0) tmp = name;
    return fd;
}

bool write_all(int fd, const void* data, size_t len) {
    const char* p = (const char*)data;
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

bool write_turn(const std::string& path, const void* data, size_t len, const Owner& owner, bool (*beforeRename)()) {
    std::string tmp;
    int fd = open_temporary(path, tmp);
    if (fd < 0) return false;
    bool ok = fchmod(fd, owner.mode) == 0 && write_all(fd, data, len);
    // Only root may give a file away; a failure there leaves our owner.
    if (ok && owner.keep && fchown(fd, owner.uid, owner.gid) != 0 && geteuid() == 0) ok = false;
    ok = ok && fsync(fd) == 0;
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
    sync_folder_of(path);
    return true;
}

bool write_in_turn(const std::string& path, const void* data, size_t len, const Owner& owner,
                   bool (*beforeRename)()) {
    // Writers of one file take turns, so the text that lands last is the
    // one written last.
    if (!writer_turns().take(path, STORED_FILE_TURN_WAIT_MS)) return false;
    bool ok = write_turn(path, data, len, owner, beforeRename);
    writer_turns().give(path);
    return ok;
}

}  // namespace

bool sync_folder_of(const std::string& path) {
    int dir = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    bool ok = fsync(dir) == 0;
    close(dir);
    return ok;
}

bool write_stored_file(const std::string& path, const void* data, size_t len, mode_t mode,
                       bool (*beforeRename)()) {
    Owner owner;
    owner.mode = mode;
    return write_in_turn(path, data, len, owner, beforeRename);
}

bool replace_stored_file_keeping_mode(const std::string& path, const void* data, size_t len) {
    Owner owner;
    owner.mode = 0644;
    struct stat old;
    if (stat(path.c_str(), &old) == 0) {
        if (!S_ISREG(old.st_mode)) return false;
        owner.keep = true;
        owner.mode = old.st_mode & 07777;
        owner.uid = old.st_uid;
        owner.gid = old.st_gid;
    }
    return write_in_turn(path, data, len, owner, nullptr);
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
