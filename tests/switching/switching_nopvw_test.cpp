// Switching when the PVW input has its no-display byte set: the PVW display
// is never started, selects change nothing, a take moves the PGM display and
// the encoder without waiting for it; and a PGM switch that was withdrawn is
// never answered later (rig in SwitchRig.h).
#include "SwitchRig.h"

namespace {
using namespace std::chrono;

TEST(SwitchingWithoutPvwDisplay, NoDisplayByteStartsNoPvwDisplay) {
    engine(false);
    EXPECT_EQ(play_Pvw.running.load(), 0);
    EXPECT_EQ(play_Pvw.pvwShm, nullptr);
    EXPECT_LT(shmget(PVW_SHM_KEY, 0, 0), 0) << "no preview segment without the PVW display";
    EXPECT_EQ(play_Main.running.load(), 1);
}

TEST(SwitchingWithoutPvwDisplay, SelectChangesNothingAndTakeMovesDisplayAndEncoder) {
    engine(false);
    ASSERT_EQ(takeDev.mainChIndex.load(), 0);
    ASSERT_EQ(takeDev.pvwChIndex.load(), 1);
    LogCapture log;
    switchTakePvw(3);
    EXPECT_EQ(takeDev.pvwChIndex.load(), 1);
    EXPECT_EQ(waitFlag.load(), 0);
    switchTakePgm();
    std::string out = log.take();
    EXPECT_NE(out.find("take succeed\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("new pvwChIndex"), std::string::npos) << out;
    EXPECT_EQ(takeDev.mainChIndex.load(), 1);
    EXPECT_EQ(play_Main.source.load(), media_1);
    EXPECT_EQ(rtmp_Main.source.load(), media_1);
}

// The PVW display seems to run but never answers: display_Main waits for it,
// the take is withdrawn, and a late answer of the PVW display does not move
// display_Main any more.
TEST(SwitchingWithoutPvwDisplay, WithdrawnPgmSwitchIsNeverAnsweredLater) {
    engine(false);
    uint8_t pgm = takeDev.mainChIndex.load();
    takeDev.pvwChIndex = (uint8_t)((pgm + 1) % 4);
    MediaState* before = play_Main.source.load();
    play_Pvw.running = 1;
    g_switch_handshake_timeout_ms = 300;
    LogCapture log;
    switchTakePgm();
    std::string out = log.take();
    g_switch_handshake_timeout_ms = 3000;
    EXPECT_NE(out.find("take: PGM display: no acknowledgement after 300 ms"), std::string::npos) << out;
    EXPECT_EQ(takeDev.mainChIndex.load(), pgm);
    EXPECT_EQ(takeDev.pgmEqualsPvw.load(), 0);
    EXPECT_EQ(play_Main.switchRequest.load(), 0);
    takeDev.pgmEqualsPvw = 1;  // the PVW display's late answer
    usleep(200 * 1000);
    EXPECT_EQ(play_Main.source.load(), before) << "display_Main answered a withdrawn request";
    takeDev.pgmEqualsPvw = 0;
    play_Pvw.running = 0;
    EXPECT_EQ(rtmp_Main.source.load(), before);
}

}  // namespace
