#include "DisplayThreads.h"

#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "BoundedWait.h"
#include "CsiMipi.h"
#include "DisplayState.h"
#include "FrameKinds.h"
#include "Handshake.h"
#include "HdmiOutput.h"
#include "Globals.h"
#include "MediaState.h"
#include "MonotonicClock.h"
#include "PixelFormatConversions.h"
#include "ProcessServices.h"
#include "QtCmdDispatch.h"

std::atomic<uint8_t> g_st_analyse_graphic[3] = {};
std::atomic<uint8_t> g_orvx_startup4resetHDMIDrm{0};

namespace {

constexpr size_t kRgbBytes = 0x900000;
// Bound on display_Main's wait for the PVW display's answer to a PGM switch.
constexpr int kPgmEqualsPvwWaitMs = 3000;

// RGB24 (red first) at the frame's own size into dst; bytes written or 0.
int to_rgb(const TakenFrame& f, uint8_t* dst, uint8_t* yPlane) {
    return frame_to_rgb(f, dst, (int)f.w, (int)f.h, yPlane);
}

// The picture the scopes analyse alongside the RGB one.
const uint8_t* scope_source(const TakenFrame& f, const uint8_t* yPlane) {
    switch (f.kind) {
        case KIND_PACKET: return yPlane;
        case KIND_MJPEG: return f.frame->data[0];
        default: return reinterpret_cast<const uint8_t*>(f.buf);
    }
}

// Writes one preview frame by the semaphore protocol of the preview segment.
// With the scopes on, the picture is drawn in scratch first.
// At a switch both display threads may be writing for a moment: one at a
// time, so no preview frame is ever a mix of two.
std::mutex g_previewWriter;
// Set when the reader let a credit wait run out (under g_previewWriter).
// Until it gives a credit back, frames are dropped without waiting: a
// display that waited out the bound on every frame would leave a take or a
// select waiting on it for as long.
bool g_previewReaderStalled = false;
// When the writer last took a credit (monotonic ms, under g_previewWriter).
int64_t g_previewLastCreditMs = 0;

// Whether a live reader may hold a preview credit: one is attached to the
// segment (besides the engine) and not waiting for a picture. A waiting
// reader holds none, and while this thread publishes nothing no waiting
// reader can take one.
bool preview_reader_may_hold(int sem) {
    struct shmid_ds ds;
    if (play_Pvw.pvwShmId < 0 || shmctl(play_Pvw.pvwShmId, IPC_STAT, &ds) != 0) return true;
    int waiting = semctl(sem, 1, GETNCNT);
    return waiting < 0 || (int64_t)ds.shm_nattch - 1 - waiting > 0;
}

// Gives back the credits that are lost: none came back for the bound, and no
// live reader can hold one, so every credit outside the two semaphores was
// kept by a reader that is gone (one that died between taking a picture and
// giving its credit back, without the kernel's undo). Only the missing ones
// are added, by a plain increase: setting the value would clear the undo of
// every reader (its crash protection for the picture it holds) and, with a
// slow reader holding a credit, put more credits in circulation than
// PREVIEW_CREDITS_IN_CIRCULATION. True when credits were given back.
bool restore_lost_preview_credits(int sem) {
    if (monotonic_ms() - g_previewLastCreditMs < PREVIEW_CREDIT_WAIT_MS) return false;
    if (preview_reader_may_hold(sem)) return false;
    unsigned short v[2];
    if (semctl(sem, 0, GETALL, v) != 0) return false;
    // A reader that attached meanwhile may have taken one the values miss.
    if (preview_reader_may_hold(sem)) return false;
    int missing = PREVIEW_CREDITS_IN_CIRCULATION - (int)v[0] - (int)v[1];
    if (missing <= 0) return false;
    struct sembuf give = {0, (short)missing, 0};
    if (semop(sem, &give, 1) != 0) return false;
    orvx_printf("preview: no credit given back for %u ms, credits restored\r\n", PREVIEW_CREDIT_WAIT_MS);
    return true;
}

// Takes a credit for the next preview frame: false when the reader is not
// consuming. Lost credits are given back to the segment first, so a new
// reader always gets pictures.
bool take_preview_credit(int sem) {
    uint32_t wait = g_previewReaderStalled ? 0 : PREVIEW_CREDIT_WAIT_MS;
    int r = play_Pvw.locksemTimed(sem, 0, wait);
    if (r == 1 && restore_lost_preview_credits(sem)) r = play_Pvw.locksemTimed(sem, 0, 0);
    g_previewReaderStalled = r == 1;
    if (r != 1) g_previewLastCreditMs = monotonic_ms();
    return r != 1;
}

void write_preview(const TakenFrame& f, uint8_t* scratch, uint8_t* yPlane) {
    if (!frame_fits(f)) return;
    bool scopes = g_st_analyse_graphic[1].load() != 0;
    if (scopes) {
        if (to_rgb(f, scratch, yPlane) <= 0) return;
        orvx_calstatisticsPro(scope_source(f, yPlane), scratch, (int)f.w, (int)f.h);
    }
    std::lock_guard<std::mutex> writer(g_previewWriter);
    uint8_t* px;
    if (!play_Pvw.enQueue(1, &px, 0)) return;
    int sem = pvwSemId;
    if (!take_preview_credit(sem)) return;  // reader not consuming
    int n;
    if (scopes) {
        n = (int)(f.w * f.h * 3);
        memcpy(px, scratch, (size_t)n);
    } else {
        n = to_rgb(f, px, nullptr);
    }
    if (n > 0) {
        play_Pvw.enQueueEnd(1, f.w, f.h);
        play_Pvw.unlocksem(sem, 1);
    } else {
        play_Pvw.unlocksem(sem, 0);  // nothing written: give the credit back
    }
}

void rate_log(MediaState* src, int64_t& periodStart, const char* fmt) {
    src->displayFrameCount++;
    int64_t now = monotonic_ms();
    if (now - periodStart > 29999) {
        orvx_printf(fmt, (int)(src->displayFrameCount.load() / 30));
        src->displayFrameCount = 0;
        periodStart = now;
    }
}

// Writes of the PGM-equals-PVW flag that depend on the PGM request byte:
// display_Pvw raising it, a requester withdrawing the request.
std::mutex g_pgmEqualsPvwLock;

void set_pgm_equals_pvw_from_indexes() {
    takeDev.pgmEqualsPvw = takeDev.mainChIndex.load() == takeDev.pvwChIndex.load() ? 1 : 0;
}

// display_Main's answer to a PGM switch: move to the requested input. When
// that is the PVW input, only once the PVW display has stopped taking frames
// from it; a request withdrawn meanwhile is left alone.
void answer_pgm_switch() {
    std::atomic<uint8_t>& req = play_Main.switchRequest;
    if (req.load() != REQUEST_PENDING) return;
    uint8_t slot = play_Main.switchSlot.load();
    if (slot == takeDev.pvwChIndex.load()) {
        // The requester's own hand-shake bound ends the take; this wait is
        // the display thread's, so it runs its full bound.
        bool answered = wait_until(Deadline::in_ms_unclipped(kPgmEqualsPvwWaitMs), [&] {
            return !play_Pvw.running.load() || takeDev.pgmEqualsPvw.load() || req.load() != REQUEST_PENDING ||
                   task_quit.load();
        });
        if (play_Pvw.running.load() && !takeDev.pgmEqualsPvw.load()) {
            if (!answered) orvx_printf("display_Main: PVW display did not answer the take\r\n");
            return;  // it still reads the queue: not now
        }
    }
    if (!request_claim(req)) return;
    MediaState* ms = media_by_slot(slot);
    if (ms) {
        play_Main.source = ms;
        play_Main.videoState = ms->videoState;
    }
    play_Main.framesToSkip = 3;
    play_Main.switchAck = 1;
}

// display_Pvw's answers: a PVW select moves it to the requested input; a PGM
// switch makes it stop taking frames (PGM will equal PVW).
bool answer_pvw_requests() {
    bool switched = false;
    if (request_claim(play_Pvw.switchRequest)) {
        uint8_t slot = takeDev.pvwRequestIndex.load();
        MediaState* ms = media_by_slot(slot);
        if (ms) {
            play_Pvw.source = ms;
            play_Pvw.videoState = ms->videoState;
        }
        play_Pvw.framesToSkip = 1;
        {
            std::lock_guard<std::mutex> l(g_pgmEqualsPvwLock);
            takeDev.pgmEqualsPvw = takeDev.mainChIndex.load() == slot ? 1 : 0;
        }
        // The index is in place before the acknowledgement: a take that
        // follows the select takes this input.
        takeDev.pvwChIndex = slot;
        orvx_printf("new pvwChIndex=%d\r\n", (int)slot);
        play_Pvw.switchRequest = REQUEST_NONE;
        play_Pvw.switchAck = 1;
        switched = true;
    }
    std::lock_guard<std::mutex> l(g_pgmEqualsPvwLock);
    if (play_Main.switchRequest.load() != REQUEST_NONE) takeDev.pgmEqualsPvw = 1;
    return switched;
}

// Frames-to-skip after a switch count only buffer and H.264 frames: true
// (and one fewer to skip) when this frame is not to be shown.
bool skip_after_switch(DisplayState& d, FrameKind kind) {
    if ((kind != KIND_BUFFER && kind != KIND_H264) || d.framesToSkip.load() == 0) return false;
    d.framesToSkip--;
    return true;
}

// No frame can be taken: a failed camera that is not raw, or a codec the
// displays do not take.
bool nothing_to_take(MediaState* src, VideoState* vs, FrameKind kind) {
    return (vs->videoStreamIndex < 0 && !src->rawInput.load()) || kind == KIND_NONE;
}

// The displays wait while their input re-opens or the encoders are rebuilt
// for a mode switch (not for an output change: they do not use encoders).
bool source_reopening_or_modes_rebuilding(MediaState* src) {
    return src->reopenRequest.load() || takeDev.modeSwitchState.load() == 2;
}

}  // namespace

