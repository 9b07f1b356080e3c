#include "ShellRelayClient.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <climits>
#include <cstring>

#include "DevicePath.h"
#include "Globals.h"
#include "PopenMsg.h"
#include "ProcessServices.h"
#include "BoundedWait.h"
#include "MonotonicClock.h"

pthread_mutex_t mutex_orvx_popen = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr useconds_t kPollUs = 2000;
constexpr int64_t kDiskShellMs = 30000;

// Takes mutex_orvx_popen by the call's deadline, so a caller queued behind a
// slow one still ends within its own bound; unlocks when the call ends.
struct RelayLock {
    explicit RelayLock(const Deadline& d) : held(lock_within(*this, d)) {}
    ~RelayLock() {
        if (held) pthread_mutex_unlock(&mutex_orvx_popen);
    }
    // For lock_within: an error other than EBUSY (none expected) ends the
    // wait unlocked only at the deadline.
    bool try_lock() { return pthread_mutex_trylock(&mutex_orvx_popen) == 0; }
    bool held;
};

// Without a daemon nothing is sent: the caller fails at once, and the log
// says so once a minute rather than once per poll.
constexpr int64_t kNoDaemonLogEveryMs = 60000;
std::atomic<int64_t> g_noDaemonLoggedAt{INT64_MIN};

void log_no_daemon(long channel) {
    int64_t now = monotonic_ms(), last = g_noDaemonLoggedAt.load();
    if (last != INT64_MIN && now - last < kNoDaemonLogEveryMs) return;
    if (!g_noDaemonLoggedAt.compare_exchange_strong(last, now)) return;
    orvx_printf("relay: no shellrelay daemon serves the queue: channel %ld and later requests fail at once\n",
                channel);
}

// Replies to earlier requests of this channel whose callers gave up.
void drain_stale_replies(int id, long channel) {
    PopenMsg m;
    while (msgrcv(id, &m, POPEN_MSG_TEXT, popen_reply_type(channel), IPC_NOWAIT | MSG_NOERROR) >= 0) {
    }
}

bool send_request(int id, PopenMsg* req, const Deadline& d) {
    bool failed = false;
    bool sent = wait_until(
        d,
        [&] {
            if (msgsnd(id, req, POPEN_MSG_TEXT, IPC_NOWAIT) == 0) return true;
            failed = errno != EAGAIN && errno != EINTR;
            return failed;
        },
        kPollUs);
    return sent && !failed;
}

// 1 the reply to seq arrived in *rep, 0 none before the deadline, -1 queue error.
int wait_reply(int id, long channel, uint32_t seq, PopenMsg* rep, const Deadline& d) {
    int result = 0;
    unsigned polls = 0;
    wait_until(
        d,
        [&] {
            for (;;) {
                memset(rep, 0, sizeof *rep);
                if (msgrcv(id, rep, POPEN_MSG_TEXT, popen_reply_type(channel), IPC_NOWAIT | MSG_NOERROR) < 0) break;
                if (seq == 0 || popen_get_seq(rep) == seq) {
                    result = 1;
                    return true;
                }
                // a late reply to an abandoned request: look again
            }
            if (errno != ENOMSG && errno != EINTR) {
                result = -1;
                return true;
            }
            // A daemon that died meanwhile will not answer either.
            return ++polls % 50 == 0 && !relay_daemon_present();
        },
        kPollUs);
    return result;
}

std::atomic<uint32_t> g_seq{0};

}  // namespace

