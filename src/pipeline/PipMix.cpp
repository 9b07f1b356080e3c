/*
 * Mixes two video inputs into one picture, using two threads that share one loop template. The
 * window thread keeps the small picture front_ up to date; the background thread fills
 * backGround_, copies front_ in through roi_, a view of one corner, and passes the composite to
 * the encoder, play_Main and play_Pvw. mutex_ guards the three pictures, so a geometry change
 * falls between two uses of them. Source changes arrive as request bytes that the threads answer
 * between frames. Threads exist from a successful pipMixInit until pipMixStop joins them.
 */
#include "PipMix.h"

#include <unistd.h>

#include <cstring>
#include <opencv2/core.hpp>

#include "DisplayState.h"
#include "FrameKinds.h"
#include "FrameQueue.h"
#include "Globals.h"
#include "Handshake.h"
#include "MediaState.h"
#include "MonotonicClock.h"
#include "OrvexRga.h"
#include "ProcessServices.h"
#include "RtmpState.h"

namespace {
constexpr size_t kWorkBytes = 0x900000;
constexpr int kRgb = RGA_FMT_RGB24;
constexpr int kNv12 = RGA_FMT_NV12;

// Composites go to the encoder while an output takes frames or a recording
// runs, and not while the encoders are rebuilt (their queues are being
// emptied, as the routers are held off too).
bool encoder_wants_composites() { return output_feeding() && takeDev.encReconfig.load() != 1; }

// RGB24 picture into another size (or a plain copy at the same size).
bool rgb_into(const uint8_t* src, int w, int h, uint8_t* dst, int dw, int dh) {
    if (w == dw && h == dh) {
        memcpy(dst, src, (size_t)w * h * 3);
        return true;
    }
    return rgaColorSpaceSwitch(src, w, h, w, h, kRgb, dst, dw, dh, dw, dh, kRgb) == 0;
}
}  // namespace

PipMix::PipMix() {
    workBuf_[0] = static_cast<uint8_t*>(calloc(1, kWorkBytes));
    workBuf_[1] = static_cast<uint8_t*>(calloc(1, kWorkBytes));
}

PipMix::~PipMix() {
    // The threads use the pictures and work buffers, so they are joined before anything below is
    // released.
    if (threadsStarted_) pipMixStop();
    running = 0;
    pipRequest = 0;
    pipAck = 0;
    mainRequest = 0;
    mainAck = 0;
    deleteImages();
    free(workBuf_[0]);
    free(workBuf_[1]);
}

int PipMix::calculatePosData(int32_t* rect, uint32_t poxType) {
    rect[0] = 0;
    rect[1] = 0;
    rect[2] = 1920;
    rect[3] = 1080;
    rect[6] = rect[2] / 4;
    rect[7] = rect[3] / 4;
    // Corner 3 is both right and bottom: x = 1920 - 480 = 1440 and y = 1080 - 270 = 810, so the
    // window ends exactly at the background's edge.
    bool right = poxType == 1 || poxType == 3;
    bool bottom = poxType == 2 || poxType == 3;
    rect[4] = right ? rect[2] - rect[6] : 0;
    rect[5] = bottom ? rect[3] - rect[7] : 0;
    return 1;
}

void PipMix::deleteImages() {
    delete roi_;
    delete front_;
    delete backGround_;
    roi_ = front_ = backGround_ = nullptr;
}

