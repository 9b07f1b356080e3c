// Switching with the real display threads, the real queue waits and the
// real encoder feed (rig in SwitchRig.h).
#include "SwitchRig.h"

namespace {
using namespace std::chrono;

TEST(Switching, PreviewShowsThePvwInputAndSelectMovesIt) {
    Engine& e = engine();
    ASSERT_TRUE(waitUntil([&] { return near(e.reader.last(), redOf(levelOf(1))); })) << e.reader.last();
    LogCapture log;
    switchTakePvw(2);
    ASSERT_TRUE(waitUntil([&] { return near(e.reader.last(), redOf(levelOf(2))); })) << e.reader.last();
    std::string out = log.take();
    EXPECT_EQ(takeDev.pvwChIndex.load(), 2);
    EXPECT_EQ(play_Pvw.source, media_2);
    EXPECT_NE(out.find("new pvwChIndex=2\r\n"), std::string::npos) << out;
    EXPECT_EQ(takeDev.pgmEqualsPvw.load(), 0);
}

TEST(Switching, NoOpRequestsReturnAtOnceAndLogNothing) {
    engine();
    LogCapture log;
    // None of them takes the switching lock: they return while it is held.
    ASSERT_TRUE(switch_lock_take_within(Deadline::in_ms(5000)));
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        switchTakePvw(takeDev.pvwChIndex.load());
        uint8_t main = takeDev.mainChIndex.load();
        takeDev.mainChIndex = takeDev.pvwChIndex.load();
        switchTakePgm();
        takeDev.mainChIndex = main;
        switchTakePip(0, 3);  // no PiP mixer
        returned = true;
    });
    bool withoutLock = waitUntil([&] { return returned.load(); });
    switch_lock_release();
    caller.join();
    std::string out = log.take();
    EXPECT_TRUE(withoutLock) << "a no-op waited for the switching lock";
    EXPECT_EQ(out.find("take succeed"), std::string::npos);
    EXPECT_EQ(out.find("new pvwChIndex"), std::string::npos);
    EXPECT_EQ(waitFlag.load(), 0);
}

TEST(Switching, TakeMovesDisplayAndEncoderAndSkipsThreeFrames) {
    Engine& e = engine();
    ASSERT_EQ(takeDev.pvwChIndex.load(), 2);
    e.producers.autoFeed[2] = false;
    ASSERT_TRUE(Producers::settle(2));
    LogCapture log;
    switchTakePgm();
    std::string out = log.take();
    EXPECT_NE(out.find("take succeed\r\n"), std::string::npos) << out;
    EXPECT_EQ(takeDev.mainChIndex.load(), 2);
    EXPECT_EQ(play_Main.source, media_2);
    EXPECT_EQ(rtmp_Main.source.load(), media_2);
    EXPECT_EQ(takeDev.pgmEqualsPvw.load(), 1);
    // display_Main now feeds the preview (no monitor, PGM equals PVW) and
    // skips the first three frames of its new input.
    size_t before = e.reader.count();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Producers::pushAndWait(2, 200));
    ASSERT_TRUE(Producers::pushAndWait(2, 100));
    ASSERT_TRUE(waitUntil([&] { return near(e.reader.last(), redOf(100)); })) << e.reader.last();
    for (int r : e.reader.since(before)) EXPECT_FALSE(near(r, redOf(200))) << "a skipped frame was shown";
    e.producers.autoFeed[2] = true;
}

TEST(Switching, SelectOfTheOldProgrammeNeverGivesAQueueTwoReaders) {
    Engine& e = engine();
    ASSERT_EQ(takeDev.mainChIndex.load(), 2);
    e.producers.autoFeed[0] = false;
    usleep(20 * 1000);
    media_0->videoState->frameQueue.cleanAllUserFlag();  // no reader now: drop old frames
    switchTakePvw(0);
    ASSERT_TRUE(waitUntil([&] { return play_Pvw.source == media_0; }));
    EXPECT_EQ(play_Main.source, media_2) << "the PGM display must not read the PVW input";
    EXPECT_EQ(takeDev.pgmEqualsPvw.load(), 0);
    // After a PVW switch the first frame is not shown.
    size_t before = e.reader.count();
    ASSERT_TRUE(Producers::pushAndWait(0, 210));
    ASSERT_TRUE(Producers::pushAndWait(0, 110));
    ASSERT_TRUE(waitUntil([&] { return near(e.reader.last(), redOf(110)); })) << e.reader.last();
    for (int r : e.reader.since(before)) EXPECT_FALSE(near(r, redOf(210)));
    e.producers.autoFeed[0] = true;
}

