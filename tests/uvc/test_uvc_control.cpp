// Camera controls against the fake camera: which controls a query makes
// usable, the values sent for percentages and moves, the extension-unit
// commands, the view presets file, and three threads on one camera.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DevicePath.h"
#include "EngineProcess.h"
#include "InputsTestSupport.h"
#include "OrvxUvcControl.h"
#include "UvcModeCamera.h"
#include "StoredFileLeftovers.h"
#include "UvcViewPresets.h"

using inputs_test::LogCapture;

namespace {

testsupport::TempDir* g_root = nullptr;
// Gives the whole run one temporary folder as the device root. GoogleTest owns the registered
// object and calls its SetUp before the first test, so DEVICE_ROOT is already set when a fixture
// or the controller looks up a path.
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

// A PTZ camera: every table control but Hue (disabled) and Sharpness (a
// range of one value), and continuous zoom.
const char* const kPtzCamera =
    "Pan (Absolute)=-100,100,1,0,0;Tilt (Absolute)=-50,50,1,10,0;Zoom, Absolute=100,500,1,100,100;"
    "Focus, Auto=0,1,1,1,1;Pan (Speed)=-10,10,1,0,0;Tilt (Speed)=-10,10,1,0,0;Zoom, Continuous=-10,10,1,0,0;"
    "Brightness=0,255,1,128,128;Contrast=0,100,1,50,50;Saturation=0,100,1,50;Hue=-180,180,1,0,0,off;"
    "Sharpness=5,5,1,5;White Balance Temperature, Auto=0,1,1,1;White Balance Temperature=2800,6500,10,4600";

using Sent = std::pair<uint32_t, int32_t>;
// Takes the recorded writes in the order they were sent and keeps those that carry a control id.
// Taking empties the record, so a second call sees only newer writes.
std::vector<Sent> sent_controls(UvcModeCamera& cam) {
    std::vector<Sent> out;
    for (const auto& w : cam.takeWrites())
        if (w.id) out.push_back({w.id, w.value});
    return out;
}

const std::string kPresetFile = "etc/uvc_param.conf";
// Reads the file from disk each time, so a check sees what was really stored and not what the
// presets code holds in memory.
std::string preset_text() { return g_root->readFile(kPresetFile); }

// Puts a fake camera behind the V4L2 calls and starts each test without a presets file. A test
// that needs usable controls calls query() first, because a new controller has none.
class UvcControl : public ::testing::Test {
protected:
    void SetUp() override {
        // An entry reads name=minimum,maximum,step,default,current. Without a fifth value the
        // current value starts at the default. Tilt has default 10 and current 0, so a reset can
        // be told from a move that changes nothing.
        ASSERT_TRUE(cam.parseControls(kPtzCamera));
        set_v4l2_io(&cam);
        // One of the tests removes this folder, so it is made again here whatever the order of the
        // tests.
        g_root->mkdirs("etc");
        // Both the file and the text held in memory have to go, or views saved by an earlier test
        // would turn up in this one.
        unlink(g_root->file(kPresetFile).c_str());
        uvc_presets_forget();  // the presets are read from the file once
    }
    // The camera is a member of the fixture and is destroyed with it, so the global pointer to it
    // is cleared first.
    void TearDown() override { set_v4l2_io(nullptr); }
    // Camera index 1 ("/dev/video30"), its controls queried.
    void query() {
        ASSERT_EQ(ctl.queryControls(), 0);
        // Empties the record, so the checks that follow see only writes made after the query.
        cam.takeWrites();
    }
    UvcModeCamera cam;
    // The index also forms the key in the presets file: view 2 of this camera is stored as
    // uvc1_view2.
    OrvxUvcControl ctl{1};
};

TEST_F(UvcControl, QueryKeepsExactNamesWithARange) {
    struct Row {
        const char* controls;
        int param;
        uint8_t supported;
        int32_t min, max, step, current;
    };
    // For the absolute moves, a range of 100 or more is cut into hundredths: pan -100 to 100 gives
    // 200 / 100 = 2 and zoom 100 to 500 gives 4. The hex number after # sets the control id, so
    // those rows have the real id under a name that differs in case, a space or brackets. The name
    // alone makes them unusable, while the current value is still read.
    const Row rows[] = {
        {kPtzCamera, UVC_BRIGHTNESS, 1, 0, 255, 1, 128},
        {kPtzCamera, UVC_PAN_ABSOLUTE, 1, -100, 100, 2, 0},     // range 200: a hundredth
        {kPtzCamera, UVC_TILT_ABSOLUTE, 1, -50, 50, 1, 0},      // range 100
        {kPtzCamera, UVC_ZOOM_ABSOLUTE, 1, 100, 500, 4, 100},
        {kPtzCamera, UVC_WHITE_BALANCE_TEMPERATURE, 1, 2800, 6500, 10, 4600},  // not a move: own step
        {kPtzCamera, UVC_SHARPNESS, 0, 5, 5, 1, 5},             // no range
        {kPtzCamera, UVC_HUE, 0, 0, 0, 0, 0},                   // disabled
        {"Tilt (Absolute)=0,99,3,0", UVC_TILT_ABSOLUTE, 1, 0, 99, 3, 0},  // range 99 keeps its step
        {"brightness#00980900=0,255,1,128", UVC_BRIGHTNESS, 0, 0, 0, 0, 128},
        {"Brightness #00980900=0,255,1,128", UVC_BRIGHTNESS, 0, 0, 0, 0, 128},
        {"Pan Absolute#009a0908=-100,100,1,7", UVC_PAN_ABSOLUTE, 0, 0, 0, 0, 7},
        // A second query forgets what the first found.
        {"Contrast=0,100,1,50", UVC_BRIGHTNESS, 0, 0, 0, 0, 0},
    };
    // One controller goes through all the rows, so an entry left over from an earlier query would
    // show up in a later row.
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.controls).substr(0, 40) + " param " + std::to_string(r.param));
        ASSERT_TRUE(cam.parseControls(r.controls));
        ASSERT_EQ(ctl.queryControls(), 0);
        UvcControlEntry e = ctl.entry(r.param);
        EXPECT_EQ(e.supported, r.supported);
        EXPECT_EQ(e.minimum, r.min);
        EXPECT_EQ(e.maximum, r.max);
        EXPECT_EQ(e.step, r.step);
        EXPECT_EQ(e.current, r.current);  // read with G_CTRL whether usable or not
    }
}