bool withdraw_pgm_switch() {
    std::lock_guard<std::mutex> l(g_pgmEqualsPvwLock);
    if (!request_withdraw(play_Main.switchRequest)) return false;
    set_pgm_equals_pvw_from_indexes();
    return true;
}

void reset_pgm_equals_pvw() {
    std::lock_guard<std::mutex> l(g_pgmEqualsPvwLock);
    set_pgm_equals_pvw_from_indexes();
}

void* display_Main(void* arg) {
    DisplayState& d = play_Main;
    d.source = static_cast<MediaState*>(arg);
    d.videoState = d.source.load()->videoState;
    d.refreshRate = 60;
    thread_start_log_and_pin("display_Main", 16);
    uint8_t* scratch = static_cast<uint8_t*>(malloc(kRgbBytes));
    uint8_t* yPlane = static_cast<uint8_t*>(malloc(kRgbBytes));
    AVPacket* pkt = av_packet_alloc();
    while (!d.source.load()->started.load() && !task_quit.load()) usleep(1000);
    int64_t periodStart = monotonic_ms();
    d.lastPreviewMs = periodStart;

    while (!task_quit.load()) {
        // Hold off while the source re-opens or the encoders are rebuilt, but
        // keep answering a take so it never waits on us.
        while (source_reopening_or_modes_rebuilding(d.source.load()) && !task_quit.load()) {
            answer_pgm_switch();
            usleep(33 * 1000);
        }
        MediaState* src = d.source.load();
        VideoState* vs = d.videoState.load();
        FrameKind kind = frame_kind(src);
        if (nothing_to_take(src, vs, kind)) {
            usleep(kind == KIND_NONE ? 1000 : 1);
        } else {
            TakenFrame f;
            int r = take_frame(src, vs->frameQueue, kind, WAKE_MASK_DISPLAY_MAIN, f, pkt);
            if (r == 2) {
                orvx_printf("%s normal stop!\r\n", "display_Main");
                break;
            }
            if (r == WAKE_ABORT) continue;
            if (r == 1) {
                bool skip = skip_after_switch(d, kind);
                bool monitor = !skip && display_monitor_present();
                if (!skip) hdmi_output_frame(d, src, f, monitor);
                // Without a monitor the programme is not shown: it feeds the
                // preview when PGM equals PVW.
                if (!skip && !monitor && takeDev.mainChIndex.load() == takeDev.pvwChIndex.load()) {
                    int64_t now = monotonic_ms();
                    if (g_st_analyse_graphic[1].load() || now - d.lastPreviewMs > 19) {
                        write_preview(f, scratch, yPlane);
                        d.lastPreviewMs = now;
                    }
                }
                give_back(vs->frameQueue, f);
                rate_log(src, periodStart, "0.frameRata = %d\r\n");
            }
        }
        answer_pgm_switch();
        // Refresh follow: 50 Hz for a 50 fps HDMI capture, else 60.
        CsiMipi* csi = d.source.load()->csiDev;
        uint32_t wanted = (csi && csi->fps == 50) ? 50 : 60;
        hdmi_output_follow_rate(d, wanted);
    }
    av_packet_free(&pkt);
    free(scratch);
    free(yPlane);
    return nullptr;
}

