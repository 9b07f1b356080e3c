#include "Switching.h"

#include <unistd.h>

#include <vector>

#include "AudioRebuild.h"
#include "AudioState.h"
#include "CNDIStream.h"
#include "DisplayState.h"
#include "DisplayThreads.h"
#include "Handshake.h"
#include "Globals.h"
#include "InputParamConf.h"
#include "MediaState.h"
#include "PipMix.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "RecordState.h"
#include "RtmpState.h"
#include "SwitchLock.h"

std::atomic<uint32_t> g_switch_handshake_timeout_ms{3000};

namespace {

// Waits for ack, at most the hand-shake bound and what is left of the
// command's budget.
// A pause that lets the pipeline settle after a change it has already
// acknowledged: it never runs past the command's budget.
void settle_ms(int ms) {
    int64_t us = Deadline::in_ms(ms).left_us();
    if (us > 0) usleep((useconds_t)us);
}

bool wait_ack(const std::atomic<uint8_t>& ack) {
    return wait_until(Deadline::in_ms(g_switch_handshake_timeout_ms.load()), [&] { return ack.load() == 1; });
}

// The switching lock for one operation of the command thread; what cannot
// have it in time is refused with a log line and changes nothing.
bool take_lock_for(const char* what) {
    if (switch_lock_take_within(Deadline::in_ms(kSwitchLockWaitMs))) return true;
    orvx_printf("switching lock busy: %s refused\r\n", what);
    return false;
}

// Raises a request and waits (bounded) for its acknowledgement. When the
// bound runs out the request is withdrawn, unless its worker has already
// claimed it: then its answer is awaited, and counted as given even when it
// is late (the worker has committed to it; undoing around it would leave
// the state behind). True when the worker answers.
// withdraw: how this request is withdrawn (the PGM display's also puts the
// PGM-equals-PVW flag back).
bool handshake(std::atomic<uint8_t>& req, std::atomic<uint8_t>& ack, const char* what,
               bool (*withdraw)(std::atomic<uint8_t>&) = request_withdraw) {
    ack = 0;
    req = REQUEST_PENDING;
    wake_queue_waiters();  // the worker may be asleep in a queue wait
    if (wait_ack(ack)) return true;
    if (withdraw(req)) {
        orvx_printf("%s: no acknowledgement after %u ms, request withdrawn\r\n", what,
                    g_switch_handshake_timeout_ms.load());
        return false;
    }
    if (!wait_ack(ack)) orvx_printf("%s: answer late\r\n", what);
    return true;
}

bool withdraw_pgm(std::atomic<uint8_t>&) { return withdraw_pgm_switch(); }

// Moves the PGM display to an input; the requester clears the request.
bool pgm_display_switch(uint8_t slot, const char* what) {
    play_Main.switchSlot = slot;
    bool ok = handshake(play_Main.switchRequest, play_Main.switchAck, what, withdraw_pgm);
    play_Main.switchRequest = REQUEST_NONE;
    return ok;
}

// Moves the encoder feed to the input mainChIndex (PiP: the requested
// background). False when the encoder did not answer.
bool encoder_take(const char* what) {
    bool ok = handshake(rtmp_Main.takeRequest, rtmp_Main.takeDone, what);
    rtmp_Main.takeRequest = REQUEST_NONE;
    rtmp_Main.takeDone = 0;
    return ok;
}

// Drain wait: at most 500 ms, checked every 50 ms.
template <typename Pred>
void drain_wait(Pred queuesEmpty) {
    wait_until(Deadline::in_ms(500), queuesEmpty, 50 * 1000);
}

void abort_and_empty(FrameQueue& q) {
    q.abortRequest = 1;
    q.cleanAllUserFlag();
}

void restart_pgm_encoder() {
    MediaState* pgm = media_by_slot(takeDev.mainChIndex.load());
    if (!pgm || !codec_can_encode(pgm->videoState->codecId.load())) return;
    rtmp_Main.encodeFlag = 1;
    rtmp_Main.firstPhaseLimit = (uint32_t)pgm->videoState->frameRate;
    setIdrNext(&pgm->mppEncData);
}

bool queues_empty(FrameQueue& q) { return !q.getUserFlag(0) && !q.getUserFlag(1) && !q.getUserFlag(2); }

// The encoder did not move: the PGM display goes back to the old programme
// input before the PVW display may read its queue again, and the indexes
// and the PGM-equals-PVW flag are as before the take.
void undo_take(uint8_t oldMain, uint8_t pvw) {
    if (pgm_display_switch(oldMain, "take undone: PGM display")) {
        takeDev.mainChIndex = oldMain;
        reset_pgm_equals_pvw();
        orvx_printf("take undone\r\n");
    } else {
        // display_Main still reads the PVW input: the state says so, and
        // the PVW display keeps away from that queue.
        takeDev.mainChIndex = pvw;
        orvx_printf("take undone: PGM display stays on %d\r\n", (int)pvw);
    }
}

// Leaving PiP: the window and the background may have moved while the mixer
// ran, so the displays go to the inputs the indexes name, and the
// PGM-equals-PVW flag follows the indexes (set wrongly, no thread would
// write the preview). Runs while the mode-switch state is 2: the displays
// take no frames then, only answer requests.
void displays_follow_indexes() {
    uint8_t main = takeDev.mainChIndex.load(), pvw = takeDev.pvwChIndex.load();
    MediaState* pvwInput = media_by_slot(pvw);
    if (play_Pvw.running.load() && pvwInput && play_Pvw.source.load() != pvwInput) {
        takeDev.pvwRequestIndex = pvw;
        handshake(play_Pvw.switchRequest, play_Pvw.switchAck, "leaving PiP: PVW display");
    }
    MediaState* mainInput = media_by_slot(main);
    if (play_Main.running.load() && mainInput && play_Main.source.load() != mainInput)
        pgm_display_switch(main, "leaving PiP: PGM display");
    reset_pgm_equals_pvw();
}

}  // namespace

