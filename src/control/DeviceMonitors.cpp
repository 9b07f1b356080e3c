// Background threads that watch the hardware and tell the UI what changed:
// the HDMI receiver's timing over netlink, the HDMI inputs and cameras
// (re-probed and re-opened), the USB disk, Type-C power, the wired network,
// the analogue audio line and the CPU temperatures for the log.
#include "DeviceMonitors.h"

#include <linux/netlink.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "CsiMipi.h"
#include "AudioState.h"
#include "DevicePath.h"
#include "Globals.h"
#include "InputParamConf.h"
#include "MediaState.h"
#include "ProcessServices.h"
#include "QtNotify.h"
#include "RecordState.h"
#include "ShellRelayClient.h"
#include "StartupCalls.h"

// The timing last announced to the UI for each input. hdmi_timing_apply compares a new message
// with it and sends a notice only on a difference.
std::atomic<uint32_t> hdmi_old_width[2];
std::atomic<uint32_t> hdmi_old_height[2];
std::atomic<uint32_t> hdmi_old_frq[2];
void* vt_hdmi = nullptr;
// 1 once a reading other than 1 on the analogue line has been handled; it keeps
// analog_voice_check_once from rebuilding the audio on every pass.
std::atomic<uint8_t> restart_anolog_status{0};
int g_hdmi_reading_gap_ms = 500;

