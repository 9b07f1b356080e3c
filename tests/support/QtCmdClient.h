// A UDP client of the engine's command link, for tests and for the qtcmd
// command-line tool: builds "<T...>" frames, sends datagrams and collects the
// engine's replies.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Eight bytes as the 19-character frame text, head "<T" (to the engine) or
// "<F" (from it). With fixSum the checksum byte is computed from bytes 0..6.
std::string cmd_frame(const uint8_t bytes[8], char head = 'T', bool fixSum = true);
std::string cmd_frame(uint8_t address, uint8_t serial, uint8_t command, uint8_t d1, uint8_t d2, uint8_t d3,
                      uint8_t d4, char head = 'T');
// The frame the engine sends for these bytes (head "<F", checksum computed).
std::string reply_frame(uint8_t address, uint8_t serial, uint8_t command, uint8_t d1, uint8_t d2, uint8_t d3,
                        uint8_t d4);
// payload followed by its 8-bit sum.
std::string block_with_sum(const std::string& payload);
// Decodes a 19-character frame text; false when it is not one.
bool decode_frame(const std::string& text, uint8_t out[8]);
// A datagram for logs: frames as text, anything else as hex bytes.
std::string describe_datagram(const std::string& d);

class QtCmdClient {
public:
    QtCmdClient() = default;
    ~QtCmdClient();
    QtCmdClient(const QtCmdClient&) = delete;
    QtCmdClient& operator=(const QtCmdClient&) = delete;

    // Binds a UDP socket to bindAddr (any port) and aims it at host:port.
    bool open(const std::string& host = "127.0.0.1", uint16_t port = 5560,
              const std::string& bindAddr = "127.0.0.1");
    bool send(const std::string& bytes);
    // The next datagram, or false when none arrives within timeoutMs.
    bool recv(std::string* out, int timeoutMs);
    // Every datagram until none has come for quietMs (at most maxMs in all).
    std::vector<std::string> recvUntilQuiet(int quietMs, int maxMs = 60000);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    struct sockaddr_in to_ {};
};

}  // namespace testsupport
