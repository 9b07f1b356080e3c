// Three-slot rings between one producer and one consumer thread.
//
// Ownership rules (the same for every user):
//  - A full ring never blocks the producer: the new frame is dropped.
//  - deQueue hands out the read slot in place; the consumer gives it back
//    with the matching release. Only a result of 1 means "you hold a slot";
//    any other result (2 included) means "touch nothing".
//  - deQueue(AVFrame**) hands out the slot's own AVFrame; release(AVFrame*)
//    unreferences it. deQueue(AVPacket*) makes the caller's packet a new
//    reference; release(AVPacket*) unreferences both the caller's packet and
//    the slot's, so nothing leaks.
//  - cleanAllUserFlag may run while both sides are active: it drops every
//    queued frame (unreferencing it) except the one the consumer holds, and a
//    raw write in flight is discarded at enQueueEnd. A consumer never sees a
//    stale or out-of-order frame and never reads a slot being written.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "WakeWord.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

// Wake bits of FrameQueue::deQueue.
enum {
    WAKE_QUIT = 2,
    WAKE_PVW_SWITCH = 4,
    WAKE_PGM_SWITCH = 8,
    WAKE_TAKE = 16,
    WAKE_PIP_SUB = 32,
    WAKE_PIP_MAIN = 64,
    WAKE_ABORT = 128,
};

// Wake masks of the consumers.
enum {
    WAKE_MASK_DISPLAY_MAIN = 138,
    WAKE_MASK_DISPLAY_PVW = 142,
    WAKE_MASK_RTMP = 146,
    WAKE_MASK_PIP_MAIN = 194,
    WAKE_MASK_PIP_SUB = 226,
};

constexpr uint32_t FRAME_QUEUE_SIZE = 3;

// A waiting consumer is woken by its producer, by the emptying of its ring
// and by wake_queue_waiters(); this bound only covers a wake condition set
// by code that does not wake (a test setting the stop byte).
constexpr int QUEUE_WAIT_BOUND_MS = 50;

// Wakes the consumers waiting on every frame and packet queue, and the
// threads asleep on switch_request_wake(), so they test their wake
// conditions now. Called by whoever raises a switching request.
void wake_queue_waiters();

// For a worker that answers switching requests while it waits outside a
// queue (a display thread holding off): woken by wake_queue_waiters().
WakeWord& switch_request_wake();
constexpr uint32_t FRAME_QUEUE_BUFFER_BYTES = 0x900000;

class FrameQueue {
public:
    FrameQueue();
    ~FrameQueue();
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    int enQueue(const AVFrame* frame);
    // Raw enqueue, first half: hands out the write slot's buffer.
    int enQueue(char** buffer, uint32_t width, uint32_t height);
    // Raw enqueue, second half: publishes the slot. Returns 1 when published,
    // 0 when the ring was emptied meanwhile (the frame is dropped).
    int enQueueEnd(char** buffer);
    int enQueue(const AVPacket* packet);

    int deQueue(AVFrame** frame, int wakeMask);
    int deQueue(char** buffer, uint32_t* width, uint32_t* height, int wakeMask);
    int deQueue(AVPacket* packet, int wakeMask);

    int release(char** buffer);
    int release(AVPacket* packet);
    int release(AVFrame* frame);

    void cleanAllUserFlag();
    uint8_t getUserFlag(int slot) const;
    // Makes a waiting consumer test its wake conditions now.
    void wakeConsumer() { wake_.wake(); }

    // Set by switching and re-open code; a waiting consumer with bit 128
    // returns 128 once and the flag is cleared.
    std::atomic<uint32_t> abortRequest{0};

private:
    enum Kind { RAW, FRAME, PACKET };
    int wait(Kind kind, void* out, uint32_t* width, uint32_t* height, int wakeMask);
    bool tryTake(Kind kind, void* out, uint32_t* width, uint32_t* height);
    int doRelease(Kind kind, void* callerRef);
    void clearSlotLocked(int s);

    std::mutex mutex_;
    int windex_ = 0;
    int rindex_ = 0;
    std::atomic<uint8_t> full_[FRAME_QUEUE_SIZE];
    char* buffer_[FRAME_QUEUE_SIZE];
    uint32_t width_[FRAME_QUEUE_SIZE];
    uint32_t height_[FRAME_QUEUE_SIZE];
    AVPacket* packet_[FRAME_QUEUE_SIZE];
    AVFrame* frame_[FRAME_QUEUE_SIZE];
    // Emptying bumps the generation; a raw write begun before is dropped.
    uint64_t generation_ = 0;
    bool pendingValid_ = false;
    int pendingSlot_ = 0;
    uint64_t pendingGeneration_ = 0;
    // The consumer holds the read slot between deQueue and release.
    bool consumerHolds_ = false;
    WakeWord wake_;
};

// The form a consumer takes a frame in, which is the form its producer put
// it in: a raw buffer (NV12, RGB24), the slot's AVFrame, or a packet.
enum class FrameForm { Buffer, Frame, Packet };

// One frame a consumer holds between take_held_frame and release_held_frame.
struct HeldFrame {
    FrameForm form = FrameForm::Buffer;
    char* buf = nullptr;       // Buffer form, with its queued size
    uint32_t w = 0, h = 0;
    AVFrame* frame = nullptr;  // Frame form: the slot's own
    AVPacket* pkt = nullptr;   // Packet form: the consumer's packet (set before taking)
};

// deQueue in the frame's form; the queue's result (1: the frame is held).
int take_held_frame(FrameQueue& q, HeldFrame& f, int wakeMask);
// Gives a held frame back with the release of its form.
void release_held_frame(FrameQueue& q, HeldFrame& f);

// Whether a wake condition of mask holds now; returns its bit or 0.
// (Data is tested before this by deQueue.) Clears abortRequest when bit 128
// fires.
int frame_queue_wake_reason(int wakeMask, std::atomic<uint32_t>* abortRequest);

class PacketQueue {
public:
    PacketQueue();
    ~PacketQueue();
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;

    int enQueue(const AVPacket* packet);
    // 1 with a new reference in out, 0 when the engine stops (out untouched).
    // The caller unreferences its own copy; release() drops the slot's.
    int deQueue(AVPacket* out);
    // The same, but also returns 2 (out untouched) as soon as *wake is
    // non-zero, so the consumer can answer a request while the ring is empty.
    int deQueue(AVPacket* out, const std::atomic<uint8_t>* wake);
    int release();
    void cleanAllUserFlag();
    uint8_t getUserFlag(int slot) const;
    // Makes a waiting consumer test its wake byte now.
    void wakeConsumer() { wake_.wake(); }

private:
    void clearSlotLocked(int s);
    WakeWord wake_;
    std::mutex mutex_;
    int windex_ = 0;
    int rindex_ = 0;
    std::atomic<uint8_t> full_[FRAME_QUEUE_SIZE];
    AVPacket* packet_[FRAME_QUEUE_SIZE];
    bool consumerHolds_ = false;
};
