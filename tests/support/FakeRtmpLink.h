// A stand-in for the network side of the RTMP channels in in-process tests:
// links "connect" to any address not refused, record every message they are
// given, and send with scripted results. install() puts it in place of
// librtmp, uninstall() restores librtmp.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CRTMPStream.h"

namespace fakertmp {

struct Message {
    std::string url;
    uint8_t type;
    uint32_t timestamp;
    std::vector<uint8_t> body;
};

struct State {
    std::mutex lock;
    std::set<std::string> refused;     // addresses whose open fails
    std::vector<std::string> opened;   // every successful open, in order
    std::deque<int> results;           // next send results; empty: 1
    // Next send results of the links to one address (each channel sends on
    // its own thread: their order is not known); before results.
    std::map<std::string, std::deque<int>> resultsFor;
    std::vector<Message> messages;     // every message sent
    std::atomic<int> openLinks{0};
};

inline State& state() {
    static State s;
    return s;
}

inline RtmpLink* open_link(const char* url, RtmpConnectCut* = nullptr) {
    State& s = state();
    std::lock_guard<std::mutex> l(s.lock);
    if (!url || s.refused.count(url)) return nullptr;
    s.opened.push_back(url);
    RtmpLink* link = new RtmpLink;
    link->url = strdup(url);
    s.openLinks++;
    return link;
}

inline int send_link(RtmpLink* link, uint8_t type, const uint8_t* body, uint32_t size, uint32_t ts) {
    State& s = state();
    std::lock_guard<std::mutex> l(s.lock);
    int r = 1;
    std::deque<int>& mine = s.resultsFor[link->url];
    if (!mine.empty()) {
        r = mine.front();
        mine.pop_front();
    } else if (!s.results.empty()) {
        r = s.results.front();
        s.results.pop_front();
    }
    s.messages.push_back({link->url, type, ts, std::vector<uint8_t>(body, body + size)});
    return r;
}

inline void interrupt_link(RtmpLink*) {}

inline void close_link(RtmpLink* link) {
    state().openLinks--;
    free(link->url);
    delete link;
}

inline void reset() {
    State& s = state();
    std::lock_guard<std::mutex> l(s.lock);
    s.refused.clear();
    s.opened.clear();
    s.results.clear();
    s.resultsFor.clear();
    s.messages.clear();
}

inline void install() {
    reset();
    rtmp_link_ops = RtmpLinkOps{open_link, send_link, interrupt_link, close_link};
}
inline void uninstall() { rtmp_link_ops = RTMP_LINK_OPS_LIBRTMP; }

// Messages sent so far (a copy).
inline std::vector<Message> messages() {
    State& s = state();
    std::lock_guard<std::mutex> l(s.lock);
    return s.messages;
}

inline size_t count(uint8_t type) {
    size_t n = 0;
    for (const Message& m : messages()) n += m.type == type;
    return n;
}

}  // namespace fakertmp