// Caller holds mutex_. Re-creates the background, the window picture and the
// window region as the geometry needs; 1, or 0 with the failure text.
int PipMix::makeImages(const int32_t* r, bool logChanges) {
    // A null picture counts as changed. Pointers are cleared before each allocation below, so a
    // failed one stays null and the next call tries again.
    bool bgNew = !backGround_ || backGround_->cols != r[2] || backGround_->rows != r[3];
    bool frontNew = !front_ || front_->cols != r[6] || front_->rows != r[7];
    bool moved = !roi_ || pipRect[4].load() != r[4] || pipRect[5].load() != r[5];
    try {
        if (bgNew) {
            if (logChanges) orvx_printf("change new backGroundPtr\n");
            // The view goes first: it shares the old background's pixels, and OpenCV's reference
            // count would keep them allocated as long as it exists.
            delete roi_;
            roi_ = nullptr;
            delete backGround_;
            backGround_ = nullptr;
            backGround_ = new cv::Mat(r[3], r[2], CV_8UC3, cv::Scalar(0, 0, 0));
        }
    } catch (...) {
        orvx_printf("new pip background mat faild\n");
        return 0;
    }
    try {
        if (frontNew) {
            if (logChanges) orvx_printf("change new frontPtr\n");
            delete front_;
            front_ = nullptr;
            front_ = new cv::Mat(r[7], r[6], CV_8UC3, cv::Scalar(0, 0, 0));
        }
    } catch (...) {
        orvx_printf("new pip front mat faild\n");
        return 0;
    }
    // A new window size needs a new view even at the same position: copyTo reallocates a
    // destination of another size, and the window would then land in memory apart from the
    // background.
    if (bgNew || frontNew || moved) {
        if (logChanges) orvx_printf("change new roi\n");
        delete roi_;
        roi_ = nullptr;
        try {
            // A view of the background: the window is copied into it in place.
            roi_ = new cv::Mat((*backGround_)(cv::Rect(r[4], r[5], r[6], r[7])));
        } catch (...) {
            orvx_printf("new pip roi mat faild\n");
            return 0;
        }
    }
    // Stored once the pictures exist, so a failed change leaves the earlier geometry published.
    for (int i = 0; i < 8; ++i) pipRect[i] = r[i];
    return 1;
}

int PipMix::pipMixInit(uint32_t corner, MediaState* background, MediaState* window) {
    if (!background || !window || !workBuf_[0] || !workBuf_[1]) return 0;
    poxType = corner;
    int32_t rect[8];
    calculatePosData(rect, corner);
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (!makeImages(rect, false)) return 0;
    }
    // The thread bodies dereference their source without a null test, so the sources are stored
    // before pthread_create. Clearing quit lets a stopped mixer start again.
    mainSource = background;
    pipSource = window;
    mainVideo = background->videoState;
    pipVideo = window->videoState;
    quit = 0;
    running = 1;
    pthread_create(&mainThread_, nullptr, mainTaskEntry, this);
    pthread_create(&pipThread_, nullptr, pipTaskEntry, this);
    threadsStarted_ = true;
    return 1;
}

int PipMix::pipMixChangeRect(const int32_t* rect) {
    std::lock_guard<std::mutex> l(mutex_);
    return makeImages(rect, true);
}

int PipMix::changPipPose(uint32_t corner) {
    orvx_printf("_poxType = %d\n", (int)corner);
    poxType = corner;
    int32_t rect[8];
    // The sizes stay 1920x1080 and 480x270 here, so a move from one corner to another replaces
    // just roi_, and both pictures keep their pixels.
    calculatePosData(rect, corner);
    pipMixChangeRect(rect);
    return 1;
}

// Caller holds mutex_, which is not recursive. The sizes match, so copyTo writes through roi_ into
// the background's own pixels.
void PipMix::copyWindowLocked() {
    if (front_ && roi_) front_->copyTo(*roi_);
}

int PipMix::pipMixProcess() {
    std::lock_guard<std::mutex> l(mutex_);
    copyWindowLocked();
    return 1;
}

// The lock covers just the reading of the pointer. The mixer keeps ownership, and the pointer
// holds until a new geometry replaces the picture or the mixer is deleted.
uint8_t* PipMix::getBackGroundData() {
    std::lock_guard<std::mutex> l(mutex_);
    return backGround_ ? backGround_->data : nullptr;
}

uint8_t* PipMix::getFrontData() {
    std::lock_guard<std::mutex> l(mutex_);
    return front_ ? front_->data : nullptr;
}

void PipMix::pipMixStop() {
    quit = 1;
    if (!threadsStarted_) return;
    // A thread waiting for a frame sees the quit byte once its wait returns.
    if (MediaState* m = mainSource.load()) m->videoState->pipMainQueue.abortRequest = 1;
    if (MediaState* p = pipSource.load()) p->videoState->pipSubQueue.abortRequest = 1;
    pthread_join(mainThread_, nullptr);
    pthread_join(pipThread_, nullptr);
    threadsStarted_ = false;
}

void* PipMix::mainTaskEntry(void* self) {
    static_cast<PipMix*>(self)->pipMix_Main_task();
    return nullptr;
}

