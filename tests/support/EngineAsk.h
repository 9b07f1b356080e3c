// Request and reply against the running engine: sends one command frame and
// returns the engine's answer to it (same serial and command), skipping the
// notifications that may come in between.
#pragma once
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "EngineProcess.h"
#include "QtCmdClient.h"

namespace testsupport {

// True once a UDP socket is bound to port (this network namespace), within
// limitMs (by default a bound that covers a slow start on a busy machine).
inline bool wait_udp_port(unsigned port, int limitMs = (int)std::chrono::milliseconds(kWaitLimit).count()) {
    char needle[16];
    snprintf(needle, sizeof needle, ":%04X ", port);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        std::ifstream f("/proc/net/udp");
        std::string line;
        while (std::getline(f, line))
            if (line.find(needle) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= end) {
            fprintf(stderr, "wait_udp_port: nothing bound to UDP port %u in %d ms\n", port, limitMs);
            return false;
        }
        usleep(20 * 1000);
    }
}

struct Answer {
    bool got = false;
    uint8_t bytes[8] = {0};  // address, serial, command, data1..data4, sum
    std::string block;       // the data block after an F1 reply, if asked for
    uint8_t d(int i) const { return bytes[2 + i]; }  // data1..data4
};

inline Answer ask(QtCmdClient& ui, const std::string& frame, bool withBlock = false, int limitMs = 30000) {
    Answer a;
    uint8_t req[8];
    // A write command carries its data block after the 19-character frame.
    if (!decode_frame(frame.substr(0, 19), req) || !ui.send(frame)) return a;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    std::string d;
    while (std::chrono::steady_clock::now() < end) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                       .count();
        if (!ui.recv(&d, left > 0 ? left : 1)) break;
        uint8_t b[8];
        if (!decode_frame(d, b) || b[1] != req[1] || b[2] != req[2]) continue;
        std::copy(b, b + 8, a.bytes);
        a.got = true;
        if (withBlock) ui.recv(&a.block, 5000);
        break;
    }
    return a;
}

}  // namespace testsupport
