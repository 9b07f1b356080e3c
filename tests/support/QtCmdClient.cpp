/*
 * Converts eight-byte commands to and from a 19-character hex text and exchanges datagrams over
 * one UDP socket. The frame builders all end in the array form of cmd_frame, and decode_frame
 * reverses it. The client needs a successful open before send or recv, which share its descriptor
 * and, for sending, the stored target address.
 */
#include "QtCmdClient.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace testsupport {

namespace {
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// The sum keeps only its low 8 bits: bytes ff 01 02 followed by four zeros add up to 0x102, so
// byte 7 becomes 02. With fixSum false the caller's byte 7 goes out as given, so a frame can carry
// a wrong sum.
std::string cmd_frame(const uint8_t bytes[8], char head, bool fixSum) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = bytes[i];
    if (fixSum) {
        unsigned sum = 0;
        for (int i = 0; i < 7; ++i) sum += b[i];
        b[7] = (uint8_t)sum;
    }
    char text[20];
    text[0] = '<';
    text[1] = head;
    // Size 3 is two digits plus a terminator; the next pair overwrites that terminator, and the
    // last one, at index 18, gives way to '>'.
    for (int i = 0; i < 8; ++i) snprintf(text + 2 + 2 * i, 3, "%02x", b[i]);
    text[18] = '>';
    text[19] = '\0';
    return std::string(text, 19);
}

std::string cmd_frame(uint8_t address, uint8_t serial, uint8_t command, uint8_t d1, uint8_t d2, uint8_t d3,
                      uint8_t d4, char head) {
    const uint8_t b[8] = {address, serial, command, d1, d2, d3, d4, 0};
    return cmd_frame(b, head, true);
}

std::string reply_frame(uint8_t address, uint8_t serial, uint8_t command, uint8_t d1, uint8_t d2, uint8_t d3,
                        uint8_t d4) {
    return cmd_frame(address, serial, command, d1, d2, d3, d4, 'F');
}

std::string block_with_sum(const std::string& payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    return payload + std::string(1, (char)(uint8_t)sum);
}

// Accepts any head character and does not compare the checksum. A bad hex digit can leave out
// partly filled.
bool decode_frame(const std::string& text, uint8_t out[8]) {
    if (text.size() != 19 || text[0] != '<' || text[18] != '>') return false;
    for (int i = 0; i < 8; ++i) {
        int hi = hexval(text[2 + 2 * i]), lo = hexval(text[3 + 2 * i]);
        if (hi < 0 || lo < 0) return false;
        out[i] = (uint8_t)(hi << 4 | lo);
    }
    return true;
}

std::string describe_datagram(const std::string& d) {
    uint8_t b[8];
    if (decode_frame(d, b)) return d;
    std::string s = "[" + std::to_string(d.size()) + " bytes]";
    char h[4];
    // unsigned char keeps a byte such as ff from being sign-extended and printed as ffffffff.
    for (unsigned char c : d) {
        snprintf(h, sizeof h, " %02x", c);
        s += h;
    }
    return s;
}

QtCmdClient::~QtCmdClient() {
    if (fd_ >= 0) close(fd_);
}

bool QtCmdClient::open(const std::string& host, uint16_t port, const std::string& bindAddr) {
    // Reopening drops the previous socket. If a later step fails, fd_ stays set until the next
    // open or the destructor closes it.
    if (fd_ >= 0) close(fd_);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    if (inet_pton(AF_INET, bindAddr.c_str(), &local.sin_addr) != 1) return false;
    if (bind(fd_, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) return false;
    to_ = {};
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    return inet_pton(AF_INET, host.c_str(), &to_.sin_addr) == 1;
}

bool QtCmdClient::send(const std::string& bytes) {
    ssize_t n = sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<struct sockaddr*>(&to_), sizeof to_);
    return n == (ssize_t)bytes.size();
}

bool QtCmdClient::recv(std::string* out, int timeoutMs) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    // Larger than any UDP payload over IPv4, so nothing is cut off. An empty datagram still
    // returns true, with an empty string.
    std::string buf(65536, '\0');
    ssize_t n = ::recv(fd_, &buf[0], buf.size(), 0);
    if (n < 0) return false;
    buf.resize((size_t)n);
    *out = buf;
    return true;
}

// Each datagram restarts the quiet wait; maxMs, checked before each receive, ends a steady stream.
std::vector<std::string> QtCmdClient::recvUntilQuiet(int quietMs, int maxMs) {
    std::vector<std::string> all;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    std::string d;
    while (std::chrono::steady_clock::now() < end && recv(&d, quietMs)) all.push_back(d);
    return all;
}

}  // namespace testsupport