TEST(Switching, TakeCompletesWhileTheProgrammeInputReopens) {
    engine();
    ASSERT_EQ(takeDev.pvwChIndex.load(), 0);
    MediaState* pgm = media_by_slot(takeDev.mainChIndex.load());
    // A re-open is requested (display threads hold off) and its capture
    // thread holds the switching lock for a while.
    pgm->reopenRequest = 1;
    std::thread reopen([&] {
        EXPECT_TRUE(switch_lock_take_within(Deadline::in_ms(5000)));
        usleep(300 * 1000);
        switch_lock_release();
    });
    usleep(20 * 1000);
    LogCapture log;
    std::thread take([] { switchTakePgm(); });
    take.join();
    reopen.join();
    std::string out = log.take();
    pgm->reopenRequest = 0;
    EXPECT_NE(out.find("take succeed"), std::string::npos) << out;
    EXPECT_EQ(out.find("no acknowledgement"), std::string::npos) << out;
    EXPECT_EQ(takeDev.mainChIndex.load(), 0);
    EXPECT_EQ(play_Main.source, media_0);
}

TEST(Switching, ModeSwitchBothWaysAndOutputChangeRunTheirHandshakes) {
    engine();
    LogCapture log;
    cmdInfo.mode = 1;
    switchMode();
    EXPECT_NE(pipMixDev.load(), nullptr);
    EXPECT_EQ(takeDev.modeSwitchState.load(), 0);
    cmdInfo.mode = 0;
    switchMode();
    EXPECT_EQ(pipMixDev.load(), nullptr);
    std::atomic<bool> sawReconfig{false};
    std::atomic<bool> done{false};
    std::thread watch([&] {
        while (!done) {
            if (takeDev.encReconfig.load()) sawReconfig = true;
            usleep(1000);
        }
    });
    changeRtmpParameter();
    done = true;
    watch.join();
    std::string out = log.take();
    for (int i = 0; i < 6; ++i) {
        EXPECT_NE(out.find("pip reInitMppEnc index : " + std::to_string(i) + "\n"), std::string::npos);
        EXPECT_NE(out.find("pvw reInitMppEnc index : " + std::to_string(i) + "\n"), std::string::npos);
    }
    EXPECT_NE(out.find("switch mode finish\n"), std::string::npos);
    EXPECT_NE(out.find("change Rtmp Parameter finish\n"), std::string::npos);
    EXPECT_TRUE(sawReconfig.load());
    EXPECT_EQ(takeDev.encReconfig.load(), 0);
    EXPECT_EQ(waitFlag.load(), 0);
    // Still switching afterwards.
    switchTakePvw(3);
    EXPECT_TRUE(waitUntil([] { return takeDev.pvwChIndex.load() == 3; }));
}

TEST(Switching, AnUnansweredHandshakeIsWithdrawnAndKeepsState) {
    engine();
    // A PiP mixer that runs but whose threads never answer.
    PipMix* pip = new PipMix();
    pip->running = 1;
    pipMixDev = pip;
    g_switch_handshake_timeout_ms = 200;
    uint8_t pvw = takeDev.pvwChIndex.load(), main = takeDev.mainChIndex.load();
    LogCapture log;
    switchTakePip(0, (pvw + 1) % 4);
    switchTakePip(1, (main + 1) % 4);
    std::string out = log.take();
    g_switch_handshake_timeout_ms = 3000;
    pipMixDev = nullptr;
    EXPECT_NE(out.find("PiP window: no acknowledgement after 200 ms"), std::string::npos) << out;
    EXPECT_NE(out.find("PiP take: background: no acknowledgement"), std::string::npos) << out;
    EXPECT_EQ(takeDev.pvwChIndex.load(), pvw);
    EXPECT_EQ(takeDev.mainChIndex.load(), main) << "PGM moves only when the encoder moved";
    EXPECT_EQ(pip->pipRequest.load(), 0) << "request withdrawn";
    EXPECT_EQ(pip->mainRequest.load(), 0);
    EXPECT_EQ(rtmp_Main.takeRequest.load(), 0);
    EXPECT_EQ(waitFlag.load(), 0) << "lock released";
    usleep(50 * 1000);
    delete pip;
}