void* display_Pvw(void* arg) {
    DisplayState& d = play_Pvw;
    d.source = static_cast<MediaState*>(arg);
    d.videoState = d.source.load()->videoState;
    thread_start_log_and_pin("display_Pvw", 4);
    d.framesToSkip = 1;
    uint8_t* scratch = static_cast<uint8_t*>(malloc(kRgbBytes));
    uint8_t* yPlane = static_cast<uint8_t*>(malloc(kRgbBytes));
    AVPacket* pkt = av_packet_alloc();
    while (!d.source.load()->started.load() && !task_quit.load()) usleep(1000);
    int64_t periodStart = monotonic_ms();

    while (!task_quit.load()) {
        // Nothing is shown before the user interface connects; requests are
        // still answered.
        while (!is_connect_qt.load() && !task_quit.load()) {
            uint32_t ticket = switch_request_wake().ticket();
            answer_pvw_requests();
            switch_request_wake().wait(ticket, 100);
        }
        while (source_reopening_or_modes_rebuilding(d.source.load()) && !task_quit.load()) {
            answer_pvw_requests();
            usleep(33 * 1000);
        }
        if (takeDev.pgmEqualsPvw.load()) {
            // display_Main feeds the preview: take nothing, but answer a
            // request at once.
            uint32_t ticket = switch_request_wake().ticket();
            if (d.switchRequest.load() != 1) switch_request_wake().wait(ticket, 20);
            if (d.switchRequest.load() == 1) orvx_printf("goto PVW_TAKE\r\n");
            answer_pvw_requests();
            continue;
        }
        MediaState* src = d.source.load();
        VideoState* vs = d.videoState.load();
        FrameKind kind = frame_kind(src);
        if (nothing_to_take(src, vs, kind)) {
            usleep(kind == KIND_NONE ? 1000 : 1);
        } else {
            TakenFrame f;
            int r = take_frame(src, vs->frameQueue, kind, WAKE_MASK_DISPLAY_PVW, f, pkt);
            if (r == 2) {
                orvx_printf("%s normal stop!\r\n", "display_Pvw");
                break;
            }
            if (r == WAKE_ABORT) continue;
            if (r == 1) {
                if (!skip_after_switch(d, kind)) write_preview(f, scratch, yPlane);
                give_back(vs->frameQueue, f);
                rate_log(src, periodStart, "1.frameRata = %d\r\n");
            }
        }
        answer_pvw_requests();
    }
    av_packet_free(&pkt);
    free(scratch);
    free(yPlane);
    return nullptr;
}
