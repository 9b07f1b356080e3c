/*
 * Converts between 8-byte command records and their hex text, computes the sums that guard records
 * and data blocks, and finds frames in a character stream. Bytes go one at a time through the
 * parser; once it reports a frame, frame_intake_ok decodes the text and judges trailer and
 * checksum, which the parser leaves unchecked.
 */
#include "CmdFrame.h"

#include "LogSink.h"
#include "ProcessServices.h"

namespace {
uint8_t nibble(char c) {
    if (c >= '0' && c <= '9') return (uint8_t)(c - '0');
    if (c >= 'a' && c <= 'f') return (uint8_t)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (uint8_t)(c - 'A' + 10);
    return 0;
}
const char kHexDigits[] = "0123456789abcdef";
}  // namespace

CmdFrameParser cmd_frame_parser;

uint8_t HexCharToByte(const char* two) { return (uint8_t)(nibble(two[0]) << 4 | nibble(two[1])); }

void ByteToHexChar(uint8_t value, char* two) {
    two[0] = kHexDigits[value >> 4];
    two[1] = kHexDigits[value & 0x0F];
}

// The packed record is filled as raw bytes in field order: characters 2 and 3 give address, 16 and
// 17 give checksum.
void StrToRs232Command(const char* frame, Command_TypeDef* out) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(out);
    for (int i = 0; i < 8; ++i) bytes[i] = HexCharToByte(frame + 2 + 2 * i);
}

// Changes cmd's checksum too, and writes no terminator.
void Rs232CommandToStr(Command_TypeDef* cmd, char* text) {
    SetCheckSum(cmd);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(cmd);
    for (int i = 0; i < 8; ++i) ByteToHexChar(bytes[i], text + 2 + 2 * i);
}

// Leaves byte 7 out, so an old checksum never affects the result. Bytes adding up to 0x111 give
// 0x11.
uint8_t command_sum(const Command_TypeDef* cmd) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(cmd);
    unsigned sum = 0;
    for (int i = 0; i < 7; ++i) sum += bytes[i];
    return (uint8_t)sum;
}

uint8_t CheckSum(const Command_TypeDef* cmd) {
    uint8_t sum = command_sum(cmd);
    if (sum == cmd->checksum) return 1;
    orvx_printf("checksum=%d\r\n", sum);
    return 0;
}

void SetCheckSum(Command_TypeDef* cmd) { cmd->checksum = command_sum(cmd); }

void SetBufferCheckSum(uint8_t* block, int n) {
    if (!block || n < 1) return;
    unsigned sum = 0;
    for (int i = 0; i < n - 1; ++i) sum += block[i];
    block[n - 1] = (uint8_t)sum;
}

const char* const kLogBadFrames = "bad command frames";
const char* const kLogBadBlocks = "bad data blocks";
const char* const kLogUnknownCommands = "unknown commands";

uint8_t frame_intake_ok(const char* frame, Command_TypeDef* out) {
    StrToRs232Command(frame, out);
    // Only a bad frame logs here.
    LogFaultScope fault(kLogBadFrames);
    if (frame[CMD_FRAME_LEN - 1] != '>') return 0;
    return CheckSum(out);
}

uint8_t CmdFrameParser::feed(uint8_t c) {
    // Even in the trailer position, a "<" starts a new frame instead of completing the old one.
    if (c == '<') state_ = 0;
    switch (state_) {
        case 0:
            index_ = 0;
            state_ = 1;
            // fall through: the character is the first of a possible "<T"
        case 1:
            // This overwrites buf_[0], so a finished frame must be used before the next character
            // is fed.
            buf_[index_] = (char)c;
            if (c == (uint8_t)"<T"[index_]) {
                if (++index_ == 2) state_ = 2;
            } else {
                state_ = 0;
            }
            return 1;
        case 2:
            buf_[index_++] = (char)c;
            // index_ enters this state at 2 and reaches 18 after the sixteenth digit, leaving slot
            // 18 for the trailer.
            if (index_ > CMD_FRAME_LEN - 2) state_ = 3;
            return 1;
        case 3:
            buf_[CMD_FRAME_LEN - 1] = (char)c;
            buf_[CMD_FRAME_LEN] = '\0';
            ready_ = 1;
            state_ = 0;
            return 0;
        default:
            state_ = 0;
            return 1;
    }
}

uint8_t parse_command_char(uint8_t c) { return cmd_frame_parser.feed(c); }
