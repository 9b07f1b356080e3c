// Request bytes of the switching hand-shakes (display switches, encoder
// take, PiP changes). A request is answered only while it is pending: the
// worker claims it before it acts, and a requester that stops waiting
// withdraws it only if no worker has claimed it, so a withdrawn request
// never changes anything afterwards.
#pragma once
#include <atomic>
#include <cstdint>

enum : uint8_t {
    REQUEST_NONE = 0,
    REQUEST_PENDING = 1,    // raised by the requester; queue waits wake on it
    REQUEST_ANSWERING = 2,  // claimed by the worker that answers it
};

// Worker side: true when the request was pending and is now ours to answer.
inline bool request_claim(std::atomic<uint8_t>& req) {
    uint8_t pending = REQUEST_PENDING;
    return req.compare_exchange_strong(pending, REQUEST_ANSWERING);
}

// Requester side: true when the request was still pending and is now gone;
// false when a worker is answering it (or has answered).
inline bool request_withdraw(std::atomic<uint8_t>& req) {
    uint8_t pending = REQUEST_PENDING;
    return req.compare_exchange_strong(pending, REQUEST_NONE);
}
