// Process services: CPU pinning, the recording-disk check, shell commands and
// the log prefix.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>
#include <cstring>
#include <string>

#include "DevicePath.h"
#include "EngineProcess.h"
#include "Globals.h"
#include "ProcessServices.h"
#include "ShellCommand.h"

namespace {

const std::string kRoot = testsupport::program_device_root().path();

TEST(Services, SetCpuCoreIgnoresBitsAboveFiveAndReturnsOne) {
    // Only bits 0 to 5 count: 0x41 has bits 0 and 6 set, and bit 6 is dropped, which leaves 0x01.
    EXPECT_EQ(cpuCoreMaskBits(0x41), 0x01u);
    EXPECT_EQ(cpuCoreMaskBits(0xFFFFFFC0), 0u);
    EXPECT_EQ(cpuCoreMaskBits(0x3F), 0x3Fu);
    // Affinity belongs to a thread and is inherited by what it starts, so the pinning is done on a
    // short-lived thread and the test thread keeps its own cores.
    std::thread t([] {
        EXPECT_EQ(setCpuCore(0x41, (unsigned long)pthread_self()), 1);
        cpu_set_t set;
        ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
        EXPECT_EQ(CPU_COUNT(&set), 1);
        EXPECT_TRUE(CPU_ISSET(0, &set));
        // Only bits above 5: nothing to pin to, the call still returns 1.
        EXPECT_EQ(setCpuCore(0x80, (unsigned long)pthread_self()), 1);
        ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
        // Still core 0 from the first call: an empty mask leaves the affinity as it was.
        EXPECT_TRUE(CPU_ISSET(0, &set));
    });
    t.join();
}

// g_statfs_fn is a plain function pointer and can carry no state, so the answer to give and the
// call count are static. The test sets them anew for each case.
struct FakeStatfs {
    static int calls;
    static int result;
    static uint64_t bsize, bfree, bavail;
    static int fn(const char*, struct statfs* s) {
        ++calls;
        memset(s, 0, sizeof *s);
        s->f_bsize = (long)bsize;
        s->f_bfree = bfree;
        s->f_bavail = bavail;
        return result;
    }
};
int FakeStatfs::calls = 0;
int FakeStatfs::result = 0;
uint64_t FakeStatfs::bsize = 0, FakeStatfs::bfree = 0, FakeStatfs::bavail = 0;

TEST(Services, RecordingDiskCheck) {
    // Free space is bsize times bfree, and the limit is 100 MiB inclusive: 1024 * 100 * 1024
    // passes, and so does 4096 * 25600, the same size, with no block available to ordinary users.
    // The last row is 4096 * 2^21 = 2^33 bytes, whose low 32 bits are all zero, so a 32-bit
    // product would read as a full disk. The first row has ample space, so its -1 can come only
    // from the absent folder, before statfs is called.
    struct Case {
        const char* name;
        bool usbPresent;
        int statfsResult;
        uint64_t bsize, bfree, bavail;
        int expect;
        int expectCalls;
        const char* log;
    } cases[] = {
        {"no USB disk", false, 0, 4096, 1u << 30, 1u << 30, -1, 0, "usb disk not input"},
        {"statfs fails", true, -1, 0, 0, 0, -1, 1, "statfs error, "},
        {"99 MiB free", true, 0, 1024, 99 * 1024, 99 * 1024, -1, 1, "there is not enough space"},
        {"100 MiB free", true, 0, 1024, 100 * 1024, 100 * 1024, 0, 1, nullptr},
        {"free blocks count, not available ones", true, 0, 4096, 25600, 0, 0, 1, nullptr},
        {"disk above 4 GiB", true, 0, 4096, 1ull << 21, 1ull << 21, 0, 1, nullptr},
    };
    g_statfs_fn = FakeStatfs::fn;
    std::string usb = device_path("/sys/bus/usb/devices/1-1");
    for (auto& c : cases) {
        // The folder is made or removed for each row, so that no row depends on what the one
        // before it left.
        std::string cmd = c.usbPresent ? "mkdir -p '" + usb + "'" : "rm -rf '" + usb + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        FakeStatfs::calls = 0;
        FakeStatfs::result = c.statfsResult;
        FakeStatfs::bsize = c.bsize;
        FakeStatfs::bfree = c.bfree;
        FakeStatfs::bavail = c.bavail;
        testing::internal::CaptureStdout();
        EXPECT_EQ(check_is_usb_disk_ok_for_record(), c.expect) << c.name;
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(FakeStatfs::calls, c.expectCalls) << c.name;
        if (c.log) EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
    }
    // The pointer is global to the process; left on the fake, it would answer later callers with
    // the last row.
    g_statfs_fn = ::statfs;
}

// Does nothing: only its address matters, to recognise the handler after rk_system has run.
void markChild(int) {}

TEST(Services, RkSystemReturnsStatusAndRestoresSigchld) {
    struct sigaction mine{}, now{};
    mine.sa_handler = markChild;
    sigemptyset(&mine.sa_mask);
    sigaction(SIGCHLD, &mine, nullptr);
    // The result is a wait status, not the exit code, so it has to be taken apart with the W
    // macros.
    int st = rk_system("exit 3");
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);
    // A shell ended by a signal is reported as system() reports it.
    st = rk_system("kill -TERM $$");
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(now.sa_handler, markChild);
    signal(SIGCHLD, SIG_DFL);
}

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
char proc_state(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return 0;
    // The name in parentheses may itself hold spaces or ')', so the last ')' is the one to count
    // from. In "7 (a b) S 1" it is at index 6 and the state at index 8.
    size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() ? 0 : line[paren + 2];
}