// The return values differ by method: setControl and getControl give 1 for success and 0 for a
// refusal, while queryControls and the move handler give 0 for success and -1 when the camera
// cannot be opened.
TEST_F(UvcControl, RefusesWhatItCannotAddress) {
    LogCapture log;
    int v = -1;
    // Before the first query nothing is usable.
    EXPECT_EQ(ctl.getControl(UVC_BRIGHTNESS, &v, true), 0);
    EXPECT_EQ(ctl.setControl(UVC_BRIGHTNESS, 50, true), 0);
    // A move whose control is not usable still returns 0; it just sends nothing.
    EXPECT_EQ(ctl.orvx_uvc_control_handle(3), 0);
    EXPECT_TRUE(sent_controls(cam).empty());
    query();
    // The refusals here have different grounds: an index past the end of the table, a negative
    // index, and Hue, which the camera lists as disabled.
    EXPECT_EQ(ctl.setControl(UVC_PARAM_COUNT, 1, false), 0);
    EXPECT_EQ(ctl.getControl(-1, &v, false), 0);
    EXPECT_EQ(ctl.setControl(UVC_HUE, 1, false), 0);
    EXPECT_TRUE(sent_controls(cam).empty());
    std::string text = log.text();
    EXPECT_NE(text.find("can not get or set"), std::string::npos);
    EXPECT_NE(text.find("wrong param_no"), std::string::npos);

    // No device node: the query and everything after it fail.
    set_v4l2_io(nullptr);
    // A second capture starts here, so the message it finds must come from the calls made without
    // a camera.
    LogCapture log2;
    EXPECT_EQ(ctl.queryControls(), -1);
    EXPECT_EQ(ctl.getControl(UVC_BRIGHTNESS, &v, false), 0);
    EXPECT_EQ(ctl.orvx_uvc_control_handle(0), -1);
    EXPECT_NE(log2.text().find("open error"), std::string::npos);
}

