/*
 * Passes decoded frames, packets and raw pictures from producers to a consumer through fixed rings
 * of slots, each with a full flag. A producer fills the slot at windex_ and is refused while that
 * slot is full; the consumer takes the slot at rindex_ and keeps it until release, which empties
 * it and moves on. A waiting consumer reads a wake ticket, tests the ring and the requests, and
 * sleeps on that ticket. Flags and indices change under the queue's mutex, and a cleaning spares
 * the slot the consumer holds.
 */
#include "FrameQueue.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "DisplayState.h"
#include "Globals.h"
#include "PipMix.h"
#include "RtmpState.h"

namespace {

// Every queue's wake word, for wake_queue_waiters(). Never destroyed: queues
// of objects that outlive main() still leave it at exit.
struct WakeRegistry {
    std::mutex lock;
    std::vector<WakeWord*> words;
};
WakeRegistry& wake_registry() {
    static WakeRegistry* r = new WakeRegistry;
    return *r;
}
void register_wake(WakeWord* w) {
    WakeRegistry& r = wake_registry();
    std::lock_guard<std::mutex> l(r.lock);
    r.words.push_back(w);
}
void unregister_wake(WakeWord* w) {
    WakeRegistry& r = wake_registry();
    std::lock_guard<std::mutex> l(r.lock);
    r.words.erase(std::remove(r.words.begin(), r.words.end(), w), r.words.end());
}

}  // namespace

// This word belongs to no queue but is registered like the others, so wake_queue_waiters reaches
// its waiters too.
WakeWord& switch_request_wake() {
    static WakeWord* w = [] {
        WakeWord* word = new WakeWord;  // never destroyed, as the registry
        register_wake(word);
        return word;
    }();
    return *w;
}

// The registry lock is held through the whole loop, so a queue being destroyed waits in
// unregister_wake and its word cannot vanish while it is being woken.
void wake_queue_waiters() {
    WakeRegistry& r = wake_registry();
    std::lock_guard<std::mutex> l(r.lock);
    for (WakeWord* w : r.words) w->wake();
}

// Each slot owns a raw buffer, a packet and a frame, so one queue class serves all three forms.
FrameQueue::FrameQueue() {
    for (uint32_t i = 0; i < FRAME_QUEUE_SIZE; ++i) {
        full_[i].store(0);
        // malloc, not zero-filled: untouched pages of 72 such buffers cost nothing.
        buffer_[i] = static_cast<char*>(malloc(FRAME_QUEUE_BUFFER_BYTES));
        width_[i] = height_[i] = 0;
        packet_[i] = av_packet_alloc();
        frame_[i] = av_frame_alloc();
    }
    register_wake(&wake_);
}

FrameQueue::~FrameQueue() {
    // Must come before anything is freed: once it returns, no global wake can reach this object.
    unregister_wake(&wake_);
    for (uint32_t i = 0; i < FRAME_QUEUE_SIZE; ++i) {
        free(buffer_[i]);
        av_packet_free(&packet_[i]);
        av_frame_free(&frame_[i]);
    }
}

// The slot takes its own reference, so the caller still owns frame whatever the result. When the
// ring is full the new frame is refused and the older ones stay.
int FrameQueue::enQueue(const AVFrame* frame) {
    std::lock_guard<std::mutex> l(mutex_);
    int s = windex_;
    if (full_[s].load(std::memory_order_acquire)) return 0;
    av_frame_unref(frame_[s]);
    if (av_frame_ref(frame_[s], frame) < 0) {
        av_frame_unref(frame_[s]);
        return 0;  // dropped: never publish an empty frame
    }
    full_[s].store(1, std::memory_order_release);
    windex_ = (s + 1) % FRAME_QUEUE_SIZE;
    wake_.wake();
    return 1;
}

// First half of a two-step write: it lends out the slot's memory, which the caller fills without
// the lock, and nothing is visible to the consumer until enQueueEnd. windex_ does not move here,
// so a second call before the end lends the same slot again.
int FrameQueue::enQueue(char** buffer, uint32_t width, uint32_t height) {
    std::lock_guard<std::mutex> l(mutex_);
    int s = windex_;
    if (full_[s].load(std::memory_order_acquire)) return 0;
    width_[s] = width;
    height_[s] = height;
    *buffer = buffer_[s];
    pendingValid_ = true;
    pendingSlot_ = s;
    pendingGeneration_ = generation_;
    return 1;
}

