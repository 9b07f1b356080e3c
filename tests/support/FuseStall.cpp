/*
 * Plays the user-space side of a FUSE mount that can stop answering on demand. mount() opens the
 * device, mounts it on the target and starts a thread in serve(), which reads one request at a
 * time and either replies through answer() or, as mode_ says, counts it in held_ and leaves its
 * caller waiting. The test steers and watches the running loop through those two atomics. cut()
 * has to stop and join the thread before it closes the descriptor the loop reads, and release()
 * does that before it unmounts.
 */
#include "FuseStall.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace testsupport {

namespace {
// /dev/fuse, made when the machine has the module but no node.
bool have_fuse_node(std::string* why) {
    if (access("/dev/fuse", F_OK) == 0) return true;
    // A failed modprobe is not final: mknod is tried next, and its errno is the one reported.
    if (system("/sbin/modprobe fuse >/dev/null 2>&1") == 0 && access("/dev/fuse", F_OK) == 0) return true;
    if (mknod("/dev/fuse", S_IFCHR | 0666, makedev(10, 229)) == 0) return true;
    *why = std::string("no /dev/fuse and none could be made: ") + strerror(errno);
    return false;
}
}  // namespace

bool FuseStall::mount(const std::string& target, bool asFile, Mode mode, std::string* why) {
    std::string ignored;
    if (!why) why = &ignored;
    if (geteuid() != 0) {
        *why = "mounting a FUSE file system without its library needs root";
        return false;
    }
    if (!have_fuse_node(why)) return false;
    // Close-on-exec: a child that kept the descriptor would keep the
    // connection alive past release().
    fd_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0 || pipe2(stopPipe_, O_CLOEXEC) != 0) {
        *why = std::string("/dev/fuse: ") + strerror(errno);
        return false;
    }
    asFile_ = asFile;
    mode_ = mode;
    // rootmode is read as octal and carries the file type alone: 100000 is S_IFREG and 40000 is
    // S_IFDIR. It has to agree with the type serve() reports in attr.mode and with what target is.
    std::string opts = "fd=" + std::to_string(fd_) + (asFile ? ",rootmode=100000" : ",rootmode=40000") +
                       ",user_id=0,group_id=0,allow_other";
    if (::mount("stall", target.c_str(), "fuse", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
        *why = "mount -t fuse on " + target + ": " + strerror(errno);
        return false;
    }
    // Set only once the mount exists, so release() does not unmount something this object did not
    // mount.
    target_ = target;
    threadStarted_ = pthread_create(&thread_, nullptr, run, this) == 0;
    return threadStarted_;
}

void FuseStall::release() {
    cut();
    if (!target_.empty()) umount2(target_.c_str(), MNT_DETACH);
    target_.clear();
}

void FuseStall::cut() {
    // The byte wakes serve() out of its endless poll; the join makes sure the thread no longer
    // uses fd_ when it is closed below.
    if (threadStarted_) {
        (void)!write(stopPipe_[1], "x", 1);
        pthread_join(thread_, nullptr);
        threadStarted_ = false;
    }
    // The last descriptor of the connection: the kernel cuts it, and every
    // request still held (and every later one) fails.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    for (int& p : stopPipe_) {
        if (p >= 0) close(p);
        p = -1;
    }
}

void* FuseStall::run(void* self) {
    static_cast<FuseStall*>(self)->serve();
    return nullptr;
}

void FuseStall::answer(uint64_t unique, int error, const void* body, size_t size) {
    std::vector<char> out(sizeof(fuse_out_header) + size);
    // The kernel takes a reply as one write whose len field equals its size, with the error
    // negated. ENOENT without a body gives a 16-byte message with error -2.
    fuse_out_header h = {(uint32_t)out.size(), -error, unique};
    memcpy(out.data(), &h, sizeof h);
    if (size) memcpy(out.data() + sizeof h, body, size);
    (void)!write(fd_, out.data(), out.size());
}