TEST_F(UvcControl, PercentagesAndRawValues) {
    struct Row {
        const char* controls;
        int param;
        int value;
        bool percent;
        int32_t sent;
    };
    // A percentage becomes minimum + range * percent / 100, rounded down for Brightness: 255 * 50
    // / 100 is 127.5 and 127 is sent. Hue at 25 gives -180 + 90 = -90. For Contrast the range of
    // 4000000000 times 75 does not fit in 32 bits, so the sum needs a wider type.
    const Row rows[] = {
        {"Brightness=0,255,1,128", UVC_BRIGHTNESS, 50, true, 127},
        {"Brightness=0,255,1,128", UVC_BRIGHTNESS, 100, true, 255},
        {"Brightness=0,255,1,128", UVC_BRIGHTNESS, 0, true, 0},
        {"Brightness=0,255,1,128", UVC_BRIGHTNESS, 255, true, 255},  // a byte above 100 counts as 100
        {"Brightness=0,255,1,128", UVC_BRIGHTNESS, 300, false, 300},  // raw goes as it is
        {"Hue=-180,180,1,0", UVC_HUE, 25, true, -90},
        {"Contrast=-2000000000,2000000000,1,0", UVC_CONTRAST, 75, true, 1000000000},  // no 32-bit overflow
        {"White Balance Temperature, Auto=0,1,1,0", UVC_WHITE_BALANCE_AUTO, 1, false, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.controls) + " value " + std::to_string(r.value));
        ASSERT_TRUE(cam.parseControls(r.controls));
        query();
        EXPECT_EQ(ctl.setControl(r.param, r.value, r.percent), 1);
        // Comparing the whole list also proves that one call makes exactly one write.
        EXPECT_EQ(sent_controls(cam), (std::vector<Sent>{{ctl.entry(r.param).id, r.sent}}));
    }

    struct GetRow {
        int32_t current;
        bool percent;
        int expected;
    };
    ASSERT_TRUE(cam.parseControls("Brightness=0,255,1,128"));
    query();
    // Reading back rounds down as well: 127 * 100 / 255 is 49.8 and gives 49, so a control set to
    // 50 percent reads as 49.
    for (const GetRow& g : std::vector<GetRow>{{127, true, 49}, {255, true, 100}, {0, true, 0}, {200, false, 200}}) {
        cam.setValue(V4L2_CID_BRIGHTNESS, g.current);  // read fresh from the camera
        int v = -1;
        EXPECT_EQ(ctl.getControl(UVC_BRIGHTNESS, &v, g.percent), 1);
        EXPECT_EQ(v, g.expected) << g.current;
    }
}