int FrameQueue::enQueueEnd(char** buffer) {
    std::lock_guard<std::mutex> l(mutex_);
    if (!pendingValid_) return 0;
    // Cleared before the checks below, so one begin can publish at most once, even when it is
    // refused.
    pendingValid_ = false;
    // A cleaning or another enqueue since the begin makes the picture stale. The index alone would
    // not show it: with slot 0 pending, a cleaning resets windex_ to 0 again, and only the changed
    // generation_ tells that the picture predates it.
    if (pendingGeneration_ != generation_ || pendingSlot_ != windex_) return 0;
    full_[pendingSlot_].store(1, std::memory_order_release);
    windex_ = (pendingSlot_ + 1) % FRAME_QUEUE_SIZE;
    wake_.wake();
    return 1;
}

int FrameQueue::enQueue(const AVPacket* packet) {
    std::lock_guard<std::mutex> l(mutex_);
    int s = windex_;
    if (full_[s].load(std::memory_order_acquire)) return 0;
    av_packet_unref(packet_[s]);
    if (av_packet_ref(packet_[s], packet) < 0) {
        av_packet_unref(packet_[s]);
        return 0;
    }
    full_[s].store(1, std::memory_order_release);
    windex_ = (s + 1) % FRAME_QUEUE_SIZE;
    wake_.wake();
    return 1;
}

// The order of the tests is the priority: with quit and abort both pending, the answer is
// WAKE_QUIT and the abort stays set for a later call. Bits missing from mask are not looked at.
int frame_queue_wake_reason(int mask, std::atomic<uint32_t>* abortRequest) {
    if ((mask & WAKE_QUIT) && task_quit.load()) return WAKE_QUIT;
    if ((mask & WAKE_PVW_SWITCH) && play_Pvw.running.load() && play_Pvw.switchRequest.load() == 1)
        return WAKE_PVW_SWITCH;
    if ((mask & WAKE_PGM_SWITCH) && play_Main.running.load() && play_Main.switchRequest.load() == 1)
        return WAKE_PGM_SWITCH;
    if ((mask & WAKE_TAKE) && rtmp_Main.takeRequest.load() == 1) return WAKE_TAKE;
    if ((mask & WAKE_ABORT) && abortRequest) {
        uint32_t one = 1;
        // Abort is the one request consumed here; the exchange lets a single caller see it. The
        // others are only read, so they are reported again until their flag is cleared elsewhere.
        if (abortRequest->compare_exchange_strong(one, 0)) return WAKE_ABORT;
    }
    if (mask & (WAKE_PIP_SUB | WAKE_PIP_MAIN)) {
        // Loaded once, so the null test and the reads below use the same pointer.
        PipMix* pip = pipMixDev.load();
        if (pip && pip->running.load() == 1) {
            if ((mask & WAKE_PIP_SUB) && pip->pipRequest.load() == 1) return WAKE_PIP_SUB;
            if ((mask & WAKE_PIP_MAIN) && pip->mainRequest.load() == 1) return WAKE_PIP_MAIN;
        }
    }
    return 0;
}

// Raw and frame takes hand out pointers into the slot itself, valid until release; a packet take
// gives the caller a reference of its own.
bool FrameQueue::tryTake(Kind kind, void* out, uint32_t* width, uint32_t* height) {
    std::lock_guard<std::mutex> l(mutex_);
    int s = rindex_;
    // A held slot stays full and rindex_ stays on it, so without the consumerHolds_ test the same
    // slot would be handed out twice.
    if (consumerHolds_ || !full_[s].load(std::memory_order_acquire)) return false;
    switch (kind) {
        case RAW:
            *static_cast<char**>(out) = buffer_[s];
            if (width) *width = width_[s];
            if (height) *height = height_[s];
            break;
        case FRAME:
            *static_cast<AVFrame**>(out) = frame_[s];
            break;
        case PACKET: {
            AVPacket* p = static_cast<AVPacket*>(out);
            av_packet_unref(p);
            if (av_packet_ref(p, packet_[s]) < 0) {
                // Cannot hand it out: drop the slot rather than pass on nothing.
                clearSlotLocked(s);
                rindex_ = (s + 1) % FRAME_QUEUE_SIZE;
                return false;
            }
            break;
        }
    }
    consumerHolds_ = true;
    return true;
}

