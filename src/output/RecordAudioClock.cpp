// Audio frame times of a recording (see RecordAudioClock.h).
#include "RecordAudioClock.h"

#include <algorithm>

RecordAudioClock::RecordAudioClock(int rate)
    : rate_(rate), late_(kLateMs * rate / 1000), look_(kLookMs * rate / 1000) {}

void RecordAudioClock::reset() {
    anchored_ = holding_ = false;
    end_ = holdStart_ = earliest_ = holdSamples_ = 0;
    held_.clear();
    ready_.clear();
}

void RecordAudioClock::add(int64_t now, uint32_t samples) {
    tick(now);
    // The frame's samples all exist by the time it is queued: it started
    // at the latest its own samples before that.
    if (holding_) {
        earliest_ = std::min(earliest_, now - holdSamples_ - samples);
        held_.push_back({now, samples});
        holdSamples_ += samples;
        return;
    }
    if (!anchored_ || now - samples - end_ > late_) {
        holding_ = true;
        holdStart_ = now;
        earliest_ = now - samples;
        held_.assign(1, {now, samples});
        holdSamples_ = samples;
        return;
    }
    place(now, samples);
}

void RecordAudioClock::place(int64_t queued, uint32_t samples) {
    if (end_ + samples - queued > late_) {
        ready_.push_back(-1);
        return;
    }
    ready_.push_back(end_);
    end_ += samples;
}

void RecordAudioClock::tick(int64_t now) {
    if (holding_ && now - holdStart_ >= look_) settle();
}

void RecordAudioClock::settle() {
    if (!holding_) return;
    int64_t anchor = std::max<int64_t>(earliest_, 0);
    // Audio that may have started within the usual lateness of the count's
    // end goes on from it: only a real gap leaves one in the file.
    if (anchored_ && anchor - end_ <= late_) anchor = end_;
    end_ = anchor;
    for (const Held& h : held_) place(h.queued, h.samples);
    anchored_ = true;
    holding_ = false;
    held_.clear();
}

bool RecordAudioClock::next(int64_t* start) {
    if (ready_.empty()) return false;
    *start = ready_.front();
    ready_.pop_front();
    return true;
}