// Runs each action number from a known camera position and compares the exact writes, in order,
// and the log line.
TEST_F(UvcControl, MoveActions) {
    struct Row {
        int action;
        int32_t panBefore;
        std::vector<Sent> sent;
        const char* log;
    };
    // A step is added to the position read from the camera and held inside the range: pan 99 + 2
    // is sent as 100, and zoom 100 - 4 as 100. At the limit the value is sent again, not skipped.
    // Resets send the camera's default values, which is why tilt goes to 10. Speed actions send 0,
    // the minimum or the maximum. Action 18 is unknown and sends nothing, yet returns 0.
    const Row rows[] = {
        {3, 99, {{V4L2_CID_PAN_ABSOLUTE, 100}}, "set pan_absolute success"},
        {3, 100, {{V4L2_CID_PAN_ABSOLUTE, 100}}, "set pan_absolute success"},
        {2, -99, {{V4L2_CID_PAN_ABSOLUTE, -100}}, "set pan_absolute success"},
        {2, 40, {{V4L2_CID_PAN_ABSOLUTE, 38}}, "set pan_absolute success"},
        {0, 0, {{V4L2_CID_TILT_ABSOLUTE, 1}}, "set tilt_absolute success"},
        {1, 0, {{V4L2_CID_TILT_ABSOLUTE, -1}}, "set tilt_absolute success"},
        {4, 0, {{V4L2_CID_ZOOM_ABSOLUTE, 104}}, "set zoom_absolute success"},
        {5, 0, {{V4L2_CID_ZOOM_ABSOLUTE, 100}}, "set zoom_absolute success"},
        {6, 0, {{V4L2_CID_PAN_ABSOLUTE, 0}, {V4L2_CID_TILT_ABSOLUTE, 10}}, "reset tilt_absolute success"},
        {7, 0, {{V4L2_CID_ZOOM_ABSOLUTE, 100}}, "reset zoom_absolute success"},
        {8, 0, {{V4L2_CID_PAN_SPEED, 0}}, "set pan_stop success"},
        {9, 0, {{V4L2_CID_PAN_SPEED, -10}}, "set pan_left success"},
        {10, 0, {{V4L2_CID_PAN_SPEED, 10}}, "set pan_right success"},
        {11, 0, {{V4L2_CID_TILT_SPEED, 0}}, "set tilt_stop success"},
        {12, 0, {{V4L2_CID_TILT_SPEED, 10}}, "set tilt_up success"},
        {13, 0, {{V4L2_CID_TILT_SPEED, -10}}, "set tilt_down success"},
        {14, 0, {{V4L2_CID_ZOOM_CONTINUOUS, 0}}, "set zoom_stop success"},
        {15, 0, {{V4L2_CID_ZOOM_CONTINUOUS, 10}}, "set zoom_in success"},
        {16, 0, {{V4L2_CID_ZOOM_CONTINUOUS, -10}}, "set zoom_de success"},
        {17, 0,
         {{V4L2_CID_PAN_ABSOLUTE, 0}, {V4L2_CID_TILT_ABSOLUTE, 10}, {V4L2_CID_ZOOM_ABSOLUTE, 100}},
         "reset zoom_absolute success"},
        {18, 0, {}, nullptr},
    };
    query();
    for (const Row& r : rows) {
        SCOPED_TRACE("action " + std::to_string(r.action));
        // The camera sits where the row says, whoever moved it there.
        cam.setValue(V4L2_CID_PAN_ABSOLUTE, r.panBefore);
        // Tilt and zoom go back to the same start for each row, so no row depends on the moves
        // before it.
        cam.setValue(V4L2_CID_TILT_ABSOLUTE, 0);
        cam.setValue(V4L2_CID_ZOOM_ABSOLUTE, 100);
        LogCapture log;
        EXPECT_EQ(ctl.orvx_uvc_control_handle(r.action), 0);
        EXPECT_EQ(sent_controls(cam), r.sent);
        if (r.log) {
            EXPECT_NE(log.text().find(r.log), std::string::npos) << log.text();
        }
    }
    // A camera without pan gets no pan moves.
    ASSERT_TRUE(cam.parseControls("Tilt (Absolute)=-50,50,1,0"));
    query();
    EXPECT_EQ(ctl.orvx_uvc_control_handle(3), 0);
    EXPECT_EQ(ctl.orvx_uvc_control_handle(17), 0);
    // The pan step sends nothing, and the full reset skips pan and zoom, leaving a single write of
    // tilt's default 0.
    EXPECT_EQ(sent_controls(cam), (std::vector<Sent>{{V4L2_CID_TILT_ABSOLUTE, 0}}));
}

// Checks the exact bytes of the tracking and dormant commands, then the failure path of a camera
// that has no extension unit.
TEST_F(UvcControl, ExtensionUnitCommands) {
    cam.xuUnit = 254;  // the last unit searched
    cam.xuData[3][0] = 5;
    cam.xuData[3][1] = 0x42;
    std::vector<uint8_t> trackOff(60, 0), trackOn(60, 0);
    // The 0x42 in byte 1 comes from the camera and has to return unchanged in both writes, so the
    // command must read the current data before it writes. Byte 0 goes from 5 to 0 on the first
    // call and to 1 on the second.
    trackOff[1] = trackOn[1] = 0x42;
    trackOn[0] = 1;
    EXPECT_EQ(ctl.controlHandle_track(), 0);
    EXPECT_EQ(ctl.controlHandle_track(), 0);
    std::vector<uint8_t> sleep = {0xAA, 0x00, 0x0E, 0x12, 0x33, 0x00, 0xF4, 0xE0, 0x00, 0xE1, 0x13, 0xC2, 0x01, 0x03};
    std::vector<uint8_t> wake = {0xAA, 0x00, 0x0E, 0x12, 0x00, 0x33, 0x34, 0xD1, 0x00, 0xE1, 0x13, 0xC2, 0x01, 0x01};
    // The commands are sent as full 60-byte blocks, so the rest is filled with zeros.
    sleep.resize(60, 0);
    wake.resize(60, 0);
    // The calls alternate, and a new controller begins with the sleep command; the third call
    // shows that it comes round again.
    EXPECT_EQ(ctl.controlHandle_dormant(), 0);
    EXPECT_EQ(ctl.controlHandle_dormant(), 0);
    EXPECT_EQ(ctl.controlHandle_dormant(), 0);
    struct Want {
        uint8_t selector;
        std::vector<uint8_t> data;
    };
    const std::vector<Want> want = {{3, trackOff}, {3, trackOn}, {2, sleep}, {2, wake}, {2, sleep}};
    auto writes = cam.takeWrites();
    // The loop below indexes both lists, so a different count has to end the test here.
    ASSERT_EQ(writes.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(writes[i].unit, 254) << i;
        EXPECT_EQ(writes[i].selector, want[i].selector) << i;
        EXPECT_EQ(writes[i].data, want[i].data) << i;
    }

    // Without an extension unit nothing is sent.
    cam.xuUnit = -1;
    LogCapture log;
    EXPECT_EQ(ctl.controlHandle_track(), -1);
    EXPECT_EQ(ctl.controlHandle_dormant(), -1);
    uint8_t buf[60] = {0};
    // The plain read and write report failure as 0, unlike the two commands above, which return
    // -1. The number in the log message is the selector, the second argument.
    EXPECT_EQ(ctl.getControl_xu(3, 3, 60, buf), 0);
    EXPECT_EQ(ctl.setControl_xu(3, 2, 60, buf), 0);
    EXPECT_TRUE(cam.takeWrites().empty());
    EXPECT_NE(log.text().find("getcontrol 3 failed"), std::string::npos);
    EXPECT_NE(log.text().find("setControl 2 failed"), std::string::npos);
}

