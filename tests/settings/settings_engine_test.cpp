// The engine process started on damaged or unusable settings: bytes that
// steer the pipeline (slot index, no-display) and a settings path that is a
// FIFO or a directory; and saving commands while another process holds a
// folder lock or a folder sits at the old temporary name. Seen from outside:
// the preview segment read by a second process, the files written, and the
// replies on UDP.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <cstddef>
#include <string>
#include <vector>

#include "../display/shm_common.h"
#include "EngineAsk.h"
#include "EngineProcess.h"
#include "EngineSettings.h"
#include "FolderLockHolder.h"
#include "PraseCmdInfo.h"
#include "StoredFileLeftovers.h"

using namespace testsupport;

namespace {

const std::vector<uint8_t>& kDefaults = default_settings();

// F0/B4 turning RTMP on with one address: a saving command.
std::string rtmp_address_block(uint8_t serial, const std::string& url) {
    std::string payload = std::string(1, '\1') + "\"" + url + "\"";
    std::string withSum = block_with_sum(payload);
    return cmd_frame(0, serial, 0xF0, 0xB4, 0, (uint8_t)withSum.size(), (uint8_t)(withSum.size() >> 8)) + withSum;
}

bool is_nack(const Answer& a) { return a.got && a.d(1) == 0xFF && a.d(2) == 0xFF && a.d(3) == 0xFF; }

std::string url_slot(const std::vector<uint8_t>& rec, int i) {
    if (rec.size() < IPC_OFF_RTMP_URLS + 512u * (i + 1)) return "";
    return std::string((const char*)rec.data() + IPC_OFF_RTMP_URLS + 512 * i);
}

TEST(SettingsEngine, SteeringBytesOfTheFileCannotStopThePreview) {
    // Camera 1 (slot 1) is the preview input of the default file.
    std::string pvw = colour_clip("pvw.avi", "red", 480, 270);
    std::string pgm = colour_clip("pgm.avi", "blue", 320, 240);
    ASSERT_FALSE(pvw.empty());
    ASSERT_FALSE(pgm.empty());
    struct Case {
        const char* name;
        size_t field;
        uint8_t value;
        const char* log;
    } cases[] = {
        {"slot index 7", offsetof(devInfo, index), 7, "slot 1 index 7, using 1"},
        {"slot index 0", offsetof(devInfo, index), 0, "slot 1 index 0, using 1"},
        {"no-display 7", offsetof(devInfo, noDisplay), 7, "slot 1 no-display 7 out of range, using 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeDisplayIpc();
        TempDir root;
        std::vector<uint8_t> rec = kDefaults;
        rec[IPC_OFF_DEVINFO + sizeof(devInfo) + c.field] = c.value;
        write_settings(root, rec);
        EngineProcess eng;
        ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path(), {{"UVC_FILE_VIDEO20", pvw}, {"UVC_FILE_VIDEO30", pgm}}));
        ASSERT_TRUE(wait_udp_port(5560)) << eng.output();
        QtCmdClient ui;
        ASSERT_TRUE(ui.open());
        // The preview is written once the user interface has spoken.
        ASSERT_TRUE(ask(ui, cmd_frame(0, 1, 0x78, 2, 0, 0, 0)).got) << eng.output();
        EngineProcess reader;
        ASSERT_TRUE(reader.start(SHMREADER_BINARY, root.path(), {}, {"preview", root.file("pvw.ppm"), "8", "20000"}));
        int st = reader.wait(std::chrono::seconds(60));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << reader.output();
        EXPECT_NE(reader.output().find("frame 7 480x270"), std::string::npos)
            << "camera 1's pictures in the preview\n" << reader.output();
        std::string ppm = root.readFile("pvw.ppm");
        std::string header = "P6\n480 270\n255\n";
        if (ppm.size() == header.size() + 480 * 270 * 3) {
            size_t o = header.size() + (135 * 480 + 240) * 3;
            EXPECT_GT((uint8_t)ppm[o], 180) << "red";
            EXPECT_LT((uint8_t)ppm[o + 2], 80);
        }
        EXPECT_NE(eng.output().find(c.log), std::string::npos) << eng.output();
        eng.signal(SIGINT);
        eng.wait();
    }
}

