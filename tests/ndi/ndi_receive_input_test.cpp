// Slot 4's receive input in-process (also under the sanitizers): the idle
// rule the link's first-datagram notices ask, and the hand-over to the NDI
// output, with a real receive thread fed by the test sender program and with
// a receive thread that does not end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "CNDIDecStream.h"
#include "CNDIStream.h"
#include "GuardPage.h"
#include "Globals.h"
#include "MediaState.h"
#include "OrvexRga.h"
#include "PraseCmdInfo.h"
#include "QtCmdHandlers.h"
#include "QtCmdLink.h"
#include "RtmpState.h"
#include "ndi_dev.h"
#include "ndi_test_root.h"

namespace {

using namespace std::chrono_literals;

template <class F>
bool wait_until(F f, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class NdiReceiveInput : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init_rkRga(); }
    void SetUp() override {
        ASSERT_TRUE(nditest::kRootSet);
        devInfo* info = &cmdInfo.devInfos[4];
        info->index = 4;
        strncpy(info->device, "ndi decode", sizeof info->device - 1);
        ms = new MediaState(nullptr, info, INPUT_DEVICE_NDI);
        AVCodecContext* c = avcodec_alloc_context3(nullptr);
        c->width = 1920;
        c->height = 1080;
        c->pix_fmt = AV_PIX_FMT_NV12;
        ms->videoState->pCodecCtx = c;
        ms->rawInput = 1;
        media_4 = ms;
        takeDev.mainChIndex = 0;
        takeDev.pvwChIndex = 4;
        cmdInfo.mode = 0;
    }
    void TearDown() override {
        media_4 = nullptr;
        delete ms;
    }
    void c6(uint8_t d1, uint8_t d2) { st_cmd_from_pc = Command_TypeDef{0, 1, 0xC6, d1, d2, 0, 0, 0}; }
    // Ends an output started here (closeNDIpush wants every slot's queues).
    static void stop_output() {
        delete ndi_sender_unpublish();
        rtmp_Main.outputActive = 0;
        rtmp_Main.streamState = 0;
        cmdInfo.pushType = 1;
    }
    static bool nacked() {
        return st_cmd_to_pc.data1 == 0xFF && st_cmd_to_pc.data2 == 0xFF && st_cmd_to_pc.data3 == 0xFF &&
               st_cmd_to_pc.data4 == 0xFF;
    }
    MediaState* ms = nullptr;
};

TEST_F(NdiReceiveInput, IdleMeansAReceiverWithNoReceptionWanted) {
    struct Row {
        bool receiver;
        uint8_t run;
        int idle;
    } rows[] = {{false, 0, 0}, {false, 1, 0}, {true, 0, 1}, {true, 1, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.receiver << "/" << (int)r.run);
        ms->ndiDec = r.receiver ? new CNDIDecStream : nullptr;
        ms->ndiRun = r.run;
        EXPECT_EQ(ndi_receive_input_idle(), r.idle);
        delete ms->ndiDec.exchange(nullptr);
    }
}

// A receive thread that does not end within the bound: output-on refuses
// and deletes nothing.
TEST_F(NdiReceiveInput, OutputOnRefusedWhileTheReceiveThreadStaysOn) {
    CNDIDecStream* dec = new CNDIDecStream;
    ms->ndiDec = dec;
    ms->ndiRun = 1;
    ms->ndiReceiving = 1;  // held: no thread clears it
    cmdInfo.pushType = 1;
    rtmp_Main.streamState = 3;  // the encoder runs: only the receive thread stands in the way
    testing::internal::CaptureStdout();
    c6(0, 0);
    ndi_param_handle();
    rtmp_Main.streamState = 0;
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("did not end within"), std::string::npos) << log;
    EXPECT_EQ(ms->ndiDec.load(), dec) << "nothing deleted";
    EXPECT_EQ(ms->ndiRun.load(), 0);
    EXPECT_EQ(cmdInfo.pushType.load(), 1u) << "the output was not started";
    EXPECT_EQ(rtmp_Main.ndiStream.load(), nullptr);
    ms->ndiReceiving = 0;
}