void* PipMix::pipTaskEntry(void* self) {
    static_cast<PipMix*>(self)->pipMix_Pip_task();
    return nullptr;
}

bool PipMix::holdWhileRebuilding(const char* name, const std::atomic<MediaState*>& source) {
    for (;;) {
        if (quit.load()) {
            orvx_printf("%s normal stop!\r\n", name);
            return false;
        }
        // The source is loaded anew at each poll. While held, quit is looked at every 33 ms or so,
        // which bounds how late a stop is noticed.
        if (takeDev.modeSwitchState.load() != 2 && !source.load()->reopenRequest.load()) return true;
        usleep(33 * 1000);
    }
}

// Background change: the new input when it is one of the four device inputs
// (the others leave the source as it is); acknowledged either way.
void PipMix::answerMainRequest() {
    if (!request_claim(mainRequest)) return;
    uint8_t slot = takeDev.pipMainRequestIndex.load();
    MediaState* ms = slot <= 3 ? media_by_slot(slot) : nullptr;
    if (ms) {
        mainSource = ms;
        mainVideo = ms->videoState;
    }
    // Set after the switch, so the acknowledgement goes with the new source. The request is reset
    // last because that releases the window thread from pauseWhileMainChanges.
    mainAck = 1;
    mainRequest = REQUEST_NONE;
}

void PipMix::answerPipRequest() {
    if (!request_claim(pipRequest)) return;
    uint8_t slot = takeDev.pipSubRequestIndex.load();
    MediaState* ms = slot <= 3 ? media_by_slot(slot) : nullptr;
    if (ms) {
        pipSource = ms;
        pipVideo = ms->videoState;
    }
    pipAck = 1;
    pipRequest = REQUEST_NONE;
}

// The window thread pauses while the background source changes.
void PipMix::pauseWhileMainChanges() {
    if (mainRequest.load() == REQUEST_NONE) return;
    pipAck = 1;
    while (mainRequest.load() != REQUEST_NONE && !quit.load() && !task_quit.load()) usleep(1000);
    pipAck = 0;
}

// Holds mutex_ from the background conversion to the last output copy, so the window picture, its
// region and the size W x H stay fixed for one composite.
void PipMix::compose(TakenFrame& f, VideoState* vs) {
    std::lock_guard<std::mutex> l(mutex_);
    const int W = backGround_->cols, H = backGround_->rows;
    uint8_t* bg = backGround_->data;
    bool ok;
    if (f.kind == KIND_BUFFER || f.kind == KIND_H264)
        ok = frame_fits(f) && rgb_into(reinterpret_cast<uint8_t*>(f.buf), (int)f.w, (int)f.h, bg, W, H);
    else
        ok = frame_to_rgb(f, bg, W, H) > 0;
    // The pixels are in the background by now, so the frame goes back before the outputs are
    // served, and on failure too.
    give_back(vs->pipMainQueue, f);
    if (!ok) return;
    copyWindowLocked();
    const size_t bytes = (size_t)W * H * 3;

    if (encoder_wants_composites()) {
        FrameQueue& q = vs->rtmpQueue;
        char* slot;
        if (q.enQueue(&slot, (uint32_t)W, (uint32_t)H) == 1) {  // full: this composite is not queued
            memcpy(slot, bg, bytes);
            q.enQueueEnd(&slot);
        }
    }
    uint8_t* px;
    // The blit needs a ring slot in hand, and the slot is published only once the blit has
    // succeeded.
    if (play_Main.enQueue(0, &px, 10) &&
        rgaColorSpaceSwitch(bg, W, H, W, H, kRgb, px, W, H, W, H, kNv12) == 0)
        play_Main.enQueueEnd(0, (uint32_t)W, (uint32_t)H);

    composites++;
    int64_t now = monotonic_ms();
    // Preview attempts are at least 20 ms apart. Composites from a 60 fps background come about
    // 16.7 ms apart, so roughly every second one is tried; at 30 fps none is held back. The time
    // moves on even when the ring gave no slot.
    if (now - lastPreviewMs_ > 19) {
        if (play_Pvw.enQueue(1, &px, 0)) {
            memcpy(px, bg, bytes);
            play_Pvw.enQueueEnd(1, (uint32_t)W, (uint32_t)H);
            previewWrites++;
        }
        lastPreviewMs_ = now;
    }
}