TEST(SettingsEngine, SettingsPathThatIsNotAFileStillGivesAnEngine) {
    struct Case {
        const char* name;
        int (*make)(const char* path);
        const char* reason;
    } cases[] = {
        {"FIFO", [](const char* p) { return mkfifo(p, 0644); }, "is a FIFO"},
        {"directory", [](const char* p) { return mkdir(p, 0755); }, "is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeDisplayIpc();
        TempDir root;
        ASSERT_EQ(c.make(root.file("input_param.conf").c_str()), 0);
        EngineProcess eng;
        ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path()));
        ASSERT_TRUE(wait_udp_port(5560)) << eng.output();
        QtCmdClient ui;
        ASSERT_TRUE(ui.open());
        // Answered, on the default inputs: camera 2 on programme, camera 1 on preview.
        Answer a = ask(ui, cmd_frame(0, 1, 0x78, 2, 0, 0, 0), false, 20000);
        ASSERT_TRUE(a.got) << eng.output();
        EXPECT_EQ(a.d(3), 3);
        EXPECT_EQ(a.d(4), 2);
        std::string line = "input_param.conf: " + root.file("input_param.conf") + " " + c.reason +
                           ", running on the default settings";
        std::string log = eng.output();
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find(line), log.rfind(line)) << "one line";
        struct stat st;
        ASSERT_EQ(stat(root.file("input_param.conf").c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode)) << "left as it was";
        // A change that cannot be saved is not answered as a success.
        EXPECT_TRUE(is_nack(ask(ui, rtmp_address_block(2, "rtmp://127.0.0.1:1/live/a"), false, 20000)))
            << eng.output();
        eng.signal(SIGINT);
        eng.wait();
    }
}

// Folders that anyone who can open them may lock: the device root (the
// settings file) and the NDI registry. Saving commands are still answered
// while another user holds the lock, and what they save is saved.
TEST(SettingsEngine, FolderLockOfAnotherUserStopsNoSavingCommand) {
    removeDisplayIpc();
    TempDir root;
    write_settings(root, kDefaults);
    root.mkdirs("tmp/ndi-registry");
    for (const char* d : {"", "/tmp", "/tmp/ndi-registry"}) chmod((root.path() + d).c_str(), 0755);
    std::string cam = colour_clip("cam.avi", "blue", 320, 240);
    ASSERT_FALSE(cam.empty());
    EngineProcess eng;
    ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path(), {{"UVC_FILE_VIDEO30", cam}}));
    ASSERT_TRUE(wait_udp_port(5560)) << eng.output();
    QtCmdClient ui;
    ASSERT_TRUE(ui.open());
    ASSERT_TRUE(ask(ui, cmd_frame(0, 1, 0x78, 2, 0, 0, 0), false, 60000).got) << eng.output();
    // NDI output starts once the encoder's first phase is over.
    ASSERT_TRUE(eng.waitFor("mpp_enc_data->frame_count = ")) << eng.output();
    uint8_t serial = 10;
    struct Case {
        const char* folder;
        std::function<std::string()> command;
        std::function<void(const Answer&)> check;
    } cases[] = {
        {"/tmp/ndi-registry",
         [&] { return cmd_frame(0, ++serial, 0xC6, 0, 0, 0, 0); },
         [&](const Answer& a) {
             EXPECT_EQ(a.d(1), 0) << "NDI output on acknowledged\n" << eng.output();
             int entries = 0;
             DIR* d = opendir(root.file("tmp/ndi-registry").c_str());
             for (struct dirent* e; d && (e = readdir(d));)
                 entries += std::string(e->d_name).find(".src") != std::string::npos;
             if (d) closedir(d);
             EXPECT_EQ(entries, 1) << "the sender is registered";
         }},
        {"",
         [&] { return rtmp_address_block(++serial, "rtmp://127.0.0.1:1/live/locked"); },
         [&](const Answer& a) {
             EXPECT_EQ(a.d(1), 0xB4) << "acknowledged";
             EXPECT_EQ(url_slot(read_settings(root), 0), "rtmp://127.0.0.1:1/live/locked") << "saved";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("lock on the device root") + c.folder);
        FolderLockHolder lock(root.path() + c.folder);
        ASSERT_TRUE(lock.held());
        // Answered while the lock is still held (the UI gives up after 6 s).
        Answer a = ask(ui, c.command(), false, 20000);
        if (!a.got) {
            ADD_FAILURE() << "no answer while the folder is locked\n" << eng.output();
            continue;
        }
        c.check(a);
        Answer id = ask(ui, cmd_frame(0, ++serial, 0x68, 0x01, 0, 0, 0), false, 20000);
        EXPECT_TRUE(id.got && id.d(1) == 0x01 && id.d(2) == 0x21) << "68 01 while the folder is locked";
    }
    eng.signal(SIGINT);
    eng.wait();
}

