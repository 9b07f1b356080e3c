// Stand-in for the maker's Bluetooth API library. Keeps its state in memory
// and logs each call as a "[btremote] ..." line on standard error; tests read
// the state (in-process) or the log (an engine process) to see what the
// engine asked for.
//
// What it promises its callers:
// - Every call is thread-safe and returns at once (no call blocks on a
//   radio), unless the script makes the connect hang; the engine's scan thread, remote listener and command thread
//   may call it concurrently.
// - orvx_getBTDevMsg and orvx_getBTPairedDevMsg return a pointer to a
//   record owned by the library (BTREMOTE_RECORD_SIZE bytes) that stays
//   valid for the life of the process; its contents change on the next
//   call of the same function (scan results: at orvx_setBTStopScan).
//
// Scripting: the outcomes are read from a text file, re-read at every call
// so a test can change it while the engine runs. The file is the path in
// BTREMOTE_SCRIPT, else "$DEVICE_ROOT/btremote.script"; a missing file
// means an empty scan, no paired devices and connects that succeed. One
// directive per line (a line whose first word begins with '#' is a
// comment):
//   scan AA:BB:CC:DD:EE:FF STATUS NAME...   a device a scan finds
//   paired AA:BB:CC:DD:EE:FF NAME...        a paired device
//   connect ok|fail|hang                     outcome of orvx_setBTConnect
//                                            (hang: it never returns; the
//                                            other calls still answer)
//   status N                                 what orvx_GetBTDevConnStatus
//                                            answers (default: 2 while
//                                            connected, else 0)
//   reconnect ok|fail                        outcome of orvx_ReConnect_BTDev
#pragma once
#include <string>

// Record layout of orvx_getBTDevMsg / orvx_getBTPairedDevMsg.
constexpr int BTREMOTE_MAX_DEVICES = 256;
constexpr int BTREMOTE_OFF_COUNT = 264;      // u32
constexpr int BTREMOTE_OFF_ADDR = 268;       // + 6 * i
constexpr int BTREMOTE_OFF_NAME = 1804;      // + 256 * i, NUL-terminated
constexpr int BTREMOTE_NAME_LEN = 256;
constexpr int BTREMOTE_OFF_STATUS = 65536 + 1804;  // + i
constexpr int BTREMOTE_RECORD_SIZE = BTREMOTE_OFF_STATUS + BTREMOTE_MAX_DEVICES;

extern "C" {
int orvx_setBTName(const char* name);
int orvx_btInit(void);
int orvx_setBTStartScan(void);
int orvx_setBTStopScan(void);
unsigned char* orvx_getBTDevMsg(void);
unsigned char* orvx_getBTPairedDevMsg(void);
// address: "%02x:%02x:%02x:%02x:%02x:%02x". 1 when connected.
int orvx_setBTConnect(const char* address);
int orvx_setBTDisConnect(const char* address);
// 2 when connected.
int orvx_GetBTDevConnStatus(const char* address);
// Non-zero when reconnected.
int orvx_ReConnect_BTDev(const char* address);
int orvx_setBTConnectSPP(const unsigned char address[6]);
int orvx_setBTDisconnectSPP(void);
int orvx_setBTEnableAdvertise(void);
int orvx_setBTDisableAdvertise(void);
}

namespace btremote {
// What the stand-in has been told so far (for tests).
std::string currentName();
int initCount();
bool connected();
}  // namespace btremote