// A real reception from the sender program, then output-on: the receive
// thread ends before its receiver is deleted.
TEST_F(NdiReceiveInput, OutputOnEndsARealReceptionFirst) {
    testsupport::EngineProcess sender;
    ASSERT_TRUE(sender.start(NDISENDER_BINARY, nditest::root().path(), {},
                             {"--channel", "CAM", "--type", "uyvy", "--size", "320x240", "--fps", "25"}));
    cmdInfo.ndiDecType = 1;
    CNDIDecStream* dec = ndi_dec_open_receiver(ms);
    ASSERT_NE(dec, nullptr);
    ASSERT_TRUE(wait_until([&] {
        dec->ndi_search_source(200);
        return dec->sourceCount > 0;
    })) << sender.output();
    strcpy(ms->ndiName, "CAM");
    ndi_dec_start_thread(ms);
    // Frames reach slot 4's display queue through the router.
    char* buf = nullptr;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(wait_until([&] {
        if (ms->videoState->frameQueue.deQueue(&buf, &w, &h, WAKE_ABORT) != 1) return false;
        ms->videoState->frameQueue.release(&buf);
        return true;
    }));
    EXPECT_EQ(ms->videoState->codecShape().width, 320);
    EXPECT_EQ(ms->ndiReceiving.load(), 1);

    cmdInfo.encBitrate = cmdInfo.ndiBitrate.load();  // no encoder rebuild: only slot 4 exists here
    rtmp_Main.streamState = 3;
    testing::internal::CaptureStdout();
    c6(0, 0);
    ndi_param_handle();
    std::string log = testing::internal::GetCapturedStdout();
    size_t ended = log.find("task_ndi_dec_process normal stop!");
    size_t opened = log.find("openNDIpush");
    ASSERT_NE(ended, std::string::npos) << log;
    ASSERT_NE(opened, std::string::npos) << log;
    EXPECT_LT(ended, opened);
    EXPECT_EQ(ms->ndiDec.load(), nullptr);
    EXPECT_EQ(ms->ndiReceiving.load(), 0);
    stop_output();
    sender.signal(SIGTERM);
    sender.wait(10s);
}

// A producer holds the sender in use, so the NDI output cannot be closed:
// the source list and the receive-off command are refused, and the bridge's
// one device stays the running sender's (no receiver takes it away).
TEST_F(NdiReceiveInput, OutputThatCannotBeClosedKeepsTheDevice) {
    cmdInfo.encBitrate = cmdInfo.ndiBitrate.load();  // no encoder rebuild: only slot 4 exists here
    snprintf(cmdInfo.ndiName, sizeof cmdInfo.ndiName, "%s", "HELD");
    rtmp_Main.streamState = 3;
    testing::internal::CaptureStdout();
    c6(0, 0);
    ndi_param_handle();
    std::string started = testing::internal::GetCapturedStdout();
    CNDIStream* sender = rtmp_Main.ndiStream.load();
    ASSERT_NE(sender, nullptr) << started;
    struct Row {
        const char* name;
        uint8_t command, sub;
        void (*handle)();
    } rows[] = {
        {"F1/BB source list", 0xF1, 0xBB, ndi_source_list_handle},
        {"F0/BB 00 receive off", 0xF0, 0xBB, set_nid_dec_enable_chnl},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        memset(data_block_from_pc, 0, 129);  // enable 0, no name
        st_cmd_from_pc = Command_TypeDef{0, 2, r.command, r.sub, 0, 0, 0, 0};
        st_cmd_to_pc = Command_TypeDef{};
        testing::internal::CaptureStdout();
        {
            NdiSenderUse held;
            r.handle();
        }
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(nacked()) << log;
        EXPECT_EQ(rtmp_Main.ndiStream.load(), sender) << "the sender runs on";
        EXPECT_EQ(ms->ndiDec.load(), nullptr) << "no receiver was opened";
        char name[128] = {0};
        EXPECT_TRUE(NDI_Dev_Get_ChannelName(name, sizeof name) && strcmp(name, "HELD") == 0)
            << "the bridge's device is still the sender's: " << name;
    }
    stop_output();
}

