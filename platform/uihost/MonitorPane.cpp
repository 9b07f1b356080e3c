/*
 * A 40 ms timer polls a shared file for a new NV12 picture, converts it to RGB and keeps it for
 * QML's image requests. The file's sequence number guards each read: an odd or unchanged value is
 * skipped, and a picture counts once the number is the same before and after the conversion.
 * look() then announces the frame, and picture() hands out the latest one under the lock.
 */
#include "MonitorPane.h"

#include <fcntl.h>
#include <libyuv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MonitorView.h"

namespace {
class MonitorProvider : public QQuickImageProvider {
public:
    explicit MonitorProvider(const MonitorPane* pane) : QQuickImageProvider(QQuickImageProvider::Image), pane_(pane) {}
    QImage requestImage(const QString&, QSize* size, const QSize&) override {
        QImage img = pane_->picture();
        if (size) *size = img.size();
        return img;
    }

private:
    const MonitorPane* pane_;
};
}  // namespace

MonitorPane::MonitorPane(const QString& path, QObject* parent) : QObject(parent), path_(path) {
    connect(&timer_, &QTimer::timeout, this, &MonitorPane::look);
    if (!path_.isEmpty()) timer_.start(40);
}

MonitorPane::~MonitorPane() {
    if (view_) munmap(view_, kMonitorViewBytes);
}

QQuickImageProvider* MonitorPane::provider() { return new MonitorProvider(this); }

QImage MonitorPane::picture() const {
    QMutexLocker l(&lock_);
    return picture_;
}

// The engine creates the file when its monitor first shows a picture.
bool MonitorPane::map() {
    if (view_) return true;
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG test below then turns
    // away.
    int fd = open(path_.toUtf8().constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    void* p = MAP_FAILED;
    // Reading mapped pages beyond the end of a file raises SIGBUS, so a file still too short waits
    // for a later look.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (size_t)st.st_size >= kMonitorViewBytes)
        p = mmap(nullptr, kMonitorViewBytes, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return false;
    view_ = static_cast<MonitorViewHeader*>(p);
    return true;
}

void MonitorPane::look() {
    if (live_ && sinceFrame_.elapsed() > 1500) {
        live_ = false;
        emit liveChanged();
    }
    if (!map()) return;
    const uint32_t seq = view_->seq.load(std::memory_order_acquire);
    if ((seq & 1) || seq == lastSeq_ || memcmp(view_->magic, "HDMIVIEW", 8) != 0) return;
    const uint32_t w = view_->width, h = view_->height;
    if (w == 0 || h == 0 || w > kMonitorViewMaxWidth || h > kMonitorViewMaxHeight || (w & 1) || (h & 1)) return;
    QImage img(int(w), int(h), QImage::Format_RGB32);
    const uint8_t* y = reinterpret_cast<const uint8_t*>(view_ + 1);
    // libyuv's ARGB is B,G,R,A in memory: QImage's RGB32 on this machine.
    libyuv::NV12ToARGB(y, int(w), y + size_t(w) * h, int(w), img.bits(), int(img.bytesPerLine()), int(w), int(h));
    // Keeps the pixel reads ahead of the second read of seq; without it a torn picture could pass.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (view_->seq.load(std::memory_order_relaxed) != seq) return;  // torn: the next look reads it again
    lastSeq_ = seq;
    {
        QMutexLocker l(&lock_);
        picture_ = img;
    }
    sinceFrame_.start();
    ++frame_;
    emit frameChanged();
    if (!live_) {
        live_ = true;
        emit liveChanged();
    }
}
