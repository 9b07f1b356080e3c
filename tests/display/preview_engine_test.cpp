// The engine with both cameras fed from clips: after the user interface's
// first command, a reader in another process gets the PVW camera's picture
// from the preview segment, at its own size and in the right colours; and
// still gets pictures after readers died holding their credits, while slow
// readers never see more credits than the protocol has and a reader's undo
// of the credit it holds is never taken away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "EngineProcess.h"
#include "QtCmdClient.h"
#include "shm_common.h"

using testsupport::EngineProcess;
using testsupport::QtCmdClient;
using testsupport::TempDir;

namespace {

// A 30 fps MJPEG clip: left half `left`, right half `right`.
std::string makeClip(const TempDir& dir, const char* name, int w, int h, const char* left, const char* right) {
    std::string path = dir.file(name);
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'color=c=" + std::string(left) +
                      ":s=" + std::to_string(w) + "x" + std::to_string(h) + ":r=30,drawbox=x=" +
                      std::to_string(w / 2) + ":y=0:w=" + std::to_string(w / 2) + ":h=" + std::to_string(h) +
                      ":color=" + right + ":t=fill' -frames:v 90 -c:v mjpeg -q:v 2 -pix_fmt yuvj422p '" + path + "'";
    return system(cmd.c_str()) == 0 ? path : "";
}

struct Rgb {
    int r, g, b;
};
Rgb pixel(const std::string& ppm, size_t headerLen, int w, int x, int y) {
    size_t o = headerLen + ((size_t)y * w + x) * 3;
    return {(uint8_t)ppm[o], (uint8_t)ppm[o + 1], (uint8_t)ppm[o + 2]};
}

TEST(PreviewEngine, ReaderSeesThePvwCameraAfterTheFirstCommand) {
    removeDisplayIpc();
    // Left by an earlier run: other semaphore values, a dirty ring.
    int sem = semget(1234, 2, IPC_CREAT | 0600);
    semctl(sem, 0, SETVAL, 5);
    semctl(sem, 1, SETVAL, 0);
    int ctrlId = shmget(5100, 12, IPC_CREAT | 0666);
    auto* ctrl = static_cast<uint8_t*>(shmat(ctrlId, nullptr, 0));
    memset(ctrl, 0x03, 12);

    TempDir root;
    std::string pvw = makeClip(root, "pvw.avi", 640, 480, "red", "blue");
    std::string pgm = makeClip(root, "pgm.avi", 1280, 720, "green", "green");
    ASSERT_FALSE(pvw.empty());
    ASSERT_FALSE(pgm.empty());
    EngineProcess eng;
    // Camera 1 (/dev/video20) is the PVW slot, camera 2 (/dev/video30) PGM.
    ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path(), {{"UVC_FILE_VIDEO20", pvw}, {"UVC_FILE_VIDEO30", pgm}}));
    ASSERT_TRUE(eng.waitFor("display_Pvw pid:")) << eng.output();
    EXPECT_EQ(semValue(0), 2);
    EXPECT_EQ(semValue(1), 1);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(ctrl[i], 0) << "control byte " << i;
    shmdt(ctrl);

    EngineProcess reader;
    ASSERT_TRUE(reader.start(SHMREADER_BINARY, root.path(), {}, {"preview", root.file("pvw.ppm"), "4", "20000"}));
    // The first frame the reader takes is the one published at start (no
    // picture yet); the rest only come once the user interface has spoken.
    ASSERT_TRUE(reader.waitFor("frame 0 0x0")) << reader.output();
    usleep(500 * 1000);
    EXPECT_EQ(reader.output().find("frame 1"), std::string::npos) << "preview written before any command";
    QtCmdClient ui;
    ASSERT_TRUE(ui.open());
    ASSERT_TRUE(ui.send(testsupport::cmd_frame(0xF0, 0x00, 0x68, 0xB5, 0, 0, 0)));
    int st = reader.wait(std::chrono::seconds(60));
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << reader.output() << "\n" << eng.output();
    EXPECT_NE(reader.output().find("frame 3 640x480"), std::string::npos) << reader.output();

    std::string ppm = root.readFile("pvw.ppm");
    std::string header = "P6\n640 480\n255\n";
    ASSERT_EQ(ppm.substr(0, header.size()), header);
    ASSERT_EQ(ppm.size(), header.size() + 640 * 480 * 3);
    Rgb left = pixel(ppm, header.size(), 640, 160, 240);
    Rgb right = pixel(ppm, header.size(), 640, 480, 240);
    EXPECT_GT(left.r, 200);
    EXPECT_LT(left.g, 60);
    EXPECT_LT(left.b, 60);
    EXPECT_LT(right.r, 60);
    EXPECT_LT(right.g, 60);
    EXPECT_GT(right.b, 200);
    eng.signal(SIGINT);
    eng.wait();
}

