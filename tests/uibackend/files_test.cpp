// Recordings on the USB disk, RTMP address import and the upgrade start,
// under a device root of their own with a stub `df` first on PATH.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "DevicePath.h"
#include "EngineProcess.h"
#include "UiproRecord_Desktop.h"
#include "UiproRtmp_Desktop.h"
#include "UiproVersion_Desktop.h"

using testsupport::TempDir;

namespace {

// The device root is read once per process: one for the whole program.
TempDir& root() {
    static TempDir* r = [] {
        auto* d = new TempDir;
        setenv("DEVICE_ROOT", d->path().c_str(), 1);
        setenv("STUB_LOG", d->file("stub-tools.log").c_str(), 1);
        std::string path = std::string(TEST_SUPPORT_DIR "/stubs:") + getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        return d;
    }();
    return *r;
}

void setDf(const char* line) { setenv("STUB_OUTPUT_df", line, 1); }
const char* kDfLine = "/dev/sda1 1000000 10 999990 1% /media/usb0";

std::string usb() { return root().file("media/usb0"); }

bool ffmpeg(const std::string& args, const std::string& out) {
    return system(("ffmpeg -hide_banner -loglevel error -y " + args + " '" + out + "'").c_str()) == 0;
}

void setPresent(bool on) {
    if (on)
        root().mkdirs("sys/bus/usb/devices/7-1");
    else
        rmdir(root().file("sys/bus/usb/devices/7-1").c_str());
}

class Files : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root().mkdirs("media/usb0");
        const std::string v = "-c:v mpeg4 -q:v 10";
        ASSERT_TRUE(ffmpeg("-f lavfi -i color=c=red:s=1280x720:r=5:d=65.4 " + v, usb() + "/a.mp4"));
        ASSERT_TRUE(ffmpeg("-f lavfi -i color=s=320x240:r=5:d=2 " + v, usb() + "/B.MP4"));
        ASSERT_TRUE(ffmpeg("-f lavfi -i color=s=640x360:r=5:d=2 " + v, usb() + "/clip.part1.mp4"));
        ASSERT_TRUE(ffmpeg("-f lavfi -i sine=d=2 -f lavfi -i color=s=320x240:r=5:d=2 -map 0:a -map 1:v " + v +
                               " -c:a aac",
                           usb() + "/d.mp4"));
        ASSERT_TRUE(ffmpeg("-f lavfi -i color=s=320x240:r=5:d=2 " + v, usb() + "/.hidden.mp4"));
        root().writeFile("media/usb0/c.txt", "not a recording");
        // Names that match but are no recordings: a FIFO (opening it would
        // block the UI thread for good), a link to it, a dangling link. A link
        // to a recording is listed under its own name.
        ASSERT_EQ(mkfifo((usb() + "/pipe").c_str(), 0644), 0);
        ASSERT_EQ(mkfifo((usb() + "/fifo.mp4").c_str(), 0644), 0);
        ASSERT_EQ(symlink("pipe", (usb() + "/tofifo.mp4").c_str()), 0);
        ASSERT_EQ(symlink("missing.mp4", (usb() + "/gone.mp4").c_str()), 0);
        ASSERT_EQ(symlink("a.mp4", (usb() + "/link.mp4").c_str()), 0);
    }
    void SetUp() override {
        setPresent(true);
        setDf(kDfLine);
        unlink(root().file("stub-tools.log").c_str());
    }
};

TEST_F(Files, RecordingListTable) {
    UiproRecord_Desktop rec;
    auto listing = std::async(std::launch::async, [&] { return rec.get_usb_record_files(); });
    if (listing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // A FIFO was opened: a writer lets the listing end so the test can fail.
        for (const char* f : {"/pipe", "/fifo.mp4"}) close(open((usb() + f).c_str(), O_WRONLY | O_NONBLOCK));
        ADD_FAILURE() << "the listing blocked on a FIFO";
    }
    QStringList l = listing.get();
    QStringList want = {"B", "00:00:02", "320*240", QString::fromStdString(usb() + "/B.MP4"),
                        "a", "00:01:05", "1280*720", QString::fromStdString(usb() + "/a.mp4"),
                        "clip", "00:00:02", "640*360", QString::fromStdString(usb() + "/clip.part1.mp4"),
                        "link", "00:01:05", "1280*720", QString::fromStdString(usb() + "/link.mp4")};
    EXPECT_EQ(l, want) << l.join("|").toStdString();
    EXPECT_STREQ(rec.mountDir(), usb().c_str()) << "the disk answer lives under the device root";
}

TEST_F(Files, NoDiskOrNoAnswer) {
    UiproRecord_Desktop rec;
    setPresent(false);
    EXPECT_EQ(rec.check_is_usb_disk_ok_for_record(), -1);
    EXPECT_TRUE(rec.get_usb_record_files().isEmpty());
    EXPECT_EQ(root().readFile("stub-tools.log").find("df"), std::string::npos) << "df never ran";
    setPresent(true);
    setDf("");
    EXPECT_EQ(rec.check_is_usb_disk_ok_for_record(), -2);
    EXPECT_TRUE(rec.get_usb_record_files().isEmpty()) << "an empty answer lists nothing, not the current folder";
    EXPECT_NE(root().readFile("stub-tools.log").find("df"), std::string::npos);
}

