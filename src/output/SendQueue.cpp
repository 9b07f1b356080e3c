#include "SendQueue.h"

#include "H264Parse.h"
#include "ProcessServices.h"
#include "RtmpState.h"

namespace {
bool is_key(const msgFlow* m) { return h264_packet_has_idr(m->data, m->length); }
}  // namespace

size_t send_queue_push(std::deque<msgFlow*>& q, msgFlow* m, SendQueueBound& b) {
    size_t dropped = 0;
    if (b.waitKey) {
        if (!is_key(m)) {
            delete m;
            ++b.waitDropped;
            return 1;
        }
        orvx_printf("send queue: %d more packets dropped until the key frame\r\n", (int)b.waitDropped);
        b.waitKey = false;
        b.waitDropped = 0;
    }
    if (q.size() >= b.limit && !q.empty()) {
        do {
            delete q.front();
            q.pop_front();
            ++dropped;
        } while (!q.empty() && !is_key(q.front()));
        if (q.empty() && !is_key(m)) {
            delete m;
            ++dropped;
            b.waitKey = true;
            m = nullptr;
        }
        orvx_printf("send queue full: %d packets dropped up to the next key frame\r\n", (int)dropped);
    }
    if (m) q.push_back(m);
    return dropped;
}
