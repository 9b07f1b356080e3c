// The times of a recording's audio frames, in samples on the recording's
// clock.
//
// A frame's time follows from the samples before it, not from when it was
// queued: a loaded device hands the recorder its AAC frames late and in
// bursts, and a time taken at the queue packed such a burst closer than its
// frames last, so the file's audio overlapped itself and drifted from its
// pictures.
//
// The queue time only anchors the count: at the first frame, and again when
// a frame comes more than kLateMs after the count says it ends. Then the
// frames are held for kLookMs, and each starts at the earliest their queue
// times allow (no frame ends after it was queued, and each goes on from the
// one before): a late burst catches up within the hold and goes on from the
// audio before it without a break; after a real gap (the source stopped) the
// frames keep coming at their own pace, and the audio goes on that much
// later.
//
// Plain arithmetic, no lock: the recorder calls it under its queue lock.
#pragma once
#include <cstdint>
#include <deque>

class RecordAudioClock {
public:
    static constexpr int64_t kLateMs = 100;
    static constexpr int64_t kLookMs = 1000;

    explicit RecordAudioClock(int rate);

    // A new recording: nothing held, no anchor.
    void reset();
    // One frame of `samples` samples, queued at `now` (samples since the
    // recording's start).
    void add(int64_t now, uint32_t samples);
    // The time now: ends a hold that has run its course.
    void tick(int64_t now);
    // Ends a hold at once (the recording stops).
    void settle();
    // The start of the oldest frame whose time is settled and not yet taken,
    // in samples since the recording's start; false when there is none.
    // Frames come out in the order they were added.
    bool next(int64_t* start);

    // Samples since the recording's start at `us` microseconds.
    int64_t samplesAt(int64_t us) const { return us * rate_ / 1000000; }

private:
    struct Held {
        int64_t queued;
        uint32_t samples;
    };
    // The frame goes on from the one before it.
    void place(uint32_t samples);

    const int64_t rate_;
    const int64_t late_, look_;  // in samples
    bool anchored_ = false;      // a frame's time was settled since the reset
    int64_t end_ = 0;            // where the next frame starts when it goes on without a gap
    bool holding_ = false;
    int64_t holdStart_ = 0;
    int64_t holdSamples_ = 0;    // samples held
    std::deque<Held> held_;
    std::deque<int64_t> ready_;  // settled starts, not yet taken
};
