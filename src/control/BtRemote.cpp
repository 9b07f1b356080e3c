#include "BtRemote.h"
#include "LogSink.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "EvdevIo.h"
#include "Globals.h"
#include "OrvxUvcControl.h"
#include "ProcessServices.h"
#include "QtCmdHandlers.h"
#include "QtCmdLink.h"
#include "QtNotify.h"
#include "RemoteKeys.h"
#include "btremote.h"
#include "BoundedWait.h"
#include "MonotonicClock.h"

uint8_t bt_remote_addr[6];
std::atomic<uint8_t> bt_remote_connected{0};
std::atomic<uint8_t> bt_listen_running{0};
std::atomic<uint8_t> bt_scan_running{0};
std::atomic<uint8_t> bt_scan_count{0};
uint8_t bt_scan_list[BT_SCAN_MAX][BT_SCAN_ENTRY];
std::atomic<uint8_t> bt_scan_time{0};
unsigned char* gBTPairedDevMsg = nullptr;

namespace {

constexpr const char* kBtName = "KIVRA7X";
constexpr const char* kRemoteNamePrefix = "Magicsee R1";
constexpr int kMinScanSeconds = 3;
constexpr int kScanPollMs = 500;
// After the scan thread's last poll: stopping the scan and taking its list.
constexpr int kScanEndMs = 500;
// How long F1/B4 waits for a running scan to end.
constexpr int kScanListWaitMs = 4500;
constexpr int kListenPollMs = 200;
constexpr int kListenerJoinMs = 5000;
// How long a command waits for the radio's connect or disconnect.
constexpr int kConnectWaitMs = 4000;
// How long a listener whose node went away looks for it again, and how often.
constexpr int kRescanMs = 5000;
constexpr int kRescanStepMs = 250;

// The connect/disconnect sequence, and bt_remote_addr alone (the listener
// reads it while a connect may be waiting for an old listener to end).
std::mutex g_connectLock;
std::mutex g_addrLock;
// The listener's thread handle.
std::mutex g_listenerLock;
pthread_t g_listener;
bool g_listenerJoinable = false;
// The C5/03 request the running scan answers (written before the scan
// thread starts, read by it).
Command_TypeDef g_scanRequest;
bool g_scanTimeTaken = false;  // command thread only
// 1 from a C5/03 until its scan thread has published the list and answered.
// bt_scan_running alone cannot say that: C5/04 clears it while the thread
// is still filling the list.
std::atomic<uint8_t> g_scanThreadActive{0};

void addr_text(const uint8_t a[6], char out[18]) {
    snprintf(out, 18, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Sleeps ms in short steps; false when the listener was asked to end.
bool listener_sleep(int ms) {
    return !wait_until(Deadline::in_ms_unclipped(ms), [] { return bt_listen_running.load() == 0; }, 100 * 1000);
}

uint32_t record_count(const unsigned char* rec) {
    uint32_t n = 0;
    memcpy(&n, rec + BTREMOTE_OFF_COUNT, 4);
    return n;
}

const char* record_name(const unsigned char* rec, int i) {
    return (const char*)rec + BTREMOTE_OFF_NAME + BTREMOTE_NAME_LEN * i;
}

size_t name_len(const char* name) { return strnlen(name, BT_NAME_MAX); }

}  // namespace

bool bt_spp_peer(uint8_t out[6]) {
    const char* text = getenv("BT_SPP_PEER");
    if (!text || !*text) text = "00:00:00:00:00:00";
    unsigned v[6];
    char tail;
    if (sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i) out[i] = (uint8_t)v[i];
    return true;
}

void bt_remote_address_text(char out[18]) {
    std::lock_guard<std::mutex> l(g_addrLock);
    addr_text(bt_remote_addr, out);
}

OrvxUvcControl* preview_uvc_control(int* slot) {
    const int pvw = takeDev.pvwChIndex.load();
    if (slot) *slot = pvw;
    if (pvw == 1) return &Orvx_uvc_control_1;
    if (pvw == 0) return &Orvx_uvc_control_2;
    return nullptr;
}

static void stop_listener();

// Connects (or disconnects) on the caller's thread, never the command
// thread: the radio may take seconds. 1 when connected (or disconnected),
// 0 when the connect failed.
static int connect_device(int connect, const uint8_t* address) {
    std::lock_guard<std::mutex> l(g_connectLock);
    char text[18];
    {
        std::lock_guard<std::mutex> a(g_addrLock);
        if (connect) memcpy(bt_remote_addr, address, 6);
        addr_text(bt_remote_addr, text);
        if (!connect) memset(bt_remote_addr, 0, sizeof bt_remote_addr);
    }
    int ok = 1;
    if (!connect) {
        orvx_setBTDisConnect(text);
        stop_listener();
    } else if (orvx_setBTConnect(text) == 1) {
        bt_start_listener();
    } else {
        ok = 0;
        log_eprintf("[%s:%d] ", __func__, __LINE__);
        log_eprintf(" BT connect is fault!\n");
    }
    bt_remote_connected = (uint8_t)(connect ? 1 : 0);
    return ok;
}

namespace {
// One connect or disconnect of a command at a time, on a thread of its own;
// the command waits for it within its bound.
struct ConnectJob {
    enum : int { Running, Finished, Abandoned };
    int connect = 0;
    uint8_t address[6] = {0};
    int result = 0;  // written before state leaves Running
    std::atomic<int> state{Running};
};
// Set while a job runs; cleared by whoever ends it last (the waiter that
// took its outcome, or the job that backed out after its waiter gave up).
std::atomic<bool> g_connectJobBusy{false};
}  // namespace

void bt_connect_device(int connect, const uint8_t* address) {
    if (connect && !address) return;
    auto failed = [connect] {
        if (connect)
            SendEmptyListReply();
        else
            SendNack();
    };
    if (g_connectJobBusy.exchange(true)) {
        orvx_printf("[%s:%d] the last BT connect still runs\n", __func__, __LINE__);
        failed();
        return;
    }
    auto job = std::make_shared<ConnectJob>();
    job->connect = connect;
    if (connect) memcpy(job->address, address, 6);
    std::thread([job] {
        job->result = connect_device(job->connect, job->connect ? job->address : nullptr);
        int running = ConnectJob::Running;
        if (job->state.compare_exchange_strong(running, ConnectJob::Finished)) return;
        // Answered as failed meanwhile: a remote connected after all goes again.
        if (job->connect && job->result == 1) {
            orvx_printf("BT connect ended after its command was answered as failed: disconnected again\n");
            connect_device(0, nullptr);
        }
        g_connectJobBusy = false;
    }).detach();
    wait_until(Deadline::in_ms(kConnectWaitMs), [&] { return job->state.load() != ConnectJob::Running; });
    int running = ConnectJob::Running;
    if (job->state.compare_exchange_strong(running, ConnectJob::Abandoned)) {
        orvx_printf("[%s:%d] BT %s did not end in time: answered as failed\n", __func__, __LINE__,
                    connect ? "connect" : "disconnect");
        failed();
        return;
    }
    const int result = job->result;
    g_connectJobBusy = false;
    if (!connect || result == 1)
        SendAckClearData34();
    else
        SendEmptyListReply();
}

void* task_bt_scan(void*) {
    // Control threads keep the mask of the thread that started them.
    thread_start_log("task_bt_scan");
    const int seconds = std::max<int>(bt_scan_time.load(), kMinScanSeconds);
    orvx_setBTStartScan();
    const int64_t start = monotonic_ms();
    while (bt_scan_running.load()) {
        usleep(kScanPollMs * 1000);
        if (monotonic_ms() - start >= (int64_t)seconds * 1000) break;
    }
    orvx_setBTStopScan();
    const unsigned char* rec = orvx_getBTDevMsg();
    const uint32_t found = record_count(rec);
    const int n = (int)std::min<uint32_t>(found, BT_SCAN_MAX);
    int connectedIndex = -1;
    for (int i = 0; i < n; ++i) {
        uint8_t* e = bt_scan_list[i];
        e[0] = rec[BTREMOTE_OFF_STATUS + i];
        memcpy(e + 1, rec + BTREMOTE_OFF_ADDR + 6 * i, 6);
        const char* name = record_name(rec, i);
        e[7] = (uint8_t)name_len(name);
        memcpy(e + 8, name, e[7]);
        if (e[0] == 2) connectedIndex = i;
    }
    orvx_printf("bt scan found %u devices, %d kept\n", found, n);
    bt_scan_count = (uint8_t)n;
    bt_scan_running = 0;
    Command_TypeDef rec34 = g_scanRequest;
    rec34.data3 = 0;
    rec34.data4 = 0;
    // Copied before the list is handed over: the next C5/03 clears it.
    uint8_t addr[6] = {0};
    if (connectedIndex >= 0) memcpy(addr, bt_scan_list[connectedIndex] + 1, 6);
    send_command_record(rec34);
    g_scanThreadActive = 0;  // publishes the list
    // Connected without a reply: the command thread owns the reply record
    // and whatever request it holds now is not this one.
    if (connectedIndex >= 0 && bt_remote_connected.load() != 1) connect_device(1, addr);
    return nullptr;
}

int get_bt_scan_list(uint8_t* block) {
    const int n = bt_scan_count.load();
    if (n == 0) return 0;
    block[0] = (uint8_t)n;
    int len = 1;
    for (int i = 0; i < n; ++i) {
        const uint8_t* e = bt_scan_list[i];
        const int nameLen = e[7];
        // Keep room for the sum byte the reply adds.
        if (BT_LIST_BLOCK - 1 - len < nameLen + 8) break;
        memcpy(block + len, e, 8 + nameLen);
        len += 8 + nameLen;
    }
    return len + 1;  // with the sum byte
}

int get_bt_paired_list(uint8_t* block) {
    gBTPairedDevMsg = orvx_getBTPairedDevMsg();
    const unsigned char* rec = gBTPairedDevMsg;
    const int n = (int)std::min<uint32_t>(record_count(rec), 255);
    if (n == 0) return 0;
    block[0] = (uint8_t)n;
    int len = 1;
    for (int i = 0; i < n && i < BTREMOTE_MAX_DEVICES; ++i) {
        const char* name = record_name(rec, i);
        const int nameLen = (int)name_len(name);
        if (BT_LIST_BLOCK - 1 - len < nameLen + 7) break;
        memcpy(block + len, rec + BTREMOTE_OFF_ADDR + 6 * i, 6);
        block[len + 6] = (uint8_t)nameLen;
        memcpy(block + len + 7, name, nameLen);
        len += 7 + nameLen;
    }
    return len + 1;
}

// Joins a listener that was asked to end (it sees that within one poll).
// Expects g_listenerLock held; false when it did not end in time.
static bool join_ended_listener() {
    if (!g_listenerJoinable) return true;
    if (!join_within(g_listener, Deadline::in_ms_unclipped(kListenerJoinMs))) {
        orvx_printf("[%s:%d] old BT listener did not end\n", __func__, __LINE__);
        return false;
    }
    g_listenerJoinable = false;
    return true;
}

void bt_start_listener() {
    std::lock_guard<std::mutex> l(g_listenerLock);
    if (bt_listen_running.load()) return;
    // A new listener must not start beside an old one that is ending.
    if (!join_ended_listener()) return;
    if (bt_listen_running.exchange(1)) return;
    if (pthread_create(&g_listener, nullptr, Orvex_BT_Event_Listen, nullptr) != 0) {
        bt_listen_running = 0;
        orvx_printf("[%s:%d] BT listener not started\n", __func__, __LINE__);
        return;
    }
    g_listenerJoinable = true;
}

static void stop_listener() {
    std::lock_guard<std::mutex> l(g_listenerLock);
    bt_listen_running = 0;
    join_ended_listener();
}

namespace {

void apply_remote_result(const BtRemoteResult& r) {
    if (r.log) orvx_printf("%s\n", r.log);
    if (r.notifyPort >= 0) SendRightStatus(PILOT_OK_REMOTE_INPUT_CHOSEN, (uint8_t)r.notifyPort);
    if (r.ptzAction < 0) return;
    int slot = 0;
    OrvxUvcControl* cam = preview_uvc_control(&slot);
    if (!cam) {
        orvx_printf("[%s:%d] no camera on preview (slot %d)\n", __func__, __LINE__, slot);
        return;
    }
    cam->orvx_uvc_control_handle(r.ptzAction);
}

void listener_end(int fd, int err) {
    orvx_printf("rc = %d, (%s)\n", err, strerror(err));
    if (fd >= 0) evdev_io().close(fd);
    orvx_printf("[%s:%d] BT handle event end\n", "Orvex_BT_Event_Listen", __LINE__);
}

}  // namespace

void* Orvex_BT_Event_Listen(void*) {
    // Control threads keep the mask of the thread that started them.
    thread_start_log("Orvex_BT_Event_Listen");
    EvdevIo& io = evdev_io();
    BtStickGate gate;
    bool rescan = false;
    while (bt_listen_running.load()) {
        std::string path = evdev_find_device(kRemoteNamePrefix, true, true);
        // After a failure or a reconnect the node may come back a moment
        // later than the remote: look again for a while before giving up.
        for (int waited = 0; rescan && path.empty() && waited < kRescanMs; waited += kRescanStepMs) {
            if (!listener_sleep(kRescanStepMs)) break;
            path = evdev_find_device(kRemoteNamePrefix, true, false);
        }
        rescan = true;
        if (path.empty()) {
            orvx_printf("----%s,%d\n", __func__, __LINE__);
            bt_listen_running = 0;
            orvx_printf("[%s:%d] BT handle event end\n", __func__, __LINE__);
            return nullptr;
        }
        orvx_printf("[%s:%d] BT handle event start\n", __func__, __LINE__);
        int fd = io.open(path.c_str(), O_RDWR);
        if (fd < 0) {
            bt_listen_running = 0;
            orvx_printf("[%s:%d] BT handle event end\n", __func__, __LINE__);
            return nullptr;
        }
        orvx_printf("%s: open, fd = %d\n", path.c_str(), fd);
        evdev_leds_off(fd);
        int err = 0;
        bool failed = false;
        while (bt_listen_running.load()) {
            int w = io.waitReadable(fd, kListenPollMs);
            if (w == 0 || (w < 0 && errno == EINTR)) continue;
            struct input_event ev;
            ssize_t n = w > 0 ? io.read(fd, &ev, sizeof ev) : -1;
            if (n == (ssize_t)sizeof ev) {
                orvx_printf("[%s:%d]%s type 0x%04x; code 0x%04x; value 0x%08x;\n", __func__, __LINE__,
                            evdev_time_text(ev).c_str(), ev.type, ev.code, (unsigned)ev.value);
                apply_remote_result(bt_remote_event(ev, gate, monotonic_ms()));
                continue;
            }
            if (n >= 0 || errno == EAGAIN || errno == EINTR) continue;
            err = errno;
            failed = true;
            break;
        }
        if (!failed) {
            listener_end(fd, err);
            return nullptr;
        }
        orvx_printf("rc = %d, (%s)\n", err, strerror(err));
        io.close(fd);
        char text[18];
        bt_remote_address_text(text);
        if (orvx_GetBTDevConnStatus(text) == 2) {
            // Still connected: the node failed. Look for it again after a
            // pause rather than reading a dead descriptor at full speed.
            if (!listener_sleep(1000)) break;
            continue;
        }
        // The remote dropped: reconnect once a second.
        bool back = false;
        while (bt_listen_running.load()) {
            bt_remote_address_text(text);
            if (orvx_ReConnect_BTDev(text)) {
                back = true;
                break;
            }
            if (!listener_sleep(1000)) break;
        }
        if (!back) break;
    }
    orvx_printf("[%s:%d] BT handle event end\n", __func__, __LINE__);
    return nullptr;
}

// --- command handlers (command thread) ---

void bt_manage_handle() {
    if (!g_scanTimeTaken) {
        g_scanTimeTaken = true;
        bt_scan_time = st_cmd_from_pc.data2;
        orvx_printf("bt scan time %d s\n", st_cmd_from_pc.data2);
    }
    switch (st_cmd_from_pc.data1) {
        case 0x01:
            SendAckClearData34();
            break;
        case 0x02:
            bt_connect_device(0, nullptr);
            break;
        case 0x03: {
            if (g_scanThreadActive.exchange(1)) {
                orvx_printf("[%s:%d] BT scan runs already\n", __func__, __LINE__);
                return;
            }
            bt_scan_running = 1;
            bt_scan_count = 0;
            memset(bt_scan_list, 0, sizeof bt_scan_list);
            g_scanRequest = st_cmd_from_pc;
            pthread_t t;
            if (pthread_create(&t, nullptr, task_bt_scan, nullptr) != 0) {
                bt_scan_running = 0;
                g_scanThreadActive = 0;
                SendNack();
                return;
            }
            pthread_detach(t);
            break;
        }
        case 0x04:
            bt_scan_running = 0;
            SendAckClearData34();
            break;
        case 0x05:
            orvx_setBTEnableAdvertise();
            SendAckClearData34();
            break;
        case 0x06:
            orvx_setBTDisableAdvertise();
            SendAckClearData34();
            break;
        case 0x07: {
            uint8_t peer[6] = {0};
            if (!bt_spp_peer(peer)) orvx_printf("BT_SPP_PEER is not an address: using 00:00:00:00:00:00\n");
            orvx_setBTConnectSPP(peer);
            SendAckClearData34();
            break;
        }
        case 0x08:
            orvx_setBTDisconnectSPP();
            SendAckClearData34();
            break;
        case 0xF1:
            orvx_setBTName(kBtName);
            SendAckClearData34();
            break;
        default:
            SendNack();
            break;
    }
}

void bt_connect_block_handle() {
    // The block announced by data3/data4 counts its sum byte.
    const int payload = (st_cmd_from_pc.data3 | (st_cmd_from_pc.data4 << 8)) - 1;
    const uint8_t d2 = st_cmd_from_pc.data2;
    if ((d2 == 0 || d2 == 2) && payload < 6) {
        orvx_printf("[%s:%d] address block of %d bytes refused\n", __func__, __LINE__, payload);
        SendNack();
        return;
    }
    switch (d2) {
        case 0:
            if (bt_scan_running.load()) {
                // The scan thread sees the flag at its next poll and ends.
                bt_scan_running = 0;
                wait_until(Deadline::in_ms(kScanPollMs + kScanEndMs), [] { return g_scanThreadActive.load() == 0; });
            }
            bt_connect_device(1, data_block_from_pc);
            break;
        case 2:
            orvx_setBTConnectSPP(data_block_from_pc);
            SendAckClearData34();
            break;
        case 3:
            orvx_setBTDisconnectSPP();
            SendAckClearData34();
            break;
        default:
            break;
    }
}

void bt_disconnect_block_handle() { bt_connect_device(0, nullptr); }

void bt_list_report_handle() {
    static uint8_t block[BT_LIST_BLOCK];
    int n = 0;
    switch (st_cmd_from_pc.data2) {
        case 0: {
            // A scan may run longer than the command may wait: then it fails.
            bool ended = wait_until(
                Deadline::in_ms(kScanListWaitMs),
                [] {
                    if (g_scanThreadActive.load() == 0) return true;
                    orvx_printf("[%s:%d]Wait BT scan end...\n", "bt_list_report_handle", __LINE__);
                    return false;
                },
                kScanPollMs * 1000);
            if (!ended) {
                SendNack();
                return;
            }
            n = get_bt_scan_list(block);
            break;
        }
        case 1:
            n = get_bt_paired_list(block);
            break;
        default:
            break;
    }
    if (n > 0)
        SendAckDataBlock(block, n);
    else
        SendEmptyListReply();
}