// With PGM = PVW, a select followed at once by a take takes the new
// preview input: the select returns only once the preview has moved.
TEST(Switching, SelectThenTakeAtOnceTakesTheNewPreview) {
    engine();
    switchTakePvw(takeDev.mainChIndex.load());
    ASSERT_TRUE(waitUntil([] { return takeDev.pvwChIndex.load() == takeDev.mainChIndex.load(); }));
    uint8_t next = (uint8_t)((takeDev.mainChIndex.load() + 2) % 4);
    switchTakePvw(next);
    switchTakePgm();
    EXPECT_EQ(takeDev.pvwChIndex.load(), next);
    EXPECT_EQ(takeDev.mainChIndex.load(), next) << "the take was dropped";
    EXPECT_EQ(play_Main.source.load(), media_by_slot(next));
    EXPECT_EQ(rtmp_Main.source.load(), media_by_slot(next));
    EXPECT_TRUE(one_reader_per_queue());
}

// The encoder does not answer a take (its feed is stuck in the encoder):
// the take is withdrawn and every piece of state is as before it; the
// withdrawn request is not answered later; the preview goes on; selects
// afterwards never give a queue two readers.
TEST(Switching, TimedOutTakeRestoresEveryPieceOfState) {
    Engine& e = engine();
    uint8_t pgm = takeDev.mainChIndex.load();
    uint8_t pvw = (uint8_t)((pgm + 1) % 4), other = (uint8_t)((pgm + 3) % 4);
    switchTakePvw(pvw);
    ASSERT_EQ(takeDev.pvwChIndex.load(), pvw);
    MediaState* pgmIn = media_by_slot(pgm);
    ASSERT_EQ(pgmIn->reInitMppEnc(), 1);
    rtmp_Main.streamState = 3;  // past the first phase: no start file here
    cmdInfo.pushType = 1;
    // The feed takes one frame and blocks on the encoder's lock.
    pthread_mutex_lock(&pgmIn->mppEncData.lock);
    FrameQueue& q = pgmIn->videoState->rtmpQueue;
    char* buf;
    ASSERT_EQ(q.enQueue(&buf, kW, kH), 1);
    memset(buf, 16, kW * kH * 3 / 2);
    q.enQueueEnd(&buf);
    ASSERT_TRUE(waitUntil([&] { return !q.getUserFlag(0) && !q.getUserFlag(1) && !q.getUserFlag(2); }));
    usleep(30 * 1000);
    // The bound also covers the PGM display's answer, which comes first: the
    // default, so a loaded machine answers it in time.
    LogCapture log;
    switchTakePgm();
    std::string out = log.take();
    pthread_mutex_unlock(&pgmIn->mppEncData.lock);
    EXPECT_NE(out.find("take: encoder: no acknowledgement after 3000 ms"), std::string::npos) << out;
    EXPECT_EQ(out.find("take succeed"), std::string::npos) << out;
    EXPECT_EQ(takeDev.mainChIndex.load(), pgm);
    EXPECT_EQ(takeDev.pvwChIndex.load(), pvw);
    EXPECT_EQ(takeDev.pgmEqualsPvw.load(), 0);
    EXPECT_EQ(play_Main.source.load(), pgmIn) << "PGM display back on the programme input";
    EXPECT_EQ(play_Pvw.source.load(), media_by_slot(pvw));
    EXPECT_EQ(rtmp_Main.takeRequest.load(), 0);
    EXPECT_EQ(play_Main.switchRequest.load(), 0);
    EXPECT_EQ(waitFlag.load(), 0);
    usleep(100 * 1000);
    EXPECT_EQ(rtmp_Main.source.load(), pgmIn) << "a withdrawn take was answered";
    // The preview is fed again.
    size_t before = e.reader.count();
    EXPECT_TRUE(waitUntil([&] { return e.reader.count() >= before + 3; })) << "preview frozen";
    EXPECT_TRUE(near(e.reader.last(), redOf(levelOf(pvw)))) << e.reader.last();
    for (uint8_t slot : {other, pgm, pvw}) {
        SCOPED_TRACE(slot);
        switchTakePvw(slot);
        EXPECT_EQ(takeDev.pvwChIndex.load(), slot);
        EXPECT_TRUE(one_reader_per_queue());
        EXPECT_EQ(play_Main.source.load(), pgmIn);
    }
}

