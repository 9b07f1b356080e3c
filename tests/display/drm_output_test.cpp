// The HDMI output of the PGM display against the fake monitor: the real
// display threads, switching and encoder feed on six virtual inputs of flat
// grey 64x36 NV12 frames (rig in SwitchRig.h), the plug file under a device
// root of this program, and what the fake KMS device records.
#include <sys/stat.h>

#include <fstream>

#include "../switching/SwitchRig.h"
#include "CsiMipi.h"
#include "DisplayDrm.h"
#include "DisplayThreads.h"
#include "EngineProcess.h"
#include "FakeKms.h"

namespace {

// A device root of our own, set before anything computes a device path.
const std::string kRoot = [] {
    std::string d = testsupport::program_device_root().path();
    std::string status = d + "/sys/devices/platform/display-subsystem/drm/card0/card0-HDMI-A-1";
    // Creates both the directory of the plug file and that of the connector's status file, since
    // opening a file for writing does not create its directories. A failure is printed and the
    // root is returned all the same.
    std::string cmd = "mkdir -p '" + d + "/tmp' '" + status + "'";
    if (system(cmd.c_str()) != 0) perror("mkdir");
    return d;
}();

// The temporary stream truncates the file and closes it at the end of the statement, so the new
// state is completely written when this returns.
void plug(const char* state) { std::ofstream(kRoot + "/tmp/checkouthdmi") << state; }
// Reading with >> drops a trailing newline; a missing or empty file gives an empty string.
std::string connector_status() {
    std::ifstream f(kRoot + "/sys/devices/platform/display-subsystem/drm/card0/card0-HDMI-A-1/status");
    std::string s;
    f >> s;
    return s;
}

std::vector<FakeKmsCall> calls_of(FakeKmsCall::Kind k) {
    std::vector<FakeKmsCall> out;
    for (auto& c : fake_kms::calls())
        if (c.kind == k) out.push_back(c);
    return out;
}
// Tests compare this count before and after a pause to see whether frames still reach the monitor.
size_t planes() { return calls_of(FakeKmsCall::SetPlane).size(); }

// Waits for a plane update that passes check.
bool shown(const std::function<bool(const FakeKmsCall&)>& check, milliseconds limit = seconds(15)) {
    // Looks at the latest plane update only: a match that newer frames have already replaced does
    // not count, and neither does an empty list.
    return waitUntil(
        [&] {
            auto p = calls_of(FakeKmsCall::SetPlane);
            return !p.empty() && check(p.back());
        },
        limit);
}

// The order is part of the tests. The 50 Hz mode comes first, so a mode set at 50 shows that the
// first mode was taken, while 60 in the default mode shows a choice by rate.
const std::vector<KmsMode> kModes = {fake_kms::mode(kW, kH, 50), fake_kms::mode(kW, kH, 60),
                                     fake_kms::mode(1920, 1080, 60)};

// The rig with the monitor plugged in from the start.
Engine& rig() {
    // Runs once per process, and the monitor, its modes and the plug file are in place before
    // engine() is first called. All tests then share that one engine, so each has to cope with the
    // state the previous one left.
    static bool once = [] {
        fake_kms::install(true, kModes);
        fake_kms::set_pitch_padding(16);  // rows are copied one by one
        plug("1");
        cmdInfo.drmMode = 0;
        return true;
    }();
    (void)once;
    return engine();
}

// Calls the choice directly, without the display threads. Example: 1280x720 at 60 is asked and the
// rates are 24, 75 and 30; 75 is above the limit and 30 beats 24, so the index is 2. -1 means no
// usable mode.
TEST(DrmOutput, ModeChoice) {
    auto m = [](uint32_t w, uint32_t h, uint32_t r) { return fake_kms::mode(w, h, r); };
    struct Case {
        const char* name;
        bool connected;
        std::vector<KmsMode> modes;
        uint32_t w, h, rate;
        int index;
    } cases[] = {
        {"60 asked", true, {m(1920, 1080, 60), m(1280, 720, 50), m(1280, 720, 60)}, 1280, 720, 60, 2},
        {"50 asked", true, {m(1920, 1080, 60), m(1280, 720, 50), m(1280, 720, 60)}, 1280, 720, 50, 1},
        {"30 asked means 60", true, {m(1280, 720, 50), m(1280, 720, 60)}, 1280, 720, 30, 1},
        {"above 60 skipped", true, {m(1280, 720, 75), m(1280, 720, 60)}, 1280, 720, 60, 1},
        {"rate missing: highest not above 60", true, {m(1280, 720, 24), m(1280, 720, 75), m(1280, 720, 30)}, 1280,
         720, 60, 2},
        {"first of equal ones", true, {m(1280, 720, 30), m(1280, 720, 30)}, 1280, 720, 50, 0},
        {"only above 60", true, {m(1280, 720, 75)}, 1280, 720, 60, -1},
        {"no mode of that size", true, {m(1920, 1080, 60)}, 1280, 720, 60, -1},
        {"not connected", false, {m(1280, 720, 60)}, 1280, 720, 60, -1},
    };
    for (const Case& c : cases) {
        KmsConnector conn;
        conn.id = 93;
        conn.connected = c.connected;
        conn.modes = c.modes;
        EXPECT_EQ(DisplayDrm::findDrmModeIndex(conn, c.w, c.h, c.rate), c.index) << c.name;
    }
}

// Checks the very first calls on the device, so it has to run before the tests below, which clear
// the recorded list and change the mode.
TEST(DrmOutput, SetUpAsTheMonitorSeesIt) {
    // Starts before rig(), because the set-up messages come out as soon as the first frame is
    // displayed.
    LogCapture log;
    rig();
    ASSERT_TRUE(shown([](const FakeKmsCall& c) { return c.y0 == levelOf(0); }));
    std::string out = log.take();
    auto all = fake_kms::calls();
    ASSERT_GE(all.size(), 3u);
    // The expected order is the format property, then the mode set with a black buffer, then the
    // first picture on the plane.
    EXPECT_EQ(all[0].kind, FakeKmsCall::PropertySet);
    EXPECT_EQ(all[0].object, 93u);
    EXPECT_EQ(all[0].property, FAKE_KMS_FORMAT_PROPERTY);
    EXPECT_EQ(all[0].value, 1u) << "hdmi_output_format";
    EXPECT_EQ(all[1].kind, FakeKmsCall::SetCrtc);
    EXPECT_EQ(all[1].object, 64u);
    EXPECT_EQ(all[1].mode.refresh, 60u);
    EXPECT_EQ(all[1].mode.width, kW);
    EXPECT_EQ(all[1].y0, 0) << "black buffer";
    EXPECT_EQ(all[1].u0, 128);
    EXPECT_EQ(all[1].v0, 128);
    const FakeKmsCall& p = all[2];
    ASSERT_EQ(p.kind, FakeKmsCall::SetPlane);
    EXPECT_EQ(p.object, 65u);
    // The picture must come from another buffer than the black one used for the mode set.
    EXPECT_EQ(p.fb != all[1].fb, true);
    EXPECT_EQ(std::vector<uint32_t>({(uint32_t)p.dx, (uint32_t)p.dy, p.dw, p.dh}), std::vector<uint32_t>({0, 0, kW, kH}));
    // KMS takes the source rectangle in 16.16 fixed point and the destination in whole pixels, so
    // a width of 64 is passed as 64 << 16 = 4194304.
    EXPECT_EQ(std::vector<uint32_t>({p.sx, p.sy, p.sw, p.sh}), std::vector<uint32_t>({0, 0, kW << 16, kH << 16}));
    EXPECT_EQ(p.u0, 128) << "chroma where the frame buffer expects it";
    EXPECT_EQ(g_orvx_startup4resetHDMIDrm.load(), 1);
    EXPECT_EQ(connector_status(), "off") << "the first output resets the connector once";
    EXPECT_NE(out.find("conn_id_target = 93 enc_id_target = 92 crtc_id_target = 64"), std::string::npos) << out;
    EXPECT_NE(out.find("name:hdmi_output_format value:1"), std::string::npos) << out;
    EXPECT_TRUE(isHdmiOutPlugin());
}

TEST(DrmOutput, HdmiOutModeAndRefreshRateFollowAtTheNextFrame) {
    rig();
    ASSERT_TRUE(shown([](const FakeKmsCall& c) { return c.fbWidth == kW; }));
    // Drops the mode set of the earlier set-up, so the SetCrtc calls read below belong to the
    // change of drmMode.
    fake_kms::clear_calls();
    cmdInfo.drmMode = 1;
    // The connector's first mode, 1920x1080 buffers, the frame's size scaled.
    ASSERT_TRUE(shown([](const FakeKmsCall& c) { return c.fbWidth == 1920 && c.fbHeight == 1080; }));
    auto crtc = calls_of(FakeKmsCall::SetCrtc);
    ASSERT_FALSE(crtc.empty());
    EXPECT_EQ(crtc.back().mode.refresh, 50u);
    auto p = calls_of(FakeKmsCall::SetPlane).back();
    EXPECT_EQ(p.sw, kW << 16);
    EXPECT_EQ(p.dw, kW) << "the whole mode";
    cmdInfo.drmMode = 0;
    ASSERT_TRUE(shown([](const FakeKmsCall& c) { return c.fbWidth == kW; }));

    // An input whose HDMI capture runs at 50 fps goes to programme.
    MediaState* hdmi = media_by_slot(2);
    hdmi->csiDev = new CsiMipi(hdmi);
    hdmi->csiDev->fps = 50;
    Engine& e = engine();
    // Automatic frames have to stop before the take, or they would be among the frames counted as
    // skipped. The pause lets a frame already on its way arrive before the queue's flags and the
    // recorded calls are cleared.
    e.producers.autoFeed[2] = false;
    usleep(20 * 1000);
    hdmi->videoState->frameQueue.cleanAllUserFlag();
    fake_kms::clear_calls();
    switchTakePvw(2);
    switchTakePgm();
    ASSERT_EQ(takeDev.mainChIndex.load(), 2);
    // The first three frames of the new programme input are not shown.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Producers::pushAndWait(2, 150));
    // The fourth frame has another grey, 210 instead of 150, so the recorded luma tells which of
    // the pushed frames reached the plane.
    ASSERT_TRUE(Producers::pushAndWait(2, 210));
    EXPECT_TRUE(shown([](const FakeKmsCall& c) { return c.y0 == 210; }));
    // Goes through all updates since the clear, because a skipped frame could have been shown
    // briefly before the last one.
    for (auto& c : calls_of(FakeKmsCall::SetPlane)) EXPECT_NE(c.y0, 150) << "a skipped frame was shown";
    e.producers.autoFeed[2] = true;
    // Compares the latest mode set only, so it waits until the output has settled at the given
    // rate.
    auto crtcAt = [](uint32_t rate) {
        return waitUntil([rate] {
            auto c = calls_of(FakeKmsCall::SetCrtc);
            return !c.empty() && c.back().mode.refresh == rate;
        });
    };
    EXPECT_TRUE(crtcAt(50));
    EXPECT_TRUE(shown([](const FakeKmsCall& c) { return c.y0 == levelOf(2); })) << "the take reaches the monitor";
    // The rate changes while the input stays on programme, so the mode must follow without another
    // take.
    hdmi->csiDev->fps = 60;
    EXPECT_TRUE(crtcAt(60));
    // PGM equals PVW with a monitor: nobody writes the preview.
    size_t n = e.reader.count();
    usleep(300 * 1000);
    EXPECT_EQ(e.reader.count(), n);
}

TEST(DrmOutput, SetUpFailuresAreLoggedAndNotRetried) {
    rig();
    ASSERT_TRUE(shown([](const FakeKmsCall&) { return true; }));
    // The buffer failures name 1920x1080 and the mode failure 64x36@50 because the loop uses
    // non-zero values of drmMode, which take the connector's first mode with full-size buffers.
    struct Case {
        const char* name;
        FakeKmsStep step;  // Count: the connector is not connected instead
        const char* logged;
    } cases[] = {
        {"open", FakeKmsStep::Open, "drm: cannot open the card"},
        {"properties", FakeKmsStep::Properties, "properties cannot be read"},
        {"property set", FakeKmsStep::SetProperty, "hdmi_output_format cannot be set"},
        {"connector", FakeKmsStep::Connector, "connector 93 cannot be read"},
        {"dumb buffer", FakeKmsStep::CreateDumb, "picture buffer 1920x1080 cannot be made"},
        {"map", FakeKmsStep::Map, "picture buffer 1920x1080 cannot be made"},
        {"frame buffer", FakeKmsStep::AddFb, "picture buffer 1920x1080 cannot be made"},
        {"mode set", FakeKmsStep::SetCrtc, "mode 64x36@50 cannot be set"},
        {"no mode", FakeKmsStep::Count, "drm: no mode for"},
    };
    uint32_t mode = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so a message logged by an earlier failure cannot satisfy
        // this one.
        LogCapture log;
        if (c.step == FakeKmsStep::Count)
            fake_kms::set_connected(false);
        else
            fake_kms::fail_step(c.step, true);
        // Read before the mode changes; afterwards the attempt might already be counted and the
        // wait for tried + 1 would never end well.
        uint32_t tried = DisplayDrm::setupsTried.load();
        // Alternates between 2 and 1, starting with 2, so every case sees a changed value and
        // exactly one new set-up is due.
        cmdInfo.drmMode = mode = mode == 1 ? 2 : 1;  // the next frame rebuilds
        // Both conditions are needed: the counter shows that the attempt was made, the null device
        // that it was given up.
        ASSERT_TRUE(waitUntil([&] {
            return DisplayDrm::setupsTried.load() == tried + 1 && DisplayDrm::drmdev.load() == nullptr;
        }));
        EXPECT_FALSE(isHdmiOutPlugin());
        size_t shownBefore = planes();
        // Frames keep coming during this second, so a set-up retried per frame would raise the
        // counter well past one.
        usleep(1000 * 1000);
        EXPECT_EQ(DisplayDrm::setupsTried.load(), tried + 1) << "not retried while nothing changes";
        std::string out = log.take();
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        EXPECT_EQ(planes(), shownBefore);
        EXPECT_NE(out.find("HDMI output: none"), std::string::npos) << out;
        // Count is not a step that can fail, so its case clears Open instead, which was not set to
        // fail at that point.
        fake_kms::fail_step(c.step == FakeKmsStep::Count ? FakeKmsStep::Open : c.step, false);
        fake_kms::set_connected(true);
    }
    // Has to be checked while the last failure still stands; the next line brings the output back,
    // and that makes buffers again.
    EXPECT_EQ(fake_kms::live_buffers(), 0u) << "a failed set-up frees what it made";
    cmdInfo.drmMode = 0;
    EXPECT_TRUE(shown([](const FakeKmsCall& c) { return c.fbWidth == kW; })) << "back once the mode changes";
}

