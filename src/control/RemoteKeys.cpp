/*
 * Translates raw input events into actions for two remotes without doing any I/O: the caller reads
 * the event and carries out the returned result. The Bluetooth path is limited in rate by a gate
 * the caller passes in, while the dongle path remembers whether a move is under way. An event that
 * means nothing yields a default result.
 */
#include "RemoteKeys.h"

namespace {
constexpr int kStickStep = 28;
constexpr int64_t kVerticalGapMs = 60;
constexpr int64_t kHorizontalGapMs = 120;

struct MoveKey {
    uint16_t code;
    int start, stop;  // PTZ speed actions
};
const MoveKey kMoveKeys[] = {
    {KEY_W, 12, 11}, {KEY_S, 13, 11}, {KEY_A, 9, 8}, {KEY_D, 10, 8}, {KEY_I, 15, 14}, {KEY_O, 16, 14},
};
constexpr int kResetAll = 17;
}  // namespace

// Both axes share one timestamp, and the gap depends on the axis of the new event: 60 ms after the
// last accepted one a vertical step is still refused, at 61 ms it passes. Refused events do not
// move the timestamp, so a steady stream still gets through at intervals.
bool BtStickGate::accept(bool vertical, int64_t nowMs) {
    const int64_t gap = vertical ? kVerticalGapMs : kHorizontalGapMs;
    if (any_ && nowMs - lastMs_ <= gap) return false;
    any_ = true;
    lastMs_ = nowMs;
    return true;
}

BtRemoteResult bt_remote_event(const struct input_event& ev, BtStickGate& gate, int64_t nowMs) {
    BtRemoteResult r;
    if (ev.type == EV_KEY && ev.value != 1) {
        switch (ev.code) {
            case 114: r.log = "--------select uvc2"; r.notifyPort = 3; break;
            case 115: r.log = "--------select uvc1"; r.notifyPort = 2; break;
            case 304: r.log = "--------select hdmi1"; r.notifyPort = 0; break;
            case 305: r.log = "--------select hdmi2"; r.notifyPort = 1; break;
            default: break;
        }
        return r;
    }
    if (ev.type != EV_REL || (ev.code != REL_X && ev.code != REL_Y)) return r;
    // Checked before the gate, so other deflections do not use up its interval.
    if (ev.value != kStickStep && ev.value != -kStickStep) return r;
    const bool vertical = ev.code == REL_Y;
    if (!gate.accept(vertical, nowMs)) return r;
    if (vertical) {
        r.log = ev.value < 0 ? "--------up" : "--------down";
        r.ptzAction = ev.value < 0 ? 0 : 1;
    } else {
        r.log = ev.value < 0 ? "--------left" : "--------right";
        r.ptzAction = ev.value < 0 ? 2 : 3;
    }
    return r;
}

DongleResult DongleKeys::event(const struct input_event& ev) {
    DongleResult r;
    if (ev.type != EV_KEY || (ev.value != 0 && ev.value != 1)) return r;
    for (const MoveKey& k : kMoveKeys) {
        if (k.code != ev.code) continue;
        if (ev.value == 1) {
            // Only the first press starts a move; another move key pressed meanwhile yields
            // nothing.
            if (!moveActive_) {
                r.kind = DongleResult::PTZ;
                r.ptzAction = k.start;
            }
            moveActive_ = true;
        } else {
            if (moveActive_) {
                r.kind = DongleResult::PTZ;
                r.ptzAction = k.stop;
            }
            moveActive_ = false;
        }
        return r;
    }
    if (ev.value != 1) return r;
    if (ev.code == KEY_R) {
        r.kind = DongleResult::PTZ;
        r.ptzAction = kResetAll;
    } else if (ev.code == KEY_T) {
        r.kind = DongleResult::TRACK;
    } else if (ev.code == KEY_L) {
        r.kind = DongleResult::SLEEP;
    }
    return r;
}