TEST(Services, ShellCommandsReadTheirOutputAndEndAtTheirBound) {
    // Completed: its output and its status.
    std::string out;
    ShellRun run = run_shell_within("echo hello; echo world; exit 3", Deadline::in_ms(20000), &out);
    EXPECT_FALSE(run.ranOut);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 3);
    EXPECT_EQ(out, "hello\nworld\n");
    // Only as much output as asked for is kept; the command still ends.
    out.clear();
    // The six bytes kept are "1\n2\n3\n", while seq writes over 100 KB, more than a pipe holds by
    // default. Status 0 shows that the rest was still read: otherwise seq would block or end by
    // SIGPIPE.
    run = run_shell_within("seq 1 20000", Deadline::in_ms(20000), &out, 6);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(out, "1\n2\n3\n");

    // A pipeline that never ends: what it wrote is read, and at the bound its
    // whole group goes, the shell and what it started alike.
    testsupport::TempDir dir;
    std::string pids = dir.file("pids");
    out.clear();
    // $$ is the shell and $! the sleep it put in the background; wait keeps the shell alive too,
    // so both are running when the 500 ms are up.
    run = run_shell_within(("echo partial; echo $$ > " + pids + "; sleep 60 & echo $! >> " + pids + "; wait").c_str(),
                           Deadline::in_ms(500), &out);
    EXPECT_TRUE(run.ranOut);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(out, "partial\n");
    std::ifstream f(pids);
    pid_t shell = 0, sleeper = 0;
    f >> shell >> sleeper;
    ASSERT_GT(shell, 0);
    ASSERT_GT(sleeper, 0);
    EXPECT_EQ(proc_state(shell), 0) << "the shell was reaped";
    // The orphaned sleep is reaped by whoever adopts it: gone or a zombie.
    bool ended = wait_until(Deadline::in_ms(20000), [&] {
        char s = proc_state(sleeper);
        return s == 0 || s == 'Z';
    });
    EXPECT_TRUE(ended) << "the shell's child still runs: " << proc_state(sleeper);
}

TEST(Services, ShellCommandsOnTheCommandThreadEndWithItsBudget) {
    // An 8 s command under a 300 ms budget: killed, answered as not run.
    CommandBudget budget(300);
    EXPECT_EQ(rk_system("sleep 8"), -1);
    std::string out;
    // The command's own deadline of 20 s would let an 8 s sleep finish, so running out here shows
    // that the thread's budget applies as well and the earlier end wins.
    EXPECT_TRUE(run_shell_within("sleep 8", Deadline::in_ms(20000), &out).ranOut);
    // Nothing is started once the budget is spent.
    EXPECT_TRUE(run_shell_within("true", Deadline::in_ms(20000)).ranOut);
}

TEST(Services, LogLinesStartWithTheLocalTime) {
    testing::internal::CaptureStdout();
    orvx_printf("hello %d\r\n", 7);
    std::string out = testing::internal::GetCapturedStdout();
    // regex_match must cover the whole text, so nothing may stand before the time or after the
    // caller's own line ending.
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[\d\d:\d\d:\d\d\] hello 7\r\n)"))) << out;
}

TEST(Services, UserPathsStayInsideTheirFolder) {
    struct Case { const char* name; bool ok; } cases[] = {
        {"record_1.mp4", true}, {"sub/file.mp4", true}, {"../etc/passwd", false}, {"/etc/passwd", false},
        {"a/../../b", false}, {"", false}, {"..", false}, {"a//b", false},
    };
    for (auto& c : cases) {
        // A refused name must leave the output argument untouched, which the preset text makes
        // visible.
        std::string out = "unchanged";
        EXPECT_EQ(join_user_path("/media/usb0", c.name, out), c.ok) << c.name;
        if (c.ok) EXPECT_EQ(out, std::string("/media/usb0/") + c.name);
        else EXPECT_EQ(out, "unchanged");
    }
    // Nothing can be escaped inside single quotes, so each quote in the text closes the string,
    // adds \' and opens it again.
    EXPECT_EQ(shell_quote("/tmp/a b'c"), "'/tmp/a b'\\''c'");
}

}  // namespace