// The encoder has taken the take up but is slow to finish it (the new
// input's encoder is busy, e.g. being rebuilt, when the take asks it for a
// key frame): the take is not undone around it, and the feed ends on the new
// input. The feed touches that encoder only once it has claimed the take,
// whatever it was doing before, so holding its lock delays only the answer.
TEST(Switching, TakeTheEncoderIsAnsweringLateStands) {
    engine();
    uint8_t pgm = takeDev.mainChIndex.load(), next = (uint8_t)((pgm + 1) % 4);
    switchTakePvw(next);
    ASSERT_EQ(takeDev.pvwChIndex.load(), next);
    // An output is fed: the take asks the new input's encoder for a key frame.
    struct Restore {
        uint8_t outputActive = rtmp_Main.outputActive.load();
        ~Restore() {
            g_switch_handshake_timeout_ms = 3000;
            rtmp_Main.outputActive = outputActive;
        }
    } restore;
    rtmp_Main.outputActive = 1;
    // A first bound that a busy machine's feed claims the take within; the
    // second one (read when it starts) short, once the claim stands.
    g_switch_handshake_timeout_ms = 10000;
    pthread_mutex_t* encoderLock = &media_by_slot(next)->mppEncData.lock;
    std::atomic<bool> held{false}, claimed{false}, gaveUp{false}, returned{false};
    std::thread holder([&] {
        pthread_mutex_lock(encoderLock);
        held = true;
        // The lock goes once the requester, past both bounds, has stopped
        // waiting (it clears the request the feed still answers).
        waitUntil([&] { return rtmp_Main.takeRequest.load() == 2 || returned.load(); }, seconds(60));
        claimed = rtmp_Main.takeRequest.load() == 2;
        if (claimed) {
            g_switch_handshake_timeout_ms = 100;
            gaveUp = waitUntil([] { return rtmp_Main.takeRequest.load() == 0; }, seconds(60));
            g_switch_handshake_timeout_ms = 10000;
        }
        pthread_mutex_unlock(encoderLock);
    });
    EXPECT_TRUE(waitUntil([&] { return held.load(); })) << "the new input's encoder stays busy";
    LogCapture log;
    switchTakePgm();
    returned = true;
    std::string out = log.take();
    holder.join();
    EXPECT_TRUE(claimed.load()) << "the feed never claimed the take\n" << out;
    EXPECT_TRUE(gaveUp.load()) << "the requester kept waiting\n" << out;
    EXPECT_NE(out.find("take: encoder: answer late"), std::string::npos) << out;
    EXPECT_NE(out.find("take succeed"), std::string::npos) << out;
    EXPECT_EQ(takeDev.mainChIndex.load(), next);
    EXPECT_EQ(play_Main.source.load(), media_by_slot(next));
    EXPECT_TRUE(waitUntil([&] { return rtmp_Main.source.load() == media_by_slot(next); }));
    EXPECT_TRUE(one_reader_per_queue());
}

