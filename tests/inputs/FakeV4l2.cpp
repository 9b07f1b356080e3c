/*
 * Plays a V4L2 driver in memory. S_FMT fixes the picture size, REQBUFS allocates buffers for it,
 * mmap hands out pointers into them, and after QBUF and STREAMON a DQBUF paints a solid picture
 * into a queued buffer. waitReadable and DQBUF meet in frameReady_: the first sets it and the
 * second uses it up, so a dequeue with no wait before it gets EAGAIN. ioctl, mmap and waitReadable
 * guard the device state with m_, while the atomic switches let a test change behaviour from
 * another thread.
 */
#include "FakeV4l2.h"

#include <errno.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

FakeV4l2::FakeV4l2() {}
FakeV4l2::~FakeV4l2() {}

void FakeV4l2::script(std::initializer_list<Step> steps) {
    std::lock_guard<std::mutex> l(m_);
    for (const Step& s : steps) script_.push_back(s);
}

bool FakeV4l2::scriptDone() {
    std::lock_guard<std::mutex> l(m_);
    return script_.empty();
}

int FakeV4l2::statCharDevice(const char* path) {
    std::lock_guard<std::mutex> l(m_);
    if (nodes_.count(path)) return 0;
    errno = ENOENT;
    return -1;
}

int FakeV4l2::open(const char* path, int) {
    std::lock_guard<std::mutex> l(m_);
    if (!nodes_.count(path) || fd_ >= 0) {
        errno = nodes_.count(path) ? EBUSY : ENOENT;
        return -1;
    }
    fd_ = 1000;
    ++opens;
    return fd_;
}

int FakeV4l2::close(int fd) {
    std::lock_guard<std::mutex> l(m_);
    if (fd != fd_) {
        errno = EBADF;
        return -1;
    }
    fd_ = -1;
    streaming_ = false;
    ++closes;
    return 0;
}

// Any format other than YUYV is sized as 4:2:0, 3 bytes for 2 pixels. At 320x240 that is 115200
// bytes, against 153600 for YUYV.
uint32_t FakeV4l2::frameBytes() const {
    return pixfmt_ == V4L2_PIX_FMT_YUYV ? width_ * height_ * 2 : width_ * height_ * 3 / 2;
}

void FakeV4l2::fill(uint8_t* p) {
    uint8_t Y = y, U = u, V = v;
    if (pixfmt_ == V4L2_PIX_FMT_YUYV) {
        for (uint32_t i = 0; i + 3 < width_ * height_ * 2; i += 4) {
            p[i] = Y;
            p[i + 1] = U;
            p[i + 2] = Y;
            p[i + 3] = V;
        }
        return;
    }
    memset(p, Y, (size_t)width_ * height_);
    uint8_t* c = p + (size_t)width_ * height_;
    // The chroma plane follows the luma plane at half its size, with U and V taking turns: 38400
    // bytes after 76800 at 320x240.
    for (uint32_t i = 0; i + 1 < width_ * height_ / 2; i += 2) {
        c[i] = U;
        c[i + 1] = V;
    }
}

int FakeV4l2::ioctl(int fd, unsigned long request, void* arg) {
    int r = ioctlLocked(fd, request, arg);
    // Runs after ioctlLocked has released m_: the mutex is not recursive, so a callback that calls
    // script() or scriptDone() would otherwise deadlock.
    if (request == VIDIOC_DQBUF && r == 0 && onDequeue) onDequeue();
    return r;
}

