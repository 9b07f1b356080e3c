// Audio frame times of an output (see RecordAudioClock.h).
#include "RecordAudioClock.h"

#include <algorithm>
#include <climits>
#include <vector>

RecordAudioClock::RecordAudioClock(int rate, int64_t lookMs)
    : rate_(rate),
      late_(kLateMs * rate / 1000),
      look_(lookMs * rate / 1000),
      drift_(kDriftMs * rate / 1000),
      behind_(kBehindMs * rate / 1000) {}

void RecordAudioClock::reset() {
    anchored_ = holding_ = behindRun_ = false;
    end_ = holdStart_ = holdSamples_ = runLeast_ = runLeastAt_ = 0;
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
    place(now, samples);
}

void RecordAudioClock::place(int64_t queued, uint32_t samples) {
    const int64_t late = queued - (end_ + samples);
    if (late < -drift_) {
        // Ends after it was queued: the count is ahead of the source.
        behindRun_ = false;
        ready_.push_back(kDropped);
        return;
    }
    if (late <= drift_) {
        behindRun_ = false;
    } else if (!behindRun_ || late < runLeast_) {
        // A burst that is still catching up comes less late each frame:
        // only a least late that stood for behind_ is the source's.
        behindRun_ = true;
        runLeast_ = late;
        runLeastAt_ = queued;
    } else if (queued - runLeastAt_ >= behind_) {
        end_ += runLeast_;  // the count is behind the source
        behindRun_ = false;
    }
    ready_.push_back(end_);
    end_ += samples;
}

void RecordAudioClock::tick(int64_t now) {
    if (!holding_ || now - holdStart_ < look_) return;
    // A burst that still catches up would anchor the count too late, and the
    // frames after it would look ahead of their samples: the hold goes on
    // while the newest kLateMs of frames came much faster than they last
    // (a loaded device catches up slowly), up to four looks. Nothing for a
    // while: the source paused, the burst is over.
    const int64_t newest = held_.back().queued;
    int64_t after = 0;
    size_t i = held_.size() - 1;
    while (i > 0 && after < late_) after += held_[i--].samples;
    if (now - newest >= late_ || newest - held_[i].queued >= after * 4 / 5 || now - holdStart_ >= 4 * look_)
        settle();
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
        place(held_[i].queued, held_[i].samples);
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