TEST(DrmOutput, UnplugAndAHeldPlaneUpdate) {
    Engine& e = rig();
    cmdInfo.drmMode = 0;
    ASSERT_TRUE(shown([](const FakeKmsCall& c) { return c.fbWidth == kW; }));

    // A plane update that never returns fills the six slots.
    LogCapture held;
    // The pause that follows leaves time for the slots to fill before the frame counter is read.
    fake_kms::hold_plane(true);
    usleep(300 * 1000);
    std::atomic<uint32_t>& taken = play_Main.source.load()->displayFrameCount;
    uint32_t before = taken.load();
    // More than ten further frames exceed the six slots, so the display thread cannot merely be
    // filling free ones; it must drop what is queued and go on.
    EXPECT_TRUE(waitUntil([&] { return taken.load() > before + 10; })) << "the display runs on";
    std::string out = held.take();
    fake_kms::hold_plane(false);
    EXPECT_NE(out.find("clean queue buff"), std::string::npos) << out;

    LogCapture log;
    plug("0");
    // Two separate steps: first the plug state is noticed, then a display thread deletes the
    // device. The second wait relies on frames still arriving.
    EXPECT_TRUE(waitUntil([] { return !isHdmiOutPlugin(); }));
    EXPECT_TRUE(waitUntil([] { return DisplayDrm::drmdev.load() == nullptr; })) << "the next frame deletes it";
    // Counted only after the device is gone, since a frame still under way could raise the number
    // before that.
    size_t n = planes();
    usleep(300 * 1000);
    EXPECT_EQ(planes(), n) << "no frames after the unplug";
    // Without a monitor the PGM display feeds the preview (PGM equals PVW).
    if (takeDev.mainChIndex.load() == takeDev.pvwChIndex.load()) {
        size_t frames = e.reader.count();
        EXPECT_TRUE(waitUntil([&] { return e.reader.count() > frames + 3; }));
    }
    plug("1");
    // Compares with the count taken after the unplug, so only an update made by the new set-up can
    // pass.
    EXPECT_TRUE(waitUntil([n] { return planes() > n; })) << "plugged in again";
    out = log.take();
    EXPECT_NE(out.find("drm svc stop!!!"), std::string::npos) << out;
    EXPECT_NE(out.find("delete DisplayDrm succeed"), std::string::npos) << out;
    // The status file keeps just the last word written, so detect stands for the end of the
    // sequence; after the very first output it was off.
    EXPECT_EQ(connector_status(), "detect") << "off, on, detect";
    EXPECT_TRUE(isHdmiOutPlugin());
}

}  // namespace
