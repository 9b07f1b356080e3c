#include "ProcessServices.h"

#include <pthread.h>
#include <sched.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <algorithm>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "DevicePath.h"
#include "LogSink.h"
#include "Globals.h"
#include "ShellCommand.h"

StatfsFn g_statfs_fn = ::statfs;

namespace {
// FFmpeg's messages go through the sink too (its default writes to standard
// error past it), at the level FFmpeg is set to.
void ffmpeg_log(void* avcl, int level, const char* fmt, va_list vl) {
    if (level > av_log_get_level()) return;
    static thread_local int printPrefix = 1;
    char line[1024];
    av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &printPrefix);
    log_sink_write(stderr, false, line);
}
const bool g_ffmpegLogSet = (av_log_set_callback(ffmpeg_log), true);
}  // namespace

// The NDI bridge library's lines (it looks this up when loaded).
extern "C" void orvx_log_stderr_text(const char* text) { log_sink_write(stderr, false, text); }
// The scopes library's lines.
extern "C" void orvx_log_stdout_text(const char* text) { log_sink_write(stdout, false, text); }

uint32_t cpuCoreMaskBits(int mask) { return (uint32_t)mask & 0x3F; }

int setCpuCore(int mask, unsigned long pthreadId) {
    cpu_set_t set;
    CPU_ZERO(&set);
    uint32_t bits = cpuCoreMaskBits(mask);
    for (int cpu = 0; cpu < 6; ++cpu)
        if (bits & (1u << cpu)) CPU_SET(cpu, &set);
    // A PC may have fewer CPUs: the result is ignored on purpose.
    (void)pthread_setaffinity_np((pthread_t)pthreadId, sizeof set, &set);
    return 1;
}

void name_thread(unsigned long pthreadId, const char* name) {
    char cut[16];
    snprintf(cut, sizeof cut, "%s", name);
    pthread_setname_np((pthread_t)pthreadId, cut);
}

void name_this_thread(const char* name) { name_thread((unsigned long)pthread_self(), name); }

void thread_start_log(const char* name) {
    // Named before the line is logged: whoever sees the line finds the name.
    // The main thread keeps the program's name: ps and kill find it by that.
    if (gettid() != getpid()) name_this_thread(name);
    orvx_printf("%s pid:%d,tid:%lu\r\n", name, (int)gettid(), (unsigned long)pthread_self());
}

void thread_start_log_and_pin(const char* name, int mask) {
    thread_start_log(name);
    setCpuCore(mask, (unsigned long)pthread_self());
}

int rk_system(const char* command) { return rk_system(command, Deadline::in_ms(SHELL_COMMAND_MS)); }

int rk_system(const char* command, const Deadline& d) {
    if (!command) return access("/bin/sh", X_OK) == 0;
    struct sigaction dfl{}, old{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, &old);
    // Not system(): it ignores SIGINT and SIGQUIT in the whole process while
    // the command runs, so a Ctrl-C during any thread's command was lost;
    // and it waits for the command without a bound.
    ShellRun run = run_shell_within(command, d);
    sigaction(SIGCHLD, &old, nullptr);
    return run.status;
}

uint64_t free_mib(uint64_t blockSize, uint64_t freeBlocks) {
    return (blockSize * freeBlocks) >> 20;
}

int check_is_usb_disk_ok_for_record() {
    struct stat st;
    if (stat(device_path("/sys/bus/usb/devices/1-1/").c_str(), &st) != 0) {
        orvx_printf("usb disk not input\n");
        return -1;
    }
    struct statfs sfs;
    if (g_statfs_fn(record_save_usb_dir, &sfs) != 0) {
        orvx_printf("statfs error, %s\n", record_save_usb_dir);
        return -1;
    }
    if (free_mib((uint64_t)sfs.f_bsize, (uint64_t)sfs.f_bfree) <= 99) {
        orvx_printf("there is not enough space\n");
        return -1;
    }
    return 0;
}
