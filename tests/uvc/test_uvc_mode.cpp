// Capture-mode choice of a camera against a camera that lists modes: the
// mode kept or chosen, the bytes of the settings file, the mode list itself
// and its errors.
#include <errno.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DevicePath.h"
#include "EngineProcess.h"
#include "InputParamConf.h"
#include "InputsTestSupport.h"
#include "PraseCmdInfo.h"
#include "UvcInput.h"
#include "UvcModeCamera.h"
#include "UvcTestSupport.h"

using inputs_test::LogCapture;
using uvc_test::StderrCapture;

namespace {

// The whole program runs under one device root (it is read once).
testsupport::TempDir* g_root = nullptr;
class RootEnv : public ::testing::Environment {
public:
    void SetUp() override {
        g_root = new testsupport::TempDir();
        g_root->mkdirs("dev");
        setenv("DEVICE_ROOT", g_root->path().c_str(), 1);
    }
    void TearDown() override { delete g_root; }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new RootEnv);

std::vector<uint8_t> settings_bytes() {
    std::ifstream f(g_root->file("input_param.conf"), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void set_info(devInfo* d, const char* device, const char* format, const char* size, const char* fps) {
    memset(d, 0, sizeof *d);
    strcpy(d->device, device);
    strcpy(d->format, format);
    strcpy(d->size, size);
    strcpy(d->fps, fps);
}

class UvcMode : public ::testing::Test {
protected:
    void SetUp() override { set_v4l2_io(&cam); }
    void TearDown() override { set_v4l2_io(nullptr); }
    UvcModeCamera cam;
};

// One table over the rules: the configured mode is kept when the camera lists
// it (1080p30 also on a camera that lists 1080p60 only), otherwise the first
// candidate of the first format in the order MJPEG, H.264, YUYV is taken at
// most at 30 fps and written to the camera's record of the settings file.
TEST_F(UvcMode, ChoiceTableAndSettingsFileBytes) {
    struct Row {
        const char* what;
        const char* camera;
        const char* device;
        const char* cfg[3];  // format, size, fps
        const char* want[3];
        const char* log;
    } rows[] = {
        {"1080p30 kept on a 1080p60 camera", "MJPG:1920x1080@60", "/dev/video20", {"mjpeg", "1920x1080", "30"},
         {"mjpeg", "1920x1080", "30"}, "the param is right, do not need modify"},
        {"720p30 on a 720p60 camera: first candidate", "MJPG:1280x720@60,1920x1080@30", "/dev/video20",
         {"mjpeg", "1280x720", "30"}, {"mjpeg", "1920x1080", "30"}, "modify param, mjepg"},
        {"frame rate capped at 30", "MJPG:1280x720@60", "/dev/video30", {"mjpeg", "640x480", "30"},
         {"mjpeg", "1280x720", "30"}, "modify param, mjepg"},
        {"1080p30 before 720p60", "MJPG:1280x720@60,1920x1080@30", "/dev/video20", {"h264", "800x600", "30"},
         {"mjpeg", "1920x1080", "30"}, "modify param, mjepg"},
        {"equal areas: larger width x fps", "MJPG:1280x720@30,960x960@60", "/dev/video20",
         {"mjpeg", "640x480", "30"}, {"mjpeg", "960x960", "30"}, "modify param, mjepg"},
        {"H.264 before YUYV", "YUYV:1920x1080@30;H264:1280x720@25", "/dev/video20", {"mjpeg", "1920x1080", "30"},
         {"h264", "1280x720", "25"}, "modify param, h264"},
        {"2560x1440 never a candidate", "MJPG:2560x1440@30,640x480@30", "/dev/video20",
         {"mjpeg", "2560x1440", "30"}, {"mjpeg", "640x480", "30"}, "modify param, mjepg"},
        {"unknown formats are not listed as YUYV", "YUYV:640x480@30;NV12:1920x1080@30", "/dev/video30",
         {"mjpeg", "1920x1080", "30"}, {"rawvideo", "640x480", "30"}, "modify param, rawvideo"},
        {"raw mode kept", "YUYV:640x480@30", "/dev/video20", {"rawvideo", "640x480", "30"},
         {"rawvideo", "640x480", "30"}, "the param is right, do not need modify"},
        {"no candidate: unchanged", "NV12:1920x1080@30", "/dev/video20", {"mjpeg", "1920x1080", "30"},
         {"mjpeg", "1920x1080", "30"}, nullptr},
    };
    g_root->writeFile("dev/video20", "");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(build_default_input_param_conf(), 0);
        std::vector<uint8_t> before = settings_bytes();
        ASSERT_EQ(before.size(), INPUT_PARAM_CONF_SIZE);
        ASSERT_TRUE(cam.parse(r.camera));
        devInfo info;
        set_info(&info, r.device, r.cfg[0], r.cfg[1], r.cfg[2]);
        LogCapture log;
        EXPECT_EQ(change_uvc_input_param(&info), 0);
        EXPECT_STREQ(info.format, r.want[0]);
        EXPECT_STREQ(info.size, r.want[1]);
        EXPECT_STREQ(info.fps, r.want[2]);
        std::string out = log.text();
        if (r.log) EXPECT_NE(out.find(r.log), std::string::npos) << out;
        if (!r.log) EXPECT_EQ(out.find("modify param"), std::string::npos) << out;

        // Only the format, size and frame-rate texts of the camera's record may
        // differ, and they hold the new texts. The capture thread does not
        // wait for the disk: the writer puts the record in place soon after.
        bool written = r.log && strstr(r.log, "modify param");
        size_t rec = IPC_OFF_DEVINFO + (strcmp(r.device, "/dev/video30") == 0 ? 0 : 1) * sizeof(devInfo);
        std::vector<uint8_t> expect = before;
        if (written) {
            memcpy(&expect[rec + 101], info.format, 20);
            memcpy(&expect[rec + 121], info.size, 20);
            memcpy(&expect[rec + 141], info.fps, 10);
        }
        std::vector<uint8_t> after = settings_bytes();
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             after != expect && std::chrono::steady_clock::now() < end; usleep(10 * 1000))
            after = settings_bytes();
        ASSERT_EQ(after.size(), INPUT_PARAM_CONF_SIZE);
        EXPECT_EQ(after, expect);
    }
    EXPECT_EQ(change_uvc_input_param(nullptr), -1);
}

TEST(UvcModeOrder, CompareUvcFormat) {
    EXPECT_TRUE(compare_uvc_format({1920, 1080, 30}, {1280, 720, 60}));
    EXPECT_FALSE(compare_uvc_format({1280, 720, 60}, {1920, 1080, 30}));
    EXPECT_TRUE(compare_uvc_format({960, 960, 60}, {1280, 720, 30}));
    EXPECT_FALSE(compare_uvc_format({1280, 720, 30}, {1280, 720, 30}));
}

// The records: rate = denominator / numerator (0 without numerator), nothing
// above 1920x1080 by area or height, unknown formats left out, and nothing
// past the caller's buffer.
TEST_F(UvcMode, ModeListRecords) {
    ASSERT_TRUE(cam.parse("MJPG:1920x1080@30,1920x1080@0/30,1280x720@1001/30000,2560x1440@30,1920x1200@30;"
                          "NV12:640x480@30;YUYV:1440x1080@30;H264:1920x1080@60"));
    uint8_t rec[64];
    uint32_t len = 0;
    ASSERT_EQ(get_info_str_uvc("/dev/video20", rec, &len, sizeof rec), 0);
    const std::vector<uint8_t> want = {0, 0x80, 0x07, 0x38, 0x04, 30, 0, 0x80, 0x07, 0x38, 0x04, 0,
                                       0, 0x00, 0x05, 0xD0, 0x02, 29, 1, 0xA0, 0x05, 0x38, 0x04, 30,
                                       2, 0x80, 0x07, 0x38, 0x04, 60};
    ASSERT_EQ(len, want.size());
    EXPECT_EQ(std::vector<uint8_t>(rec, rec + len), want);

    memset(rec, 0xEE, sizeof rec);
    ASSERT_EQ(get_info_str_uvc("/dev/video20", rec, &len, 14), 0);
    EXPECT_EQ(len, 12u);
    EXPECT_EQ(rec[12], 0xEE) << "written past the buffer";
}

// Errors end the listing of that camera only; a failed capability query
// other than "not V4L2" (a camera pulled out meanwhile) does not end the
// engine.
TEST_F(UvcMode, ModeListErrors) {
    uint8_t rec[64];
    uint32_t len = 0;
    struct Row {
        const char* what;
        int queryErrno;
        bool noCapture, notChar;
        const char* log;
    } rows[] = {
        {"not V4L2", EINVAL, false, false, "/dev/video20 is no V4L2 device"},
        {"pulled out during the query", ENODEV, false, false, "VIDIOC_QUERYCAP, 19"},
        {"no capture", 0, true, false, "/dev/video20 is no video capture device"},
        {"not a character device", 0, false, true, "/dev/video20 is no device"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cam.queryCapErrno = r.queryErrno;
        cam.noCapture = r.noCapture;
        cam.notCharDevice = r.notChar;
        StderrCapture err;
        EXPECT_EQ(get_info_str_uvc("/dev/video20", rec, &len), -1);
        EXPECT_NE(err.text().find(r.log), std::string::npos) << err.text();
    }
    EXPECT_EQ(get_info_str_uvc(nullptr, rec, &len), -1);
    EXPECT_EQ(get_info_str_uvc("/dev/video20", nullptr, &len), -1);

    // The system's devices: a missing node and a plain file.
    set_v4l2_io(nullptr);
    g_root->writeFile("dev/video21", "");
    StderrCapture err;
    EXPECT_EQ(get_info_str_uvc("/dev/video99", rec, &len), -1);
    EXPECT_EQ(get_info_str_uvc("/dev/video21", rec, &len), -1);
    EXPECT_NE(err.text().find("Cannot identify '/dev/video99': 2"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("/dev/video21 is no device"), std::string::npos) << err.text();
}

// For PC runs a camera slot lists the modes its environment variable names.
TEST(UvcModeEnv, EnvironmentCameraListsItsModes) {
    set_v4l2_io(nullptr);
    setenv("UVC_MODES_VIDEO30", "H264:1280x720@30", 1);
    uint8_t rec[16];
    uint32_t len = 0;
    EXPECT_EQ(get_info_str_uvc("/dev/video30", rec, &len, sizeof rec), 0);
    EXPECT_EQ(std::vector<uint8_t>(rec, rec + len), (std::vector<uint8_t>{2, 0x00, 0x05, 0xD0, 0x02, 30}));
    unsetenv("UVC_MODES_VIDEO30");
    EXPECT_EQ(uvc_mode_camera_for("/dev/video30"), nullptr);
}

}  // namespace
