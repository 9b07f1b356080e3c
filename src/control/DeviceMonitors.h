// Device monitors and HDMI timing, and the device facts the command handlers
// report (network addresses, relay reads of system files).
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "BoundedWait.h"

struct RelayChannel;

// The last HDMI timing reported to the UI (index 0 HDMI 1, 1 HDMI 2).
extern std::atomic<uint32_t> hdmi_old_width[2];
extern std::atomic<uint32_t> hdmi_old_height[2];
extern std::atomic<uint32_t> hdmi_old_frq[2];

// The video-timing segment (key 2345, 22 bytes); null until attached.
extern void* vt_hdmi;

// Reads a "cat <file>" channel through the relay with the file under the
// device root (quoted). The answer's text is zeroed first; 0 or -1.
int relay_read_file(const RelayChannel& ch, char* out, size_t size);
// The number a relay read gives: its leading decimal digits; 0 on failure.
long relay_read_number(const RelayChannel& ch);

// 1 when device_path("/sys/class/net/eth0/operstate") begins with "up".
int Get_Net_Access_Status();

// eth0's facts by interface ioctls; 0 or -1 (out left zero).
int get_local_ip(const char* ifname, uint8_t* out, int count);
int get_local_netmask(const char* ifname, uint8_t* out, int count);
int get_local_mac(const char* ifname, uint8_t* out, int count);
// The default gateway from "ip route"; 0 or -1 (out left zero).
int get_default_route(uint8_t* out, int count);
// "a.b.c.d" into at most count numbers (each kept to its low byte).
void split_dotted(const char* text, uint8_t* out, int count);

// Battery value to level 0..5.
uint8_t battery_level(long value);

// ---- HDMI timing over netlink ----

// One timing from the capture driver.
struct HdmiTiming {
    uint32_t width, height, pclkKhz, htotal, vtotal;
};
constexpr int NL_HEADER_LEN = 16;
constexpr int HDMI_TIMING_MSG_MIN = NL_HEADER_LEN + 5 * 4;  // 36
constexpr int HDMI_TIMING_RECV_MAX = 528;
constexpr int HDMI_GREETING_LEN = 144;

// Frames per second: pclk*1000/(htotal*vtotal)+0.5, 0 when a total is 0.
uint32_t hdmi_timing_rate(const HdmiTiming& t);
// Decodes a message received from senderPort; false (ignored) when it is
// shorter than the header and the five fields or not from the kernel (0).
bool hdmi_timing_parse(const uint8_t* msg, ssize_t len, uint32_t senderPort, HdmiTiming* out);
// The 144-byte greeting from localPort.
void hdmi_greeting(uint8_t out[HDMI_GREETING_LEN], uint32_t localPort);

// One timing thread's configuration: input index 0/1, protocol, port,
// change code and log names.
struct HdmiTimingLink {
    int input;
    int protocol;
    uint32_t port;
    int changeCode;
};
extern const HdmiTimingLink HDMI_LINK_1;  // protocol 2, port 399, code 7
extern const HdmiTimingLink HDMI_LINK_2;  // protocol 1, port 398, code 11

// Applies one received message of a link (after parsing): updates the
// current timing, logs, and reports a change to the UI. first: the start
// message (below 200 in either size: nothing).
void hdmi_timing_apply(const HdmiTimingLink& link, const HdmiTiming& t, bool first);

// Receive seam of the timing threads: receive up to len bytes from fd into
// buf, setting *senderPort; returns the byte count or -1.
using NlRecvFn = ssize_t (*)(int fd, void* buf, size_t len, uint32_t* senderPort);
extern NlRecvFn g_nl_recv_fn;

// The body of a timing thread: socket, greeting, then messages until
// *stop is set (never while the engine runs).
void hdmi_timing_loop(const HdmiTimingLink& link, const std::atomic<uint8_t>* stop);

// ---- re-probe and monitor ----
// State of the device monitor (present / on / up at start).
struct DeviceMonitorState {
    uint8_t usbDisk = 1, typeC = 1, network = 1;
    uint8_t hdmiProbed[2] = {1, 1};
    uint8_t hdmiAnnounced[2] = {0, 0};
    uint8_t camPresent[2] = {1, 1};  // "/dev/video20", "/dev/video30"
    uint8_t firstCheckDone = 0;
};
// Milliseconds between two timing readings of a probe (500 on the device).
extern int g_hdmi_reading_gap_ms;
void hdmi_uvc_reprobe(DeviceMonitorState& st);
// One 1.2 s check: re-probe, disk, Type-C, network.
void device_check_once(DeviceMonitorState& st);
// The analogue monitor's step; status is restart_anolog_status.
void analog_voice_check_once();
extern std::atomic<uint8_t> restart_anolog_status;
// Restart of the analogue audio under the analogue-restart guard: close the
// graph, 1 s, rebuild it for the source current then (a command may have
// changed it since the monitor looked).
void restart_analog_audio(uint32_t audioType);

// The analogue-restart guard: every close-and-rebuild of the audio graph by
// the audio commands and the analogue monitor holds it, so two never
// interleave. restartAnalogFlag is only read or written under
// mutexRestartAnalog.
extern std::mutex mutexRestartAnalog;
extern uint8_t restartAnalogFlag;
class AnalogRestartGuard {
public:
    // The analogue monitor's: waits as long as another holder keeps it.
    AnalogRestartGuard();
    // A command's: waits at most until d; held() is false when it could not
    // have it, and the command is then answered as failed.
    explicit AnalogRestartGuard(const Deadline& d);
    ~AnalogRestartGuard();
    bool held() const { return held_; }
    // Gives it back before the end of the scope.
    void release();
    AnalogRestartGuard(const AnalogRestartGuard&) = delete;
    AnalogRestartGuard& operator=(const AnalogRestartGuard&) = delete;

private:
    bool held_ = false;
};
// How long an audio command waits for the guard (clipped by its budget).
constexpr int64_t kAnalogGuardWaitMs = 3000;
