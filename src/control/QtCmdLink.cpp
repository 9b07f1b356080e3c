#include "QtCmdLink.h"
#include "LogSink.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "CmdHandlerThread.h"
#include "Globals.h"
#include "MonotonicClock.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "QtNotify.h"

__thread Command_TypeDef st_cmd_from_pc;
__thread Command_TypeDef st_cmd_to_pc;
__thread char cmd_str_to_pc[CMD_FRAME_LEN + 1];
__thread uint8_t data_block_from_pc[CMD_MAX_BLOCK_PAYLOAD + 1];

int block_payload_length() { return (int)(st_cmd_from_pc.data4 * 256 + st_cmd_from_pc.data3) - 1; }

int (*qt_cmd_ndi_receiver_idle)() = ndi_receive_input_idle;

namespace {
// The socket record: the descriptor, read by every sender; the peer, written
// by the receive thread and copied by every sender under its lock.
struct CommQt {
    std::atomic<int> fd{-1};
    std::mutex peerLock;
    struct sockaddr_in peer {};
    bool hasPeer = false;
} st_comm_qt;

void set_peer(const struct sockaddr_in& from) {
    std::lock_guard<std::mutex> g(st_comm_qt.peerLock);
    st_comm_qt.peer = from;
    st_comm_qt.hasPeer = true;
}

// Until the first datagram there is nobody to talk to: skip the send rather
// than rely on sendto to a zero address failing.
void send_to_peer(const void* buf, size_t len) {
    struct sockaddr_in to;
    if (!qt_cmd_get_peer(&to)) return;
    int fd = st_comm_qt.fd.load(std::memory_order_acquire);
    if (fd < 0) return;
    // Send errors are ignored: the UI repeats what it misses.
    (void)sendto(fd, buf, len, 0, reinterpret_cast<const struct sockaddr*>(&to), sizeof to);
}

void frame_text(Command_TypeDef* rec, char* text) {
    text[0] = '<';
    text[1] = 'F';
    text[CMD_FRAME_LEN - 1] = '>';
    text[CMD_FRAME_LEN] = '\0';
    Rs232CommandToStr(rec, text);
}

// A foreign sender is logged at most every 10 s, so a flood cannot fill the
// log.
void log_refused_sender(const struct sockaddr_in& from) {
    static int64_t last = -1;
    static unsigned suppressed = 0;
    int64_t now = monotonic_ms();
    if (last >= 0) {
        if (now - last < 10000) {
            ++suppressed;
            return;
        }
    }
    char addr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    orvx_printf("command from %s:%u refused: only the local UI may send commands (%u more not logged)\r\n",
                addr, (unsigned)ntohs(from.sin_port), suppressed);
    suppressed = 0;
    last = now;
}

// The UI's view of the state after it (re)connects: NDI output off, and NDI
// reception stopped when its receiver exists but does not run.
void send_first_datagram_notices() {
    if (cmdInfo.pushType.load() != 4) SendErrorStatus(PILOT_ERR_NDI_OUTPUT_OFF);
    if (qt_cmd_ndi_receiver_idle && qt_cmd_ndi_receiver_idle()) SendErrorStatus(PILOT_ERR_NDI_RECEIVE_STOPPED);
}
}  // namespace

void InitRs232CommandVariable() {
    cmd_str_to_pc[0] = '<';
    cmd_str_to_pc[1] = 'F';
    cmd_str_to_pc[CMD_FRAME_LEN - 1] = '>';
    cmd_str_to_pc[CMD_FRAME_LEN] = '\0';
    cmd_frame_parser.reset();
    ring_buffer_init();
}

int init_qt_udp_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_eprintf("%s: %s\n", "socket error", strerror(errno));
        return -1;
    }
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(QT_CMD_PORT);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) < 0) {
        const int err = errno;
        log_eprintf("%s: %s\n", "bind error", strerror(err));
        close(fd);
        // Taken: another engine (or program) holds the port and gets every
        // command; waiting for it would only leave two engines on one device.
        return err == EADDRINUSE ? -2 : -1;
    }
    st_comm_qt.fd.store(fd, std::memory_order_release);
    return 0;
}

bool qt_cmd_sender_allowed(const struct sockaddr_in& addr) {
    return addr.sin_family == AF_INET && (ntohl(addr.sin_addr.s_addr) >> 24) == 127;
}

bool qt_cmd_get_peer(struct sockaddr_in* out) {
    std::lock_guard<std::mutex> g(st_comm_qt.peerLock);
    if (!st_comm_qt.hasPeer) return false;
    *out = st_comm_qt.peer;
    return true;
}

