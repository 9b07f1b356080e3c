#include "StoredFile.h"

#include <errno.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

std::string dir_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

struct Job {
    std::string text;
    mode_t mode = 0644;
    unsigned flags = 0;
    bool (*beforeRename)() = nullptr;
    uint64_t generation = 0;
};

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

// What the new file's mode and owner are; false when the job must touch
// nothing. lstat: a link at the path is something else, not its target.
bool owner_for(const std::string& path, const Job& job, Owner& owner) {
    owner.mode = job.mode;
    if (!(job.flags & (STORED_ONLY_REPLACE | STORED_KEEP_OWNER))) return true;
    struct stat old;
    if (lstat(path.c_str(), &old) != 0) {
        if (job.flags & STORED_ONLY_REPLACE) return false;
        owner.mode = 0644;
        return true;
    }
    if (!S_ISREG(old.st_mode)) return false;
    if (job.flags & STORED_KEEP_OWNER) {
        owner.keep = true;
        owner.mode = old.st_mode & 07777;
        owner.uid = old.st_uid;
        owner.gid = old.st_gid;
    }
    return true;
}

// Makes every missing folder of dir, from the top down.
void make_folders(const std::string& dir) {
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = dir.find('/', pos + 1);
        mkdir(dir.substr(0, pos).c_str(), 0755);  // EEXIST is fine; a real failure shows at the open
    }
}

bool write_job(const std::string& path, const Job& job) {
    if (job.flags & STORED_REMOVE) {
        if (unlink(path.c_str()) != 0) return errno == ENOENT;
        sync_folder_of(path);
        return true;
    }
    if (job.flags & STORED_MAKE_FOLDERS) make_folders(dir_of(path));
    Owner owner;
    if (!owner_for(path, job, owner)) return false;
    std::string tmp;
    int fd = open_temporary(path, tmp);
    if (fd < 0) return false;
    bool ok = write_all(fd, job.text.data(), job.text.size());
    // Owner first: a change of owner clears the set-user-ID and set-group-ID
    // bits, so the mode is set after it. Only root may give a file away; a
    // failure there leaves our owner.
    if (ok && owner.keep && fchown(fd, owner.uid, owner.gid) != 0 && geteuid() == 0) ok = false;
    ok = ok && fchmod(fd, owner.mode) == 0;
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    if (job.beforeRename && !job.beforeRename()) return false;
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    sync_folder_of(path);
    return true;
}

// The deadline on the clock the writer's condition waits on (both monotonic).
std::chrono::steady_clock::time_point time_point_of(const Deadline& d) {
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(d.at_us()));
}

// The process's one writer of stored files. Its lock guards only the
// queue and the results: it is never held across a disk call.
class Writer {
public:
    StoredTicket submit(const std::string& path, Job job) {
        std::lock_guard<std::mutex> l(lock_);
        if (!started_) {
            std::thread(&Writer::run, this).detach();
            started_ = true;
        }
        File& f = files_[path];
        job.generation = ++f.lastGeneration;
        // Only the latest text of a file waits: it replaces an older one
        // that has not been started, keeping that one's place in the line.
        if (!f.pending) line_.push_back(path);
        f.pending.reset(new Job(std::move(job)));
        ++f.tickets;
        work_.notify_one();
        return StoredTicket{path, f.lastGeneration};
    }

    StoredWrite wait(const StoredTicket& t, const Deadline& until) {
        std::unique_lock<std::mutex> l(lock_);
        auto it = files_.find(t.path);
        if (it == files_.end()) return StoredWrite::Failed;
        File& f = it->second;
        const auto at = time_point_of(until);
        StoredWrite r = StoredWrite::Late;
        if (done_.wait_until(l, at, [&] { return f.doneGeneration >= t.generation; }))
            r = f.doneOk ? StoredWrite::Written : StoredWrite::Failed;
        --f.tickets;
        forget_if_idle(it);
        return r;
    }

