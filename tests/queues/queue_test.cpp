// Frame and packet rings: full ring, wake masks, hand-off order under load,
// emptying while both sides run, and reference counts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "DisplayState.h"
#include "FrameQueue.h"
#include "Globals.h"
#include "PipMix.h"
#include "RtmpState.h"

namespace {

// The tag goes into the first byte, so only its low eight bits survive. The caller owns the frame
// and must free it.
AVFrame* makeFrame(int tag) {
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_GRAY8;
    f->width = 16;
    f->height = 2;
    // Format, width and height must be set before this call, which sizes the reference-counted
    // buffer from them.
    av_frame_get_buffer(f, 0);
    f->data[0][0] = (uint8_t)tag;
    return f;
}

// Only the first of the eight payload bytes is set, so tests may compare no other byte. The caller
// owns the packet.
AVPacket* makePacket(int tag) {
    AVPacket* p = av_packet_alloc();
    av_new_packet(p, 8);
    p->data[0] = (uint8_t)tag;
    return p;
}

// Puts the process-wide request flags back when a test or a table row ends, also after a failed
// ASSERT. It is declared before the queue, so it is destroyed after it. A flag left set would end
// waits in later tests.
struct RequestReset {
    ~RequestReset() {
        task_quit = 0;
        play_Main.running = 0;
        play_Main.switchRequest = 0;
        play_Pvw.running = 0;
        play_Pvw.switchRequest = 0;
        rtmp_Main.takeRequest = 0;
        // The exchange clears the global pointer before the mixer is deleted, so the global never
        // points at freed memory. With no mixer it deletes null, which does nothing.
        delete pipMixDev.exchange(nullptr);
    }
};

TEST(FrameQueue, FourthEnqueueOfEveryKindIsDroppedAndRingUnchanged) {
    {
        FrameQueue q;
        char* buf;
        for (int i = 0; i < 3; ++i) {
            // A raw enqueue hands out the slot's own memory through buf; the caller fills it and
            // then publishes it. The widths 10, 11 and 12 mark the order.
            ASSERT_EQ(q.enQueue(&buf, 10 + i, 20), 1);
            buf[0] = (char)i;
            ASSERT_EQ(q.enQueueEnd(&buf), 1);
        }
        // The refused call carries 99 x 99. The dequeue below must still give width 10 and byte 0,
        // which shows that the oldest slot was not overwritten.
        EXPECT_EQ(q.enQueue(&buf, 99, 99), 0);
        uint32_t w, h;
        ASSERT_EQ(q.deQueue(&buf, &w, &h, WAKE_QUIT), 1);
        EXPECT_EQ(w, 10u);
        EXPECT_EQ(buf[0], 0);
    }
    {
        FrameQueue q;
        AVFrame* f = makeFrame(1);
        // One frame can fill all three slots because each enqueue takes its own reference to the
        // buffer.
        for (int i = 0; i < 3; ++i) ASSERT_EQ(q.enQueue(f), 1);
        EXPECT_EQ(q.enQueue(f), 0);
        for (int s = 0; s < 3; ++s) EXPECT_EQ(q.getUserFlag(s), 1);
        // This drops only the caller's reference; the three in the ring are still held until the
        // queue goes away.
        av_frame_free(&f);
    }
    {
        FrameQueue q;
        AVPacket* p = makePacket(1);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(q.enQueue(p), 1);
        EXPECT_EQ(q.enQueue(p), 0);
        av_packet_free(&p);
    }
    {
        PacketQueue q;
        AVPacket* p = makePacket(1);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(q.enQueue(p), 1);
        EXPECT_EQ(q.enQueue(p), 0);
        av_packet_free(&p);
    }
}

TEST(FrameQueue, RawSlotIsInvisibleUntilEnqueueEnd) {
    FrameQueue q;
    char* buf;
    ASSERT_EQ(q.enQueue(&buf, 4, 4), 1);
    EXPECT_EQ(q.getUserFlag(0), 0);
    // The abort is set in advance so the dequeue can return at all: with the slot still
    // unpublished there is nothing to hand out. Had the slot been visible, the result would be 1.
    q.abortRequest = 1;
    uint32_t w, h;
    char* out;
    EXPECT_EQ(q.deQueue(&out, &w, &h, WAKE_ABORT), WAKE_ABORT);
    q.enQueueEnd(&buf);
    EXPECT_EQ(q.getUserFlag(0), 1);
    // The earlier dequeue used up the abort, and the slot is now published, so the same call
    // returns data.
    EXPECT_EQ(q.deQueue(&out, &w, &h, WAKE_ABORT), 1);
    // The consumer gets the very memory the producer wrote, with no copy in between. It must not
    // touch it after release.
    EXPECT_EQ(out, buf);
}

TEST(FrameQueue, EnqueueEndWithoutAGrantedSlotPublishesNothing) {
    FrameQueue q;
    char* buf = nullptr;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(q.enQueue(&buf, 1, 1), 1);
        q.enQueueEnd(&buf);
    }
    ASSERT_EQ(q.enQueue(&buf, 1, 1), 0);
    // After a refused enqueue, buf still holds the pointer of an earlier slot. The end call must
    // therefore go by whether a slot was granted and return 0.
    EXPECT_EQ(q.enQueueEnd(&buf), 0);
    char* out;
    uint32_t w, h;
    int got = 0;
    // Data is handed out before an abort is reported, so a wrongly published fourth slot would
    // still come out and make got exceed 3. The limit of 5 keeps such a failure from looping on.
    while (q.deQueue(&out, &w, &h, WAKE_ABORT) == 1 && got < 5) {
        q.release(&out);
        ++got;
        // With the ring empty the next dequeue would wait, so the abort is raised after the third
        // slot to end the loop.
        if (got == 3) q.abortRequest = 1;
    }
    EXPECT_EQ(got, 3);
}

