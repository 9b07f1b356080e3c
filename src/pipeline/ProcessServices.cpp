#include "ProcessServices.h"

#include <pthread.h>
#include <sched.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "DevicePath.h"
#include "Globals.h"

StatfsFn g_statfs_fn = ::statfs;

int orvx_printf(const char* fmt, ...) {
    char buf[4096];
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    int n = snprintf(buf, sizeof buf, "[%02d:%02d:%02d] ", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(buf + n, sizeof buf - n, fmt, ap);
    va_end(ap);
    if (m < 0) m = 0;
    size_t len = (size_t)n + ((size_t)m < sizeof buf - n ? (size_t)m : sizeof buf - n - 1);
    // fwrite takes the stdout lock once: the line is not split by another thread.
    fwrite(buf, 1, len, stdout);
    return (int)len;
}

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

int rk_system(const char* command) {
    if (!command) return access("/bin/sh", X_OK) == 0;
    struct sigaction dfl{}, old{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, &old);
    // Not system(): it ignores SIGINT and SIGQUIT in the whole process while
    // the command runs, so a Ctrl-C during any thread's command was lost.
    // The child starts with default actions and nothing blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char sh[] = "sh", dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(command), nullptr};
    pid_t pid = -1;
    int err = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    int status = -1;
    if (err == 0) {
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
    } else if (err == ENOENT || err == EACCES || err == ENOEXEC) {
        status = 127 << 8;  // as system() reports a shell it could not run
    }
    sigaction(SIGCHLD, &old, nullptr);
    return status;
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