namespace {
constexpr key_t kVideoTimingShmKey = 2345;
constexpr size_t kVideoTimingShmSize = 22;
constexpr int kTickMs = 200;
constexpr int kChecksEvery = 6;         // 1.2 s
constexpr int kTemperatureEvery = 151;  // about 30 s
constexpr int kStartReadings = 3;
constexpr int kProbeReadings = 5;
constexpr uint32_t kMinSize = 200;
const char* const kTimingName[2] = {"/dev/orvex", "/dev/orvex2"};
// The same number selects the input's record in cmdInfo.devInfos and its MediaState.
const int kHdmiSlot[2] = {2, 3};
const char* const kCamNode[2] = {"/dev/video20", "/dev/video30"};
// Crossed on purpose of the slot numbering: the first camera node belongs to slot 1, the second to
// slot 0.
const int kCamSlot[2] = {1, 0};
const int kCamCode[2] = {2, 3};
const char* const kCamReconnect[2] = {"/*******************uvc1 reconnect*******************/\r\n",
                                      "/*******************uvc2 reconnect*******************/\r\n"};

// Least significant byte first: 0x80 0x07 0x00 0x00 is 1920. put_u32 is the inverse.
uint32_t get_u32(const uint8_t* p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

bool path_exists(const char* absPath) {
    struct stat st;
    return stat(device_path(absPath).c_str(), &st) == 0;
}

ssize_t default_nl_recv(int fd, void* buf, size_t len, uint32_t* senderPort) {
    struct sockaddr_nl from;
    socklen_t fl = sizeof from;
    // A receive that fails leaves the address zeroed, and port 0 is also the kernel's. The length
    // therefore has to be checked along with the port, as hdmi_timing_parse does.
    memset(&from, 0, sizeof from);
    ssize_t n = recvfrom(fd, buf, len, 0, (struct sockaddr*)&from, &fl);
    *senderPort = from.nl_pid;
    return n;
}

// One timing reading as (width, height, rate); false when there is no valid signal.
struct Reading {
    uint32_t w, h, f;
    bool operator!=(const Reading& o) const { return w != o.w || h != o.h || f != o.f; }
};
bool read_timing(int input, Reading* r) {
    uint8_t rec[6];
    uint32_t len = 0;
    // Bytes 1 to 5 are used below, so a record shorter than six bytes counts as no signal.
    if (get_info_str_hdmi(kTimingName[input], rec, &len, nullptr) != 0 || len < 6) return false;
    // Width and height are 16-bit values with the low byte first: 0x80 and 0x07 give 128 + 1792 =
    // 1920.
    r->w = rec[1] | rec[2] << 8;
    r->h = rec[3] | rec[4] << 8;
    r->f = rec[5];
    return true;
}

// n readings gap apart that all agree; false at the first failure or change.
bool stable_timing(int input, int n, Reading* out, bool logShake) {
    Reading prev{0, 0, 0};
    for (int i = 0; i < n; ++i) {
        // The pause lies between readings: five readings at the default gap take four pauses,
        // about 2 seconds, all spent on the calling thread.
        if (i > 0) usleep(g_hdmi_reading_gap_ms * 1000);
        Reading r;
        bool ok = read_timing(input, &r);
        if (logShake) orvx_printf("shakeTime : %d\n", i);
        // The first reading has nothing to agree with, as prev still holds zeros, so the
        // comparison starts with the second. On failure out is not written.
        if (!ok || (i > 0 && r != prev)) {
            orvx_printf("shake time faild : %d\n", i);
            return false;
        }
        prev = r;
    }
    *out = prev;
    return true;
}

// Writes an HDMI input's stable timing into its configuration record.
void set_hdmi_record(int input, const Reading& r) {
    // The record holds text: a reading of 1920, 1080 and 60 is stored as size "1920x1080" and fps
    // "60".
    devInfo* d = &cmdInfo.devInfos[kHdmiSlot[input]];
    snprintf(d->format, sizeof d->format, "%s", "rawvideo");
    snprintf(d->size, sizeof d->size, "%ux%u", r.w, r.h);
    snprintf(d->fps, sizeof d->fps, "%u", r.f);
    orvx_printf("get hdmi input format :%s ,fps :%s\r\n", d->size, d->fps);
}

// Monitor threads keep the CPU of main, which starts them.
void monitor_start_log(const char* name) {
    thread_start_log(name);
}

void log_temperatures() {
    rk_system("echo cpu0: ");
    rk_system(("cat " + shell_quote(device_path("/sys/class/thermal/thermal_zone0/temp"))).c_str());
    rk_system("echo cpu1: ");
    rk_system(("cat " + shell_quote(device_path("/sys/class/thermal/thermal_zone1/temp"))).c_str());
}
}  // namespace

NlRecvFn g_nl_recv_fn = default_nl_recv;
const HdmiTimingLink HDMI_LINK_1{0, NETLINK_USERSOCK, 399, PILOT_ERR_HDMI1_TIMING_CHANGED};
const HdmiTimingLink HDMI_LINK_2{1, 1, 398, PILOT_ERR_HDMI2_TIMING_CHANGED};

// ---- relay reads and device facts ----

int relay_read_file(const RelayChannel& ch, char* out, size_t size) {
    memset(out, 0, size);
    // Only the path is taken from the channel's command, so that device_path can map it and it can
    // be quoted. A command that does not begin with "cat " gives -1, with out already zeroed.
    const char* path = strncmp(ch.command, "cat ", 4) == 0 ? ch.command + 4 : nullptr;
    if (!path) return -1;
    std::string cmd = "cat " + shell_quote(device_path(path));
    return returned_value_from_popen_command(cmd.c_str(), out, size, ch.type);
}

// A failed read returns 0 and cannot be told from a real reading of 0. Callers that test for 1
// therefore treat a failure like any other value that is not 1.
long relay_read_number(const RelayChannel& ch) {
    char text[256];
    size_t size = ch.answerSize < sizeof text ? ch.answerSize : sizeof text;
    if (relay_read_file(ch, text, size) != 0) return 0;
    return strtol(text, nullptr, 10);
}

int Get_Net_Access_Status() {
    std::ifstream f(device_path("/sys/class/net/eth0/operstate"));
    std::string s;
    // A missing or empty state file counts as no network.
    if (!f || !std::getline(f, s)) return 0;
    return s.compare(0, 2, "up") == 0 ? 1 : 0;
}

// ---- HDMI timing ----

uint32_t hdmi_timing_rate(const HdmiTiming& t) {
    if (t.htotal == 0 || t.vtotal == 0) return 0;
    // Pixel clock divided by pixels per frame, blanking included, and rounded by the added 0.5:
    // 148500 kHz over 2200 x 1125 gives 60, and 148352 kHz, about 59.94, also gives 60.
    return (uint32_t)((double)t.pclkKhz * 1000.0 / ((double)t.htotal * (double)t.vtotal) + 0.5);
}

bool hdmi_timing_parse(const uint8_t* msg, ssize_t len, uint32_t senderPort, HdmiTiming* out) {
    // Protocol 2 is open to every local process: only the kernel's driver counts.
    if (!msg || len < HDMI_TIMING_MSG_MIN || senderPort != 0) return false;
    // Behind the netlink header come five 32-bit words, low byte first. A refused message returns
    // before this point, so out keeps its old content.
    const uint8_t* p = msg + NL_HEADER_LEN;
    out->width = get_u32(p);
    out->height = get_u32(p + 4);
    out->pclkKhz = get_u32(p + 8);
    out->htotal = get_u32(p + 12);
    out->vtotal = get_u32(p + 16);
    return true;
}

// Builds the netlink header by hand: total length at offset 0 and the sender's port at offset 12,
// with type, flags and sequence number left 0. The text follows the header.
void hdmi_greeting(uint8_t out[HDMI_GREETING_LEN], uint32_t localPort) {
    memset(out, 0, HDMI_GREETING_LEN);
    put_u32(out, HDMI_GREETING_LEN);
    put_u32(out + 12, localPort);
    memcpy(out + NL_HEADER_LEN, "hello netlink!!", 15);
}

// Takes one timing into the shared state. The first message of a link sets both the current and
// the announced values; later ones update the current values and are compared with the announced
// ones.
void hdmi_timing_apply(const HdmiTimingLink& link, const HdmiTiming& t, bool first) {
    int i = link.input, n = link.input + 1;
    uint32_t rate = hdmi_timing_rate(t);
    if (first) {
        if (t.width > kMinSize && t.height > kMinSize) {
            hdmi_cur_width[i] = t.width;
            hdmi_cur_height[i] = t.height;
            hdmi_cur_frq[i] = rate;
            hdmi_old_width[i] = t.width;
            hdmi_old_height[i] = t.height;
            hdmi_old_frq[i] = rate;
            // There is no earlier timing to compare with, so a usable first one is announced as a
            // change.
            SendErrorStatus(link.changeCode, 1);
        }
        orvx_printf("------hdmi%d_start:%d,%d,%d\n", n, (int)hdmi_cur_width[i].load(), (int)hdmi_cur_height[i].load(),
                    (int)hdmi_cur_frq[i].load());
        return;
    }
    orvx_printf("hdmi%d from kernel width:%d high: %d, pclk: %ld, htot:%d, vtot:%d\n", n, (int)t.width, (int)t.height,
                (long)t.pclkKhz, (int)t.htotal, (int)t.vtotal);
    if (t.width < kMinSize || t.height < kMinSize) {
        orvx_printf("too small size\n");
        return;
    }
    // The current values are stored before the notice below goes out, so whoever reacts to it
    // finds the new timing.
    hdmi_cur_width[i] = t.width;
    hdmi_cur_height[i] = t.height;
    hdmi_cur_frq[i] = rate;
    orvx_printf("old%d:%d,%d,%d\n", n, (int)hdmi_old_width[i].load(), (int)hdmi_old_height[i].load(),
                (int)hdmi_old_frq[i].load());
    orvx_printf("new%d:%d,%d,%d\n", n, (int)t.width, (int)t.height, (int)rate);
    // A message that repeats the announced timing sends nothing; a difference in width, height or
    // rounded rate is enough for a notice.
    if (t.width != hdmi_old_width[i] || t.height != hdmi_old_height[i] || rate != hdmi_old_frq[i]) {
        hdmi_old_width[i] = t.width;
        hdmi_old_height[i] = t.height;
        hdmi_old_frq[i] = rate;
        SendErrorStatus(link.changeCode, 1);
    }
}

// Runs one link on the calling thread: bind to the link's port, greet the kernel, take the first
// message as the starting state, then apply messages until stop is set. A null stop means no end
// is asked for.
void hdmi_timing_loop(const HdmiTimingLink& link, const std::atomic<uint8_t>* stop) {
    int fd = socket(AF_NETLINK, SOCK_RAW, link.protocol);
    if (fd < 0) {
        orvx_printf("hdmi%d netlink socket (protocol %d) error: %s\n", link.input + 1, link.protocol, strerror(errno));
        return;
    }
    struct sockaddr_nl local;
    memset(&local, 0, sizeof local);
    local.nl_family = AF_NETLINK;
    // The address the kernel's answers go to. The destination below keeps port 0, which in netlink
    // is the kernel itself.
    local.nl_pid = link.port;
    if (bind(fd, (struct sockaddr*)&local, sizeof local) < 0) {
        orvx_printf("bind() error\n%s\n", strerror(errno));
        close(fd);
        return;
    }
    uint8_t hello[HDMI_GREETING_LEN];
    hdmi_greeting(hello, link.port);
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = sendto(fd, hello, sizeof hello, 0, (struct sockaddr*)&kernel, sizeof kernel);
    if (sent == 0) {
        orvx_printf("sendto error%s\n", strerror(errno));
        close(fd);
        exit(-1);
    }
    uint8_t buf[HDMI_TIMING_RECV_MAX];
    uint32_t from = 0;
    HdmiTiming t{0, 0, 0, 0, 0};
    ssize_t n = g_nl_recv_fn(fd, buf, sizeof buf, &from);
    // Zeros are below the minimum size, so an unusable first message stores nothing and is only
    // logged as the start state.
    if (!hdmi_timing_parse(buf, n, from, &t)) t = HdmiTiming{0, 0, 0, 0, 0};
    hdmi_timing_apply(link, t, true);
    // stop is looked at between receives, so a receive that is blocking has to return before the
    // loop can end.
    while (!stop || !*stop) {
        n = g_nl_recv_fn(fd, buf, sizeof buf, &from);
        // An error or an empty receive does not end the link: it is logged and the receive
        // repeated, unless stop was set meanwhile.
        if (n <= 0) {
            if (stop && *stop) break;
            orvx_printf("recv form kernel error%s\n", strerror(errno));
            continue;
        }
        if (hdmi_timing_parse(buf, n, from, &t)) hdmi_timing_apply(link, t, false);
    }
    close(fd);
}

void* task_comm_with_kernel_1(void*) {
    monitor_start_log("task_comm_with_kernel_1");
    hdmi_timing_loop(HDMI_LINK_1, &task_quit);
    return nullptr;
}
void* task_comm_with_kernel_2(void*) {
    monitor_start_log("task_comm_with_kernel_2");
    hdmi_timing_loop(HDMI_LINK_2, &task_quit);
    return nullptr;
}

void* task_get_hdmi_input_status(void*) {
    hdmi_input_status[0] = 1;
    hdmi_input_status[1] = 1;
    // The finish flag comes after both input states; keep that order for a reader that waits for
    // it.
    hdmi_status_get_finish = 1;
    return nullptr;
}

int attach_video_timing_shm() {
    // Opens the segment if it exists and creates it otherwise, so it does not matter which process
    // comes first.
    int id = shmget(kVideoTimingShmKey, kVideoTimingShmSize, IPC_CREAT | 0666);
    if (id < 0) {
        orvx_printf("video timing shm get error: %s\n", strerror(errno));
        return -1;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == (void*)-1) {
        orvx_printf("video timing shm attach error: %s\n", strerror(errno));
        return -1;
    }
    // Set only after a successful attach; until then the pointer stays null.
    vt_hdmi = p;
    return 0;
}

// ---- start-up format, re-probe and monitor ----

void init_hdmi_input_format() {
    for (int i = 0; i < 2; ++i) {
        Reading r;
        // An input without a stable signal keeps the configuration it already has. Only the first
        // input's readings are logged one by one.
        if (stable_timing(i, kStartReadings, &r, i == 0)) set_hdmi_record(i, r);
    }
}

// Looks at both HDMI inputs, then at both cameras, and requests a reopen for what has come back.
// An input already probed is skipped, which saves its readings. With both inputs unprobed and
// stable, the pauses add up to about 4 seconds at the default gap.
void hdmi_uvc_reprobe(DeviceMonitorState& st) {
    for (int i = 0; i < 2; ++i) {
        MediaState* ms = media_by_slot(kHdmiSlot[i]);
        // A lost signal clears the mark, so the input is measured again, in this pass and the
        // following ones, until its timing is stable.
        if (ms && ms->noSignal && st.hdmiProbed[i]) st.hdmiProbed[i] = 0;
        if (st.hdmiProbed[i]) continue;
        Reading r;
        if (!stable_timing(i, kProbeReadings, &r, false)) continue;
        // The first input's recorded rate is capped: 60 is stored as 30. The second input keeps
        // its measured rate.
        if (i == 0 && r.f > 30) r.f = 30;
        set_hdmi_record(i, r);
        // The presence notice goes out once for each input in the life of st; a later reconnect
        // only asks for a reopen.
        if (!st.hdmiAnnounced[i]) {
            st.hdmiAnnounced[i] = 1;
            SendRightStatus(i == 0 ? PILOT_OK_HDMI1_PRESENT : PILOT_OK_HDMI2_PRESENT);
        }
        // Requested after the record is written, so the reopen can find the new size and rate
        // there.
        if (ms) ms->reopenRequest = 1;
        orvx_printf("/*******************hdmi%d mipi reconnect*******************/\r\n", i + 1);
        st.hdmiProbed[i] = 1;
    }
    for (int c = 0; c < 2; ++c) {
        bool present = path_exists(kCamNode[c]);
        if (!present && st.camPresent[c]) {
            st.camPresent[c] = 0;
            // A camera that is missing on the very first pass is not reported as lost;
            // firstCheckDone is set after that pass.
            if (st.firstCheckDone) SendErrorStatus(kCamCode[c]);
        } else if (present && !st.camPresent[c]) {
            SendRightStatus(kCamCode[c]);
            orvx_printf("%s", kCamReconnect[c]);
            MediaState* ms = media_by_slot(kCamSlot[c]);
            if (ms) ms->reopenRequest = 1;
            st.camPresent[c] = 1;
        }
    }
}

void device_check_once(DeviceMonitorState& st) {
    hdmi_uvc_reprobe(st);
    st.firstCheckDone = 1;

    uint8_t disk = path_exists("/sys/bus/usb/devices/1-1/") ? 1 : 0;
    // Read once, so the tests and the stop call below work on the same recorder.
    RecordState* rec = record_Main;
    if (disk && !st.usbDisk) {
        SendRightStatus(PILOT_OK_USB_DISK_INSERTED);
    } else if (!disk && st.usbDisk) {
        // The one stop: the writer drops what is queued, no trailer on a
        // vanished disk. The recorder's worker releases the file: this
        // thread does not wait for the disk.
        if (rec && rec->recording && cmdInfo.recordFlag) rec->stop_unasked(RecordStop::DiskGone, false, false);
        // Every removal is told, whatever the recorder told before.
        SendErrorStatus(PILOT_ERR_USB_DISK_REMOVED, 1);
    }
    // The state is stored after the comparison, so a notice is sent when it changes and not on
    // every check. Type-C and network below follow the same pattern.
    st.usbDisk = disk;

    uint8_t typeC = relay_read_number(RELAY_TYPEC_GPIO) != 1 ? 1 : 0;
    if (typeC && !st.typeC) SendRightStatus(PILOT_OK_TYPEC_POWER_ON);
    else if (!typeC && st.typeC) SendErrorStatus(PILOT_ERR_TYPEC_POWER_OFF, 1);
    st.typeC = typeC;

    uint8_t net = (uint8_t)Get_Net_Access_Status();
    if (net && !st.network) SendRightStatus(PILOT_OK_NETWORK_UP);
    else if (!net && st.network) SendErrorStatus(PILOT_ERR_NETWORK_DOWN, 1);
    st.network = net;
}

void* task_check_device(void*) {
    monitor_start_log("task_check_device");
    DeviceMonitorState st;
    sleep(1);
    // Counting from 1 puts the first check at tick 6, about 2 seconds after the thread starts. The
    // time a check takes comes on top of the 200 ms ticks, so the periods are minimums.
    for (unsigned tick = 1; !task_quit; ++tick) {
        if (tick % kChecksEvery == 0) device_check_once(st);
        if (tick % kTemperatureEvery == 0) log_temperatures();
        usleep(kTickMs * 1000);
    }
    return nullptr;
}

void analog_voice_check_once() {
    uint32_t type = cmdInfo.audioType.load();
    // For the other audio types neither the line nor the flag is touched, so the flag keeps its
    // last value.
    if (type != 0 && type != 3) return;
    long v = relay_read_number(RELAY_ANALOG_GPIO);
    if (v != 1) {
        // Acts on the first reading that is not 1: GPIO 125 is raised, 100 ms later the audio is
        // rebuilt, and the flag is set after that. Further such readings pass through without a
        // rebuild.
        if (restart_anolog_status == 0) {
            rk_system(gpio125_command(1).c_str());
            orvx_printf("#################################echo 1 > /sys/class/gpio/gpio125/value\n");
            usleep(100 * 1000);
            restart_analog_audio(type);
        }
        restart_anolog_status = 1;
    } else if (restart_anolog_status == 1) {
        // On the way back only the GPIO is lowered and the flag cleared; the audio is not rebuilt.
        rk_system(gpio125_command(0).c_str());
        orvx_printf("*******************************echo 0 > /sys/class/gpio/gpio125/value\n");
        restart_anolog_status = 0;
    }
}

std::mutex mutexRestartAnalog;
// 1 while an AnalogRestartGuard is held. It is read and written under mutexRestartAnalog, which is
// locked just for that moment and not for the whole rebuild.
uint8_t restartAnalogFlag = 0;

namespace {
// Test and set happen under one lock, so two threads cannot both take the flag. It does not wait
// itself; wait_until repeats it for the constructors.
bool analog_guard_try_take() {
    std::lock_guard<std::mutex> l(mutexRestartAnalog);
    if (restartAnalogFlag != 0) return false;
    restartAnalogFlag = 1;
    return true;
}
}  // namespace

// Retries in rounds of one second until the flag is taken, so a guard built this way is held when
// the constructor returns.
AnalogRestartGuard::AnalogRestartGuard() {
    // Only the monitor's own next check waits for it.
    while (!wait_until(Deadline::in_ms_unclipped(1000), analog_guard_try_take)) {
    }
    held_ = true;
}

// This form can come back without the flag once d has passed, so the caller has to find out
// whether it is held before it rebuilds the audio.
AnalogRestartGuard::AnalogRestartGuard(const Deadline& d) : held_(wait_until(d, analog_guard_try_take)) {
    if (!held_) orvx_printf("audio rebuild refused: the analogue restart still runs\r\n");
}

AnalogRestartGuard::~AnalogRestartGuard() { release(); }

void AnalogRestartGuard::release() {
    // A guard that did not get the flag must not clear it for the one that did. It also makes the
    // destructor harmless after an early release.
    if (!held_) return;
    held_ = false;
    std::lock_guard<std::mutex> l(mutexRestartAnalog);
    restartAnalogFlag = 0;
}

void restart_analog_audio(uint32_t) {
    // Held across close, pause and init, so another rebuild that takes the guard cannot run in
    // between. The early return releases it too.
    AnalogRestartGuard guard;
    if (!audio_Main) return;
    audio_Main->AudioClose();
    sleep(1);
    // The audio type is read again after the pause, so a change made in that second is used.
    audio_Main->AudioInit(cmdInfo.audioType.load(), get_voice_sample_rate());
}

void* task_check_anolog_voice_value(void*) {
    monitor_start_log("task_check_anolog_voice_value");
    while (!task_quit) {
        // A rebuild runs inside this call and holds up the next check by more than a second.
        analog_voice_check_once();
        sleep(1);
    }
    return nullptr;
}
