// qtcmd: sends one command frame (optionally with a data block) to the
// engine's UDP command port and prints every datagram that comes back (a
// data block also as text when it is text).
//
//   qtcmd [options] COMMAND [DATA1 [DATA2 [DATA3 [DATA4]]]]   (bytes in hex)
//     -a ADDR    address byte (hex, default 00)
//     -s SERIAL  serial byte (hex, default 01)
//     -b TEXT    data block with TEXT as payload: its sum byte is appended and
//                DATA3/DATA4 announce its length
//     -x HEX     the same with the payload given as hex ("4142" or "41 42")
//     -j         send the block in a datagram of its own (default: with the frame)
//     -r TEXT    send TEXT as it is instead of a frame
//     -H HOST    engine address (default 127.0.0.1)
//     -p PORT    engine port (default 5560)
//     -w MS      stop after MS without a datagram (default 1000)
//
// Exit status: 0 when at least one datagram came back, 1 when none, 2 on a
// usage or socket error.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "QtCmdClient.h"

using namespace testsupport;

namespace {
void usage() {
    fprintf(stderr,
            "usage: qtcmd [-a ADDR] [-s SERIAL] [-b TEXT | -x HEX] [-j] [-r TEXT] [-H HOST] [-p PORT] [-w MS]\n"
            "             COMMAND [DATA1 [DATA2 [DATA3 [DATA4]]]]\n");
}

bool parse_byte(const char* s, uint8_t* out) {
    char* end = nullptr;
    unsigned long v = strtoul(s, &end, 16);
    if (!*s || *end || v > 0xFF) return false;
    *out = (uint8_t)v;
    return true;
}

bool parse_hex_bytes(const std::string& s, std::string* out) {
    std::string digits;
    for (char c : s)
        if (c != ' ' && c != ':') digits += c;
    if (digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        uint8_t b;
        if (!parse_byte(digits.substr(i, 2).c_str(), &b)) return false;
        *out += (char)b;
    }
    return true;
}

void print_datagram(const std::string& d) {
    uint8_t b[8];
    if (decode_frame(d, b)) {
        unsigned sum = 0;
        for (int i = 0; i < 7; ++i) sum += b[i];
        printf("%s  addr %02x serial %02x cmd %02x data %02x %02x %02x %02x sum %02x%s\n", d.c_str(), b[0], b[1],
               b[2], b[3], b[4], b[5], b[6], b[7], (uint8_t)sum == b[7] ? "" : " (bad)");
        return;
    }
    printf("block %zu bytes:", d.size());
    unsigned sum = 0;
    for (size_t i = 0; i < d.size(); ++i) {
        printf(" %02x", (unsigned char)d[i]);
        if (i + 1 < d.size()) sum += (unsigned char)d[i];
    }
    if (!d.empty()) printf("  (sum %s)", (uint8_t)sum == (unsigned char)d.back() ? "ok" : "bad");
    printf("\n");
    // A payload that is text (a file name, a serial number) is printed as
    // text too, up to its terminator.
    std::string payload = d.empty() ? d : d.substr(0, d.size() - 1);
    payload = payload.substr(0, payload.find('\0'));
    const bool text = !payload.empty() && std::all_of(payload.begin(), payload.end(), [](char c) {
        return (unsigned char)c >= 0x20 && (unsigned char)c < 0x7F;
    });
    if (text) printf("text: %s\n", payload.c_str());
}
}  // namespace

int main(int argc, char** argv) {
    uint8_t address = 0, serial = 1;
    std::string block, raw, host = "127.0.0.1";
    bool haveBlock = false, haveRaw = false, split = false;
    int port = 5560, waitMs = 1000;
    int opt;
    while ((opt = getopt(argc, argv, "a:s:b:x:jr:H:p:w:h")) != -1) {
        switch (opt) {
            case 'a':
                if (!parse_byte(optarg, &address)) return usage(), 2;
                break;
            case 's':
                if (!parse_byte(optarg, &serial)) return usage(), 2;
                break;
            case 'b':
                block = optarg;
                haveBlock = true;
                break;
            case 'x':
                if (!parse_hex_bytes(optarg, &block)) return usage(), 2;
                haveBlock = true;
                break;
            case 'j': split = true; break;
            case 'r':
                raw = optarg;
                haveRaw = true;
                break;
            case 'H': host = optarg; break;
            case 'p': port = atoi(optarg); break;
            case 'w': waitMs = atoi(optarg); break;
            default: usage(); return 2;
        }
    }
    uint8_t fields[5] = {0, 0, 0, 0, 0};
    int nfields = argc - optind;
    if ((!haveRaw && nfields < 1) || nfields > 5) return usage(), 2;
    for (int i = 0; i < nfields; ++i)
        if (!parse_byte(argv[optind + i], &fields[i])) return usage(), 2;

    std::string frame, blockBytes;
    if (haveRaw) {
        frame = raw;
    } else {
        if (haveBlock) {
            blockBytes = block_with_sum(block);
            fields[3] = (uint8_t)(blockBytes.size() & 0xFF);
            fields[4] = (uint8_t)(blockBytes.size() >> 8);
        }
        frame = cmd_frame(address, serial, fields[0], fields[1], fields[2], fields[3], fields[4]);
    }

    QtCmdClient client;
    if (!client.open(host, (uint16_t)port)) {
        perror("qtcmd: socket");
        return 2;
    }
    printf("sent %s\n", describe_datagram(frame).c_str());
    bool ok = split || blockBytes.empty() ? client.send(frame) && (blockBytes.empty() || client.send(blockBytes))
                                          : client.send(frame + blockBytes);
    if (!ok) {
        perror("qtcmd: send");
        return 2;
    }
    int count = 0;
    std::string d;
    while (client.recv(&d, waitMs)) {
        print_datagram(d);
        ++count;
    }
    if (!count) printf("no reply\n");
    return count ? 0 : 1;
}