struct WakeCase {
    const char* name;
    int mask;
    int request;  // which request byte is set (a wake bit value), 0 none
    bool mixer;
    bool mixerRunning;
    // The wake bit that the dequeue must return, or 0 when the request must not wake this mask.
    int expected;
};

// Sets up one row. Both players count as running in each row, so the rows differ only in mask,
// request and mixer state.
void setRequest(int bit, bool mixer, bool running) {
    play_Main.running = 1;
    play_Pvw.running = 1;
    if (mixer) {
        PipMix* p = new PipMix();
        p->running = running ? 1 : 0;
        // The global now owns the mixer, and RequestReset deletes it at the end of the row.
        pipMixDev = p;
    }
    switch (bit) {
        case WAKE_QUIT: task_quit = 1; break;
        case WAKE_PVW_SWITCH: play_Pvw.switchRequest = 1; break;
        case WAKE_PGM_SWITCH: play_Main.switchRequest = 1; break;
        case WAKE_TAKE: rtmp_Main.takeRequest = 1; break;
        // Without a mixer there is no place to store the request, so such a row checks that a mask
        // with mixer bits copes with a null pointer and stays asleep.
        case WAKE_PIP_SUB: if (pipMixDev.load()) pipMixDev.load()->pipRequest = 1; break;
        case WAKE_PIP_MAIN: if (pipMixDev.load()) pipMixDev.load()->mainRequest = 1; break;
        default: break;
    }
}