bool qt_cmd_receive_loop(const std::atomic<uint8_t>* stop) {
    InitRs232CommandVariable();
    // Without its socket the engine cannot be controlled at all: keep trying,
    // once a second rather than spinning, unless the port is taken.
    for (int r; (r = init_qt_udp_socket()) < 0;) {
        if (r == -2) return false;
        for (int i = 0; i < 10; ++i) {
            if (stop->load()) return true;
            usleep(100 * 1000);
        }
    }
    int fd = st_comm_qt.fd.load();
    std::vector<uint8_t> buf(QT_CMD_DATAGRAM_MAX);
    bool first = true;
    while (!stop->load()) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, 200);
        if (r <= 0) continue;
        struct sockaddr_in from {};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<struct sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN) log_eprintf("%s: %s\n", "recvform error", strerror(errno));
            continue;
        }
        if (!qt_cmd_sender_allowed(from)) {
            log_refused_sender(from);
            continue;
        }
        set_peer(from);
        // The notices go out before this datagram's bytes reach the command
        // thread, so the UI sees them ahead of the reply to its first frame.
        if (first) {
            first = false;
            send_first_datagram_notices();
        }
        // Bytes that do not fit are dropped; a cut frame is overtaken by the
        // next "<".
        // Stamped with its arrival: a command's budget runs from here.
        const int64_t arrived = monotonic_us();
        for (ssize_t i = 0; i < n; ++i) cmd_rx_ring.put(buf[(size_t)i], arrived);
        cmd_rx_ring.notify();
    }
    st_comm_qt.fd.store(-1);
    close(fd);
    return true;
}

// An engine that cannot have its command port is one nobody controls (its
// commands reach the engine holding the port): it stops at once, before it
// takes over the device's cameras, disk and shared memory any further.
void* task_recv_qt_cmd(void*) {
    if (!qt_cmd_receive_loop(&task_quit)) {
        log_eprintf("the command port %d is in use (another engine running?): this engine stops\n", QT_CMD_PORT);
        // Its lines out first, unless nobody reads the output.
        log_sink_drain(1000);
        _exit(1);
    }
    return nullptr;
}

namespace {
// The reply frame; false when it did not go out because the dispatcher has
// answered for this command already.
bool send_reply_frame() {
    st_cmd_to_pc.address = st_cmd_from_pc.address;
    st_cmd_to_pc.serial = st_cmd_from_pc.serial;
    st_cmd_to_pc.command = st_cmd_from_pc.command;
    frame_text(&st_cmd_to_pc, cmd_str_to_pc);
    if (!reply_may_go_out(st_cmd_to_pc, cmd_str_to_pc)) return false;
    if (st_cmd_from_pc.command != 0xC0) orvx_printf("command_str=%s\n", cmd_str_to_pc);
    send_to_peer(cmd_str_to_pc, CMD_FRAME_LEN);
    return true;
}
}  // namespace

void send_reply_command() { (void)send_reply_frame(); }

void SendWriteRs232Command() {
    st_cmd_to_pc = st_cmd_from_pc;
    send_reply_command();
}

void SendAckOrNack(uint8_t code) {
    if (code == 6)
        SendWriteRs232Command();
    else
        SendNack();
}

void SendNack() {
    st_cmd_to_pc.data1 = 0xFF;
    st_cmd_to_pc.data2 = 0xFF;
    st_cmd_to_pc.data3 = 0xFF;
    st_cmd_to_pc.data4 = 0xFF;
    send_reply_command();
}

void SendAckClearData34() {
    st_cmd_to_pc.data1 = st_cmd_from_pc.data1;
    st_cmd_to_pc.data2 = st_cmd_from_pc.data2;
    st_cmd_to_pc.data3 = 0;
    st_cmd_to_pc.data4 = 0;
    send_reply_command();
}

void SendEmptyListReply() {
    st_cmd_to_pc.data1 = st_cmd_from_pc.data1;
    st_cmd_to_pc.data2 = st_cmd_from_pc.data2;
    st_cmd_to_pc.data3 = 0xFF;
    st_cmd_to_pc.data4 = 0;
    send_reply_command();
}

void SendAckDataBlock(uint8_t* block, int n) {
    if (n < 0) n = 0;
    SetBufferCheckSum(block, n);
    st_cmd_to_pc.data1 = st_cmd_from_pc.data1;
    st_cmd_to_pc.data2 = st_cmd_from_pc.data2;
    st_cmd_to_pc.data3 = (uint8_t)(n & 0xFF);
    st_cmd_to_pc.data4 = (uint8_t)((n >> 8) & 0xFF);
    // An empty block would be a meaningless empty datagram; a block whose
    // frame was held back is not sent either.
    if (send_reply_frame() && n > 0) send_raw_block(block, n);
}

void send_zero_command() {
    Command_TypeDef zero{};
    char text[CMD_FRAME_LEN + 1];
    frame_text(&zero, text);
    if (!reply_may_go_out(zero, text)) return;
    orvx_printf("not_input_command_str=%s\n", text);
    send_to_peer(text, CMD_FRAME_LEN);
}

void send_raw_block(const void* buf, int len) {
    if (!buf || len < 0) return;
    send_to_peer(buf, (size_t)len);
}

void send_command_record(Command_TypeDef rec) {
    char text[CMD_FRAME_LEN + 1];
    frame_text(&rec, text);
    orvx_printf("command_str=%s\n", text);
    send_to_peer(text, CMD_FRAME_LEN);
}

void send_notify_command(uint8_t command, uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4) {
    send_command_record(Command_TypeDef{0, 0, command, d1, d2, d3, d4, 0});
}
