// Audio frame times of a recording (see RecordAudioClock.h).
#include "RecordAudioClock.h"

#include <algorithm>
#include <climits>
#include <vector>

RecordAudioClock::RecordAudioClock(int rate)
    : rate_(rate), late_(kLateMs * rate / 1000), look_(kLookMs * rate / 1000) {}

void RecordAudioClock::reset() {
    anchored_ = holding_ = false;
    end_ = holdStart_ = holdSamples_ = 0;
    held_.clear();
    ready_.clear();
}

void RecordAudioClock::add(int64_t now, uint32_t samples) {
    tick(now);
    if (holding_) {
        held_.push_back({now, samples});
        holdSamples_ += samples;
        return;
    }
    // All of a frame's samples exist by the time it is queued.
    if (!anchored_ || now - samples - end_ > late_) {
        holding_ = true;
        holdStart_ = now;
        held_.assign(1, {now, samples});
        holdSamples_ = samples;
        return;
    }
    place(samples);
}

void RecordAudioClock::place(uint32_t samples) {
    ready_.push_back(end_);
    end_ += samples;
}

void RecordAudioClock::tick(int64_t now) {
    if (holding_ && now - holdStart_ >= look_) settle();
}

void RecordAudioClock::settle() {
    if (!holding_) return;
    // Where each held frame can start at the earliest: the frames after it
    // go on from it, and none can end after it was queued. A burst's frames
    // are queued late together, so the frames after the burst tell where it
    // began; a real gap stays, since nothing after it came earlier.
    std::vector<int64_t> earliest(held_.size());
    int64_t through = holdSamples_, least = INT64_MAX;
    for (size_t i = held_.size(); i-- > 0;) {
        least = std::min(least, held_[i].queued - through);
        through -= held_[i].samples;
        earliest[i] = least + through;
    }
    for (size_t i = 0; i < held_.size(); ++i) {
        if (!anchored_) {
            end_ = std::max<int64_t>(earliest[i], 0);
            anchored_ = true;
        } else if (earliest[i] - end_ > late_) {
            end_ = earliest[i];  // a real gap
        }
        place(held_[i].samples);
    }
    holding_ = false;
    held_.clear();
}

bool RecordAudioClock::next(int64_t* start) {
    if (ready_.empty()) return false;
    *start = ready_.front();
    ready_.pop_front();
    return true;
}