TEST(FrameQueue, WakeMaskTable) {
    const WakeCase cases[] = {
        {"encoder wakes on take", WAKE_MASK_RTMP, WAKE_TAKE, false, false, WAKE_TAKE},
        {"encoder ignores PGM switch", WAKE_MASK_RTMP | 0, WAKE_PGM_SWITCH, false, false, 0},
        {"PGM display wakes on PGM switch", WAKE_MASK_DISPLAY_MAIN, WAKE_PGM_SWITCH, false, false, WAKE_PGM_SWITCH},
        {"PGM display ignores PVW switch", WAKE_MASK_DISPLAY_MAIN, WAKE_PVW_SWITCH, false, false, 0},
        {"PVW display wakes on PVW switch", WAKE_MASK_DISPLAY_PVW, WAKE_PVW_SWITCH, false, false, WAKE_PVW_SWITCH},
        {"PVW display wakes on PGM switch", WAKE_MASK_DISPLAY_PVW, WAKE_PGM_SWITCH, false, false, WAKE_PGM_SWITCH},
        {"stop wakes every consumer", WAKE_MASK_PIP_SUB, WAKE_QUIT, false, false, WAKE_QUIT},
        {"window request without mixer", WAKE_MASK_PIP_SUB, WAKE_PIP_SUB, false, false, 0},
        {"window request, mixer not running", WAKE_MASK_PIP_SUB, WAKE_PIP_SUB, true, false, 0},
        {"window request, mixer running", WAKE_MASK_PIP_SUB, WAKE_PIP_SUB, true, true, WAKE_PIP_SUB},
        {"background request, mixer running", WAKE_MASK_PIP_MAIN, WAKE_PIP_MAIN, true, true, WAKE_PIP_MAIN},
        {"background request without mixer", WAKE_MASK_PIP_MAIN, WAKE_PIP_MAIN, false, false, 0},
        {"window thread wakes on background request", WAKE_MASK_PIP_SUB, WAKE_PIP_MAIN, true, true, WAKE_PIP_MAIN},
        {"background thread ignores window request", WAKE_MASK_PIP_MAIN, WAKE_PIP_SUB, true, true, 0},
    };
    for (const auto& c : cases) {
        RequestReset reset;
        FrameQueue q;
        setRequest(c.request, c.mixer, c.mixerRunning);
        int got;
        if (c.expected == 0) {
            // Nothing may wake it: the abort bit (set by the test) ends the wait.
            std::thread t([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                q.abortRequest = 1;
            });
            char* b;
            uint32_t w, h;
            // The abort bit is added to the row's mask so the wait can end. If the request were
            // heeded after all, its own bit would come back instead of the abort.
            got = q.deQueue(&b, &w, &h, c.mask | WAKE_ABORT);
            // The thread uses q by reference, so it must end before q leaves scope.
            t.join();
            EXPECT_EQ(got, WAKE_ABORT) << c.name;
        } else {
            char* b;
            uint32_t w, h;
            // The request is already set before the call, so this shows that the flags are looked
            // at on entry and not only after a wake-up.
            got = q.deQueue(&b, &w, &h, c.mask);
            EXPECT_EQ(got, c.expected) << c.name;
            // A request stays until its owner clears it.
            EXPECT_EQ(q.deQueue(&b, &w, &h, c.mask), c.expected) << c.name;
        }
    }
}

TEST(FrameQueue, PriorityStopFirstAndAbortClearsOnce) {
    RequestReset reset;
    FrameQueue q;
    char* b;
    uint32_t w, h;
    // Three requests are pending at once, and the RTMP mask listens to all of them. They must come
    // out as stop, take, abort, one per call.
    q.abortRequest = 1;
    rtmp_Main.takeRequest = 1;
    task_quit = 1;
    EXPECT_EQ(q.deQueue(&b, &w, &h, WAKE_MASK_RTMP), WAKE_QUIT);
    // Stop and take stay set until cleared here, otherwise the next call would report the same one
    // again. The abort needs no such step, since the dequeue that reports it also clears it.
    task_quit = 0;
    EXPECT_EQ(q.deQueue(&b, &w, &h, WAKE_MASK_RTMP), WAKE_TAKE);
    rtmp_Main.takeRequest = 0;
    EXPECT_EQ(q.deQueue(&b, &w, &h, WAKE_MASK_RTMP), WAKE_ABORT);
    EXPECT_EQ(q.abortRequest.load(), 0u);
}

TEST(FrameQueue, DataWinsOverRequestsAndStopStillHandsDataOut) {
    RequestReset reset;
    FrameQueue q;
    char* b;
    ASSERT_EQ(q.enQueue(&b, 7, 8), 1);
    q.enQueueEnd(&b);
    rtmp_Main.takeRequest = 1;
    char* out;
    uint32_t w, h;
    // The take request is pending, yet the published slot comes first with the plain result 1.
    EXPECT_EQ(q.deQueue(&out, &w, &h, WAKE_MASK_RTMP), 1);
    q.release(&out);
    rtmp_Main.takeRequest = 0;
    ASSERT_EQ(q.enQueue(&b, 7, 8), 1);
    q.enQueueEnd(&b);
    task_quit = 1;
    // The result 2 means that data was handed out while a stop is pending. A consumer that tests
    // only for 1 would take this slot for no data.
    EXPECT_EQ(q.deQueue(&out, &w, &h, WAKE_MASK_RTMP), 2);
}