// A reader that follows the semaphore protocol and is killed after taking a
// picture, before it gives its credit back. True once it was killed holding
// the picture.
bool reader_killed_holding_a_picture() {
    int sem = semget(1234, 2, 0600);
    int p[2];
    if (sem < 0 || pipe2(p, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        struct sembuf take = {1, -1, 0};
        struct timespec ts = {60, 0};
        if (semtimedop(sem, &take, 1, &ts) != 0) _exit(1);
        (void)!write(p[1], "P", 1);
        for (;;) pause();
    }
    close(p[1]);
    struct pollfd pf = {p[0], POLLIN, 0};
    char c;
    bool took = pid > 0 && poll(&pf, 1, 60000) == 1 && read(p[0], &c, 1) == 1;
    close(p[0]);
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return took;
}

TEST(PreviewEngine, ReadersKilledHoldingTheirCreditsLeaveThePreviewAlive) {
    removeDisplayIpc();
    TempDir root;
    std::string pvw = makeClip(root, "pvw.avi", 320, 240, "red", "blue");
    std::string pgm = makeClip(root, "pgm.avi", 320, 240, "green", "green");
    ASSERT_FALSE(pvw.empty());
    ASSERT_FALSE(pgm.empty());
    EngineProcess eng;
    ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path(), {{"UVC_FILE_VIDEO20", pvw}, {"UVC_FILE_VIDEO30", pgm}}));
    ASSERT_TRUE(eng.waitFor("display_Pvw pid:")) << eng.output();
    QtCmdClient ui;
    ASSERT_TRUE(ui.open());
    ASSERT_TRUE(ui.send(testsupport::cmd_frame(0xF0, 0x00, 0x68, 0xB5, 0, 0, 0)));
    // Every credit the segment has, taken away by three readers for good.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader_killed_holding_a_picture()) << "reader " << i << "\n" << eng.output();
    EngineProcess reader;
    ASSERT_TRUE(reader.start(SHMREADER_BINARY, root.path(), {}, {"preview", root.file("pvw.ppm"), "4", "20000"}));
    int st = reader.wait(std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << reader.output() << "\n" << eng.output();
    EXPECT_NE(reader.output().find("frame 3 320x240"), std::string::npos) << reader.output();
    eng.signal(SIGINT);
    eng.wait();
}

