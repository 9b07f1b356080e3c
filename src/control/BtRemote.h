// Bluetooth management (scan, lists, connect, SPP link, advertising, name)
// and the listener thread that turns the Bluetooth remote's buttons into
// input-selection notices and its stick into steps of the preview camera.
// The Bluetooth stack is reached only through the btremote library.
#pragma once
#include <atomic>
#include <cstdint>

constexpr int BT_SCAN_MAX = 20;
constexpr int BT_SCAN_ENTRY = 136;  // status, 6 address bytes, name length, 128 name bytes
constexpr int BT_NAME_MAX = 128;
constexpr int BT_LIST_BLOCK = 4096;

// The remote last connected (zero after a disconnect). Written by
// bt_connect_device under its lock; read a copy with bt_remote_address().
extern uint8_t bt_remote_addr[6];
extern std::atomic<uint8_t> bt_remote_connected;
// 1 while the listener runs; clearing it asks the listener to end.
extern std::atomic<uint8_t> bt_listen_running;
// 1 while a scan runs; clearing it ends the scan at its next poll.
extern std::atomic<uint8_t> bt_scan_running;
// Written by the scan thread before it clears bt_scan_running.
extern std::atomic<uint8_t> bt_scan_count;
extern uint8_t bt_scan_list[BT_SCAN_MAX][BT_SCAN_ENTRY];
// Scan length in seconds, taken from the first 0xC5 after start.
extern std::atomic<uint8_t> bt_scan_time;
extern unsigned char* gBTPairedDevMsg;

// The SPP peer of C5/07 (engine setting; default 00:00:00:00:00:00 unless
// BT_SPP_PEER="aa:bb:cc:dd:ee:ff" is set). false when the text is not an
// address.
bool bt_spp_peer(uint8_t out[6]);

// Connect (1, address of 6 bytes) or disconnect (0) the remote and answer
// the current request. The radio's call runs on a thread of its own, which
// the command waits for within its bound: one that has not ended by then is
// answered as failed (a connect that succeeds later is undone), and so is a
// request while the last one still runs.
void bt_connect_device(int connect, const uint8_t* address);
// Copy of bt_remote_addr as "%02x:..:%02x".
void bt_remote_address_text(char out[18]);

// The scan thread; arg is unused (the request it answers is kept aside).
void* task_bt_scan(void*);
// Fill a 4096-byte block; return its length (0 for an empty list).
int get_bt_scan_list(uint8_t* block);
int get_bt_paired_list(uint8_t* block);

// Starts the listener unless one runs; joins a listener that is ending
// before starting a new one.
void bt_start_listener();
// The listener thread.
void* Orvex_BT_Event_Listen(void*);

// The preview camera's control object (slot 1 or slot 0), null otherwise.
class OrvxUvcControl;
OrvxUvcControl* preview_uvc_control(int* slot = nullptr);
