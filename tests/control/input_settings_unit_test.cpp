// The input commands' helpers in-process: port and slot maps, the input
// record built from a staged configuration (HDMI live timing, the 60 to 30
// rule, format codes), the HDMI timing block of F1/B3, and the take-slot
// save.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <atomic>
#include <thread>
#include <unistd.h>

#include "EngineProcess.h"
#include "BoundedWait.h"
#include "CsiMipi.h"
#include "Globals.h"
#include "PipMix.h"
#include "QtCmdHandlers.h"
#include "QtCmdLink.h"
#include "RtmpState.h"
#include "DataFromPc.h"
#include "InputParamConf.h"
#include "InputSettingsHandlers.h"
#include "PraseCmdInfo.h"
#include "SwitchLock.h"

namespace {

// The settings code keeps input_param.conf in this directory, and the tests read the file back
// from here to see what was really stored.
const std::string kRoot = testsupport::program_device_root().path();

// Writes the global detection state for HDMI input i, where 0 is HDMI 1 and 1 is HDMI 2. The
// arrays outlive the test that sets them, so a test puts its ports back to "no signal" before it
// ends.
void set_hdmi(int i, uint8_t present, uint32_t w, uint32_t h, uint32_t f) {
    hdmi_input_status[i] = present;
    hdmi_cur_width[i] = w;
    hdmi_cur_height[i] = h;
    hdmi_cur_frq[i] = f;
}

TEST(InputSettings, PortsAndSlotsMapBothWays) {
    // Indexed by port, giving the slot: the HDMI ports 0 and 1 take slots 2 and 3, camera 1 (port
    // 2) takes slot 1 and camera 2 (port 3) slot 0. Ports 4 and 5 keep their number.
    const uint8_t slotOf[6] = {2, 3, 1, 0, 4, 5};
    for (uint32_t p = 0; p < 6; ++p) {
        EXPECT_EQ(switch_input_no_cmdinfo_no(p), slotOf[p]) << p;
        EXPECT_EQ(switch_cmdinfo_no_input_no(slotOf[p]), p) << p;
    }
    // An unknown port yields 0, which is also the real slot of port 3, so the result alone does
    // not tell a caller that the port was bad. The device lookup does, with nullptr.
    EXPECT_EQ(switch_input_no_cmdinfo_no(6), 0);
    EXPECT_EQ(switch_input_no_cmdinfo_no(255), 0);
    EXPECT_EQ(switch_cmdinfo_no_input_no(7), 0);
    EXPECT_EQ(input_device_of_port(6), nullptr);
}

// Each row stages a configuration for one port, converts it and checks two results: the record
// that was filled in, and the staged entry, which the conversion may itself rewrite.
TEST(InputSettings, RecordFromTheStagedConfiguration) {
    set_hdmi(0, 0, 0, 0, 0);         // HDMI 1: no signal
    set_hdmi(1, 1, 1280, 720, 50);   // HDMI 2: 720p50
    struct Case {
        const char* name;
        uint32_t port;
        // In order: enable, format code, width, height, fps. Code 0 gives "mjpeg", 1 "rawvideo", 2
        // "h264", and an unknown code such as 9 gives an empty string.
        StagedInputCfg staged;
        // The slot of the port, not the port number: port 0 expects 2.
        int index;
        const char *device, *format, *size, *fps;
        uint16_t stagedW, stagedH;
        uint8_t stagedFps;  // the staged bytes afterwards
    } cases[] = {
        {"HDMI 1 without signal", 0, {1, 1, 1920, 1080, 60}, 2, "/dev/video5", "rawvideo", "0x0", "0", 0, 0, 0},
        {"HDMI 2 live timing", 1, {1, 0, 1920, 1080, 60}, 3, "/dev/video0", "mjpeg", "1280x720", "50", 1280, 720, 50},
        {"camera 1 1080p MJPEG 60", 2, {1, 0, 1920, 1080, 60}, 1, "/dev/video20", "mjpeg", "1920x1080", "30", 1920,
         1080, 30},
        {"camera 2 1080p raw 60 stays", 3, {1, 1, 1920, 1080, 60}, 0, "/dev/video30", "rawvideo", "1920x1080", "60",
         1920, 1080, 60},
        {"camera 2 720p MJPEG 60 stays", 3, {1, 0, 1280, 720, 60}, 0, "/dev/video30", "mjpeg", "1280x720", "60",
         1280, 720, 60},
        {"H.264", 2, {1, 2, 640, 480, 25}, 1, "/dev/video20", "h264", "640x480", "25", 640, 480, 25},
        {"unknown format code", 2, {1, 9, 640, 480, 25}, 1, "/dev/video20", "", "640x480", "25", 640, 480, 25},
        {"NDI keeps its label", 4, {1, 0, 1920, 1080, 30}, 4, "ndi decode", "mjpeg", "1920x1080", "30", 1920, 1080,
         30},
        {"file keeps its label", 5, {1, 0, 1920, 1080, 30}, 5, "file decode", "mjpeg", "1920x1080", "30", 1920,
         1080, 30},
    };
    for (const Case& c : cases) {
        // Staged afresh for every row, since ports repeat in the table and the previous conversion
        // may have changed the entry.
        st_data_get_from_pc.input[c.port] = c.staged;
        devInfo d;
        // A non-zero fill makes a field that the conversion leaves unwritten show up. It matters
        // most for the unknown format, whose empty string has to be written and not just found
        // there.
        memset(&d, 0xEE, sizeof d);
        // Also corrects the staged entry. HDMI takes the live timing, so 1920x1080 at 60 becomes
        // 1280x720 at 50; a camera's 1080p MJPEG drops from 60 to 30, while raw 1080p and 720p
        // MJPEG keep 60.
        get_dev_info_from_port_no(&d, c.port);
        EXPECT_EQ(d.index, c.index) << c.name;
        EXPECT_STREQ(d.device, c.device) << c.name;
        EXPECT_STREQ(d.format, c.format) << c.name;
        EXPECT_STREQ(d.size, c.size) << c.name;
        EXPECT_STREQ(d.fps, c.fps) << c.name;
        // Copied out: the packed fields cannot be bound to references.
        uint16_t w = st_data_get_from_pc.input[c.port].width, h = st_data_get_from_pc.input[c.port].height;
        uint8_t fps = st_data_get_from_pc.input[c.port].fps, enable = st_data_get_from_pc.input[c.port].enable;
        EXPECT_EQ(w, c.stagedW) << c.name;
        EXPECT_EQ(h, c.stagedH) << c.name;
        EXPECT_EQ(fps, c.stagedFps) << c.name;
        EXPECT_EQ(enable, 1) << c.name;
    }
    set_hdmi(1, 0, 0, 0, 0);
}

// The block is six bytes: presence, width and height with the low byte first, then the frame rate.
// 1920 is 0x0780 and goes out as 80 07; 720 is 0x02D0 and goes out as D0 02. A length of 0 means
// there is no timing to report.
TEST(InputSettings, FormatBlockOfTheHdmiPorts) {
    uint8_t buf[16];
    set_hdmi(0, 1, 1920, 1080, 60);
    set_hdmi(1, 1, 1280, 720, 50);
    // Fatal on a wrong length, because the next check reads six bytes of a buffer that nothing
    // else has initialised.
    ASSERT_EQ(input_format_block(0, buf, sizeof buf), 6u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), (std::vector<uint8_t>{1, 0x80, 0x07, 0x38, 0x04, 60}));
    ASSERT_EQ(input_format_block(1, buf, sizeof buf), 6u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), (std::vector<uint8_t>{1, 0x00, 0x05, 0xD0, 0x02, 50}));
    // The old size and rate stay in place, so the presence flag alone has to suppress the block.
    set_hdmi(1, 0, 1280, 720, 50);  // signal lost
    EXPECT_EQ(input_format_block(1, buf, sizeof buf), 0u);
    set_hdmi(0, 1, 4000, 3000, 60);  // out of range
    EXPECT_EQ(input_format_block(0, buf, sizeof buf), 0u);
    EXPECT_EQ(input_format_block(4, buf, sizeof buf), 0u) << "no NDI picture";
    set_hdmi(0, 0, 0, 0, 0);
}