bool switchTakePvw(uint32_t slot) {
    if (slot == takeDev.pvwChIndex.load() || !media_by_slot(slot)) return true;
    if (!take_lock_for("preview select")) return false;
    if (cmdInfo.mode.load() == 0 && play_Pvw.running.load() && slot != takeDev.pvwChIndex.load()) {
        takeDev.pvwRequestIndex = (uint8_t)slot;
        // Returns once the preview has moved, so that a take that follows
        // takes this input.
        handshake(play_Pvw.switchRequest, play_Pvw.switchAck, "preview select: PVW display");
    }
    switch_lock_release();
    return true;
}

bool switchTakePgm() {
    if (takeDev.mainChIndex.load() == takeDev.pvwChIndex.load()) return true;
    if (!take_lock_for("take")) return false;
    uint8_t oldMain = takeDev.mainChIndex.load();
    uint8_t pvw = takeDev.pvwChIndex.load();
    if (cmdInfo.mode.load() == 0 && play_Main.running.load() && oldMain != pvw) {
        // The PGM display always moves with the take, monitor or not, so
        // that no display queue ever has two readers.
        if (pgm_display_switch(pvw, "take: PGM display")) {
            takeDev.mainChIndex = pvw;
            if (encoder_take("take: encoder")) {
                settle_ms(100);
                orvx_printf("take succeed\r\n");
            } else {
                undo_take(oldMain, pvw);
            }
        }
    }
    switch_lock_release();
    return true;
}