int returned_value_from_popen_command(const char* cmd, char* out, size_t size, long channel) {
    if (!cmd || !out) {
        orvx_printf("param error:%s, %d\n", __func__, __LINE__);
        return -1;
    }
    if (channel < 1 || channel > POPEN_MAX_REQUEST_TYPE) {
        orvx_printf("param error:%s, %d\n", __func__, __LINE__);
        return -1;
    }
    if (strlen(cmd) > POPEN_MAX_COMMAND) {
        orvx_printf("relay command too long (%zu characters)\n", strlen(cmd));
        return -1;
    }
    // Within the command's budget when the command thread asks.
    const Deadline deadline = Deadline::in_ms(RELAY_REPLY_TIMEOUT_MS);
    if (!relay_daemon_present()) {
        log_no_daemon(channel);
        return -1;
    }
    RelayLock lock(deadline);
    if (!lock.held) {
        orvx_printf("relay: channel %ld not asked: the relay stayed busy until the call's bound\n", channel);
        return -1;
    }
    int id = id_popen_msg;
    drain_stale_replies(id, channel);
    uint32_t seq = g_seq.fetch_add(1) + 1;
    if (seq == 0) seq = g_seq.fetch_add(1) + 1;
    PopenMsg req;
    memset(&req, 0, sizeof req);
    req.mtype = channel;
    memcpy(req.text, cmd, strlen(cmd));
    popen_put_seq(&req, seq);
    if (strlen(cmd) + 1 + sizeof seq > POPEN_MSG_TEXT) seq = 0;  // no room: any reply of the channel
    if (!send_request(id, &req, deadline)) {
        orvx_printf("send msg error ");
        return -1;
    }
    PopenMsg rep;
    int got = wait_reply(id, channel, seq, &rep, deadline);
    if (got < 0) {
        orvx_printf("receive msg error ");
        return -1;
    }
    if (got == 0) {
        // Take the request back if the daemon never read it, so a daemon
        // started later does not run it.
        PopenMsg mine;
        msgrcv(id, &mine, POPEN_MSG_TEXT, channel, IPC_NOWAIT | MSG_NOERROR);
        orvx_printf("relay: no answer on channel %ld within the call's bound\n", channel);
        return -1;
    }
    size_t n = popen_text_length(&rep);
    if (n >= size) {
        orvx_printf("error:%s, %d\n", __func__, __LINE__);
        return -1;
    }
    memcpy(out, rep.text, n);
    return 0;
}

bool relay_disk_path_ok(const std::string& p) {
    static const char kPrefix[] = "/media/usb";
    if (p.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return false;
    if (p.find("..") != std::string::npos) return false;
    for (char c : p) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                  c == '_' || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string relay_disk_command(const RelayChannel& ch, const std::string& mountPoint) {
    if (!relay_disk_path_ok(mountPoint)) return "";
    char buf[POPEN_MSG_TEXT];
    snprintf(buf, sizeof buf, ch.command, shell_quote(mountPoint).c_str());
    return buf;
}

std::string without_device_root(const std::string& rooted) {
    const std::string& root = device_root();
    if (!root.empty() && rooted.compare(0, root.size(), root) == 0 &&
        (rooted.size() == root.size() || rooted[root.size()] == '/'))
        return rooted.substr(root.size());
    return rooted;
}

int umount_and_mount_disk() {
    // A full disk's flush takes longer than a GPIO write: each step gets
    // its own, longer bound (the recorder's worker runs it).
    rk_system("sync", Deadline::in_ms(kDiskShellMs));
    rk_system("sync", Deadline::in_ms(kDiskShellMs));
    usleep(500 * 1000);
    std::string dir = record_save_usb_dir;
    std::string cmd = relay_disk_command(RELAY_DISK_DEVICE, without_device_root(dir));
    if (cmd.empty()) {
        orvx_printf("remount refused: disk path %s\n", dir.c_str());
        return -1;
    }
    // The device is asked before anything is unmounted: a disk that cannot
    // be mounted again is left mounted as it was.
    char device[RELAY_DISK_DEVICE.answerSize];
    memset(device, 0, sizeof device);
    if (returned_value_from_popen_command(cmd.c_str(), device, sizeof device, RELAY_DISK_DEVICE.type) != 0 ||
        device[0] == '\0') {
        orvx_printf("remount skipped: no device known for %s, the disk stays mounted\n",
                    without_device_root(dir).c_str());
        return -1;
    }
    int status = rk_system(("umount " + shell_quote(dir)).c_str(), Deadline::in_ms(kDiskShellMs));
    if (status != 0) {
        orvx_printf("remount: umount %s failed (status %d)\n", without_device_root(dir).c_str(), status);
        return status;
    }
    usleep(50 * 1000);
    status = rk_system(("mount " + shell_quote(device_path(device)) + " " + shell_quote(dir)).c_str(),
                       Deadline::in_ms(kDiskShellMs));
    if (status != 0)
        orvx_printf("remount: mount %s %s failed (status %d): the disk is not mounted\n", device,
                    without_device_root(dir).c_str(), status);
    return status;
}