// A folder at the name the settings file was once written through: every
// save still lands, and no temporary file stays behind.
TEST(SettingsEngine, FolderAtTheOldTemporaryNameStopsNoSave) {
    removeDisplayIpc();
    TempDir root;
    write_settings(root, kDefaults);
    root.mkdirs("input_param.conf.tmp/x");
    EngineProcess eng;
    ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path()));
    ASSERT_TRUE(wait_udp_port(5560)) << eng.output();
    QtCmdClient ui;
    ASSERT_TRUE(ui.open());
    for (int i = 0; i < 2; ++i) {
        std::string url = "rtmp://127.0.0.1:1/live/s" + std::to_string(i);
        Answer a = ask(ui, rtmp_address_block((uint8_t)(2 + i), url), false, 60000);
        ASSERT_TRUE(a.got) << eng.output();
        EXPECT_EQ(a.d(1), 0xB4) << "acknowledged";
        EXPECT_EQ(url_slot(read_settings(root), 0), url) << "saved";
    }
    EXPECT_EQ(eng.output().find("fopen error"), std::string::npos) << eng.output();
    EXPECT_TRUE(stored_file_leftovers(root.file("input_param.conf")).empty());
    eng.signal(SIGINT);
    eng.wait();
}

// What a kill during a save left next to the files only the engine writes is
// removed at start; a temporary name in the NDI registry (other processes
// write there) and a link planted at such a name stay.
TEST(SettingsEngine, LeftoversOfAKilledSaveAreRemovedAtStart) {
    removeDisplayIpc();
    TempDir root;
    write_settings(root, kDefaults);
    root.mkdirs("etc");
    root.mkdirs("tmp/ndi-registry");
    const std::vector<std::string> removed = {"input_param.conf.tmp-Kill01", "etc/uvc_param.conf.tmp-Kill02"};
    const std::vector<std::string> kept = {"tmp/ndi-registry/1-0.src.tmp-Kill03", "input_param.conf.tmp-Link04"};
    for (const std::string& f : removed) root.writeFile(f, "half a save");
    root.writeFile(kept[0], "another process's");
    ASSERT_EQ(symlink(root.file("etc").c_str(), root.file(kept[1]).c_str()), 0);
    EngineProcess eng;
    ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path()));
    ASSERT_TRUE(wait_udp_port(5560)) << eng.output();
    struct stat st;
    for (const std::string& f : removed) EXPECT_NE(lstat(root.file(f).c_str(), &st), 0) << f << " is still there";
    for (const std::string& f : kept) EXPECT_EQ(lstat(root.file(f).c_str(), &st), 0) << f << " was removed";
    EXPECT_NE(eng.output().find("removed 2 temporary files left by an interrupted save"), std::string::npos)
        << eng.output();
    eng.signal(SIGINT);
    eng.wait();
}