// The mode switch: state 1 (draining), 2 (rebuilding), 0; the queues of
// the mode left and the encoder queues are emptied for all six inputs, those
// of the mode entered are kept; the PGM encoder is restarted.
TEST(Switching, ModeSwitchSequenceAndTheQueuesItEmpties) {
    Engine& e = engine();
    for (auto& a : e.producers.autoFeed) a = false;
    usleep(30 * 1000);
    auto fill = [](FrameQueue& q) {
        char* buf;
        if (q.enQueue(&buf, kW, kH) != 1) return false;
        memset(buf, 100, kW * kH * 3 / 2);
        return q.enQueueEnd(&buf) == 1;
    };
    auto empty = [](FrameQueue& q) { return !q.getUserFlag(0) && !q.getUserFlag(1) && !q.getUserFlag(2); };
    std::vector<int> states;
    std::mutex statesLock;
    struct Watch {
        std::atomic<bool> done{false};
        std::thread t;
        ~Watch() {
            done = true;
            t.join();
        }
    } watch;
    watch.t = std::thread([&] {
        int last = 0;  // each case starts at 0: only its changes are recorded
        while (!watch.done) {
            int now = takeDev.modeSwitchState.load();
            if (now != last) {
                std::lock_guard<std::mutex> l(statesLock);
                states.push_back(now);
            }
            last = now;
            usleep(500);
        }
    });
    struct Case {
        uint32_t mode;
        FrameQueue VideoState::*emptied;
        FrameQueue VideoState::*kept;
    } cases[] = {{1, &VideoState::frameQueue, &VideoState::pipMainQueue},
                 {0, &VideoState::pipSubQueue, &VideoState::frameQueue}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        {
            std::lock_guard<std::mutex> l(statesLock);
            states.clear();
        }
        VideoState* idle = media_by_slot(5)->videoState;  // no display or feed reads it
        for (FrameQueue* q : {&idle->frameQueue, &idle->rtmpQueue, &idle->pipMainQueue, &idle->pipSubQueue})
            q->cleanAllUserFlag();
        ASSERT_TRUE(fill(idle->*c.emptied));
        ASSERT_TRUE(fill(idle->rtmpQueue));
        ASSERT_TRUE(fill(idle->*c.kept));
        rtmp_Main.encodeFlag = 0;
        rtmp_Main.firstPhaseLimit = 0;
        ASSERT_EQ(takeDev.modeSwitchState.load(), 0);
        cmdInfo.mode = c.mode;
        switchMode();
        EXPECT_TRUE(empty(idle->*c.emptied));
        EXPECT_TRUE(empty(idle->rtmpQueue));
        EXPECT_FALSE(empty(idle->*c.kept));
        (idle->*c.kept).cleanAllUserFlag();
        EXPECT_EQ(rtmp_Main.encodeFlag.load(), 1);
        EXPECT_EQ(rtmp_Main.firstPhaseLimit.load(), 30u);
        std::lock_guard<std::mutex> l(statesLock);
        EXPECT_EQ(states, (std::vector<int>{1, 2, 0}));
    }
    EXPECT_EQ(pipMixDev.load(), nullptr);
    for (auto& a : e.producers.autoFeed) a = true;
}

