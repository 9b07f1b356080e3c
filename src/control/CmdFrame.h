// The UI command frame: the 8-byte command record, its checksum, its
// ASCII-hex text and the character parser that finds frames in the byte
// stream of the UI link. Pure code: no sockets, no threads.
#pragma once
#include <cstdint>

#pragma pack(push, 1)
struct Command_TypeDef {
    uint8_t address;   // copied from request to reply; 0 in notifications
    uint8_t serial;    // sequence number; copied from request to reply
    uint8_t command;
    uint8_t data1;     // usually the sub-command
    uint8_t data2;
    uint8_t data3;     // low byte of a data-block length
    uint8_t data4;     // high byte of a data-block length
    uint8_t checksum;  // (byte0 + ... + byte6) mod 256
};
#pragma pack(pop)
static_assert(sizeof(Command_TypeDef) == 8, "Command_TypeDef is 8 bytes");

// One frame is exactly 19 characters: "<T" (to the engine) or "<F" (from it),
// 16 hex digits, ">".
constexpr int CMD_FRAME_LEN = 19;

// Two hex digits, high nibble first. Upper and lower case are read; any other
// character counts as 0.
uint8_t HexCharToByte(const char* two);
// Writes two lower-case hex digits.
void ByteToHexChar(uint8_t value, char* two);

// Decodes characters 2..17 of a frame into out.
void StrToRs232Command(const char* frame, Command_TypeDef* out);
// Sets the checksum, then writes the 16 digits at text[2..17]; the other
// characters of text are left as they are.
void Rs232CommandToStr(Command_TypeDef* cmd, char* text);

// Sum of bytes 0..6 mod 256.
uint8_t command_sum(const Command_TypeDef* cmd);
// 1 when the checksum matches; otherwise logs "checksum=%d" and returns 0.
uint8_t CheckSum(const Command_TypeDef* cmd);
void SetCheckSum(Command_TypeDef* cmd);

// Stores the 8-bit sum of block[0..n-2] in block[n-1] (nothing for n < 1).
void SetBufferCheckSum(uint8_t* block, int n);

// 1 when the 19 characters are a frame the engine executes: trailer ">" and
// a good checksum. Decodes into out either way.
uint8_t frame_intake_ok(const char* frame, Command_TypeDef* out);

// Kinds of a peer's fault whose log lines are bounded per second (see
// LogFaultScope), whatever the frames hold.
extern const char* const kLogBadFrames;       // bad trailer or checksum
extern const char* const kLogBadBlocks;       // a data block that did not come whole
extern const char* const kLogUnknownCommands;  // a command no row of the dispatcher takes

// The character parser: skips everything until "<T", then takes the next 16
// characters unchecked and one more as the trailer. A "<" restarts it in
// every state.
class CmdFrameParser {
public:
    // Feeds one character; 0 exactly when this character completed a frame
    // (then frame() holds its 19 characters and ready() is set), else 1.
    uint8_t feed(uint8_t c);
    const char* frame() const { return buf_; }
    bool ready() const { return ready_ != 0; }
    void clearReady() { ready_ = 0; }
    void reset() {
        state_ = 0;
        index_ = 0;
        ready_ = 0;
    }

private:
    char buf_[CMD_FRAME_LEN + 1] = {0};
    uint8_t index_ = 0;
    uint8_t state_ = 0;
    uint8_t ready_ = 0;
};

// The command thread's parser (`cmd_str_from_pc` and `cmd_frame_ready`).
extern CmdFrameParser cmd_frame_parser;
uint8_t parse_command_char(uint8_t c);
