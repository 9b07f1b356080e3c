// A file system that answers or holds each request as the test says: a USB
// stick that stops answering, a disk that takes no new file, a camera node
// whose open never returns. It speaks /dev/fuse directly (no library), as
// root, from a thread of the test; the test itself must never touch the
// mount while it holds (it would wait on itself).
//
// The mount is a folder (an empty disk: no files, plenty of free space) or
// one regular file (a device node: opens, reads and ioctls reach this file
// system, not a driver). release() lets every held request fail (the
// connection is cut) and unmounts lazily, so the test can always end.
#pragma once
#include <pthread.h>

#include <atomic>
#include <string>

namespace testsupport {

class FuseStall {
public:
    enum class Mode {
        Serve,         // answer everything
        HoldAll,       // answer nothing more
        HoldNewFiles,  // hold CREATE, MKNOD, MKDIR and OPEN for writing
        HoldOpen       // hold every OPEN
    };
    FuseStall() = default;
    ~FuseStall() { release(); }
    FuseStall(const FuseStall&) = delete;
    FuseStall& operator=(const FuseStall&) = delete;

    // Mounts at target (an existing folder, or with asFile an existing
    // regular file) and starts answering. False with *why set when this
    // machine cannot (no /dev/fuse and none can be made, not root).
    bool mount(const std::string& target, bool asFile, Mode mode, std::string* why);
    void setMode(Mode m) { mode_ = m; }
    // Requests held so far: the stall has been reached.
    int held() const { return held_.load(); }
    // Cuts the connection: held and later requests fail (ENOTCONN) while
    // the mount stays in place.
    void cut();
    // Cuts the connection and unmounts.
    void release();

private:
    static void* run(void* self);
    void serve();
    void answer(uint64_t unique, int error, const void* body, size_t size);

    int fd_ = -1;
    int stopPipe_[2] = {-1, -1};
    bool asFile_ = false;
    bool threadStarted_ = false;
    pthread_t thread_{};
    std::string target_;
    std::atomic<Mode> mode_{Mode::Serve};
    std::atomic<int> held_{0};
};

}  // namespace testsupport
