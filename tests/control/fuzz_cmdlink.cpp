// libFuzzer target: arbitrary bytes through the receive ring, the frame
// parser, the frame intake and the data-block reader, as the command thread
// takes them. Built with clang under AddressSanitizer and
// UndefinedBehaviorSanitizer; CTest runs it for a bounded time.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CmdFrame.h"
#include "CmdRxRing.h"
#include "LogSink.h"

// The link's logging goes nowhere here.
int orvx_printf(const char*, ...) { return 0; }
LogFaultScope::LogFaultScope(const char* kind) : outer_(kind) {}
LogFaultScope::~LogFaultScope() {}

namespace {
void check(bool ok) {
    if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CmdRxRing ring;
    static CmdFrameParser parser;
    static uint8_t block[CMD_MAX_BLOCK_PAYLOAD + 1];
    ring.init();
    parser.reset();

    size_t pos = 0;
    for (;;) {
        // The receive thread: as many bytes as fit.
        while (pos < size && ring.put(data[pos])) ++pos;
        check(ring.count() <= CmdRxRing::capacity());

        uint8_t c;
        bool frame = false;
        while (ring.get(&c))
            if (parser.feed(c) == 0) {
                frame = true;
                break;
            }
        if (!frame) {
            if (pos >= size) break;
            continue;
        }
        check(parser.ready());
        parser.clearReady();
        const char* text = parser.frame();
        check(text[0] == '<' && text[1] == 'T');

        Command_TypeDef cmd;
        if (!frame_intake_ok(text, &cmd)) continue;
        // The reply text decodes to the same record.
        char reply[CMD_FRAME_LEN + 1];
        memset(reply, '.', sizeof reply);
        reply[0] = '<';
        reply[1] = 'F';
        reply[CMD_FRAME_LEN - 1] = '>';
        Command_TypeDef copy = cmd;
        Rs232CommandToStr(&copy, reply);
        Command_TypeDef back;
        check(frame_intake_ok(reply, &back) == 1);
        check(memcmp(&back, &cmd, sizeof cmd) == 0);

        if (cmd.command == 0xF0) {
            int n = read_block_from_pc(ring, cmd.data3, cmd.data4, block, 0, 0);
            int announced = cmd.data4 * 256 + cmd.data3;
            check(n == -1 || n == announced - 1);
            if (n >= 0) {
                check(n >= 1 && n <= CMD_MAX_BLOCK_PAYLOAD);
                check(block[n] == 0);
            }
        }
    }
    return 0;
}
