// Every command of the dispatcher, sent to the engine process while one
// thing it depends on stalls: the recording disk or the device root frozen
// (fsfreeze on an ext4 image on a loop device), a camera that accepts a
// re-open and never delivers, the device root and the NDI registry locked by
// another user, RTMP addresses whose server (and SOCKS proxy) accepts and
// never answers, a GPIO value file whose write never ends (a FIFO nobody
// reads), an `ip` that never ends, a Bluetooth connect that never ends,
// the engine's output not read. Each command must be answered within the
// UI's 6 s: a reply, a NACK or data, and for commands that send nothing, the 68 01 sent right
// after them. The kinds that mount a disk run in their own mount namespace
// (ctest: control_command_stall_own_mounts) and are skipped elsewhere.
// HeldHandler: a handler held on purpose through the engine's test hook
// (ENGINE_TEST_HOLD_COMMAND): the dispatcher answers for it and answers the
// rest meanwhile.
// A hung USB stick and a camera node whose open never returns are modelled
// with a FUSE file system that holds the requests (FuseStall): the USB disk
// holding every call, the disk taking no new file, the camera node holding
// its open during a re-open and from start-up on.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../record/RecordEngineFixture.h"
#include "AlsaTestConfig.h"
#include "BoundedWait.h"
#include "FolderLockHolder.h"
#include "FuseStall.h"

using namespace std::chrono;
using namespace recordengine;
using testsupport::FolderLockHolder;
using testsupport::FuseStall;
using testsupport::TempDir;
using testsupport::block_with_sum;
using testsupport::cmd_frame;