// Blocks until a slot is taken or a request in wakeMask is pending. A ready slot wins over a
// request, so requests are answered only when nothing could be taken. A 2 from the take means
// quitting, but the slot is held then as well and still needs its release.
int FrameQueue::wait(Kind kind, void* out, uint32_t* width, uint32_t* height, int wakeMask) {
    for (;;) {
        // The ticket must be read before the tests: a wake that comes between them and the sleep
        // then shows as a change since the ticket.
        uint32_t ticket = wake_.ticket();
        if (tryTake(kind, out, width, height)) return task_quit.load() ? 2 : 1;
        int why = frame_queue_wake_reason(wakeMask, &abortRequest);
        if (why) return why;
        // The time bound makes the loop test again even if nobody wakes it, for example after a
        // flag was set without a wake.
        wake_.wait(ticket, QUEUE_WAIT_BOUND_MS);
    }
}

int FrameQueue::deQueue(AVFrame** frame, int wakeMask) { return wait(FRAME, frame, nullptr, nullptr, wakeMask); }
int FrameQueue::deQueue(char** buffer, uint32_t* width, uint32_t* height, int wakeMask) {
    return wait(RAW, buffer, width, height, wakeMask);
}
int FrameQueue::deQueue(AVPacket* packet, int wakeMask) { return wait(PACKET, packet, nullptr, nullptr, wakeMask); }

// The caller holds mutex_. Both references are dropped whichever form filled the slot; the raw
// buffer stays allocated for the next picture. The flag is cleared last, after the contents are
// gone.
void FrameQueue::clearSlotLocked(int s) {
    av_frame_unref(frame_[s]);
    av_packet_unref(packet_[s]);
    full_[s].store(0, std::memory_order_release);
}

int FrameQueue::doRelease(Kind kind, void* callerRef) {
    std::lock_guard<std::mutex> l(mutex_);
    // Done before the test for a held slot, so the caller's packet is emptied even by a stray
    // release.
    if (kind == PACKET && callerRef) av_packet_unref(static_cast<AVPacket*>(callerRef));
    if (!consumerHolds_) return 1;  // nothing held: a stray release changes nothing
    int s = rindex_;
    // A frame take hands out the slot's own frame, which clearSlotLocked unreferences; only a
    // different frame needs this extra step.
    if (kind == FRAME && callerRef && callerRef != frame_[s]) av_frame_unref(static_cast<AVFrame*>(callerRef));
    clearSlotLocked(s);
    rindex_ = (s + 1) % FRAME_QUEUE_SIZE;
    consumerHolds_ = false;
    return 1;
}

int FrameQueue::release(char** buffer) { return doRelease(RAW, nullptr); }
int FrameQueue::release(AVPacket* packet) { return doRelease(PACKET, packet); }
int FrameQueue::release(AVFrame* frame) { return doRelease(FRAME, frame); }

// Empties the ring while keeping both indices in step. If the consumer holds slot 0, windex_
// becomes 1, and the later release moves rindex_ to 1 as well, so the next frame written is the
// next one read.
void FrameQueue::cleanAllUserFlag() {
    std::lock_guard<std::mutex> l(mutex_);
    // Makes enQueueEnd discard a picture whose writing began before the cleaning.
    ++generation_;
    if (consumerHolds_) {
        // Keep the slot the consumer is reading; its release empties it.
        for (uint32_t i = 0; i < FRAME_QUEUE_SIZE; ++i)
            if ((int)i != rindex_) clearSlotLocked(i);
        windex_ = (rindex_ + 1) % FRAME_QUEUE_SIZE;
    } else {
        for (uint32_t i = 0; i < FRAME_QUEUE_SIZE; ++i) clearSlotLocked(i);
        windex_ = 0;
        rindex_ = 0;
    }
    // Emptying comes with an abort or pause request: the consumer looks now.
    wake_.wake();
}

// Reads without the mutex, so the answer may be out of date as soon as it returns; a slot outside
// the ring counts as empty.
uint8_t FrameQueue::getUserFlag(int slot) const {
    if (slot < 0 || slot >= (int)FRAME_QUEUE_SIZE) return 0;
    return full_[slot].load(std::memory_order_acquire);
}

// ---------------------------------------------------------------- PacketQueue

PacketQueue::PacketQueue() {
    for (uint32_t i = 0; i < FRAME_QUEUE_SIZE; ++i) {
        full_[i].store(0);
        packet_[i] = av_packet_alloc();
    }
    register_wake(&wake_);
}

PacketQueue::~PacketQueue() {
    unregister_wake(&wake_);
    for (uint32_t i = 0; i < FRAME_QUEUE_SIZE; ++i) av_packet_free(&packet_[i]);
}