// Works on text alone, with no camera or file: the old file content goes in and the new content
// comes out.
TEST(UvcViewPresets, StoreInto) {
    // The order is fixed: pan, tilt, zoom, auto focus, pan speed, tilt speed, as in the text
    // below.
    const int32_t v[6] = {-10, 20, 300, 1, 0, -5};
    const std::string view =
        R"({"pan_absolute":-10,"tilt_absolute":20,"zoom_absolute":300,"auto_focus":1,"pan_speed":0,"tilt_speed":-5})";
    struct Row {
        std::string before, after;
    };
    // Storing merges into what is there. Other views and unknown members such as x stay, a
    // replaced member keeps its place, and new members go to the end. A view that is not an object
    // is replaced whole. The outer object counts as one level, so seven nested arrays make eight
    // levels and are kept, while eight arrays make nine and the old content is dropped.
    const Row rows[] = {
        {uvc_view_default_text(), R"({"uvc1_view2":)" + view + "}"},
        {"", R"({"uvc1_view2":)" + view + "}"},
        {"[1,2]", R"({"uvc1_view2":)" + view + "}"},  // not an object: empty
        {"{\"uvc1_view2\":", R"({"uvc1_view2":)" + view + "}"},
        {"{ \"uvc0_view2\" : {\"pan_absolute\": 4} }",
         R"({"uvc0_view2":{"pan_absolute":4},"uvc1_view2":)" + view + "}"},
        {R"({"uvc1_view2":{"zoom_absolute":7,"x":1}})",
         R"({"uvc1_view2":{"zoom_absolute":300,"x":1,"pan_absolute":-10,"tilt_absolute":20,"auto_focus":1,"pan_speed":0,"tilt_speed":-5}})"},
        {R"({"uvc1_view2":3,"a":1})", R"({"uvc1_view2":)" + view + R"(,"a":1})"},
        // Far deeper or larger than a preset file: empty, not parsed.
        {R"({"a":)" + std::string(150000, '[') + std::string(150000, ']') + "}", R"({"uvc1_view2":)" + view + "}"},
        {R"({"a":)" + std::string(8, '[') + std::string(8, ']') + "}", R"({"uvc1_view2":)" + view + "}"},
        {R"({"a":")" + std::string(70000, 'x') + R"("})", R"({"uvc1_view2":)" + view + "}"},
        // The deepest a kept file may be.
        {R"({"a":)" + std::string(7, '[') + std::string(7, ']') + "}",
         R"({"a":)" + std::string(7, '[') + std::string(7, ']') + R"(,"uvc1_view2":)" + view + "}"},
    };
    for (const Row& r : rows) EXPECT_EQ(uvc_view_store(r.before, 1, 2, v), r.after) << r.before;
}

