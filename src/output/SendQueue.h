// The bound of an output's packet queue. A destination that stops reading
// (a stalled peer, a frozen disk) holds up its consumer, and the queue must
// not grow until memory runs out: when it is full, whole groups of pictures
// go from its old end, never single frames from the middle of one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>

#include "ProcessServices.h"

struct msgFlow;

// A few seconds of video.
constexpr size_t SEND_QUEUE_MAX_PACKETS = 180;

// The state of the drop that waits for a key frame.
struct GopDropState {
    // After a drop that left no key frame in the queue: packets are dropped
    // until one that holds an IDR arrives.
    bool waitKey = false;
    size_t waitDropped = 0;
};

struct SendQueueBound : GopDropState {
    size_t limit = SEND_QUEUE_MAX_PACKETS;
};

// Appends m (taking it) to q; the caller holds the queue's lock and says
// whether the queue is full. A full queue loses its oldest packet and every
// packet after it up to the next key frame (one log line, named by what,
// with the count); dropped(p) is called for each packet before it is
// deleted. Returns the number of packets dropped, m included when it was.
template <typename M, typename IsKey, typename Dropped>
size_t gop_queue_push(std::deque<M*>& q, M* m, bool full, GopDropState& s, IsKey isKey, Dropped dropped,
                      const char* what) {
    size_t n = 0;
    if (s.waitKey) {
        if (!isKey(m)) {
            delete m;
            ++s.waitDropped;
            return 1;
        }
        orvx_printf("%s: %d more packets dropped until the key frame\r\n", what, (int)s.waitDropped);
        s.waitKey = false;
        s.waitDropped = 0;
    }
    if (full && !q.empty()) {
        do {
            dropped(q.front());
            delete q.front();
            q.pop_front();
            ++n;
        } while (!q.empty() && !isKey(q.front()));
        if (q.empty() && !isKey(m)) {
            delete m;
            ++n;
            s.waitKey = true;
            m = nullptr;
        }
        orvx_printf("%s full: %d packets dropped up to the next key frame\r\n", what, (int)n);
    }
    if (m) q.push_back(m);
    return n;
}

// The RTMP send queue: at most limit packets.
size_t send_queue_push(std::deque<msgFlow*>& q, msgFlow* m, SendQueueBound& b);