TEST(PacketQueue, StopWhileWaitingLeavesCallersPacketUntouched) {
    RequestReset reset;
    PacketQueue q;
    AVPacket* mine = makePacket(42);
    std::thread t([] {
        // The delay gives the main thread time to be waiting in the dequeue, so that the stop has
        // to end a wait in progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        task_quit = 1;
    });
    // This dequeue takes no mask; a stop ends it with 0, and then the packet passed in must be
    // left as it was.
    EXPECT_EQ(q.deQueue(mine), 0);
    t.join();
    ASSERT_NE(mine->data, nullptr);
    EXPECT_EQ(mine->data[0], 42);
    av_packet_free(&mine);
}

TEST(FrameQueue, ReleaseLeavesNoExtraReference) {
    AVFrame* f = makeFrame(5);
    AVPacket* p = makePacket(6);
    {
        FrameQueue q;
        ASSERT_EQ(q.enQueue(f), 1);
        // One reference is the caller's and one the ring's, which shows that the enqueue shares
        // the buffer and does not copy it.
        EXPECT_EQ(av_buffer_get_ref_count(f->buf[0]), 2);
        AVFrame* out = nullptr;
        ASSERT_EQ(q.deQueue(&out, WAKE_QUIT), 1);
        EXPECT_EQ(out->data[0][0], 5);
        // For frames the dequeue lends out a pointer, so the consumer gives it back with release
        // and does not free it. The count falls from 2 to 1.
        q.release(out);
        EXPECT_EQ(av_buffer_get_ref_count(f->buf[0]), 1);

        ASSERT_EQ(q.enQueue(p), 1);
        AVPacket* mine = av_packet_alloc();
        ASSERT_EQ(q.deQueue(mine, WAKE_QUIT), 1);
        EXPECT_EQ(mine->data[0], 6);
        // For packets the caller supplies the packet to fill. The count of 1 afterwards shows that
        // neither mine nor the ring still holds the payload, so freeing mine below only frees the
        // empty struct.
        q.release(mine);
        EXPECT_EQ(av_buffer_get_ref_count(p->buf), 1);
        av_packet_free(&mine);

        // Emptying unreferences what the ring still holds.
        ASSERT_EQ(q.enQueue(f), 1);
        // The same frame sits in two slots, so with the caller's own reference the count is 1 + 2
        // = 3.
        ASSERT_EQ(q.enQueue(f), 1);
        EXPECT_EQ(av_buffer_get_ref_count(f->buf[0]), 3);
        q.cleanAllUserFlag();
        EXPECT_EQ(av_buffer_get_ref_count(f->buf[0]), 1);
    }
    {
        PacketQueue q;
        ASSERT_EQ(q.enQueue(p), 1);
        AVPacket* mine = av_packet_alloc();
        ASSERT_EQ(q.deQueue(mine), 1);
        // PacketQueue splits the work differently: the consumer unreferences its own packet, and
        // release takes no argument and only gives back the slot.
        av_packet_unref(mine);
        q.release();
        EXPECT_EQ(av_buffer_get_ref_count(p->buf), 1);
        ASSERT_EQ(q.enQueue(p), 1);
        q.cleanAllUserFlag();
        EXPECT_EQ(av_buffer_get_ref_count(p->buf), 1);
        av_packet_free(&mine);
    }
    av_frame_free(&f);
    av_packet_free(&p);
}

