// The Bluetooth remote's and the dongle's key rules over tables of event
// records and a test clock.
#include <gtest/gtest.h>

#include <vector>

#include "RemoteKeys.h"

namespace {

struct input_event ev(uint16_t type, uint16_t code, int32_t value) {
    struct input_event e {};
    e.type = type;
    e.code = code;
    e.value = value;
    return e;
}

TEST(BtRemoteKeys, ButtonsNotifyOnReleaseOnly) {
    struct Row {
        uint16_t code;
        int32_t value;
        int port;
    };
    const std::vector<Row> rows = {
        {304, 1, -1}, {304, 0, 0}, {305, 0, 1}, {115, 0, 2}, {114, 0, 3},
        {114, 2, 3},   // a repeat counts as a release
        {114, 1, -1},  // a press does not
        {116, 0, -1},  // another key
    };
    for (const Row& r : rows) {
        BtStickGate gate;
        BtRemoteResult res = bt_remote_event(ev(EV_KEY, r.code, r.value), gate, 0);
        EXPECT_EQ(res.notifyPort, r.port) << "key " << r.code << " value " << r.value;
        EXPECT_EQ(res.ptzAction, -1);
    }
}

// One gate for a whole sequence: {time ms, axis, value, expected action}.
TEST(BtRemoteKeys, StickMovesShareOneGate) {
    struct Step {
        int64_t ms;
        uint16_t code;
        int32_t value;
        int action;
    };
    const std::vector<std::vector<Step>> sequences = {
        {{1000, REL_X, 28, 3}, {1100, REL_X, 28, -1}},                          // right 100 ms apart: once
        {{1000, REL_X, 28, 3}, {1130, REL_X, 28, 3}},                           // 130 ms apart: twice
        {{1000, REL_X, 28, 3}, {1120, REL_X, 28, -1}, {1121, REL_X, -28, 2}},  // more than 120 ms
        {{1000, REL_Y, -28, 0}, {1060, REL_Y, 28, -1}, {1061, REL_Y, 28, 1}},  // up/down: more than 60 ms
        // One time for all four directions: a vertical move 70 ms after a
        // horizontal one passes, and then holds the next horizontal one off.
        {{1000, REL_X, -28, 2}, {1070, REL_Y, -28, 0}, {1150, REL_X, 28, -1}, {1191, REL_X, 28, 3}},
        // A rejected move does not restart the gap.
        {{1000, REL_Y, 28, 1}, {1050, REL_Y, 28, -1}, {1061, REL_Y, 28, 1}},
        // Other steps and axes are not moves and do not touch the gate.
        {{1000, REL_X, 27, -1}, {1001, REL_WHEEL, 28, -1}, {1002, REL_X, 28, 3}},
        // The first move after start passes whatever the clock reads.
        {{0, REL_Y, 28, 1}},
    };
    for (size_t s = 0; s < sequences.size(); ++s) {
        BtStickGate gate;
        for (const Step& st : sequences[s]) {
            BtRemoteResult r = bt_remote_event(ev(EV_REL, st.code, st.value), gate, st.ms);
            EXPECT_EQ(r.ptzAction, st.action) << "sequence " << s << " at " << st.ms << " ms";
            EXPECT_EQ(r.notifyPort, -1);
        }
    }
}

// {key, value} -> PTZ action (-1 none), or TRACK / SLEEP.
TEST(DongleKeys, TableAndSharedMoveFlag) {
    constexpr int TRACK = -2, SLEEP = -3;
    struct Step {
        uint16_t code;
        int32_t value;
        int want;
    };
    const std::vector<std::vector<Step>> sequences = {
        {{KEY_W, 1, 12}, {KEY_W, 0, 11}},
        {{KEY_S, 1, 13}, {KEY_S, 0, 11}},
        {{KEY_A, 1, 9}, {KEY_A, 0, 8}},
        {{KEY_D, 1, 10}, {KEY_D, 0, 8}},
        {{KEY_I, 1, 15}, {KEY_I, 0, 14}},
        {{KEY_O, 1, 16}, {KEY_O, 0, 14}},
        {{KEY_R, 1, 17}, {KEY_R, 0, -1}},
        {{KEY_T, 1, TRACK}, {KEY_T, 0, -1}},
        {{KEY_L, 1, SLEEP}, {KEY_L, 0, -1}},
        {{KEY_W, 2, -1}, {KEY_Q, 1, -1}},  // repeats and other keys
        // Overlapping keys: the second press starts nothing, its release
        // stops with its own action and clears the flag, so the first
        // key's release sends nothing and its move goes on.
        {{KEY_W, 1, 12}, {KEY_A, 1, -1}, {KEY_A, 0, 8}, {KEY_W, 0, -1}},
        // A release with no move active stops nothing.
        {{KEY_D, 0, -1}, {KEY_D, 1, 10}},
        // R, T and L leave the move flag alone.
        {{KEY_W, 1, 12}, {KEY_R, 1, 17}, {KEY_W, 0, 11}},
    };
    for (size_t s = 0; s < sequences.size(); ++s) {
        DongleKeys keys;
        for (const Step& st : sequences[s]) {
            DongleResult r = keys.event(ev(EV_KEY, st.code, st.value));
            int got = r.kind == DongleResult::PTZ     ? r.ptzAction
                      : r.kind == DongleResult::TRACK ? TRACK
                      : r.kind == DongleResult::SLEEP ? SLEEP
                                                      : -1;
            EXPECT_EQ(got, st.want) << "sequence " << s << " key " << st.code << " value " << st.value;
        }
    }
    DongleKeys keys;
    EXPECT_EQ(keys.event(ev(EV_REL, REL_X, 1)).kind, DongleResult::NONE);
}

}  // namespace