// Returns 0 for a full ring and for a failed reference alike; in both cases the caller's packet is
// untouched.
int PacketQueue::enQueue(const AVPacket* packet) {
    std::lock_guard<std::mutex> l(mutex_);
    int s = windex_;
    if (full_[s].load(std::memory_order_acquire)) return 0;
    av_packet_unref(packet_[s]);
    if (av_packet_ref(packet_[s], packet) < 0) {
        av_packet_unref(packet_[s]);
        return 0;
    }
    full_[s].store(1, std::memory_order_release);
    windex_ = (s + 1) % FRAME_QUEUE_SIZE;
    wake_.wake();
    return 1;
}

int PacketQueue::deQueue(AVPacket* out) { return deQueue(out, nullptr); }

// Returns 1 with a packet, 0 on quit and 2 when the caller's wake flag is set. Unlike FrameQueue's
// wait, quit and wake are tested before the ring, so they win over a packet that is ready. The
// flag is only read; while it stays set, further calls return 2 at once.
int PacketQueue::deQueue(AVPacket* out, const std::atomic<uint8_t>* wake) {
    for (;;) {
        uint32_t ticket = wake_.ticket();
        if (task_quit.load()) return 0;
        if (wake && wake->load()) return 2;
        {
            std::lock_guard<std::mutex> l(mutex_);
            int s = rindex_;
            if (!consumerHolds_ && full_[s].load(std::memory_order_acquire)) {
                // Tested again because quit may have been set while this thread waited for the
                // mutex.
                if (task_quit.load()) return 0;
                av_packet_unref(out);
                if (av_packet_ref(out, packet_[s]) < 0) {
                    clearSlotLocked(s);
                    rindex_ = (s + 1) % FRAME_QUEUE_SIZE;
                    // The slot that could not be referenced is dropped, and the next one is tried
                    // at once without sleeping.
                    continue;
                }
                consumerHolds_ = true;
                return 1;
            }
        }
        // Outside the block above, so the mutex is free and a producer can fill a slot during the
        // sleep.
        wake_.wait(ticket, QUEUE_WAIT_BOUND_MS);
    }
}

void PacketQueue::clearSlotLocked(int s) {
    av_packet_unref(packet_[s]);
    full_[s].store(0, std::memory_order_release);
}

// Empties only the slot; the packet deQueue filled has its own reference, which the caller must
// drop itself.
int PacketQueue::release() {
    std::lock_guard<std::mutex> l(mutex_);
    if (!consumerHolds_) return 1;
    clearSlotLocked(rindex_);
    rindex_ = (rindex_ + 1) % FRAME_QUEUE_SIZE;
    consumerHolds_ = false;
    return 1;
}

// Needs no generation count, since enQueue fills and publishes a slot under one lock and no write
// can be half done here.
void PacketQueue::cleanAllUserFlag() {
    std::lock_guard<std::mutex> l(mutex_);
    if (consumerHolds_) {
        for (uint32_t i = 0; i < FRAME_QUEUE_SIZE; ++i)
            if ((int)i != rindex_) clearSlotLocked(i);
        windex_ = (rindex_ + 1) % FRAME_QUEUE_SIZE;
    } else {
        for (uint32_t i = 0; i < FRAME_QUEUE_SIZE; ++i) clearSlotLocked(i);
        windex_ = 0;
        rindex_ = 0;
    }
    // Emptying comes with an abort or pause request: the consumer looks now.
    wake_.wake();
}

uint8_t PacketQueue::getUserFlag(int slot) const {
    if (slot < 0 || slot >= (int)FRAME_QUEUE_SIZE) return 0;
    return full_[slot].load(std::memory_order_acquire);
}

// The caller sets f.form first, and f.pkt for the packet form. Only the raw form fills f.w and
// f.h.
int take_held_frame(FrameQueue& q, HeldFrame& f, int wakeMask) {
    switch (f.form) {
        case FrameForm::Frame: return q.deQueue(&f.frame, wakeMask);
        case FrameForm::Packet: return q.deQueue(f.pkt, wakeMask);
        default: return q.deQueue(&f.buf, &f.w, &f.h, wakeMask);
    }
}

// f.form must be the one used for the take, since it selects which reference is dropped.
void release_held_frame(FrameQueue& q, HeldFrame& f) {
    switch (f.form) {
        case FrameForm::Frame: q.release(f.frame); break;
        case FrameForm::Packet: q.release(f.pkt); break;  // also drops the consumer's reference
        default: q.release(&f.buf); break;
    }
}