TEST(InputSettings, TakeSlotsAreSavedAtTheirOffsets) {
    ASSERT_EQ(check_input_param_conf(), 0);  // builds the default file
    // Opens the file again on each call, so every comparison sees what is stored at that moment.
    auto file = [] {
        std::ifstream f(kRoot + "/input_param.conf", std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    std::vector<uint8_t> before = file();
    // The record must have its full size before the offsets below are used to index into it.
    ASSERT_EQ(before.size(), INPUT_PARAM_CONF_SIZE);
    testing::internal::CaptureStdout();
    // The first argument picks the index to save, 0 for programme and 1 for preview; the second is
    // the slot. Slots 4 and 5 are accepted, while 6 and 200 are refused with -1.
    EXPECT_EQ(save_take_index_to_conf(0, 4), 0);
    EXPECT_EQ(save_take_index_to_conf(1, 5), 0);
    EXPECT_EQ(save_take_index_to_conf(0, 6), -1);
    EXPECT_EQ(save_take_index_to_conf(1, 200), -1);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("--------------main_index:4\n"), std::string::npos) << log;
    EXPECT_NE(log.find("--------------pvw_index:5\n"), std::string::npos) << log;
    EXPECT_EQ(cmdInfo.mainIndex, 4);
    EXPECT_EQ(cmdInfo.pvwIndex, 5);
    // Comparing the whole record shows that the two index bytes changed and that neither the
    // refused saves nor the accepted ones touched another byte.
    std::vector<uint8_t> expect = before;
    expect[IPC_OFF_MAIN_INDEX] = 4;
    expect[IPC_OFF_PVW_INDEX] = 5;
    EXPECT_EQ(file(), expect);
}

// TAKE in PiP mode moves the background through the mixer's hand-shake and
// the encoder's, and saves the port's slot as programme slot.
TEST(InputSettings, PipTakeGoesThroughTheMixer) {
    ASSERT_EQ(check_input_param_conf(), 0);
    PipMix* pip = new PipMix();
    pip->running = 1;
    // The handler reaches the mixer through this global, so it must be set before the command runs
    // and cleared before the object is deleted.
    pipMixDev = pip;
    cmdInfo.mode = 1;
    takeDev.clear();
    std::atomic<bool> stop{false};
    std::atomic<int> backgroundAsks{0};
    // The handler waits for both answers on the test's own thread, so they have to come from a
    // second one.
    std::thread worker([&] {  // the mixer's and the encoder feed's answers
        while (!stop) {
            // Testing the acknowledgement as well keeps one request from being counted again on
            // the next poll.
            if (pip->mainRequest.load() && !pip->mainAck.load()) {
                ++backgroundAsks;
                // The source is set before the acknowledgement, so that whoever sees the
                // acknowledgement also finds the new background in place.
                pip->mainSource = media_by_slot(takeDev.pipMainRequestIndex.load());
                pip->mainAck = 1;
            }
            if (rtmp_Main.takeRequest.load() && !rtmp_Main.takeDone.load()) rtmp_Main.takeDone = 1;
            usleep(500);
        }
    });
    testing::internal::CaptureStdout();
    st_cmd_from_pc = Command_TypeDef{0, 1, 0x78, 1, 2, 0, 0, 0};  // TAKE port 2: camera 1, slot 1
    input_switch_handle();
    std::string log = testing::internal::GetCapturedStdout();
    // The worker uses pip until it is joined, so it has to end before the mixer is deleted.
    stop = true;
    worker.join();
    pipMixDev = nullptr;
    delete pip;
    cmdInfo.mode = 0;
    EXPECT_EQ(backgroundAsks.load(), 1);
    // The new slot has to agree in three places: the running take state, the command state and the
    // stored record.
    EXPECT_EQ(takeDev.mainChIndex.load(), 1);
    EXPECT_EQ(cmdInfo.mainIndex, 1);
    EXPECT_NE(log.find("--------------main_index:1\n"), std::string::npos) << log;
    std::ifstream f(kRoot + "/input_param.conf", std::ios::binary);
    std::vector<uint8_t> rec((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(rec.size(), INPUT_PARAM_CONF_SIZE);
    EXPECT_EQ(rec[IPC_OFF_MAIN_INDEX], 1);
}

// A port whose input does not exist (no record names its device) changes
// nothing: no switch, no saved slot.
TEST(InputSettings, SelectOfAMissingInputChangesNothing) {
    ASSERT_EQ(check_input_param_conf(), 0);
    std::ifstream f(kRoot + "/input_param.conf", std::ios::binary);
    std::vector<uint8_t> before((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    takeDev.clear();
    // Starts from slot 1 because port 3 maps to slot 0; a select that wrongly went through would
    // therefore be visible.
    takeDev.pvwChIndex = 1;
    cmdInfo.pvwIndex = 1;
    st_cmd_from_pc = Command_TypeDef{0, 1, 0x78, 0, 3, 0, 0, 0};  // no inputs exist in this program
    input_switch_handle();
    EXPECT_EQ(takeDev.pvwChIndex.load(), 1);
    EXPECT_EQ(cmdInfo.pvwIndex, 1);
    std::ifstream g(kRoot + "/input_param.conf", std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>()), before);
}

// A select, TAKE or mode change that cannot have the switching lock within
// the command's budget is answered NACK and changes nothing: no index, no
// record, no settings file. The lock is held here as a stalled re-open
// would hold it.
TEST(InputSettings, SwitchCommandsThatCannotHaveTheLockAreRefused) {
    ASSERT_EQ(check_input_param_conf(), 0);
    // No thread answers this mixer's requests, so the PiP row relies on the command giving up at
    // the lock.
    PipMix* pip = new PipMix();
    pip->running = 1;
    struct Case {
        const char* name;
        uint32_t mode;
        Command_TypeDef cmd;
        // The mode change reports through its return value instead, which the row turns into 6 for
        // success and 21 for refusal.
        int (*handler)();  // 1 when it answers itself
    } cases[] = {
        {"TAKE", 0, Command_TypeDef{0, 1, 0x78, 1, 2, 0, 0, 0}, [] { return input_switch_handle(), 1; }},
        {"PiP TAKE", 1, Command_TypeDef{0, 2, 0x78, 1, 2, 0, 0, 0}, [] { return input_switch_handle(), 1; }},
        {"mode change", 0, Command_TypeDef{0, 4, 0x68, 0xAA, 1, 0, 0, 0},
         [] { return change_display_mode_handle() ? 6 : 21; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        takeDev.clear();
        // Slots 0 and 3 both differ from slot 1, which the TAKE of port 2 would select.
        takeDev.mainChIndex = 0;
        takeDev.pvwChIndex = 3;
        cmdInfo.mode = c.mode;
        cmdInfo.mainIndex = 0;
        cmdInfo.pvwIndex = 3;
        pipMixDev = c.mode == 1 ? pip : nullptr;
        std::ifstream f(kRoot + "/input_param.conf", std::ios::binary);
        std::vector<uint8_t> before((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_EQ(before.size(), INPUT_PARAM_CONF_SIZE);
        // Brings the value in memory into line with the stored record before the command runs.
        cmdInfo.poxType = ipc_get_u32(before.data(), IPC_OFF_POX_TYPE);
        // Taken on this thread while the command runs on another, so the command really has to
        // compete for it.
        ASSERT_TRUE(switch_lock_take_within(Deadline::in_ms(5000)));
        std::atomic<bool> done{false};
        std::atomic<int> answer{0};
        Command_TypeDef reply{};
        std::thread command([&] {
            // The request and the reply are the handling thread's own.
            st_cmd_from_pc = c.cmd;
            st_cmd_to_pc = Command_TypeDef{};
            CommandBudget budget(1000);  // as the dispatcher opens it, shorter
            answer = c.handler();
            // Copied out before the thread ends, as the test's thread cannot see this reply in its
            // own st_cmd_to_pc.
            reply = st_cmd_to_pc;
            done = true;
        });
        // Ten seconds is far beyond the budget of one second, so running out means the wait was
        // not bounded. The result is checked only after the release and the join, so that a stuck
        // command can still finish.
        bool answered = wait_until(Deadline::in_ms_unclipped(10000), [&] { return done.load(); }, 10000);
        switch_lock_release();  // lets a command that waited for it end
        command.join();
        EXPECT_TRUE(answered) << "the command waited for the lock without a bound";
        // A handler that answers itself signals refusal with four 255 bytes in the reply; the mode
        // change does so with 21.
        if (answer.load() == 1)
            EXPECT_EQ(std::vector<int>({reply.data1, reply.data2, reply.data3, reply.data4}),
                      std::vector<int>({255, 255, 255, 255}))
                << "not answered NACK";
        else
            EXPECT_EQ(answer.load(), 21) << "not answered NACK";
        EXPECT_EQ(takeDev.mainChIndex.load(), 0);
        EXPECT_EQ(takeDev.pvwChIndex.load(), 3);
        EXPECT_EQ(cmdInfo.mode.load(), c.mode);
        EXPECT_EQ(cmdInfo.mainIndex, 0);
        EXPECT_EQ(cmdInfo.pvwIndex, 3);
        // A save that was put back reaches the file through its writer.
        auto stored = [&] {
            std::ifstream g(kRoot + "/input_param.conf", std::ios::binary);
            return std::vector<uint8_t>((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
        };
        // The result is ignored because the comparison that follows reports a file that did not
        // return to its former content.
        wait_until(Deadline::in_ms_unclipped(10000), [&] { return stored() == before; }, 10000);
        EXPECT_EQ(stored(), before);
    }
    pipMixDev = nullptr;
    cmdInfo.mode = 0;
    delete pip;
}

}  // namespace
