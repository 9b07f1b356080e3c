// The bound of the send queue. A destination that stops reading holds up
// the send thread, and the queue must not grow until memory runs out: when
// it is full, whole groups of pictures go from its old end, never single
// frames from the middle of one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>

struct msgFlow;

// A few seconds of video.
constexpr size_t SEND_QUEUE_MAX_PACKETS = 180;

struct SendQueueBound {
    size_t limit = SEND_QUEUE_MAX_PACKETS;
    // After a drop that left no key frame in the queue: packets are dropped
    // until one that holds an IDR arrives.
    bool waitKey = false;
    size_t waitDropped = 0;
};

// Appends m (taking it) to q under the bound; the caller holds the queue's
// lock. A full queue loses its oldest packet and every packet after it up to
// the next one that holds an IDR (logged with the count). Returns the number
// of packets dropped by this call, m included when it was dropped.
size_t send_queue_push(std::deque<msgFlow*>& q, msgFlow* m, SendQueueBound& b);