bool switchTakePip(uint32_t isMain, uint32_t slot) {
    PipMix* pip = pipMixDev.load();
    if (!pip || pip->running.load() != 1) return true;
    if (!take_lock_for(isMain == 1 ? "PiP take" : "PiP window select")) return false;
    if (isMain == 1) {
        if (slot != takeDev.mainChIndex.load()) {
            pip->pipAck = 0;
            takeDev.pipMainRequestIndex = (uint8_t)slot;
            bool ok = handshake(pip->mainRequest, pip->mainAck, "PiP take: background");
            pip->mainRequest = REQUEST_NONE;
            // The mixer keeps its background for inputs it does not mix
            // (NDI, file): then the encoder stays on the composite's queue.
            if (ok && pip->mainSource.load() == media_by_slot(slot) && encoder_take("PiP take: encoder"))
                takeDev.mainChIndex = (uint8_t)slot;
        }
    } else if (slot != takeDev.pvwChIndex.load()) {
        takeDev.pipSubRequestIndex = (uint8_t)slot;
        bool ok = handshake(pip->pipRequest, pip->pipAck, "PiP window");
        pip->pipRequest = REQUEST_NONE;
        if (ok && pip->pipSource.load() == media_by_slot(slot)) takeDev.pvwChIndex = (uint8_t)slot;
    }
    switch_lock_release();
    return true;
}

int switchMode() {
    takeDev.modeSwitchState = 1;
    usleep(100 * 1000);
    if (!take_lock_for("mode switch")) {
        takeDev.modeSwitchState = 0;
        return 0;
    }
    bool outputBusy = output_feeding();
    bool toPvw = cmdInfo.mode.load() == 0;
    // The queues of the mode being left: drained, then emptied under abort.
    using Q = FrameQueue VideoState::*;
    std::vector<Q> leaving = toPvw ? std::vector<Q>{&VideoState::pipMainQueue, &VideoState::pipSubQueue}
                                   : std::vector<Q>{&VideoState::frameQueue};
    drain_wait([&] {
        for (int i = 0; i < 4; ++i) {
            VideoState* vs = media_by_slot(i)->videoState;
            for (Q q : leaving)
                if (!queues_empty(vs->*q)) return false;
            if (outputBusy && !queues_empty(vs->rtmpQueue)) return false;
        }
        return true;
    });
    takeDev.modeSwitchState = 2;
    leaving.push_back(&VideoState::rtmpQueue);
    for (int i = 0; i < 6; ++i)
        for (Q q : leaving) abort_and_empty(media_by_slot(i)->videoState->*q);
    usleep(100 * 1000);
    for (int i = 0; i < 6; ++i) {
        MediaState* ms = media_by_slot(i);
        orvx_printf(toPvw ? "pvw reInitMppEnc index : %d\n" : "pip reInitMppEnc index : %d\n", i);
        for (Q q : leaving) (ms->videoState->*q).abortRequest = 0;
        ms->reInitMppEnc();
    }
    restart_pgm_encoder();
    if (toPvw) {
        PipMix* pip = pipMixDev.exchange(nullptr);
        if (pip) {
            pip->pipMixStop();
            // Queue waits may still be reading the mixer they loaded.
            usleep(50 * 1000);
            delete pip;
        }
        displays_follow_indexes();
    } else {
        PipMix* pip = new PipMix();
        pipMixDev = pip;
        pip->pipMixInit(cmdInfo.poxType.load(), media_by_slot(takeDev.mainChIndex.load()),
                        media_by_slot(takeDev.pvwChIndex.load()));
    }
    settle_ms(200);
    takeDev.modeSwitchState = 0;
    settle_ms(500);
    switch_lock_release();
    orvx_printf("switch mode finish\n");
    return 1;
}

int changeRtmpParameter() {
    if (!take_lock_for("output parameter change")) return 0;
    takeDev.encReconfig = 1;
    for (int i = 0; i < 6; ++i) abort_and_empty(media_by_slot(i)->videoState->rtmpQueue);
    usleep(100 * 1000);
    for (int i = 0; i < 6; ++i) {
        MediaState* ms = media_by_slot(i);
        orvx_printf("pvw reInitMppEnc index : %d\n", i);
        ms->videoState->rtmpQueue.abortRequest = 0;
        ms->reInitMppEnc();
    }
    restart_pgm_encoder();
    settle_ms(100);
    takeDev.encReconfig = 0;
    settle_ms(500);
    switch_lock_release();
    orvx_printf("change Rtmp Parameter finish\n");
    return 1;
}