// The engine with a PVW camera, after the user interface's first command.
class PreviewCredits : public ::testing::Test {
protected:
    void SetUp() override {
        removeDisplayIpc();
        std::string pvw = makeClip(root, "pvw.avi", 320, 240, "red", "blue");
        std::string pgm = makeClip(root, "pgm.avi", 320, 240, "green", "green");
        ASSERT_FALSE(pvw.empty());
        ASSERT_FALSE(pgm.empty());
        ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path(), {{"UVC_FILE_VIDEO20", pvw}, {"UVC_FILE_VIDEO30", pgm}}));
        ASSERT_TRUE(eng.waitFor("display_Pvw pid:")) << eng.output();
        ASSERT_TRUE(ui.open());
        ASSERT_TRUE(ui.send(testsupport::cmd_frame(0xF0, 0x00, 0x68, 0xB5, 0, 0, 0)));
        root.writeFile("counter", std::string(8, '\0'));
        int fd = open(root.file("counter").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        counter = static_cast<int32_t*>(mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        close(fd);
        ASSERT_NE(counter, MAP_FAILED);
    }
    void TearDown() override {
        if (counter != MAP_FAILED) munmap(counter, 8);
        eng.signal(SIGCONT);
        eng.signal(SIGINT);
        eng.wait();
    }
    // A slow reader in its own process (see shmreader slowpreview).
    bool startSlowReader(EngineProcess& r, int frames, int holdMinMs, int holdMaxMs) {
        return r.start(SHMREADER_BINARY, root.path(), {},
                       {"slowpreview", root.file("counter"), std::to_string(frames), std::to_string(holdMinMs),
                        std::to_string(holdMaxMs)});
    }
    // Credits seen in circulation: free, published and held by the slow
    // readers (never one counted twice; the writer's own is not seen), or -1
    // when a reader moved one during the look.
    int creditsSeen() {
        int sem = semget(1234, 2, 0600);
        int32_t before = __atomic_load_n(&counter[1], __ATOMIC_SEQ_CST);
        int32_t held = __atomic_load_n(&counter[0], __ATOMIC_SEQ_CST);
        unsigned short v[2];
        if (sem < 0 || semctl(sem, 0, GETALL, v) != 0) return -1;
        if (__atomic_load_n(&counter[1], __ATOMIC_SEQ_CST) != before) return -1;
        return v[0] + v[1] + held;
    }

    TempDir root;
    EngineProcess eng;
    QtCmdClient ui;
    int32_t* counter = static_cast<int32_t*>(MAP_FAILED);
};

TEST_F(PreviewCredits, TwoSlowReadersNeverSeeMoreCreditsThanTheProtocolHas) {
    // One credit lost for good, so that while the two slow readers hold the
    // other two every credit is out and none comes back for a while.
    ASSERT_TRUE(reader_killed_holding_a_picture()) << eng.output();
    EngineProcess a, b;
    ASSERT_TRUE(startSlowReader(a, 14, 250, 500));
    ASSERT_TRUE(startSlowReader(b, 14, 250, 500));
    int most = 0, looks = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((a.running() || b.running()) && std::chrono::steady_clock::now() < end) {
        int n = creditsSeen();
        if (n >= 0) ++looks;
        most = std::max(most, n);
        usleep(2000);
    }
    int sa = a.wait(std::chrono::seconds(10)), sb = b.wait(std::chrono::seconds(10));
    ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << a.output() << eng.output();
    ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << b.output() << eng.output();
    ASSERT_GT(looks, 100);
    EXPECT_LE(most, 3) << "credits in circulation\n" << eng.output();
}

TEST_F(PreviewCredits, AReaderKeepsTheUndoOfItsCreditWhileTheOthersAreLost) {
    // Two credits taken away for good by readers without undo; the third
    // held by a reader that takes it under the kernel's undo, as the user
    // interface does, for longer than the writer waits for a credit.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(reader_killed_holding_a_picture()) << "reader " << i << "\n" << eng.output();
    EngineProcess holder;
    ASSERT_TRUE(startSlowReader(holder, 1, 60000, 60000));
    ASSERT_TRUE(holder.waitFor("took 0", std::chrono::seconds(60))) << holder.output() << eng.output();
    usleep(1500 * 1000);

    // With the engine stopped nothing else moves a credit: the holder's end
    // must give its credit back.
    eng.signal(SIGSTOP);
    usleep(100 * 1000);
    int before = semValue(0);
    holder.signal(SIGKILL);
    holder.wait(std::chrono::seconds(10));
    int after = semValue(0);
    eng.signal(SIGCONT);
    EXPECT_EQ(after - before, 1) << "the holder's undo was taken away\n" << eng.output();

    // And the preview goes on for the next reader.
    EngineProcess reader;
    ASSERT_TRUE(reader.start(SHMREADER_BINARY, root.path(), {}, {"preview", root.file("pvw.ppm"), "4", "20000"}));
    int st = reader.wait(std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << reader.output() << "\n" << eng.output();
}

}  // namespace