void FuseStall::serve() {
    // The kernel refuses a read whose buffer is too small for the largest request, so this exceeds
    // the 64 KiB max_write agreed in INIT, with room for headers.
    std::vector<char> buf(FUSE_MIN_READ_BUFFER + 128 * 1024);
    for (;;) {
        struct pollfd p[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        ssize_t n = read(fd_, buf.data(), buf.size());
        if (n < (ssize_t)sizeof(fuse_in_header)) {
            // ENOENT means the request was aborted before it could be read, so the loop goes on;
            // other errors, such as ENODEV after an unmount, end it.
            if (n < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN)) continue;
            return;
        }
        const fuse_in_header* in = (const fuse_in_header*)buf.data();
        const char* arg = buf.data() + sizeof *in;
        const uint32_t op = in->opcode;
        if (op == FUSE_FORGET || op == FUSE_BATCH_FORGET || op == FUSE_INTERRUPT) continue;  // never answered
        // INIT is answered in any mode, since the kernel holds other requests back until it is.
        if (op != FUSE_INIT) {
            Mode m = mode_.load();
            bool newFile = op == FUSE_CREATE || op == FUSE_MKNOD || op == FUSE_MKDIR ||
                           (op == FUSE_OPEN && (((const fuse_open_in*)arg)->flags & O_ACCMODE) != O_RDONLY);
            if (m == Mode::HoldAll || (m == Mode::HoldNewFiles && newFile) || (m == Mode::HoldOpen && op == FUSE_OPEN)) {
                // Without a reply the caller stays blocked until cut(). A later setMode(Serve)
                // affects new requests only, because the id of the held one is not kept.
                held_.fetch_add(1);
                continue;
            }
        }
        fuse_attr attr = {};
        attr.ino = 1;
        attr.mode = asFile_ ? (S_IFREG | 0666) : (S_IFDIR | 0777);
        attr.nlink = asFile_ ? 1 : 2;
        attr.blksize = 4096;
        switch (op) {
            case FUSE_INIT: {
                const fuse_init_in* i = (const fuse_init_in*)arg;
                fuse_init_out o = {};
                o.major = FUSE_KERNEL_VERSION;
                o.minor = i->minor < FUSE_KERNEL_MINOR_VERSION ? i->minor : FUSE_KERNEL_MINOR_VERSION;
                o.max_readahead = i->max_readahead;
                o.max_background = 16;
                o.congestion_threshold = 12;
                o.max_write = 64 * 1024;
                o.time_gran = 1;
                answer(in->unique, 0, &o, sizeof o);
                break;
            }
            case FUSE_GETATTR: {
                fuse_attr_out o = {};
                // attr_valid stays 0, so the kernel does not cache the attributes and a later stat
                // asks again, where it can be held.
                o.attr = attr;
                answer(in->unique, 0, &o, sizeof o);
                break;
            }
            case FUSE_STATFS: {
                fuse_statfs_out o = {};
                o.st.blocks = o.st.bfree = o.st.bavail = 1u << 20;  // 4 GiB free
                o.st.files = o.st.ffree = 1000;
                o.st.bsize = o.st.frsize = 4096;
                o.st.namelen = 255;
                answer(in->unique, 0, &o, sizeof o);
                break;
            }
            case FUSE_OPEN:
            case FUSE_OPENDIR: {
                fuse_open_out o = {};
                o.fh = 1;
                o.open_flags = FOPEN_DIRECT_IO;
                answer(in->unique, 0, &o, sizeof o);
                break;
            }
            case FUSE_READ:
            case FUSE_READDIR:
            case FUSE_RELEASE:
            case FUSE_RELEASEDIR:
            case FUSE_FLUSH:
            case FUSE_ACCESS:
            case FUSE_FSYNC:
            case FUSE_FSYNCDIR:
                answer(in->unique, 0, nullptr, 0);  // empty: no files, nothing to read
                break;
            case FUSE_LOOKUP:
                answer(in->unique, ENOENT, nullptr, 0);
                break;
            case FUSE_IOCTL:
                answer(in->unique, ENOTTY, nullptr, 0);  // no driver behind a node
                break;
            case FUSE_CREATE:
            case FUSE_MKNOD:
            case FUSE_MKDIR:
                // Reached in Serve and HoldOpen; the other two modes have held these above.
                answer(in->unique, EACCES, nullptr, 0);
                break;
            default:
                answer(in->unique, ENOSYS, nullptr, 0);
        }
    }
}

}  // namespace testsupport