TEST_F(UvcControl, SaveIntoMissingFileAndRefuseViewSeven) {
    query();
    // The camera is moved behind the controller's back, so the saved -20 and 260 can only come
    // from reading it at save time.
    cam.setValue(V4L2_CID_PAN_ABSOLUTE, -20);
    cam.setValue(V4L2_CID_ZOOM_ABSOLUTE, 260);
    EXPECT_EQ(ctl.save_view_data(2), 0);
    const std::string saved = preset_text();
    EXPECT_EQ(saved,
              R"({"uvc1_view2":{"pan_absolute":-20,"tilt_absolute":0,"zoom_absolute":260,"auto_focus":1,"pan_speed":0,"tilt_speed":0}})");
    // Views 7 and 0 lie just outside the range that can be saved, 1 to 6, and a refusal must leave
    // the file as it was.
    EXPECT_EQ(ctl.save_view_data(7), -1);
    EXPECT_EQ(ctl.save_view_data(0), -1);
    EXPECT_EQ(preset_text(), saved);
    EXPECT_TRUE(sent_controls(cam).empty());  // saving moves nothing
    EXPECT_TRUE(testsupport::stored_file_leftovers(g_root->file(kPresetFile)).empty());

    // The folder is missing: nothing can be created.
    unlink(g_root->file(kPresetFile).c_str());
    // rmdir removes only an empty folder, so the presets file has to be deleted before it.
    rmdir(g_root->file("etc").c_str());
    // Drops the text held in memory, so the save has to begin from the file again.
    uvc_presets_forget();
    LogCapture log;
    EXPECT_EQ(ctl.save_view_data(1), -1);
    EXPECT_NE(log.text().find("Error: Failed to create default profile!"), std::string::npos);
}

// Follows one view through save, recall and a repeated recall, with the camera moving on its own
// in between.
TEST_F(UvcControl, PresetsHoldWhereTheCameraIs) {
    query();
    // A speed move, then the camera stops somewhere on its own.
    EXPECT_EQ(ctl.orvx_uvc_control_handle(10), 0);
    // A speed move has no known end position, so 37 stands for wherever the camera stopped; the
    // saved view must hold it.
    cam.setValue(V4L2_CID_PAN_ABSOLUTE, 37);
    EXPECT_EQ(ctl.orvx_uvc_control_handle(8), 0);
    EXPECT_EQ(ctl.save_view_data(2), 0);
    EXPECT_NE(preset_text().find(R"("pan_absolute":37,)"), std::string::npos) << preset_text();
    cam.takeWrites();

    // Recall sends only what differs from where the camera is.
    EXPECT_EQ(ctl.orvx_uvc_control_handle(4), 0);  // zoom 104
    cam.setValue(V4L2_CID_TILT_ABSOLUTE, 9);       // tracked on its own
    cam.takeWrites();
    EXPECT_EQ(ctl.change_view(2), 0);
    // Pan is still at the stored 37 and is left out. Tilt goes from 9 back to 0 and zoom from 104
    // back to 100.
    EXPECT_EQ(sent_controls(cam), (std::vector<Sent>{{V4L2_CID_TILT_ABSOLUTE, 0}, {V4L2_CID_ZOOM_ABSOLUTE, 100}}));
    EXPECT_EQ(ctl.currentView(), 2);

    // The current view again: nothing.
    LogCapture log;
    // Pan no longer matches the stored view, yet the recall is refused: the view number is
    // compared, not the position.
    cam.setValue(V4L2_CID_PAN_ABSOLUTE, 0);
    EXPECT_EQ(ctl.change_view(2), -1);
    EXPECT_TRUE(sent_controls(cam).empty());
    EXPECT_NE(log.text().find("same view no"), std::string::npos);

    // A view never stored is taken without moving.
    EXPECT_EQ(ctl.change_view(5), 0);
    EXPECT_TRUE(sent_controls(cam).empty());
    EXPECT_EQ(ctl.currentView(), 5);
}

TEST_F(UvcControl, RecallWithoutFileTakesTheView) {
    query();
    LogCapture log;
    // Without a file the call returns -1 but the view number still changes. With a file that lacks
    // the view, the call returns 0.
    EXPECT_EQ(ctl.change_view(4), -1);
    EXPECT_NE(log.text().find("no uvc_param file"), std::string::npos);
    EXPECT_EQ(ctl.currentView(), 4);
    EXPECT_TRUE(sent_controls(cam).empty());
    // A file that is not an object holds no views.
    g_root->writeFile(kPresetFile, "[\"uvc1_view3\"]");
    uvc_presets_forget();
    EXPECT_EQ(ctl.change_view(3), 0);
    EXPECT_TRUE(sent_controls(cam).empty());
    EXPECT_EQ(ctl.currentView(), 3);
}

