// The engine with both cameras fed from clips: after the user interface's
// first command, a reader in another process gets the PVW camera's picture
// from the preview segment, at its own size and in the right colours; and
// still gets pictures after readers died holding their credits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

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

}  // namespace
