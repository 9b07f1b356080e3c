/*
 * Applies the shared group-of-pictures drop rule to the send queue, counting it full at limit
 * packets before the push.
 */
#include "SendQueue.h"

#include "H264Parse.h"
#include "RtmpState.h"

size_t send_queue_push(std::deque<msgFlow*>& q, msgFlow* m, SendQueueBound& b) {
    return gop_queue_push(
        q, m, q.size() >= b.limit, b, [](const msgFlow* p) { return h264_packet_has_idr(p->data, p->length); },
        [](const msgFlow*) {}, "send queue");
}