// The device root on a disk of the test's own, an ext4 image on a loop
// device that the test freezes (fsfreeze), as a disk that stops taking
// writes. Runs in its own mount namespace (ctest: settings_frozen_root).
class FrozenRoot {
public:
    explicit FrozenRoot(const TempDir& root) : root_(root) {}
    ~FrozenRoot() {
        thaw();
        // Lazily: the engine may still have its folder there.
        if (mounted_) sh("/bin/umount -l " + root_.path());
    }
    bool mount() {
        std::string image = images_.file("root.img");
        if (sh("truncate -s 64M " + image + " && /sbin/mkfs.ext4 -q -F " + image) != 0) return false;
        mounted_ = sh("/bin/mount -o loop " + image + " " + root_.path()) == 0;
        return mounted_;
    }
    bool freeze() { return frozen_ = sh("/sbin/fsfreeze -f " + root_.path()) == 0; }
    void thaw() {
        if (frozen_) sh("/sbin/fsfreeze -u " + root_.path());
        frozen_ = false;
    }

private:
    static int sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }
    const TempDir& root_;
    TempDir images_;
    bool mounted_ = false, frozen_ = false;
};

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool own_mounts() { return getenv("SETTINGS_OWN_MOUNTS") != nullptr; }

// Saving commands while the device root is frozen: each is answered within
// the UI's 6 s (as failed: the disk has not taken the save), 68 01 is
// answered between them, and once the disk thaws every save lands.
TEST(SettingsFrozenRoot, SavingCommandsAreAnsweredAndLandAfterTheThaw) {
    if (!own_mounts()) GTEST_SKIP() << "runs in its own mount namespace (settings_frozen_root)";
    removeDisplayIpc();
    TempDir root;
    EngineProcess eng;
    FrozenRoot disk(root);
    if (!disk.mount()) GTEST_SKIP() << "no loop device to mount an ext4 image";
    write_settings(root, kDefaults);
    steady_device_files(root);
    root.mkdirs("dev");
    root.writeFile("dev/video20", "");  // camera 1 is plugged in
    std::string cam = colour_clip("cam.avi", "blue", 320, 240);
    ASSERT_FALSE(cam.empty());
    // Camera 1 offers only 1280x720 MJPEG: whenever it is opened on another
    // mode, its capture thread saves the mode it chose.
    const std::string chose = "modify param, mjepg";
    ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path(),
                          {{"UVC_FILE_VIDEO20", cam}, {"UVC_MODES_VIDEO20", "MJPG:1280x720@30"}}));
    ASSERT_TRUE(wait_udp_port(5560)) << eng.output();
    QtCmdClient ui;
    ASSERT_TRUE(ui.open());
    ASSERT_TRUE(ask(ui, cmd_frame(0, 1, 0x78, 2, 0, 0, 0), false, 60000).got) << eng.output();
    ASSERT_TRUE(eng.waitFor(chose)) << eng.output();
    if (!disk.freeze()) GTEST_SKIP() << "fsfreeze is not available";

    uint8_t serial = 10;
    // F0/B3 asks camera 1 for 800x600: the command saves it, the camera's
    // re-open chooses 1280x720 again and saves that on its capture thread.
    const std::string camBlock = block_with_sum(std::string("\x01\x00\x20\x03\x58\x02\x1e", 7));
    const size_t cam1Size = IPC_OFF_DEVINFO + sizeof(devInfo) + offsetof(devInfo, size);
    struct Case {
        const char* name;
        std::string command;
        uint32_t off;  // where the file shows the save
        uint8_t value;
    } cases[] = {
        {"F0/B3 camera 1 mode",
         cmd_frame(0, ++serial, 0xF0, 0xB3, 2, (uint8_t)camBlock.size(), (uint8_t)(camBlock.size() >> 8)) + camBlock,
         (uint32_t)cam1Size, '1'},
        {"78 select camera 2", cmd_frame(0, ++serial, 0x78, 0, 3, 0, 0), IPC_OFF_PVW_INDEX, 0},
        {"68 AA PiP corner", cmd_frame(0, ++serial, 0x68, 0xAA, 0, 2, 0), IPC_OFF_POX_TYPE, 2},
        {"C9 HDMI-out mode", cmd_frame(0, ++serial, 0xC9, 0, 2, 1, 0), IPC_OFF_DRM_MODE, 1},
        {"F0/B4 RTMP address", rtmp_address_block(++serial, "rtmp://127.0.0.1:1/live/frozen"), IPC_OFF_RTMP_ENABLE,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The UI's time-out for an answer.
        Answer a = ask(ui, c.command, false, 6000);
        EXPECT_TRUE(a.got) << "no answer within 6 s while the disk is frozen\n" << eng.output();
        if (a.got) EXPECT_TRUE(is_nack(a)) << "a save the disk has not taken is not a success";
        Answer id = ask(ui, cmd_frame(0, ++serial, 0x68, 0x01, 0, 0, 0), false, 6000);
        EXPECT_TRUE(id.got && id.d(1) == 0x01 && id.d(2) == 0x21) << "68 01 while the disk is frozen";
        if (c.off == cam1Size) {
            // The re-open is not held by its save either.
            for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                 count_of(eng.output(), chose) < 2 && std::chrono::steady_clock::now() < end;)
                usleep(100 * 1000);
            EXPECT_EQ(count_of(eng.output(), chose), 2u) << "the camera re-opened on the frozen disk\n" << eng.output();
        }
    }
    disk.thaw();
    std::vector<uint8_t> rec;
    auto landed = [&] {
        for (const Case& c : cases)
            if (rec.size() != kDefaults.size() || rec[c.off] != c.value) return false;
        return url_slot(rec, 0) == "rtmp://127.0.0.1:1/live/frozen" &&
               std::string((const char*)rec.data() + cam1Size) == "1280x720";
    };
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !landed() && std::chrono::steady_clock::now() < end; usleep(100 * 1000))
        rec = read_settings(root);
    EXPECT_TRUE(landed()) << "the saves landed after the thaw\n" << eng.output();
    EXPECT_TRUE(stored_file_leftovers(root.file("input_param.conf")).empty());
    eng.signal(SIGINT);
    eng.wait();
}


