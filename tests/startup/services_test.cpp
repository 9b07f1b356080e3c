// Process services: CPU pinning, the recording-disk check, shell commands and
// the log prefix.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <regex>
#include <thread>
#include <cstring>
#include <string>

#include "DevicePath.h"
#include "EngineProcess.h"
#include "Globals.h"
#include "ProcessServices.h"

namespace {

const std::string kRoot = testsupport::program_device_root().path();

TEST(Services, SetCpuCoreIgnoresBitsAboveFiveAndReturnsOne) {
    EXPECT_EQ(cpuCoreMaskBits(0x41), 0x01u);
    EXPECT_EQ(cpuCoreMaskBits(0xFFFFFFC0), 0u);
    EXPECT_EQ(cpuCoreMaskBits(0x3F), 0x3Fu);
    std::thread t([] {
        EXPECT_EQ(setCpuCore(0x41, (unsigned long)pthread_self()), 1);
        cpu_set_t set;
        ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
        EXPECT_EQ(CPU_COUNT(&set), 1);
        EXPECT_TRUE(CPU_ISSET(0, &set));
        // Only bits above 5: nothing to pin to, the call still returns 1.
        EXPECT_EQ(setCpuCore(0x80, (unsigned long)pthread_self()), 1);
        ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
        EXPECT_TRUE(CPU_ISSET(0, &set));
    });
    t.join();
}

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
    g_statfs_fn = ::statfs;
}

void markChild(int) {}

TEST(Services, RkSystemReturnsStatusAndRestoresSigchld) {
    struct sigaction mine{}, now{};
    mine.sa_handler = markChild;
    sigemptyset(&mine.sa_mask);
    sigaction(SIGCHLD, &mine, nullptr);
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

TEST(Services, LogLinesStartWithTheLocalTime) {
    testing::internal::CaptureStdout();
    orvx_printf("hello %d\r\n", 7);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[\d\d:\d\d:\d\d\] hello 7\r\n)"))) << out;
}

TEST(Services, UserPathsStayInsideTheirFolder) {
    struct Case { const char* name; bool ok; } cases[] = {
        {"record_1.mp4", true}, {"sub/file.mp4", true}, {"../etc/passwd", false}, {"/etc/passwd", false},
        {"a/../../b", false}, {"", false}, {"..", false}, {"a//b", false},
    };
    for (auto& c : cases) {
        std::string out = "unchanged";
        EXPECT_EQ(join_user_path("/media/usb0", c.name, out), c.ok) << c.name;
        if (c.ok) EXPECT_EQ(out, std::string("/media/usb0/") + c.name);
        else EXPECT_EQ(out, "unchanged");
    }
    EXPECT_EQ(shell_quote("/tmp/a b'c"), "'/tmp/a b'\\''c'");
}

}  // namespace