bool ndi_output_may_open() {
    if (rtmp_Main.ndiStream.load() != nullptr || rtmp_Main.outputActive.load() != 0 ||
        rtmp_Main.streamState.load() != 3) {
        orvx_printf("openNDIpush faild push busy!= NULL\n");
        return false;
    }
    return true;
}

int openNDIpush() {
    if (!ndi_output_may_open()) return 0;
    // Made and started before the lock: the bridge reads its profile and
    // starts its workers holding no switch. Only the hand-over is locked.
    CNDIStream* s = rtmp_Main.start_ndi_streamer();
    if (!s) {
        orvx_printf("openNDIpush init ndi faild\r\n");
        return 0;
    }
    if (!take_lock_for("NDI output on")) {
        delete s;
        return 0;
    }
    rtmp_Main.publish_ndi_streamer(s);
    rtmp_Main.outputActive = 1;
    orvx_printf("openNDIpush init ndi succeed\r\n");
    switch_lock_release();
    // The audio devices are opened after the lock is given back, by the
    // rebuild thread: no switch waits on them, and the command only up to
    // its bound.
    if (audio_Main) audio_rebuild_wait(audio_rebuild_post(false, 0), Deadline::in_ms(kAudioRebuildWaitMs), "NDI on");
    return 1;
}

int closeNDIpush() {
    if (rtmp_Main.ndiStream.load() == nullptr || rtmp_Main.outputActive.load() != 1) {
        orvx_printf("closeNDIpush faild no ndiDev!= NULL\n");
        return 0;
    }
    if (!take_lock_for("NDI output off")) return -1;
    // Unpublished first: no producer may still be inside a call when it stops.
    bool busy = false;
    CNDIStream* s = ndi_sender_unpublish(Deadline::in_ms(kNdiUnpublishWaitMs), &busy);
    if (busy) {
        // A producer still holds the sender: it runs on as before.
        switch_lock_release();
        return -1;
    }
    rtmp_Main.outputActive = 0;
    usleep(200 * 1000);
    takeDev.encReconfig = 1;
    for (int i = 0; i < 6; ++i) abort_and_empty(media_by_slot(i)->videoState->rtmpQueue);
    usleep(100 * 1000);
    for (int i = 0; i < 6; ++i) media_by_slot(i)->videoState->rtmpQueue.abortRequest = 0;
    takeDev.encReconfig = 0;
    switch_lock_release();
    // Unpublished, nobody reaches it any more: its stop (the bridge joins
    // its workers, bounded) holds no switch.
    delete s;
    orvx_printf("closeNDIpush suceed\n");
    return 1;
}

bool switch_pending() {
    return play_Pvw.switchRequest.load() != REQUEST_NONE || play_Main.switchRequest.load() != REQUEST_NONE ||
           rtmp_Main.takeRequest.load() != REQUEST_NONE;
}

int ndiPushTypeSwitch(uint32_t ndiType) {
    if (ndiType == cmdInfo.ndiType.load() && cmdInfo.encBitrate.load() == cmdInfo.ndiBitrate.load()) {
        orvx_printf("ndiPushTypeSwitch faild the same type\n");
        return 0;
    }
    if (rtmp_Main.ndiStream.load() == nullptr || rtmp_Main.outputActive.load() == 0) {
        orvx_printf("ndiPushTypeSwitch faild no ndiDev!= NULL\n");
        return 0;
    }
    if (closeNDIpush() != 1) {
        orvx_printf("ndiPushTypeSwitch faild closeNDIpush\n");
        return 0;
    }
    cmdInfo.ndiType = ndiType;
    if (ndiType == 0 && cmdInfo.encBitrate.load() != cmdInfo.ndiBitrate.load()) {
        cmdInfo.encBitrate = cmdInfo.ndiBitrate.load();
        changeRtmpParameter();
    }
    if (openNDIpush() != 1) {
        orvx_printf("ndiPushTypeSwitch faild openNDIpush\n");
        return 0;
    }
    orvx_printf("ndiPushTypeSwitch suceed\n");
    return 1;
}