// Camera 1 with pan, tilt and zoom, for the view presets.
const char* const kPtzControls =
    "Pan (Absolute)=-100,100,1,0,0;Tilt (Absolute)=-50,50,1,0,0;Zoom, Absolute=100,500,1,100,100;"
    "Focus, Auto=0,1,1,1,1;Pan (Speed)=-10,10,1,0,0;Tilt (Speed)=-10,10,1,0,0";

// The engine on a device root of its own disk, camera 1 plugged in with
// pan, tilt and zoom; up() returns once it answers, with the disk frozen.
struct FrozenPtzRun {
    enum Up { Running, NoMount, NoFreeze, Failed };
    TempDir root;
    EngineProcess eng;
    FrozenRoot disk{root};
    QtCmdClient ui;
    Up up() {
        removeDisplayIpc();
        if (!disk.mount()) return NoMount;
        write_settings(root, kDefaults);
        steady_device_files(root);
        root.mkdirs("dev");
        root.mkdirs("etc");
        root.writeFile("dev/video20", "");
        std::string cam = colour_clip("cam.avi", "blue", 320, 240);
        if (cam.empty() || !eng.start(ENGINE_BINARY, root.path(),
                                      {{"UVC_FILE_VIDEO20", cam},
                                       {"UVC_MODES_VIDEO20", "MJPG:320x240@30"},
                                       {"UVC_CTRLS_VIDEO20", kPtzControls}}))
            return Failed;
        if (!wait_udp_port(5560) || !eng.waitFor("pan_step:2,pan_min:-100,pan_max:100,pan_value:0") || !ui.open() ||
            !ask(ui, cmd_frame(0, 1, 0x68, 0x01, 0, 0, 0), false, 60000).got)
            return Failed;
        return disk.freeze() ? Running : NoFreeze;
    }
};
#define FROZEN_PTZ_UP(run)                                                                      \
    switch ((run).up()) {                                                                       \
        case FrozenPtzRun::NoMount: GTEST_SKIP() << "no loop device to mount an ext4 image";   \
        case FrozenPtzRun::NoFreeze: GTEST_SKIP() << "fsfreeze is not available";              \
        case FrozenPtzRun::Failed: FAIL() << "the engine did not come up\n" << (run).eng.output(); \
        case FrozenPtzRun::Running: break;                                                      \
    }