// Frame kinds of the display threads: after a select the first buffer or
// H.264 frame is not shown, the first packet or MJPEG frame is.
TEST(Switching, DisplayFrameKindsAndWhichAreSkipped) {
    Engine& e = engine();
    const int slot = 4;
    MediaState* ms = media_by_slot(slot);
    VideoState* vs = ms->videoState;
    e.producers.autoFeed[slot] = false;
    usleep(20 * 1000);
    auto pushPacket = [&](uint8_t level) {
        AVPacket* p = av_packet_alloc();
        av_new_packet(p, kW * kH * 2);
        for (uint32_t i = 0; i < kW * kH * 2; i += 2) {
            p->data[i] = level;
            p->data[i + 1] = 128;
        }
        int r = vs->frameQueue.enQueue(p);
        av_packet_free(&p);
        return r == 1;
    };
    auto pushFrame = [&](uint8_t level) {
        AVFrame* f = av_frame_alloc();
        f->format = AV_PIX_FMT_YUVJ420P;  // what the MJPEG decoder gives
        f->width = kW;
        f->height = kH;
        av_frame_get_buffer(f, 0);
        for (int p = 0; p < 3; ++p)
            memset(f->data[p], p == 0 ? level : 128, (size_t)f->linesize[p] * (p == 0 ? kH : kH / 2));
        int r = vs->frameQueue.enQueue(f);
        av_frame_free(&f);
        return r == 1;
    };
    auto pushBuffer = [&](uint8_t level) { return Producers::push(slot, level); };
    auto frameQueueEmpty = [&] {
        FrameQueue& q = vs->frameQueue;
        return !q.getUserFlag(0) && !q.getUserFlag(1) && !q.getUserFlag(2);
    };
    struct Kind {
        const char* name;
        uint32_t rawInput, needsDecode, codecId;
        std::function<bool(uint8_t)> push;
        bool fullRange;
        bool firstShown;
    } kinds[] = {
        {"packet", 0, 0, 0, pushPacket, false, true},
        {"MJPEG", 0, 1, 7, pushFrame, true, true},
        {"H.264", 0, 1, 27, pushBuffer, false, false},
        {"buffer", 1, 0, 0, pushBuffer, false, false},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        switchTakePvw((uint8_t)(slot - 1));  // away, so the select below is a switch
        vs->frameQueue.cleanAllUserFlag();
        ms->rawInput = k.rawInput;
        vs->needsDecode = k.needsDecode;
        vs->codecId = k.codecId;
        switchTakePvw(slot);
        ASSERT_EQ(play_Pvw.source.load(), ms);
        size_t before = e.reader.count();
        auto red = [&](uint8_t level) { return k.fullRange ? (int)level : redOf(level); };
        ASSERT_TRUE(k.push(180));
        ASSERT_TRUE(waitUntil(frameQueueEmpty));
        // A first picture that is shown is waited for in the preview: the
        // next one may otherwise replace it before the reader looks.
        if (k.firstShown) ASSERT_TRUE(waitUntil([&] { return near(e.reader.last(), red(180)); }));
        ASSERT_TRUE(k.push(90));
        ASSERT_TRUE(waitUntil([&] { return near(e.reader.last(), red(90)); }))
            << testing::PrintToString(e.reader.since(before));
        bool firstShown = false;
        for (int r : e.reader.since(before)) firstShown |= near(r, red(180));
        EXPECT_EQ(firstShown, k.firstShown) << testing::PrintToString(e.reader.since(before));
    }
    e.producers.autoFeed[slot] = true;
}