TEST_F(Files, FreeSpaceAfterTheReserve) {
    struct {
        uint64_t freeBytes;
        double want;
    } rows[] = {
        {104857600ull, 0.0},
        {104857600ull - 4096, -3},
        {0, -3},
        {8ull << 40, (double)((8ull << 40) / 1024 - 102400)},  // 8 TiB: no 32-bit wrap
    };
    for (auto& r : rows) EXPECT_EQ(UiproRecord_Desktop::spaceAfterReserve(r.freeBytes), r.want) << r.freeBytes;

    // Through the real statfs of the folder the disk answer names. Other
    // tests write to the same file system: the answer must lie between the
    // free space just before and just after it (a few tries).
    UiproRecord_Desktop rec;
    auto want = [] {
        struct statfs st;
        EXPECT_EQ(statfs(usb().c_str(), &st), 0);
        return UiproRecord_Desktop::spaceAfterReserve((uint64_t)st.f_bfree * st.f_bsize);
    };
    bool inside = false;
    double before = 0, got = 0, after = 0;
    for (int i = 0; i < 20 && !inside; ++i) {
        before = want();
        got = rec.check_is_usb_disk_ok_for_record();
        after = want();
        inside = got >= std::min(before, after) && got <= std::max(before, after);
    }
    EXPECT_TRUE(inside) << before << " " << got << " " << after;
}

TEST_F(Files, RenameStaysInTheFolderAndNeverReplaces) {
    UiproRecord_Desktop rec;
    root().writeFile("media/usb0/record_1.mp4", "one");
    root().writeFile("media/usb0/taken.mp4", "two");
    const QString old = QString::fromStdString(usb() + "/record_1.mp4");
    EXPECT_EQ(rec.rename_record_file(old, "taken"), "");
    EXPECT_EQ(root().readFile("media/usb0/taken.mp4"), "two");
    EXPECT_EQ(root().readFile("media/usb0/record_1.mp4"), "one");
    for (const char* bad : {"../x", "a/b", "", ".x", "..", "bad\nname"}) {
        EXPECT_EQ(rec.rename_record_file(old, bad), "") << bad;
        EXPECT_EQ(root().readFile("media/usb0/record_1.mp4"), "one") << bad;
    }
    EXPECT_EQ(access(root().file("media/x.mp4").c_str(), F_OK), -1);
    EXPECT_EQ(rec.rename_record_file("", "trip"), "");
    EXPECT_EQ(rec.rename_record_file(old, "trip"), QString::fromStdString(usb() + "/trip.mp4"));
    EXPECT_EQ(root().readFile("media/usb0/trip.mp4"), "one");
    unlink(root().file("media/usb0/trip.mp4").c_str());
    unlink(root().file("media/usb0/taken.mp4").c_str());
}

TEST_F(Files, RtmpAddressTable) {
    struct {
        const char* content;  // nullptr: no file
        const char* want;
        const char* line;
    } rows[] = {
        {"rtmp://a/live/1\nrtmp://b/live/2\n", "rtmp://b/live/2", "get url from u disk file OK"},
        {"rtmp://a/live/1\nshort\n", "rtmp://a/live/1", "get url from u disk file OK"},
        {"rtmp://a/live/1\r\n", "rtmp://a/live/1", "get url from u disk file OK"},
        {"rtmp://a/no-line-end", "rtmp://a/no-line-end", "get url from u disk file OK"},
        {"", "", "get url from u disk file OK"},
        {nullptr, "", "no rtmp set file"},
        // The address is handed on whole; its line in the log has no key.
        {"rtmp://h/live/ab@secret-key\nrtmp://k-secret@h:1935/live/x\n", "rtmp://k-secret@h:1935/live/x",
         "url:rtmp://h:1935/live\n"},
        {"rtmp://127.0.0.1:1\\secret-key\n", "rtmp://127.0.0.1:1\\secret-key", "url:rtmp://(address not shown)\n"},
        // The key as the application, with further segments: librtmp's
        // application is "secret-key/x".
        {"rtmp://h/secret-key/x/y\n", "rtmp://h/secret-key/x/y", "url:rtmp://h\n"},
    };
    UiproRtmp_Desktop r;
    for (auto& row : rows) {
        if (row.content)
            root().writeFile("rtmp.ini", row.content);
        else
            unlink(root().file("rtmp.ini").c_str());
        testing::internal::CaptureStdout();
        QString got = r.read_rtmp_url_from_u_file();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got.toStdString(), row.want) << (row.content ? row.content : "(none)");
        EXPECT_NE(out.find(row.line), std::string::npos) << out;
        EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    }
}

TEST_F(Files, UpgradeCheckAndStart) {
    UiproVersion_Desktop v;
    rmdir(root().file("media/usb0/orvex").c_str());
    EXPECT_EQ(v.check_is_usb_disk_ok_for_version(), -2);
    root().mkdirs("media/usb0/orvex");
    EXPECT_EQ(v.check_is_usb_disk_ok_for_version(), 0);
    setPresent(false);
    EXPECT_EQ(v.check_is_usb_disk_ok_for_version(), -1) << "even with the folder";

    // No script: -1 and the application keeps running.
    int rc = 1;
    QTimer::singleShot(0, [&] { rc = v.start_upgrade_software(); });
    QTimer::singleShot(500, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(QCoreApplication::exec(), 7);
    EXPECT_EQ(rc, -1);

    // A script that records its arguments: started detached without any, and
    // the application quits.
    root().mkdirs("usr/bin");
    const std::string marker = root().file("upgrade-ran");
    root().writeFile("usr/bin/execupdate.sh", "#!/bin/sh\necho \"args:$#\" > '" + marker + "'\n");
    chmod(root().file("usr/bin/execupdate.sh").c_str(), 0755);
    QTimer::singleShot(0, [&] { rc = v.start_upgrade_software(); });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(9); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(rc, 0);
    for (int i = 0; i < 500 && access(marker.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(root().readFile("upgrade-ran"), "args:0\n");
}

}  // namespace