int FakeV4l2::ioctlLocked(int fd, unsigned long request, void* arg) {
    std::lock_guard<std::mutex> l(m_);
    if (fd != fd_) {
        errno = EBADF;
        return -1;
    }
    const uint32_t type = mplane ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* cap = static_cast<v4l2_capability*>(arg);
            memset(cap, 0, sizeof *cap);
            strcpy(reinterpret_cast<char*>(cap->driver), "fake");
            strcpy(reinterpret_cast<char*>(cap->card), "fake hdmi capture");
            strcpy(reinterpret_cast<char*>(cap->bus_info), "platform:fake");
            cap->version = 0x050a00;
            cap->capabilities = (mplane ? V4L2_CAP_VIDEO_CAPTURE_MPLANE : V4L2_CAP_VIDEO_CAPTURE) | V4L2_CAP_STREAMING;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* d = static_cast<v4l2_fmtdesc*>(arg);
            if (d->index > 1) {
                errno = EINVAL;
                return -1;
            }
            strcpy(reinterpret_cast<char*>(d->description), d->index == 0 ? "Y/CbCr 4:2:0" : "YUYV 4:2:2");
            return 0;
        }
        case VIDIOC_S_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (failSFmt || f->type != type) {
                errno = EINVAL;
                return -1;
            }
            if (mplane) {
                // The answer goes back into the caller's struct, as V4L2 drivers do when they
                // adjust a request, and width_ follows it. With 640 asked and adjustWidth 320,
                // YUYV lines have 640 bytes instead of 1280.
                if (adjustWidth) f->fmt.pix_mp.width = adjustWidth;
                width_ = f->fmt.pix_mp.width;
                height_ = f->fmt.pix_mp.height;
                pixfmt_ = f->fmt.pix_mp.pixelformat;
                f->fmt.pix_mp.plane_fmt[0].bytesperline = pixfmt_ == V4L2_PIX_FMT_YUYV ? width_ * 2 : width_;
            } else {
                if (adjustWidth) f->fmt.pix.width = adjustWidth;
                width_ = f->fmt.pix.width;
                height_ = f->fmt.pix.height;
                pixfmt_ = f->fmt.pix.pixelformat;
                f->fmt.pix.bytesperline = pixfmt_ == V4L2_PIX_FMT_YUYV ? width_ * 2 : width_;
            }
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(arg);
            // The size comes from the last S_FMT, so the format has to be set first. A new request
            // replaces the buffers, and pointers from earlier mmap calls must not be used after
            // it.
            bufLength_ = frameBytes();
            bufs_.assign(r->count, std::vector<uint8_t>(bufLength_));
            queued_.assign(r->count, false);
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->index >= bufs_.size()) {
                errno = EINVAL;
                return -1;
            }
            if (mplane) {
                b->m.planes[0].length = bufLength_;
                // The offset is only a key, which mmap divides by 4096 to get the index back:
                // buffer 2 gives 8192 and returns as 2. It does not depend on the buffer length.
                b->m.planes[0].m.mem_offset = b->index * 4096u;
            } else {
                b->length = bufLength_;
                b->m.offset = b->index * 4096u;
            }
            return 0;
        }
        case VIDIOC_QBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->index >= bufs_.size()) {
                errno = EINVAL;
                return -1;
            }
            queued_[b->index] = true;
            return 0;
        }
        case VIDIOC_DQBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (dqbufErrno) {
                errno = dqbufErrno;
                return -1;
            }
            if (!streaming_ || !frameReady_) {
                errno = EAGAIN;
                return -1;
            }
            // Takes the lowest queued index, not the one queued first: with 2 queued before 0,
            // buffer 0 comes out. If none is queued, frameReady_ stays set and the frame can still
            // be fetched after a QBUF.
            for (uint32_t i = 0; i < bufs_.size(); ++i) {
                if (!queued_[i]) continue;
                queued_[i] = false;
                frameReady_ = false;
                fill(bufs_[i].data());
                // The override changes only the reported size; the buffer is still filled whole,
                // and 0 means the true size.
                uint32_t used = bytesUsedOverride ? bytesUsedOverride.load() : frameBytes();
                b->index = i;
                if (mplane)
                    b->m.planes[0].bytesused = used;
                else
                    b->bytesused = used;
                ++framesServed;
                return 0;
            }
            errno = EAGAIN;
            return -1;
        }
        case VIDIOC_STREAMON:
            if (failStreamOn) {
                errno = EIO;
                return -1;
            }
            streaming_ = true;
            ++streamOns;
            return 0;
        case VIDIOC_STREAMOFF:
            streaming_ = false;
            return 0;
        default:
            errno = ENOTTY;
            return -1;
    }
}

void* FakeV4l2::mmap(size_t length, int, int, int fd, off_t offset) {
    std::lock_guard<std::mutex> l(m_);
    uint32_t index = (uint32_t)(offset / 4096);
    // A length below the buffer size is accepted, a larger one is not. The pointer returned is the
    // vector's own storage, so the fake keeps ownership and munmap only lowers the counter.
    if (failMmap || fd != fd_ || index >= bufs_.size() || length > bufs_[index].size()) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    ++mapped;
    return bufs_[index].data();
}

int FakeV4l2::munmap(void*, size_t) {
    --mapped;
    return 0;
}

int FakeV4l2::waitReadable(int fd, int timeoutMs) {
    Step step{Wait::Frame};
    bool scripted = false;
    {
        // The step is taken under the lock, but the sleeps below run without it, so ioctl and
        // script calls from other threads are not held up.
        std::lock_guard<std::mutex> l(m_);
        if (fd != fd_) {
            errno = EBADF;
            return -1;
        }
        if (!script_.empty()) {
            step = script_.front();
            script_.pop_front();
            scripted = true;
        }
    }
    // signal counts only when the script is empty: a scripted Frame arrives even with signal
    // false, and without the frameIntervalMs sleep.
    if (!scripted) step.what = signal ? Wait::Frame : Wait::Timeout;
    switch (step.what) {
        case Wait::Error:
            errno = step.err;
            return -1;
        case Wait::Timeout:
            usleep(timeoutSleepMs * 1000);
            return 0;
        case Wait::Frame:
            break;
    }
    if (!scripted) usleep(frameIntervalMs * 1000);
    std::lock_guard<std::mutex> l(m_);
    frameReady_ = true;
    return 1;
}
