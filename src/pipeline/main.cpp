// The media engine: start-up sequence. The engine takes no arguments and runs
// until a signal ends it.
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "DevicePath.h"
#include "Globals.h"
#include "InputParamConf.h"
#include "LogSink.h"
#include "MonotonicClock.h"
#include "OrvxUvcControl.h"
#include "PopenMsg.h"
#include "ProcessServices.h"
#include "ShellCommand.h"
#include "StartupCalls.h"
#include "StoredFile.h"
#include "UvcViewPresets.h"
#include "btremote.h"

namespace {
void write_all(const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = write(log_sink_output_fd(stdout), s, n);
        if (w <= 0) return;
        s += w;
        n -= (size_t)w;
    }
}
void write_str(const char* s) { write_all(s, strlen(s)); }

// Decimal text of v, at least width digits, into buf (async-signal-safe).
const char* fmt_uint(char* buf, size_t size, unsigned v, int width) {
    char* p = buf + size - 1;
    *p = '\0';
    int digits = 0;
    do {
        *--p = (char)('0' + v % 10);
        v /= 10;
        ++digits;
    } while (v && p > buf);
    while (digits < width && p > buf) {
        *--p = '0';
        ++digits;
    }
    return p;
}
}  // namespace

namespace {
// SIGINT's way out. Saves answered late are still with the stored-file
// writer: the handler only wakes the exit thread through this pipe, and that
// thread ends the process once they are written, or at its bound.
int g_exitPipe[2] = {-1, -1};
constexpr int64_t kExitDrainMs = 3000;

void* exit_after_drain(void*) {
    char c;
    while (read(g_exitPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    if (!drain_stored_files(Deadline::in_ms_unclipped(kExitDrainMs)))
        orvx_printf("stop: saves the disk has not taken by now are lost\n");
    log_sink_last_words("stop!!!\n", 300);
    _exit(0);
}

void start_exit_thread() {
    pthread_t t;
    if (pipe2(g_exitPipe, O_CLOEXEC) != 0) return;
    fcntl(g_exitPipe[1], F_SETFL, O_NONBLOCK);  // the handler never waits
    if (pthread_create(&t, nullptr, exit_after_drain, nullptr) != 0) {
        close(g_exitPipe[0]);
        close(g_exitPipe[1]);
        g_exitPipe[0] = g_exitPipe[1] = -1;
        return;
    }
    pthread_detach(t);
    name_thread((unsigned long)t, "exit_after_drain");
}
}  // namespace

// SIGINT: end once the late saves are written. Only async-signal-safe calls;
// the exit thread says "stop!!!" after the lines the log holds, if the
// output takes them soon: an output nobody reads never holds the end. Shell
// commands still running end with the engine: their groups are killed first.
void Stop(int) {
    kill_live_shell_groups();
    const int savedErrno = errno;
    const char c = 1;
    // Without an exit thread to wake, at once.
    if (g_exitPipe[1] < 0 || write(g_exitPipe[1], &c, 1) != 1) {
        log_sink_last_words("stop!!!\n", 300);
        _exit(0);
    }
    errno = savedErrno;
}

// SIGPIPE: a write to a closed socket returns an error instead.
void signal_func(int) {}

void signal_handler_for_segv(int sig) {
    log_sink_drain(300);
    // An output nobody reads does not keep a crashed engine from ending.
    const int out = log_sink_output_fd(stdout);
    int flags = fcntl(out, F_GETFL);
    if (flags >= 0) fcntl(out, F_SETFL, flags | O_NONBLOCK);
    void* frames[16];
    int n = backtrace(frames, 16);
    char num[16];
    write_str("backtrace() returned ");
    write_str(fmt_uint(num, sizeof num, (unsigned)n, 1));
    write_str(" addresses\n");
    for (int i = 0; i < n; ++i) {
        write_str("  [");
        write_str(fmt_uint(num, sizeof num, (unsigned)i, 2));
        write_str("] ");
        backtrace_symbols_fd(&frames[i], 1, out);
    }
    if (flags >= 0) fcntl(out, F_SETFL, flags);
    signal(sig, SIG_DFL);
    raise(sig);
}

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    // No engine thread ever waits for whoever reads the output, whatever
    // writes to it.
    log_sink_own_standard_streams();
    systemStartUs = monotonic_us();
    orvx_setBTName("KIVRA7X");

    RelayOpen relay = open_relay_queue_checked();
    if (!relay.line.empty()) orvx_printf("%s", relay.line.c_str());
    id_popen_msg = relay.id;
    if (id_popen_msg < 0) {
        // A foreign queue has said why in its own line.
        if (relay.line.empty()) orvx_printf("open msg error \n");
        return -1;
    }

    struct stat st;
    if (stat(device_path("/dev/panel").c_str(), &st) != 0) {
        orvx_printf("LINE_AUDIO_OUTFORMAT_44100 = true \n");
        LINE_AUDIO_OUTFORMAT_44100 = 1;
    } else {
        orvx_printf("LINE_AUDIO_OUTFORMAT_44100 = false \n");
        LINE_AUDIO_OUTFORMAT_44100 = 0;
    }

    // What a kill during a save left behind, before anything is saved again.
    int leftovers = remove_input_param_conf_leftovers() + remove_uvc_preset_leftovers();
    if (leftovers > 0) orvx_printf("removed %d temporary files left by an interrupted save\n", leftovers);
    check_input_param_conf();
    uvc_presets_load();

    start_exit_thread();
    signal(SIGINT, Stop);
    signal(SIGPIPE, signal_func);

    thread_start_log_and_pin("main", 1);

    // backtrace() loads its unwinder on first use; do it now, not in the handler.
    void* warm[1];
    backtrace(warm, 1);
    signal(SIGSEGV, signal_handler_for_segv);

    pthread_t hdmiStatus;
    pthread_create(&hdmiStatus, nullptr, task_get_hdmi_input_status, nullptr);
    while (!hdmi_status_get_finish.load()) usleep(50 * 1000);

    pthread_t recvThread, cmdThread, checkDevice, kernel1, kernel2;
    pthread_create(&recvThread, nullptr, task_recv_qt_cmd, nullptr);
    pthread_create(&cmdThread, nullptr, comm_qt_task_command, nullptr);
    pthread_create(&checkDevice, nullptr, task_check_device, nullptr);
    pthread_create(&kernel1, nullptr, task_comm_with_kernel_1, nullptr);
    pthread_create(&kernel2, nullptr, task_comm_with_kernel_2, nullptr);
    // These log no start line of their own: named here, for top -H.
    name_thread((unsigned long)recvThread, "task_recv_qt_cmd");
    name_thread((unsigned long)cmdThread, "comm_qt_task_command");
    name_thread((unsigned long)kernel1, "task_comm_with_kernel_1");
    name_thread((unsigned long)kernel2, "task_comm_with_kernel_2");

    // Channel indices live in main's frame, which stays alive.
    uint32_t rtmpIndex[4] = {0, 1, 2, 3};
    pthread_t rtmpThreads[4];
    for (int i = 0; i < 4; ++i) {
        pthread_create(&rtmpThreads[i], nullptr, task_check_rtmp_status, &rtmpIndex[i]);
        char name[16];
        snprintf(name, sizeof name, "check_rtmp_%d", i);
        name_thread((unsigned long)rtmpThreads[i], name);
        usleep(100 * 1000);
    }

    orvx_btInit();
    init_rkRga();
    start_media();

    pthread_t analogue, dongle;
    pthread_create(&analogue, nullptr, task_check_anolog_voice_value, nullptr);
    pthread_create(&dongle, nullptr, task_obsbot_handle, nullptr);

    pthread_join(cmdThread, nullptr);
    deinit_rkRga();
    drain_stored_files(Deadline::in_ms_unclipped(kExitDrainMs));
    orvx_printf("normal all stop!!!\r\n");
    log_sink_drain(1000);
    // Worker threads still run: leave without running static destructors.
    _exit(0);
}
