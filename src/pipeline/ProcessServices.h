// Process services every part of the engine uses: logging, thread naming and
// pinning, shell commands and the recording-disk check.
#pragma once
#include <cstdint>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>  // gettid(): glibc's, the kernel thread id of the caller

#include "BoundedWait.h"
#include "LogSink.h"  // orvx_printf, which every part of the engine logs with

// Pins the thread to the CPUs whose bits (0..5 only) are set in mask.
// Always returns 1; the affinity result is ignored (fewer CPUs on a PC).
int setCpuCore(int mask, unsigned long pthreadId);

// The CPU set setCpuCore would ask for (bits 0..5 of mask), for tests.
uint32_t cpuCoreMaskBits(int mask);

// How long a shell command may run (clipped by the command's budget on the
// command thread): a GPIO write or a media-ctl call takes milliseconds.
constexpr int64_t SHELL_COMMAND_MS = 3000;

// Runs a shell command as system() does ("/bin/sh -c", same status) while
// SIGCHLD has its default action, but leaves SIGINT and SIGQUIT alone. At
// the bound its process group is killed and -1 returned, as for a command
// that could not run. Only fixed command texts reach it: never outside input.
int rk_system(const char* command);
int rk_system(const char* command, const Deadline& d);

// Names a thread (what top -H and /proc show), cut to the 15 characters
// the kernel keeps.
void name_thread(unsigned long pthreadId, const char* name);
void name_this_thread(const char* name);

// Logs the thread's start line "%s pid:%d,tid:%lu\r\n" and names the thread.
void thread_start_log(const char* name);

// The same, then pins the thread.
void thread_start_log_and_pin(const char* name, int mask);

// 0 when a USB disk is present and the recording mount has at least 100 MiB
// free, -1 otherwise.
int check_is_usb_disk_ok_for_record();

// Free MiB from a statfs result: block size times free blocks (not the blocks
// available to unprivileged users), in 64 bits.
uint64_t free_mib(uint64_t blockSize, uint64_t freeBlocks);

// Seam for tests: the statfs the disk check calls (default ::statfs).
using StatfsFn = int (*)(const char*, struct statfs*);
extern StatfsFn g_statfs_fn;