// The body both mixer threads share: while not quit, wait out rebuilds, take
// the next frame of the source's queue and hand it to onFrame; afterEach runs
// after every pass (the thread's hand-shakes).
template <class QueueOf, class OnFrame, class AfterEach>
void PipMix::runSourceLoop(const char* name, const std::atomic<MediaState*>& source, QueueOf queueOf, int wakeMask,
                           OnFrame onFrame, AfterEach afterEach) {
    thread_start_log_and_pin(name, 32);
    AVPacket* pkt = av_packet_alloc();
    while (!task_quit.load()) {
        if (!holdWhileRebuilding(name, source)) break;
        MediaState* src = source.load();
        VideoState* vs = src->videoState;
        FrameKind kind = frame_kind(src);
        // Without a frame kind the pass still reaches afterEach, so source requests are answered
        // while the input delivers nothing.
        if (kind == KIND_NONE) {
            usleep(1000);
        } else {
            TakenFrame f;
            int r = take_frame(src, queueOf(vs), kind, wakeMask, f, pkt);
            if (r == WAKE_QUIT) {
                orvx_printf("%s normal stop!\r\n", name);
                break;
            }
            if (r == WAKE_ABORT) continue;
            // onFrame has to give the frame back on every path, as compose and fillWindow do. It
            // gets the vs read at the start of this pass, so the frame returns to the queue it
            // came from.
            if (r == 1) onFrame(f, vs);
        }
        afterEach();
    }
    av_packet_free(&pkt);
}

void PipMix::pipMix_Main_task() {
    mainVideo = mainSource.load()->videoState;
    int64_t periodStart = monotonic_ms();
    lastPreviewMs_ = periodStart;
    uint32_t count = 0;
    runSourceLoop(
        "pipMix_Main_task", mainSource, [](VideoState* vs) -> FrameQueue& { return vs->pipMainQueue; },
        WAKE_MASK_PIP_MAIN,
        [&](TakenFrame& f, VideoState* vs) {
            compose(f, vs);
            ++count;
            int64_t now = monotonic_ms();
            // The division drops the fraction: 899 frames print as 29. The clock is read after a
            // frame, so a period ends with the first frame at 30,000 ms or later.
            if (now - periodStart > 29999) {
                orvx_printf("0.frameRata = %d\r\n", (int)(count / 30));
                count = 0;
                periodStart = now;
            }
        },
        [this] { answerMainRequest(); });
}

void PipMix::fillWindow(TakenFrame& f, VideoState* vs) {
    bool ok = frame_fits(f);
    if (f.kind == KIND_BUFFER || f.kind == KIND_H264) {
        if (ok) {
            std::lock_guard<std::mutex> l(mutex_);
            rgb_into(reinterpret_cast<uint8_t*>(f.buf), (int)f.w, (int)f.h, front_->data, front_->cols, front_->rows);
        }
        give_back(vs->pipSubQueue, f);
        return;
    }
    // Packet and MJPEG frames: RGB at their own size first, then scaled.
    ok = ok && frame_to_rgb(f, workBuf_[0], (int)f.w, (int)f.h) > 0;
    // Returned before waiting for mutex_, so a running compose does not keep the frame occupied.
    // The conversion into workBuf_[0] needs no lock because this method alone uses that buffer's
    // pixels.
    give_back(vs->pipSubQueue, f);
    if (!ok) return;
    std::lock_guard<std::mutex> l(mutex_);
    rgb_into(workBuf_[0], (int)f.w, (int)f.h, front_->data, front_->cols, front_->rows);
}

void PipMix::pipMix_Pip_task() {
    pipVideo = pipSource.load()->videoState;
    runSourceLoop(
        "pipMix_Pip_task", pipSource, [](VideoState* vs) -> FrameQueue& { return vs->pipSubQueue; },
        WAKE_MASK_PIP_SUB, [this](TakenFrame& f, VideoState* vs) { fillWindow(f, vs); },
        [this] {
            // The window's own request comes first: once inside pauseWhileMainChanges, a new one
            // waits until the background change is over.
            answerPipRequest();
            pauseWhileMainChanges();
        });
}