// NDI output on, off and change of kind with the engine's NDI sender.
TEST(Switching, NdiOutputOnOffAndKindChange) {
    engine();
    rtmp_Main.streamState = 3;
    rtmp_Main.outputActive = 0;
    cmdInfo.ndiType = 0;
    cmdInfo.encBitrate = cmdInfo.ndiBitrate.load();
    LogCapture log;
    EXPECT_EQ(closeNDIpush(), 0);
    EXPECT_EQ(openNDIpush(), 1);
    ASSERT_NE(rtmp_Main.ndiStream.load(), nullptr);
    EXPECT_EQ(rtmp_Main.ndiStream.load()->running.load(), 1u);
    EXPECT_EQ(rtmp_Main.outputActive.load(), 1);
    EXPECT_EQ(rtmp_Main.pushMode.load(), 4u);
    EXPECT_EQ(openNDIpush(), 0);
    EXPECT_EQ(ndiPushTypeSwitch(0), 0);
    EXPECT_EQ(ndiPushTypeSwitch(1), 1);
    EXPECT_EQ(cmdInfo.ndiType.load(), 1u);
    EXPECT_EQ(rtmp_Main.outputActive.load(), 1);
    std::string out = log.take();
    for (const char* line : {"closeNDIpush faild no ndiDev!= NULL\n", "openNDIpush init ndi succeed\r\n",
                             "openNDIpush faild push busy!= NULL\n", "ndiPushTypeSwitch faild the same type\n",
                             "closeNDIpush suceed\n", "ndiPushTypeSwitch suceed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;

    // Back to H.264 at another bit rate: the encoders are rebuilt between
    // closing and reopening.
    cmdInfo.encBitrate = cmdInfo.ndiBitrate.load() + 1000;
    LogCapture log2;
    EXPECT_EQ(ndiPushTypeSwitch(0), 1);
    out = log2.take();
    EXPECT_EQ(cmdInfo.encBitrate.load(), cmdInfo.ndiBitrate.load());
    size_t closed = out.find("closeNDIpush suceed\n"), rebuilt = out.find("change Rtmp Parameter finish\n"),
           opened = out.find("openNDIpush init ndi succeed\r\n");
    ASSERT_NE(rebuilt, std::string::npos) << out;
    EXPECT_LT(closed, rebuilt);
    EXPECT_LT(rebuilt, opened);

    // A kind no sender can be made for: the change reports the failure.
    LogCapture log3;
    EXPECT_EQ(ndiPushTypeSwitch(3), 0);
    out = log3.take();
    EXPECT_EQ(out.find("ndiPushTypeSwitch suceed"), std::string::npos) << out;
    EXPECT_EQ(rtmp_Main.ndiStream.load(), nullptr);
    EXPECT_EQ(rtmp_Main.outputActive.load(), 0);
    EXPECT_EQ(waitFlag.load(), 0);
    cmdInfo.ndiType = 0;
    rtmp_Main.outputActive = 1;
}

// PiP mode: a PVW select changes nothing; window and background changes
// answered by the mixer's two threads (scripted here) move the indexes and
// the encoder.
TEST(Switching, PipSelectAndSuccessfulPipTakes) {
    Engine& e = engine();
    uint8_t pgm = takeDev.mainChIndex.load(), pvw = takeDev.pvwChIndex.load();
    PipMix* pip = new PipMix();
    pip->running = 1;
    pipMixDev = pip;
    std::atomic<bool> stop{false};
    std::thread mixer([&] {
        while (!stop) {
            if (pip->pipRequest.load() == 1) {
                pip->pipSource = media_by_slot(takeDev.pipSubRequestIndex.load());
                pip->pipAck = 1;
            }
            if (pip->mainRequest.load() == 1) {
                pip->pipAck = 1;  // the window thread pauses
                pip->mainSource = media_by_slot(takeDev.pipMainRequestIndex.load());
                pip->mainAck = 1;
            }
            usleep(1000);
        }
    });
    cmdInfo.mode = 1;
    LogCapture log;
    switchTakePvw((uint8_t)((pvw + 1) % 4));
    EXPECT_EQ(takeDev.pvwChIndex.load(), pvw);
    EXPECT_EQ(waitFlag.load(), 0);
    uint8_t window = (uint8_t)((pgm + 2) % 4), background = (uint8_t)((pgm + 3) % 4);
    switchTakePip(0, window);
    EXPECT_EQ(takeDev.pvwChIndex.load(), window);
    EXPECT_EQ(takeDev.pipSubRequestIndex.load(), window);
    switchTakePip(1, background);
    EXPECT_EQ(takeDev.mainChIndex.load(), background);
    EXPECT_EQ(takeDev.pipMainRequestIndex.load(), background);
    EXPECT_EQ(rtmp_Main.source.load(), media_by_slot(background));
    EXPECT_EQ(pip->pipRequest.load(), 0);
    EXPECT_EQ(pip->mainRequest.load(), 0);
    // Back, so the displays and indexes agree again in PVW mode.
    switchTakePip(1, pgm);
    switchTakePip(0, pvw);
    std::string out = log.take();
    EXPECT_EQ(out.find("no acknowledgement"), std::string::npos) << out;
    EXPECT_EQ(out.find("new pvwChIndex"), std::string::npos) << out;
    EXPECT_EQ(takeDev.mainChIndex.load(), pgm);
    EXPECT_EQ(rtmp_Main.source.load(), media_by_slot(pgm));
    cmdInfo.mode = 0;
    stop = true;
    mixer.join();
    pipMixDev = nullptr;
    usleep(50 * 1000);
    delete pip;
    (void)e;
}

}  // namespace