// A raw block is used only when its size holds height lines of whole pixel
// pairs (4 x ((width + 1) / 2) bytes); anything else is dropped before the
// conversion reads it. Rows marked guard are converted from a buffer that
// ends at an inaccessible page, so a read past the block faults.
TEST_F(NdiReceiveInput, RawBlocksAreCheckedAgainstTheirSize) {
    const struct {
        int w, h, size, stride;
        bool guard;
    } rows[] = {
        {1920, 1080, 3840 * 1080, 3840, false},
        {1920, 1080, 4096 * 1080, 4096, false},  // padded lines
        {1920, 1080, 64, -1, false},             // a 64-byte frame that says 1920x1080
        {1920, 1080, 100 * 1080, -1, false},     // lines shorter than the width
        {1920, 1080, 3840 * 1080 + 1, -1, false},
        {1920, 1080, (int)(0x7fffffffu * 1080u), -1, false},  // a stride that overflowed on the way
        {3840, 2160, 7680 * 2160, -1, false},
        {0, 1080, 3840 * 1080, -1, false},
        {1920, 0, 3840 * 1080, -1, false},
        {1919, 8, 3838 * 8, -1, true},  // odd width: the last pair is read whole
        {1, 2, 2 * 2, -1, true},
        {1919, 8, 3840 * 8, 3840, true},
        {321, 3, 644 * 3, 644, true},
    };
    std::vector<uint8_t> small(64, 0x80);
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " size " << r.size);
        NDI_DECODE_VIDEO_BLOCK_T b;
        memset(&b, 0, sizeof b);
        b.full = 1;
        b.width = r.w;
        b.height = r.h;
        b.size = b.length = r.size;
        EXPECT_EQ(ndi_uyvy_block_stride(&b), r.stride);
        if (r.guard) {
            testsupport::GuardPage page((size_t)r.size);
            ASSERT_NE(page.data(), nullptr);
            for (int i = 0; i < r.size; i++) page.data()[i] = i % 2 ? 200 : 128;  // luma 200, as below
            b.data = page.data();
            EXPECT_EQ(process_ndi_dec_data(ms, &b, nullptr), r.stride < 0 ? -1 : 0);
            // Accepted blocks queue a picture; the check below wants its own.
            char* buf = nullptr;
            uint32_t w = 0, h = 0;
            FrameQueue& q = ms->videoState->frameQueue;
            q.abortRequest = 1;  // ends the wait once the queue is empty
            while (q.deQueue(&buf, &w, &h, WAKE_ABORT) == 1) q.release(&buf);
            q.abortRequest = 0;
        } else if (r.stride < 0) {
            b.data = small.data();  // read past would be caught by the sanitizers
            EXPECT_EQ(process_ndi_dec_data(ms, &b, nullptr), -1);
        }
    }
    // A padded block is converted line by line: its picture lands whole.
    std::vector<uint8_t> padded(700 * 180, 0);
    for (int y = 0; y < 180; y++)
        for (int x = 0; x < 320; x += 2) {
            uint8_t* p = &padded[(size_t)y * 700 + (size_t)x * 2];
            p[0] = p[2] = 128;
            p[1] = p[3] = 200;
        }
    NDI_DECODE_VIDEO_BLOCK_T b;
    memset(&b, 0, sizeof b);
    b.width = 320;
    b.height = 180;
    b.size = b.length = 700 * 180;
    b.data = padded.data();
    ASSERT_EQ(process_ndi_dec_data(ms, &b, nullptr), 0);
    char* buf = nullptr;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(wait_until([&] { return ms->videoState->frameQueue.deQueue(&buf, &w, &h, WAKE_ABORT) == 1; }, 5s));
    ASSERT_GT(w * h, 0u);  // the preview queue's size
    int wrong = 0;
    for (size_t i = 0; i < (size_t)w * h; i++) wrong += (uint8_t)buf[i] != 200;
    EXPECT_EQ(wrong, 0) << "luma from the padding";
    ms->videoState->frameQueue.release(&buf);
}

}  // namespace