// What sits at the file's path or its temporary name is never followed: a
// FIFO is not read (it would block), a link planted at the temporary name is
// not written through.
TEST_F(UvcControl, PresetFileIsReadOnlyWhenRegularAndWrittenWithoutLinks) {
    query();
    const std::string path = g_root->file(kPresetFile);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opening a FIFO for reading waits for a writer, so the recall runs in its own thread and a
    // hang becomes a failed check after 10 seconds.
    auto recall = std::async(std::launch::async, [&] { return ctl.change_view(3); });
    if (recall.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "a FIFO at the presets path blocks the recall";
        // Opening the write end releases a reader that is stuck in open, and closing it gives that
        // reader end of file. Without this the wait below, and the future's destructor, would not
        // return.
        int w = open(path.c_str(), O_WRONLY | O_NONBLOCK);  // let it end
        close(w);
        recall.wait();
    }
    EXPECT_TRUE(sent_controls(cam).empty());
    unlink(path.c_str());

    g_root->writeFile("victim", "keep");
    // The link sits where the save puts its temporary file. The save must still succeed, and the
    // file the link points to must keep its content.
    ASSERT_EQ(symlink(g_root->file("victim").c_str(), (path + ".tmp").c_str()), 0);
    EXPECT_EQ(ctl.save_view_data(2), 0);
    EXPECT_EQ(g_root->readFile("victim"), "keep");
    EXPECT_NE(preset_text().find(R"({"uvc1_view2":{"pan_absolute":0,)"), std::string::npos) << preset_text();
    EXPECT_TRUE(testsupport::stored_file_leftovers(path).empty());
}

// The command thread, the Bluetooth remote and the dongle on one camera: no
// step is lost, and the presets file stays whole.
TEST_F(UvcControl, ThreeThreadsOnOneCamera) {
    // The pan range of 2000 gives a step of 20, so 40 steps one way reach 800 at most. The limit
    // of 1000 is not met, and no step is cut short by it.
    ASSERT_TRUE(cam.parseControls(
        "Pan (Absolute)=-1000,1000,1,0,0;Zoom, Absolute=100,500,1,100,100;Brightness=0,255,1,128;"
        "Pan (Speed)=-10,10,1,0,0;Focus, Auto=0,1,1,1"));
    query();
    // 40 steps of 20 either way stay inside the range in any interleaving,
    // so the pan ends where it started only if no step was lost.
    constexpr int kRounds = 40;
    std::thread right([&] {
        for (int i = 0; i < kRounds; ++i) ctl.orvx_uvc_control_handle(3);
    });
    std::thread left([&] {
        for (int i = 0; i < kRounds; ++i) {
            ctl.orvx_uvc_control_handle(2);
            // Stop and pan-left speed commands are mixed in between the steps; they write another
            // control and must not disturb the position.
            ctl.orvx_uvc_control_handle(i % 2 ? 9 : 8);
        }
    });
    std::thread ui([&] {
        for (int i = 0; i < kRounds; ++i) {
            int v;
            ctl.setControl(UVC_BRIGHTNESS, i % 101, true);
            ctl.getControl(UVC_BRIGHTNESS, &v, true);
            // Views 1 to 6 are saved in turn, so 40 rounds store all six, while the other threads
            // keep moving the pan.
            ctl.save_view_data((uint8_t)(1 + i % 6));
            ctl.change_view((char)(7 + i % 3));  // views never stored: no move
        }
    });
    right.join();
    left.join();
    ui.join();
    int pan = -1;
    ASSERT_EQ(ctl.getControl(UVC_PAN_ABSOLUTE, &pan, false), 1);
    EXPECT_EQ(pan, 0);
    // The controller's answer and the fake camera's own value are checked separately, so both must
    // be back at 0.
    EXPECT_EQ(cam.value(V4L2_CID_PAN_ABSOLUTE), 0);
    std::string text = preset_text();
    // A save that lost another view while merging, or left the text cut off, would make one of the
    // six lookups fail.
    for (int v = 1; v <= 6; ++v) {
        UvcView view;
        EXPECT_TRUE(uvc_view_lookup(text, 1, (uint8_t)v, &view)) << text;
    }
}

}  // namespace