namespace {

// The UI's time-out for an answer.
constexpr int kUiAnswerMs = 6000;

enum class Stall {
    FrozenRecordingDisk,
    FrozenDeviceRoot,
    SilentCamera,
    LockedFolder,
    SilentPeer,
    HungUsbDisk,
    DiskTakesNoNewFile,
    CameraOpenHangsOnReopen,
    CameraOpenHangsAtStart,
    HeldHandler,
    ShellNeverEnds,
    IpNeverEnds,
    BtConnectNeverEnds,
    OutputNotRead,
};

const char* stall_name(Stall s) {
    switch (s) {
        case Stall::FrozenRecordingDisk: return "FrozenRecordingDisk";
        case Stall::FrozenDeviceRoot: return "FrozenDeviceRoot";
        case Stall::SilentCamera: return "SilentCamera";
        case Stall::LockedFolder: return "LockedFolder";
        case Stall::SilentPeer: return "SilentPeer";
        case Stall::HeldHandler: return "HeldHandler";
        case Stall::HungUsbDisk: return "HungUsbDisk";
        case Stall::DiskTakesNoNewFile: return "DiskTakesNoNewFile";
        case Stall::CameraOpenHangsOnReopen: return "CameraOpenHangsOnReopen";
        case Stall::CameraOpenHangsAtStart: return "CameraOpenHangsAtStart";
        case Stall::ShellNeverEnds: return "ShellNeverEnds";
        case Stall::IpNeverEnds: return "IpNeverEnds";
        case Stall::BtConnectNeverEnds: return "BtConnectNeverEnds";
        case Stall::OutputNotRead: return "OutputNotRead";
    }
    return "?";
}

bool fuse_disk(Stall s) { return s == Stall::HungUsbDisk || s == Stall::DiskTakesNoNewFile; }
bool fuse_camera(Stall s) { return s == Stall::CameraOpenHangsOnReopen || s == Stall::CameraOpenHangsAtStart; }
bool needs_own_mounts(Stall s) {
    return s == Stall::FrozenRecordingDisk || s == Stall::FrozenDeviceRoot || fuse_disk(s) || fuse_camera(s);
}

// The camera the C8, F1/B9 rows address (data2 2): slot 0's node, port 3.
const char* const kHeldCamera = "dev/video30";

// In the environment of the engine and so of every child it starts (and of
// nothing else): how its leftovers are found.
constexpr const char* kChildMark = "STALL_TEST_ENGINE";

// Processes that carry mark=value in their environment, as "pid cmdline".
std::vector<std::string> marked_processes(const std::string& value, std::vector<pid_t>* pids = nullptr) {
    std::vector<std::string> found;
    const std::string want = std::string(kChildMark) + "=" + value;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (struct dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        std::ifstream env(std::string("/proc/") + e->d_name + "/environ");
        std::stringstream all;
        all << env.rdbuf();
        std::string text = all.str(), item;
        bool marked = false;
        for (std::istringstream items(text); !marked && std::getline(items, item, '\0');) marked = item == want;
        if (!marked) continue;
        std::ifstream cmd(std::string("/proc/") + e->d_name + "/cmdline");
        std::stringstream line;
        line << cmd.rdbuf();
        std::string c = line.str();
        for (char& ch : c)
            if (ch == '\0') ch = ' ';
        found.push_back(std::string(e->d_name) + " " + c);
        if (pids) pids->push_back((pid_t)pid);
    }
    closedir(proc);
    return found;
}

int sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

// The engine holds the first 78 00 (preview select) this long before its
// handler runs, as a handler stuck in a wait nobody bounded would be.
void hold_preview_select(std::map<std::string, std::string>& env, int ms) {
    env["ENGINE_TEST_HOLD_COMMAND"] = "0x78/0x00";
    env["ENGINE_TEST_HOLD_MS"] = std::to_string(ms);
}

// A loopback TCP port whose connections the kernel completes and nobody
// ever reads or answers.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd_, SOMAXCONN) != 0 ||
            getsockname(fd_, (struct sockaddr*)&a, &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    // True once a connection waits in its queue: someone reached it.
    bool reached() const {
        struct pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The engine's log from mark on, without the lines it repeats every second
// whatever happens, at most about 6000 characters.
std::string excerpt(const std::string& log, size_t mark) {
    static const char* const kPeriodic[] = {"frameRata", "packetRate", "too big or too small size", "shake time faild",
                                            "thermal_zone", "cpu0:", "cpu1:", "264 - core"};
    std::string out;
    for (size_t at = std::min(mark, log.size()); at < log.size() && out.size() < 6000;) {
        size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end + 1;
        std::string line = log.substr(at, end - at);
        at = end;
        bool periodic = false;
        for (const char* p : kPeriodic) periodic = periodic || line.find(p) != std::string::npos;
        if (!periodic) out += line;
    }
    return out;
}

// F0 with a sub-code, data2 and a payload (its sum byte added).
std::string block_frame(uint8_t serial, uint8_t sub, uint8_t d2, const std::string& payload) {
    std::string b = block_with_sum(payload);
    return cmd_frame(0, serial, 0xF0, sub, d2, (uint8_t)(b.size() & 0xFF), (uint8_t)(b.size() >> 8)) + b;
}

// One command of the table: its frame for a serial, and whether it answers
// itself (rows that send nothing are judged by the 68 01 after them).
struct Row {
    std::string name;
    std::function<std::string(uint8_t serial)> frame;
    bool replies;
};

class CommandStall : public RecordEngine, public testing::WithParamInterface<Stall> {
protected:
    void SetUp() override {
        if (needs_own_mounts(GetParam()) && !getenv("RECORD_OWN_MOUNTS"))
            GTEST_SKIP() << "runs in its own mount namespace (control_command_stall_own_mounts)";
        if (GetParam() == Stall::FrozenDeviceRoot) {
            // The whole device root on the image, made before anything is in it.
            if (!mountImage(root_.path())) GTEST_SKIP() << "no loop device to mount an ext4 image";
            // As on the device, /sys, /proc, /dev and /tmp are file systems of their
            // own, and the stand-in tools log off the disk.
            for (const char* d : {"sys", "proc", "dev", "tmp"}) {
                root_.mkdirs(d);
                ASSERT_EQ(sh("/bin/mount -t tmpfs tmpfs " + root_.file(d)), 0);
                mounts_.push_back(root_.file(d));
            }
            ASSERT_EQ(symlink(outside_.file("stub-tools.log").c_str(), root_.file("stub-tools.log").c_str()), 0);
        }
        RecordEngine::SetUp();
        if (GetParam() == Stall::FrozenRecordingDisk && !mountImage(root_.file("media/usb0")))
            GTEST_SKIP() << "no loop device to mount an ext4 image";
        std::string why;
        if (fuse_disk(GetParam()) && !fuse_.mount(root_.file("media/usb0"), false, FuseStall::Mode::Serve, &why))
            GTEST_SKIP() << why;
        if (fuse_camera(GetParam())) {
            root_.mkdirs("dev");
            root_.writeFile(kHeldCamera, "");
            FuseStall::Mode m = GetParam() == Stall::CameraOpenHangsAtStart ? FuseStall::Mode::HoldOpen
                                                                            : FuseStall::Mode::Serve;
            if (!fuse_.mount(root_.file(kHeldCamera), true, m, &why)) GTEST_SKIP() << why;
        }
        // A clip the file player can play, on the USB disk (an empty one
        // that takes no file stays empty).
        if (!fuse_disk(GetParam()))
            recordcheck::run(
                "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -t 4 -c:v libx264 "
                "-pix_fmt yuv420p " + recordcheck::quote(root_.file("media/usb0/clip.mp4")));
        // Folders another user can open, and so lock.
        root_.mkdirs("tmp/ndi-registry");
        for (const char* d : {"", "/tmp", "/tmp/ndi-registry"}) chmod((root_.path() + d).c_str(), 0755);
    }
    void TearDown() override {
        release();
        RecordEngine::TearDown();
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) sh("/bin/umount " + *it + " || /bin/umount -l " + *it);
    }
    bool mountImage(const std::string& at) {
        std::string image = outside_.file("disk" + std::to_string(mounts_.size()) + ".img");
        recordcheck::run("truncate -s 160M " + image + " && /sbin/mkfs.ext4 -q -F " + image);
        if (sh("/bin/mount -o loop " + image + " " + at) != 0) return false;
        mounts_.push_back(at);
        return true;
    }
    bool freeze(const std::string& at) {
        if (sh("/sbin/fsfreeze -f " + at) != 0) return false;
        frozen_ = at;
        return true;
    }
    // Whatever the stall: let it go, so the engine can end.
    void release() {
        fuse_.release();
        if (!frozen_.empty()) sh("/sbin/fsfreeze -u " + frozen_);
        frozen_.clear();
        locks_.clear();
        if (!fifo_.empty()) {
            // A writer that comes and goes: the open waiting for one returns,
            // and the read after it sees the end.
            int fd = open(fifo_.c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0) {
                usleep(200000);
                close(fd);
            }
            fifo_.clear();
        }
        peers_.clear();
        if (engine_) engine_->holdOutput(false);
    }

    // Puts the stall in place once the engine runs.
    void stall() {
        Stall kind = GetParam();
        if (kind == Stall::FrozenRecordingDisk) {
            expectEcho(0x00, 0x01);
            std::string name = fileName();
            ASSERT_GE(waitForContent(root_.path() + name, 1.0), 1.0) << engine_->output();
            ASSERT_TRUE(freeze(root_.file("media/usb0"))) << "fsfreeze is not available";
        } else if (kind == Stall::FrozenDeviceRoot) {
            ASSERT_TRUE(freeze(root_.path())) << "fsfreeze is not available";
        } else if (kind == Stall::SilentCamera) {
            // Camera 1's source now accepts an open and sends nothing; a new
            // format makes its capture thread open it again.
            std::string cam = root_.file("camera1.mkv");
            ASSERT_EQ(unlink(cam.c_str()), 0);
            ASSERT_EQ(mkfifo(cam.c_str(), 0644), 0);
            fifo_ = cam;
            uint8_t r[8];
            command(block_frame(++serial_, 0xB3, 2, inputConfig(1280, 720, 30)), r, kUiAnswerMs);
            ASSERT_TRUE(engine_->waitFor("enter hotCloseInput", seconds(30))) << engine_->output();
        } else if (kind == Stall::HungUsbDisk) {
            fuse_.setMode(FuseStall::Mode::HoldAll);
        } else if (kind == Stall::DiskTakesNoNewFile) {
            fuse_.setMode(FuseStall::Mode::HoldNewFiles);
            // The first start waits for its file, and is answered within
            // the UI's time; a second one is queued behind it.
            uint8_t r[8];
            for (int i = 0; i < 2; ++i) {
                auto t0 = steady_clock::now();
                ASSERT_TRUE(command(0xC2, 0x00, 0x01, r, 60000)) << engine_->output();
                EXPECT_LE(duration_cast<milliseconds>(steady_clock::now() - t0).count(), kUiAnswerMs)
                    << "C2 00 01 number " << i + 1;
            }
            ASSERT_GE(fuse_.held(), 1) << "the recording's file was never asked for\n" << engine_->output();
            // Nothing records, whatever was queued: nothing is reported as
            // recording, and no file that was never made is named.
            EXPECT_EQ(recordingByte(), 0) << "C2 01 03 while no file could be made";
            EXPECT_EQ(fileName(), "") << "F1 45 while no file could be made";
        } else if (kind == Stall::CameraOpenHangsOnReopen) {
            // The camera's node now holds its opens; a new format makes its
            // capture thread open it again.
            fuse_.setMode(FuseStall::Mode::HoldOpen);
            uint8_t r[8];
            command(block_frame(++serial_, 0xB3, 3, inputConfig(1280, 720, 30)), r, kUiAnswerMs);
            ASSERT_TRUE(engine_->waitFor("enter hotCloseInput", seconds(30))) << engine_->output();
            for (auto end = steady_clock::now() + seconds(30); fuse_.held() == 0 && steady_clock::now() < end;)
                usleep(50000);
            ASSERT_GE(fuse_.held(), 1) << "the re-open never opened the node\n" << engine_->output();
        } else if (kind == Stall::LockedFolder) {
            for (const char* d : {"", "/tmp/ndi-registry"}) {
                locks_.emplace_back(new FolderLockHolder(root_.path() + d));
                ASSERT_TRUE(locks_.back()->held()) << "lock on the device root" << d;
            }
        } else if (kind == Stall::ShellNeverEnds) {
            // The GPIO lines of C3 (35, 125) and 68 10 (42): a write that
            // waits for a reader that never comes.
            for (int line : {35, 125, 42}) {
                std::string dir = "sys/class/gpio/gpio" + std::to_string(line);
                root_.mkdirs(dir);
                std::string value = root_.file(dir + "/value");
                unlink(value.c_str());
                ASSERT_EQ(mkfifo(value.c_str(), 0644), 0) << value;
            }
        } else if (kind == Stall::BtConnectNeverEnds) {
            root_.writeFile("btremote.script", "connect hang\n");
        } else if (kind == Stall::SilentPeer) {
            peers_.emplace_back(new SilentListener());
            peers_.emplace_back(new SilentListener());
            ASSERT_GT(peers_[0]->port(), 0);
            ASSERT_GT(peers_[1]->port(), 0);
            std::string server = "127.0.0.1:" + std::to_string(peers_[0]->port());
            rtmpBlock_ = std::string(1, '\1') + "\"rtmp://" + server + "/live/direct,rtmp://" + server +
                         "/live/proxied socks=127.0.0.1:" + std::to_string(peers_[1]->port()) + "\"";
            uint8_t r[8];
            command(block_frame(++serial_, 0xB4, 0, rtmpBlock_), r, kUiAnswerMs);
            // Both the server and the proxy were reached, and stay silent.
            for (auto end = steady_clock::now() + seconds(60);
                 !(peers_[0]->reached() && peers_[1]->reached()) && steady_clock::now() < end;)
                usleep(100000);
            ASSERT_TRUE(peers_[0]->reached()) << "no connection to the silent server\n" << engine_->output();
            ASSERT_TRUE(peers_[1]->reached()) << "no connection to the silent proxy\n" << engine_->output();
        } else if (kind == Stall::HeldHandler) {
            // The held select is answered for by the dispatcher; the table
            // then runs while its handler is still held.
            uint8_t r[8];
            ASSERT_TRUE(command(0x78, 0x00, 3, r, kUiAnswerMs)) << engine_->output();
            ASSERT_EQ(r[3], 0xFF) << engine_->output();
        } else if (kind == Stall::OutputNotRead) {
            // A terminal paused, a stalled log collector: the engine's
            // standard output and error are not read.
            engine_->holdOutput(true);
        }
    }

    // F0/B3's block: enabled, MJPEG, width, height, rate.
    static std::string inputConfig(uint16_t w, uint16_t h, uint8_t fps) {
        return {1, 0, (char)(w & 0xFF), (char)(w >> 8), (char)(h & 0xFF), (char)(h >> 8), (char)fps};
    }

    // Every command code and sub-code of the dispatcher, in an order that
    // keeps the run going: selects come back, NDI output goes back to RTMP,
    // the factory reset comes last.
    std::vector<Row> table() {
        auto plain = [](std::string name, uint8_t c, uint8_t d1, uint8_t d2 = 0, uint8_t d3 = 0, uint8_t d4 = 0,
                        bool replies = true) {
            return Row{std::move(name), [=](uint8_t s) { return cmd_frame(0, s, c, d1, d2, d3, d4); }, replies};
        };
        auto block = [](std::string name, uint8_t sub, uint8_t d2, std::string payload, bool replies = true) {
            return Row{std::move(name), [=](uint8_t s) { return block_frame(s, sub, d2, payload); }, replies};
        };
        std::string ndiName(129, '\0');
        ndiName[0] = 1;
        ndiName.replace(1, 3, "CAM");
        std::string rtmp = rtmpBlock_.empty() ? std::string(1, '\0') + "\"rtmp://127.0.0.1:1/live/table\"" : rtmpBlock_;
        return {
            plain("68 01 identify", 0x68, 0x01),
            plain("68 AD disk present", 0x68, 0xAD),
            plain("68 B0 battery", 0x68, 0xB0, 1),
            plain("68 B5 RTMP status", 0x68, 0xB5),
            plain("68 10 gpio42", 0x68, 0x10, 0),
            plain("68 AA PVW mode", 0x68, 0xAA, 0, 0),
            plain("68 55 other", 0x68, 0x55),
            plain("69", 0x69, 0, 0, 0, 0, false),
            plain("C0", 0xC0, 0, 0, 0, 0, false),
            plain("C4", 0xC4, 0, 0, 0, 0, false),
            plain("6A 00 version", 0x6A, 0),
            plain("6A 01 version", 0x6A, 1),
            plain("85 netmask", 0x85, 0),
            plain("89 address", 0x89, 0),
            plain("8D gateway", 0x8D, 0),
            plain("8E 21 MAC", 0x8E, 0x21),
            plain("8E 23 MAC", 0x8E, 0x23),
            plain("8E 00 other", 0x8E, 0x00),
            plain("C1 Type-C", 0xC1, 0),
            plain("78 02 query", 0x78, 2),
            plain("78 00 select camera 1", 0x78, 0, 2),
            plain("78 01 TAKE", 0x78, 1),
            plain("78 00 select camera 2", 0x78, 0, 3),
            plain("78 01 TAKE back", 0x78, 1),
            plain("78 03 other", 0x78, 3),
            plain("78 00 select file", 0x78, 0, 5),
            block("F0 BC play file", 0xBC, 0, "clip.mp4", false),
            plain("C2 02 00 pause", 0xC2, 2, 0, 0, 0, false),
            plain("C2 02 01 resume", 0xC2, 2, 1, 0, 0, false),
            plain("C2 02 02 seek", 0xC2, 2, 2, 50, 0, false),
            plain("C2 03 close file", 0xC2, 3, 0, 0, 0, false),
            plain("78 00 select camera 1 again", 0x78, 0, 2),
            plain("C2 01 03 recording?", 0xC2, 1, 3),
            plain("C2 00 02 record stop", 0xC2, 0, 2),
            plain("C2 00 01 record start", 0xC2, 0, 1),
            plain("C2 00 02 record stop again", 0xC2, 0, 2),
            plain("C3 audio source", 0xC3, 0),
            plain("C5 01 BT", 0xC5, 1),
            plain("C5 02 BT", 0xC5, 2),
            plain("C5 03 BT scan 1 s", 0xC5, 3, 1),
            plain("F1 B4 00 scan list", 0xF1, 0xB4, 0),
            plain("C5 04 BT scan stop", 0xC5, 4),
            plain("C5 05 BT advertise", 0xC5, 5),
            plain("C5 06 BT advertise off", 0xC5, 6),
            plain("C5 07 BT connect", 0xC5, 7),
            plain("C5 08 BT disconnect", 0xC5, 8),
            plain("C5 F1 BT name", 0xC5, 0xF1),
            plain("C5 09 other", 0xC5, 9),
            plain("C6 01 NDI output?", 0xC6, 1),
            plain("C6 03 NDI kind?", 0xC6, 3),
            plain("C6 07 NDI receive kind?", 0xC6, 7),
            plain("C6 08 NDI receiving?", 0xC6, 8),
            plain("C6 06 NDI receive kind", 0xC6, 6, 0),
            plain("C6 02 NDI output kind", 0xC6, 2, 0),
            plain("C6 00 00 NDI output on", 0xC6, 0, 0),
            plain("C6 00 01 RTMP output back", 0xC6, 0, 1),
            plain("C7 00 scopes?", 0xC7, 0),
            plain("C7 01 scopes", 0xC7, 1, 0, 0),
            plain("C8 00 camera", 0xC8, 0, 2),
            plain("C8 01 camera", 0xC8, 1, 2),
            plain("C8 02 camera", 0xC8, 2, 2),
            plain("C8 03 camera", 0xC8, 3, 2),
            plain("C8 04 camera", 0xC8, 4, 2),
            plain("C8 05 camera view", 0xC8, 5, 2, 2),
            plain("C9 00 01 HDMI 1 audio at 48 kHz", 0xC9, 0, 1, 0, 1),
            plain("C9 01 01 HDMI 1 audio rate?", 0xC9, 1, 1, 0),
            plain("C9 00 02 HDMI-out mode", 0xC9, 0, 2, 1),
            plain("C9 01 02 HDMI-out mode?", 0xC9, 1, 2),
            plain("D0 0C hardware", 0xD0, 0x0C, 0, 0, 0, false),
            plain("D0 07 monitor", 0xD0, 0x07),
            plain("D0 05 other", 0xD0, 0x05, 0, 0, 0, false),
            block("F0 44 serial number", 0x44, 0, "SN20261218"),
            block("F0 B3 camera 1 1280x720@30", 0xB3, 2, inputConfig(1280, 720, 30)),
            block("F0 B4 RTMP addresses", 0xB4, 0, rtmp),
            block("F0 B5 output 1280x720", 0xB5, 0, std::string("\x00\x02\xA0\x0F", 4)),
            block("F0 B6 BT connect", 0xB6, 2, std::string("\xa1\xa2\xa3\xa4\xa5\xa6", 6)),
            block("F0 B7 BT disconnect", 0xB7, 0, std::string(1, '\0')),
            block("F0 B8 NDI group", 0xB8, 0, "Studio"),
            block("F0 BB NDI receive", 0xBB, 0, ndiName),
            block("F0 50 other", 0x50, 0, "x"),
            plain("F1 44 serial number", 0xF1, 0x44),
            plain("F1 45 record name", 0xF1, 0x45),
            plain("F1 B3 input formats", 0xF1, 0xB3, 2),
            plain("F1 B4 01 paired", 0xF1, 0xB4, 1),
            plain("F1 B8 NDI names", 0xF1, 0xB8, 0),
            plain("F1 B9 camera controls", 0xF1, 0xB9, 2),
            plain("F1 BA camera format", 0xF1, 0xBA, 2),
            plain("F1 BB NDI sources", 0xF1, 0xBB, 0, 0, 0, false),
            plain("F1 50 other", 0xF1, 0x50, 0, 0, 0, false),
            plain("68 06 factory reset", 0x68, 0x06),
        };
    }

    uint8_t nextSerial() {
        if (++serial_ == 0) ++serial_;
        return serial_;
    }

    // When a row and the 68 01 sent right behind it were answered (ms after
    // the send; -1: not within the limit). The wait ends as soon as both are.
    struct Outcome {
        long ownMs = -1, behindMs = -1;
    };
    Outcome exchange(const Row& row, milliseconds limit) {
        Outcome o;
        uint8_t s = nextSerial();
        std::string f = row.frame(s);
        uint8_t req[8];
        testsupport::decode_frame(f.substr(0, 19), req);
        uint8_t follow = nextSerial();
        auto t0 = steady_clock::now();
        if (!client_.send(f) || !client_.send(cmd_frame(0, follow, 0x68, 0x01, 0, 0, 0))) return o;
        auto since = [&] { return (long)duration_cast<milliseconds>(steady_clock::now() - t0).count(); };
        framesUntil(t0 + limit, [&](const uint8_t* b) {
            if (b[1] == s && b[2] == req[2] && o.ownMs < 0) o.ownMs = since();
            if (b[1] == follow && b[2] == 0x68 && o.behindMs < 0) o.behindMs = since();
            return o.behindMs >= 0 && (o.ownMs >= 0 || !row.replies);
        });
        return o;
    }
    // Reads the engine's frames until done says so (true) or the time is up.
    bool framesUntil(steady_clock::time_point end, const std::function<bool(const uint8_t*)>& done) {
        std::string d;
        for (;;) {
            int left = (int)duration_cast<milliseconds>(end - steady_clock::now()).count();
            if (left <= 0 || !client_.recv(&d, left)) return false;
            uint8_t b[8];
            if (testsupport::decode_frame(d, b) && done(b)) return true;
        }
    }

    // The lines that found no room were counted, and the count is written
    // once the output is read again; SIGINT while nobody reads ends the
    // engine all the same.
    void endWithOutputNotRead() {
        // Some thousand lines more than the log holds for an output not read.
        uint8_t r[8];
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(command(0x68, 0x01, 0, r, kUiAnswerMs)) << "68 01 #" << i;
        engine_->holdOutput(false);
        EXPECT_TRUE(engine_->waitFor("log lines dropped: the output was not read", seconds(30)));
        engine_->holdOutput(true);
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(command(0x68, 0x01, 0, r, kUiAnswerMs)) << "68 01 #" << i;
        auto t0 = steady_clock::now();
        engine_->signal(SIGINT);
        while (engine_->running() && steady_clock::now() - t0 < seconds(5)) usleep(50 * 1000);
        EXPECT_FALSE(engine_->running()) << "still running 5 s after SIGINT, its output not read";
        engine_->holdOutput(false);
    }

    TempDir outside_;  // the disk images and the audio devices: off the device root
    std::vector<std::string> mounts_;
    std::string frozen_, fifo_, rtmpBlock_;
    std::vector<std::unique_ptr<FolderLockHolder>> locks_;
    std::vector<std::unique_ptr<SilentListener>> peers_;
    FuseStall fuse_;
};

TEST_P(CommandStall, EveryCommandIsAnsweredWithinTheUiTimeOut) {
    std::map<std::string, std::string> env;
    if (GetParam() == Stall::SilentCamera) {
        recordcheck::run("cp " + recordcheck::quote(clip()) + " " + recordcheck::quote(root_.file("camera1.mkv")));
        env["UVC_FILE_VIDEO20"] = root_.file("camera1.mkv");
    } else {
        env["UVC_FILE_VIDEO20"] = clip();
    }
    if (GetParam() == Stall::HeldHandler) hold_preview_select(env, 120000);
    // The test's own audio devices, so audio commands do not wait on the host's.
    outside_.mkdirs("alsa");
    testsupport::write_card_list(root_);
    env["ALSA_CONFIG_PATH"] = testsupport::write_alsa_config(outside_.file("alsa"));
    env[kChildMark] = root_.path();
    if (GetParam() == Stall::IpNeverEnds) {
        // An ip first on PATH that never ends.
        outside_.mkdirs("bin");
        std::string ip = outside_.file("bin/ip");
        {
            std::ofstream f(ip);
            f << "#!/bin/sh\nexec sleep infinity\n";
        }
        chmod(ip.c_str(), 0755);
        env["PATH"] = outside_.file("bin") + ":" + TEST_SUPPORT_DIR + "/stubs:" + getenv("PATH");
    }
    if (GetParam() == Stall::CameraOpenHangsAtStart) {
        // The start-up gives the silent camera its bound and goes on: the rest
        // of the pipeline comes up, and the engine answers as soon as it has.
        startEngine(env, false);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(engine_->waitFor("-------------------------------audio_type:", seconds(60)))
            << "the start-up stopped at the camera\n" << engine_->output();
        uint8_t r[8];
        auto t0 = steady_clock::now();
        EXPECT_TRUE(command(0x68, 0x01, 0, r, kUiAnswerMs)) << "no 68 01 within 6 s of the rest's start\n"
                                                                   << engine_->output();
        EXPECT_LE(duration_cast<milliseconds>(steady_clock::now() - t0).count(), kUiAnswerMs);
        ASSERT_TRUE(engine_->waitFor("mpp_enc_data->frame_count = ", seconds(60))) << engine_->output();
        ASSERT_GE(fuse_.held(), 1) << "the camera's node was never opened";
    } else {
        startEngine(env);
    }
    if (HasFatalFailure()) return;
    stall();
    if (HasFatalFailure()) return;

    std::vector<std::string> late;
    std::vector<Row> rows = table();
    if (GetParam() == Stall::ShellNeverEnds) {
        // The other audio sources write GPIO 125 alone.
        for (uint8_t source : {1, 2})
            rows.push_back(Row{"C3 audio source " + std::to_string(source),
                               [=](uint8_t s) { return cmd_frame(0, s, 0xC3, source, 0, 0, 0); }, true});
    } else if (GetParam() == Stall::BtConnectNeverEnds) {
        // The remote's connect, then the disconnects while it still hangs.
        const std::string addr("\xa1\xa2\xa3\xa4\xa5\xa6", 6);
        rows.push_back(Row{"F0 B6 00 BT remote connect", [=](uint8_t s) { return block_frame(s, 0xB6, 0, addr); }, true});
        rows.push_back(Row{"C5 02 BT disconnect", [](uint8_t s) { return cmd_frame(0, s, 0xC5, 2, 0, 0, 0); }, true});
        rows.push_back(Row{"F0 B7 BT disconnect",
                           [](uint8_t s) { return block_frame(s, 0xB7, 0, std::string(1, '\0')); }, true});
    }
    size_t at = 0;
    for (; at < rows.size(); ++at) {
        const Row& row = rows[at];
        size_t mark = engine_->output().size();
        // Waits on past the UI's time-out, to tell a slow answer from none.
        Outcome o = exchange(row, seconds(60));
        bool ownInTime = !row.replies || (o.ownMs >= 0 && o.ownMs <= kUiAnswerMs);
        if (ownInTime && o.behindMs >= 0 && o.behindMs <= kUiAnswerMs) continue;
        late.push_back(row.name);
        std::string log = engine_->output();
        ADD_FAILURE() << stall_name(GetParam()) << ": \"" << row.name << "\" not answered within " << kUiAnswerMs
                      << " ms: its answer " << (row.replies ? std::to_string(o.ownMs) + " ms" : "(none sent)")
                      << ", the 68 01 behind it " << o.behindMs << " ms (-1: none in 60 s)\n"
                      << excerpt(log, mark);
        // The command thread stayed held: the rest cannot be judged.
        if (o.behindMs < 0) {
            ++at;
            break;
        }
    }
    if (GetParam() == Stall::HungUsbDisk && at == rows.size()) {
        // The file port selected again with a file name stored (the table
        // closed the file): the player looks the file up again on the hung disk.
        auto select = [](std::string name, uint8_t port) {
            return Row{std::move(name), [port](uint8_t s) { return cmd_frame(0, s, 0x78, 0, port, 0, 0); }, true};
        };
        const Row again[] = {select("78 00 select file", 5),
                             Row{"F0 BC play file", [](uint8_t s) { return block_frame(s, 0xBC, 0, "clip.mp4"); },
                                 false},
                             select("78 00 select camera 1", 2), select("78 00 select file with a name stored", 5)};
        for (const Row& row : again) {
            Outcome o = exchange(row, seconds(60));
            bool ownInTime = !row.replies || (o.ownMs >= 0 && o.ownMs <= kUiAnswerMs);
            EXPECT_TRUE(ownInTime && o.behindMs >= 0 && o.behindMs <= kUiAnswerMs)
                << row.name << ": " << o.ownMs << " ms, the 68 01 behind it " << o.behindMs << " ms\n"
                << excerpt(engine_->output(), 0);
        }
    }
    std::string untried;
    for (; at < rows.size(); ++at) untried += " \"" + rows[at].name + "\"";
    EXPECT_EQ(untried, "") << "not judged: the command thread stayed held for a minute";
    std::string all;
    for (const std::string& n : late) all += " \"" + n + "\"";
    EXPECT_EQ(all, "") << stall_name(GetParam()) << ": answered late or never";

    if (GetParam() == Stall::DiskTakesNoNewFile) {
        // A start queued behind the held work is answered at once; when the
        // disk fails (its connection cut, the mount left in place) the start
        // fails, and the UI is told as for a recording that stopped unasked
        // (D0 03).
        expectEcho(0x00, 0x01, kUiAnswerMs);
        EXPECT_EQ(recordingByte(), 0);
        size_t mark = engine_->output().size();
        fuse_.cut();
        bool told = framesUntil(steady_clock::now() + seconds(60),
                                [](const uint8_t* b) { return b[2] == 0xD0 && b[3] == 0x03; });
        EXPECT_TRUE(told) << "no D0 03 after the queued start failed\n" << excerpt(engine_->output(), mark);
        EXPECT_EQ(recordingByte(), 0);
        EXPECT_EQ(fileName(), "");
    }
    // A shell command that is running when the engine is stopped.
    const bool leavesChild = GetParam() == Stall::ShellNeverEnds || GetParam() == Stall::IpNeverEnds;
    if (leavesChild) {
        const char* what = GetParam() == Stall::ShellNeverEnds ? "gpio42" : "sleep infinity";
        client_.send(GetParam() == Stall::ShellNeverEnds ? cmd_frame(0, nextSerial(), 0x68, 0x10, 0, 0, 0)
                                                         : cmd_frame(0, nextSerial(), 0x8D, 0, 0, 0, 0));
        bool running = wait_until(Deadline::in_ms(30000), [&] {
            for (const std::string& p : marked_processes(root_.path()))
                if (p.find(what) != std::string::npos) return true;
            return false;
        });
        EXPECT_TRUE(running) << "no \"" << what << "\" started\n" << excerpt(engine_->output(), 0);
    }

    if (GetParam() == Stall::OutputNotRead) {
        endWithOutputNotRead();
        return;
    }
    // Let go; the engine ends at once and leaves nothing behind.
    release();
    engine_->signal(SIGINT);
    EXPECT_TRUE(engine_->waitFor("stop!!!", seconds(60))) << engine_->output();
    EXPECT_GE(engine_->wait(seconds(60)), 0) << "the engine ended";
    if (leavesChild) {
        // Whatever is left goes with the test, after it was counted.
        std::vector<pid_t> pids;
        std::vector<std::string> left;
        wait_until(Deadline::in_ms(5000), [&] {
            pids.clear();
            left = marked_processes(root_.path(), &pids);
            return left.empty();
        });
        std::string all;
        for (const std::string& p : left) all += "\n  " + p;
        EXPECT_EQ(all, "") << "children of the engine left after its SIGINT";
        for (pid_t p : pids) kill(p, SIGKILL);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CommandStall,
                         testing::Values(Stall::FrozenRecordingDisk, Stall::FrozenDeviceRoot, Stall::SilentCamera,
                                         Stall::LockedFolder, Stall::SilentPeer, Stall::HungUsbDisk,
                                         Stall::DiskTakesNoNewFile, Stall::CameraOpenHangsOnReopen,
                                         Stall::CameraOpenHangsAtStart, Stall::HeldHandler,
                                         Stall::ShellNeverEnds, Stall::IpNeverEnds, Stall::BtConnectNeverEnds,
                                         Stall::OutputNotRead),
                         [](const testing::TestParamInfo<Stall>& i) { return std::string(stall_name(i.param)); });

}  // namespace

namespace {

// The first preview select held on purpose: the dispatcher's own NACK for it
// within the UI's time; meanwhile "busy" for a change and answers for the
// questions the UI polls; once let go, its late answer only in the log and
// its change not applied.
class HeldCommand : public CommandStall {};

TEST_P(HeldCommand, AnsweredForBusyMeanwhileAndBacksOut) {
    std::map<std::string, std::string> env;
    env["UVC_FILE_VIDEO20"] = clip();
    outside_.mkdirs("alsa");
    testsupport::write_card_list(root_);
    env["ALSA_CONFIG_PATH"] = testsupport::write_alsa_config(outside_.file("alsa"));
    hold_preview_select(env, 15000);
    startEngine(env);
    if (HasFatalFailure()) return;
    auto ask = [&](uint8_t c, uint8_t d1, uint8_t d2 = 0, uint8_t d3 = 0, std::string* block = nullptr) {
        uint8_t r[8] = {0};
        EXPECT_TRUE(command(cmd_frame(0, nextSerial(), c, d1, d2, d3, 0), r, kUiAnswerMs, block))
            << std::hex << (int)c << "/" << (int)d1 << " not answered\n" << engine_->output();
        return std::vector<uint8_t>(r + 3, r + 7);  // data1..data4
    };
    const std::vector<uint8_t> ports = ask(0x78, 2), disk = ask(0x68, 0xAD), rtmp = ask(0x68, 0xB5);
    const uint8_t target = ports[3] == 3 ? 2 : 3;

    const uint8_t held = nextSerial();
    auto t0 = steady_clock::now();
    ASSERT_TRUE(client_.send(cmd_frame(0, held, 0x78, 0x00, target, 0, 0)));
    uint8_t own[8] = {0};
    ASSERT_TRUE(framesUntil(t0 + seconds(60), [&](const uint8_t* b) {
        if (b[1] != held) return false;
        std::copy(b, b + 8, own);
        return true;
    })) << engine_->output();
    EXPECT_LE(duration_cast<milliseconds>(steady_clock::now() - t0).count(), kUiAnswerMs);
    EXPECT_EQ(std::vector<uint8_t>(own + 3, own + 7), std::vector<uint8_t>(4, 0xFF));
    EXPECT_NE(engine_->output().find("command 0x78/0x00 still running after"), std::string::npos);
    EXPECT_NE(engine_->output().find("answered as failed"), std::string::npos);

    // Meanwhile: a change is busy, the questions are answered.
    EXPECT_EQ(ask(0xC7, 1, 1, 1), std::vector<uint8_t>(4, 0xFF));
    EXPECT_EQ(ask(0x68, 0x01), (std::vector<uint8_t>{0x01, 0x21, 0x00, 0x01}));
    EXPECT_EQ(ask(0x78, 2), ports);
    EXPECT_EQ(ask(0x68, 0xAD), disk);
    EXPECT_EQ(ask(0x68, 0xB5), rtmp);
    EXPECT_EQ(ask(0xC2, 1, 3)[0], 0x01);
    std::string name;
    EXPECT_EQ(ask(0xF1, 0x45, 0, 0, &name)[0], 0x45);
    EXPECT_EQ(ask(0xC7, 0)[0], 0x00);
    EXPECT_NE(engine_->output().find("answered busy: 0x78/0x00 is still running"), std::string::npos);
    ASSERT_EQ(engine_->output().find("let go"), std::string::npos)
        << "the hold ended before the answers meanwhile were checked";

    // Let go: the handler backs out; its answer is logged, never sent.
    ASSERT_TRUE(engine_->waitFor("command 0x78/0x00 ended after", seconds(60))) << engine_->output();
    EXPECT_NE(engine_->output().find("late answer to command 0x78/0x00 not sent"), std::string::npos)
        << engine_->output();
    framesUntil(steady_clock::now() + milliseconds(500), [&](const uint8_t* b) {
        EXPECT_NE(b[1], held) << "a second answer to the held command";
        return false;
    });
    EXPECT_EQ(ask(0x78, 2), ports) << "the select answered as failed was applied after all";
    EXPECT_EQ(ask(0xC7, 1, 1, 1)[0], 0x01) << "still busy after the handler ended";

    engine_->signal(SIGINT);
    EXPECT_TRUE(engine_->waitFor("stop!!!", seconds(60))) << engine_->output();
    EXPECT_GE(engine_->wait(seconds(60)), 0) << "the engine ended";
}

INSTANTIATE_TEST_SUITE_P(Held, HeldCommand, testing::Values(Stall::HeldHandler),
                         [](const testing::TestParamInfo<Stall>& i) { return std::string(stall_name(i.param)); });

}  // namespace