// C8 04 00 03 v: camera 1 stores view v.
std::string save_view(uint8_t serial, uint8_t view) { return cmd_frame(0, serial, 0xC8, 4, 0, 3, view); }

// Two preset saves while the disk is frozen: both are answered within the
// UI's 6 s (as failed: not on the disk yet), and after the thaw the file
// holds both views, the second save not having undone the first.
TEST(SettingsFrozenRoot, TwoPresetSavesBothLandAfterTheThaw) {
    if (!own_mounts()) GTEST_SKIP() << "runs in its own mount namespace (settings_frozen_root)";
    FrozenPtzRun run;
    FROZEN_PTZ_UP(run);
    TempDir& root = run.root;
    EngineProcess& eng = run.eng;
    uint8_t serial = 10;
    for (uint8_t view : {1, 2}) {
        SCOPED_TRACE(view);
        Answer a = ask(run.ui, save_view(++serial, view), false, 6000);
        EXPECT_TRUE(a.got) << "no answer within 6 s while the disk is frozen\n" << eng.output();
        EXPECT_TRUE(!a.got || is_nack(a)) << "a save the disk has not taken is not a success";
    }
    run.disk.thaw();
    auto both = [&] {
        std::string text = root.readFile("etc/uvc_param.conf");
        return text.find("\"uvc0_view1\"") != std::string::npos && text.find("\"uvc0_view2\"") != std::string::npos;
    };
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !both() && std::chrono::steady_clock::now() < end;)
        usleep(100 * 1000);
    EXPECT_TRUE(both()) << root.readFile("etc/uvc_param.conf") << "\n" << eng.output();
    eng.signal(SIGINT);
    eng.wait();
}

// A save answered late, then SIGINT: the engine waits for the writer, within
// its bound. A disk that thaws meanwhile gets the save; for one that stays
// frozen past the bound the engine gives the save up and says so (the
// process itself ends once the kernel lets the writer's blocked call go).
TEST(SettingsFrozenRoot, SigintWaitsBoundedForALateSave) {
    if (!own_mounts()) GTEST_SKIP() << "runs in its own mount namespace (settings_frozen_root)";
    const std::string gaveUp = "stop: saves the disk has not taken by now are lost";
    struct Row {
        const char* name;
        bool thaw;  // right after SIGINT, else once the engine gave the save up
    } rows[] = {{"thawed after SIGINT", true}, {"frozen past the bound", false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        FrozenPtzRun run;
        FROZEN_PTZ_UP(run);
        EngineProcess& eng = run.eng;
        Answer a = ask(run.ui, save_view(20, 3), false, 6000);
        ASSERT_TRUE(a.got && is_nack(a)) << "the save is late\n" << eng.output();
        eng.signal(SIGINT);
        if (r.thaw) {
            usleep(300 * 1000);
        } else {
            EXPECT_TRUE(eng.waitFor(gaveUp, std::chrono::seconds(30))) << "the exit waited without a bound";
        }
        run.disk.thaw();
        EXPECT_NE(eng.wait(std::chrono::seconds(30)), -1) << "the engine did not end after SIGINT";
        if (r.thaw) {
            EXPECT_NE(run.root.readFile("etc/uvc_param.conf").find("\"uvc0_view3\""), std::string::npos)
                << "the late save was lost at SIGINT\n" << eng.output();
        }
    }
}

}  // namespace