    bool drain(const Deadline& until) {
        std::unique_lock<std::mutex> l(lock_);
        const auto at = time_point_of(until);
        return done_.wait_until(l, at, [&] { return line_.empty() && !busy_; });
    }

private:
    struct File {
        std::unique_ptr<Job> pending;
        uint64_t lastGeneration = 0;  // handed in
        uint64_t doneGeneration = 0;  // finished (a newer one covers the older)
        bool doneOk = false;
        bool busy = false;  // the writer is at it
        int tickets = 0;    // handed out and not yet waited for
    };

    // A file nobody writes or waits for is forgotten, so files with names
    // of their own (registry entries) do not pile up over a long run.
    void forget_if_idle(std::map<std::string, File>::iterator it) {
        const File& f = it->second;
        if (!f.pending && !f.busy && f.tickets == 0) files_.erase(it);
    }

    void run() {
        std::unique_lock<std::mutex> l(lock_);
        for (;;) {
            work_.wait(l, [&] { return !line_.empty(); });
            std::string path = line_.front();
            line_.pop_front();
            auto it = files_.find(path);
            File& f = it->second;
            std::unique_ptr<Job> job = std::move(f.pending);
            f.busy = busy_ = true;
            l.unlock();
            bool ok = write_job(path, *job);
            l.lock();
            f.busy = busy_ = false;
            f.doneGeneration = job->generation;
            f.doneOk = ok;
            forget_if_idle(it);
            done_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable work_, done_;
    bool started_ = false;
    bool busy_ = false;  // a text is being written
    std::deque<std::string> line_;      // files with a text waiting, in order
    std::map<std::string, File> files_;  // files being written or waited for
};

Writer& writer() {
    static Writer* w = new Writer();  // its thread may still run while the process ends
    return *w;
}

// A name mkostemp gives for path: path + ".tmp-" and six letters or digits.
bool is_temporary_name(const std::string& name, const std::string& base) {
    const std::string prefix = base + ".tmp-";
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < name.size(); ++i)
        if (!isalnum((unsigned char)name[i])) return false;
    return true;
}

}  // namespace

bool sync_folder_of(const std::string& path) {
    int dir = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    bool ok = fsync(dir) == 0;
    close(dir);
    return ok;
}

StoredTicket submit_stored_file(const std::string& path, const void* data, size_t len, mode_t mode, unsigned flags,
                                bool (*beforeRename)()) {
    Job job;
    job.text.assign((const char*)data, len);
    job.mode = mode;
    job.flags = flags;
    job.beforeRename = beforeRename;
    return writer().submit(path, std::move(job));
}

StoredTicket submit_stored_removal(const std::string& path) {
    Job job;
    job.flags = STORED_REMOVE;
    return writer().submit(path, std::move(job));
}

StoredWrite wait_stored_file(const StoredTicket& ticket, const Deadline& until) {
    return writer().wait(ticket, until);
}

bool drain_stored_files(const Deadline& until) { return writer().drain(until); }

bool write_stored_file(const std::string& path, const void* data, size_t len, mode_t mode,
                       bool (*beforeRename)()) {
    StoredTicket t = submit_stored_file(path, data, len, mode, 0, beforeRename);
    return wait_stored_file(t, Deadline::in_ms(STORED_FILE_WAIT_MS)) == StoredWrite::Written;
}

bool replace_stored_file_keeping_mode(const std::string& path, const void* data, size_t len) {
    StoredTicket t = submit_stored_file(path, data, len, 0644, STORED_KEEP_OWNER);
    return wait_stored_file(t, Deadline::in_ms(STORED_FILE_WAIT_MS)) == StoredWrite::Written;
}

int remove_stored_file_leftovers(const std::string& path) {
    size_t slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR* d = opendir(dir_of(path).c_str());
    if (!d) return 0;
    int removed = 0;
    for (struct dirent* e; (e = readdir(d));) {
        if (!is_temporary_name(e->d_name, base)) continue;
        // Only a file of ours: not a link, a folder or anything else put there.
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (unlinkat(dirfd(d), e->d_name, 0) == 0) ++removed;
    }
    closedir(d);
    return removed;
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