// One producer writes frames whose every byte carries the sequence number;
// one consumer checks each frame is whole and the numbers only increase.
// A third thread empties the ring now and then. Nothing may arrive torn,
// twice or out of order.
TEST(FrameQueue, StressHandOffWithEmptyingNeverTearsOrReorders) {
    RequestReset reset;
    FrameQueue q;
    constexpr uint32_t kBytes = 64 * 1024;
    constexpr uint32_t kFrames = 20000;
    std::atomic<bool> producerDone{false};
    std::atomic<uint32_t> received{0};
    std::atomic<uint32_t> bad{0};

    std::thread producer([&] {
        for (uint32_t seq = 1; seq <= kFrames; ++seq) {
            // The width carries the sequence number and the height the byte count, so the consumer
            // can check the slot's size fields against its contents.
            char* buf;
            // A full ring drops this number for good. The consumer thus sees gaps, which is why it
            // checks that numbers grow and not that they follow one another.
            if (q.enQueue(&buf, seq, kBytes) != 1) {
                std::this_thread::yield();
                continue;
            }
            uint32_t* words = reinterpret_cast<uint32_t*>(buf);
            // The slot is granted but unpublished while it is filled, and the cleaner may run in
            // the middle of it. Emptying must not let this slot be read half written or granted
            // twice.
            for (uint32_t i = 0; i < kBytes / 4; ++i) words[i] = seq;
            q.enQueueEnd(&buf);
        }
        producerDone = true;
    });
    std::thread cleaner([&] {
        while (!producerDone) {
            q.cleanAllUserFlag();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::thread consumer([&] {
        // Numbers start at 1, so the first frame passes the check against 0.
        uint32_t last = 0;
        for (;;) {
            char* buf;
            uint32_t w, h;
            int r = q.deQueue(&buf, &w, &h, WAKE_ABORT);
            if (r != 1) {
                // An abort before the producer has finished does not end the consumer; it goes
                // back to waiting.
                if (producerDone) break;
                continue;
            }
            const uint32_t* words = reinterpret_cast<const uint32_t*>(buf);
            uint32_t seq = words[0];
            if (seq != w || h != kBytes || seq <= last) ++bad;
            // Samples every 97th word to keep the consumer fast: of 16384 words the last one
            // sampled is 168 * 97 = 16296. The final word, 16383, is therefore checked separately
            // below.
            for (uint32_t i = 0; i < kBytes / 4; i += 97)
                if (words[i] != seq) {
                    ++bad;
                    break;
                }
            if (words[kBytes / 4 - 1] != seq) ++bad;
            last = seq;
            ++received;
            // The slot may be refilled as soon as it is released, so all reads come before this.
            q.release(&buf);
        }
    });
    producer.join();
    cleaner.join();
    // Let the consumer drain what is left, then end its wait.
    while (q.getUserFlag(0) || q.getUserFlag(1) || q.getUserFlag(2))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The producer has been joined by now, so its done flag is set and this abort makes the
    // consumer leave its loop.
    q.abortRequest = 1;
    consumer.join();
    EXPECT_EQ(bad.load(), 0u);
    // Guards against an empty pass in which no frame arrived. An exact count cannot be expected,
    // because full rings and emptying both drop frames.
    EXPECT_GT(received.load(), 0u);
}

// The same for the AVFrame and packet hand-off, where emptying also drops
// references: the consumer must never see an empty frame.
TEST(FrameQueue, StressReferenceHandOffWithEmptying) {
    RequestReset reset;
    FrameQueue q;
    PacketQueue pq;
    constexpr int kFrames = 5000;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread producer([&] {
        for (int seq = 1; seq <= kFrames; ++seq) {
            AVFrame* f = makeFrame(seq & 0xff);
            AVPacket* p = makePacket(seq & 0xff);
            // The result is ignored on purpose of the load: a full ring just drops the frame. The
            // producer frees its own reference either way, and a queued frame lives on through the
            // ring's.
            q.enQueue(f);
            pq.enQueue(p);
            av_frame_free(&f);
            av_packet_free(&p);
        }
        done = true;
    });
    std::thread cleaner([&] {
        while (!done) {
            q.cleanAllUserFlag();
            pq.cleanAllUserFlag();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::thread frameConsumer([&] {
        while (true) {
            AVFrame* f = nullptr;
            int r = q.deQueue(&f, WAKE_ABORT);
            // No request is raised until the producer and the cleaner are done, so a result other
            // than 1 means the final abort.
            if (r != 1) break;
            // Emptying drops references while this thread holds the frame; a null data pointer
            // would mean that it took away a frame already handed out.
            if (!f->data[0]) ++bad;
            q.release(f);
        }
    });
    std::thread packetConsumer([&] {
        AVPacket* p = av_packet_alloc();
        while (pq.deQueue(p) == 1) {
            if (!p->data) ++bad;
            // The packet is emptied before the slot is given back, so the next dequeue fills a
            // blank packet and leaks no reference.
            av_packet_unref(p);
            pq.release();
        }
        av_packet_free(&p);
    });
    producer.join();
    cleaner.join();
    // Gives both consumers time to drain the rings. The checks do not depend on it, since frames
    // left behind are not counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.abortRequest = 1;
    frameConsumer.join();
    // The packet dequeue has no mask and no abort is used for it, so the process-wide stop ends
    // it. RequestReset clears the flag when the test returns.
    task_quit = 1;
    packetConsumer.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
