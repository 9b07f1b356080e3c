// The times of an encoder's audio frames, in samples on an output's clock
// (the recording's, or the live outputs' clock of the video packets).
//
// A frame's time follows from the samples before it, not from when it was
// queued: a loaded device hands the outputs its AAC frames late and in
// bursts, and a time taken at the queue packed such a burst closer than its
// frames last, so the audio overlapped itself and drifted from its
// pictures.
//
// The queue time only anchors the count: at the first frame, and again when
// a frame comes more than kLateMs after the count says it ends. Then the
// frames are held for the look (kLookMs for a recording; longer while the
// newest frames still come much faster than they last), and each starts
// at the earliest their queue times allow (no frame ends after it was
// queued, and each goes on from the one before): a late burst catches up
// within the hold and goes on from the audio before it without a break;
// after a real gap (the source stopped) the frames keep coming at their own
// pace, and the audio goes on that much later.
//
// A source's clock is its own (an HDMI source's, a sound card's), so the
// count drifts from the output's clock, and the count is held within
// kDriftMs of it both ways:
// - a frame whose count would end more than kDriftMs after it was queued is
//   ahead of its own samples (the source runs fast): it is dropped, and the
//   count goes on without it;
// - when every frame came more than kDriftMs after the count says it ends,
//   and for kBehindMs none came less late than the least of them (the
//   source runs slow; a burst that still catches up does not), the count
//   moves on by that least late: a short gap, and the audio is on time
//   again.
// Ordinary latency swings neither way: a frame is never queued before its
// samples exist, one frame on time ends a run of late ones, and a loaded
// device seldom holds every frame late for a whole kBehindMs (a gap then
// would cost a dropped frame once the load goes). A slow source drifts that
// much further before it is pulled on: a few ms at the few hundred ppm of
// real sources.
//
// Plain arithmetic, no lock: its owner calls it under its own lock or from
// one thread.
#pragma once
#include <cstdint>
#include <deque>

class RecordAudioClock {
public:
    static constexpr int64_t kLateMs = 100;
    static constexpr int64_t kLookMs = 1000;
    static constexpr int64_t kDriftMs = 30;
    static constexpr int64_t kBehindMs = 1000;
    // The start next() gives for a frame that is dropped.
    static constexpr int64_t kDropped = INT64_MIN;

    explicit RecordAudioClock(int rate, int64_t lookMs = kLookMs);

    // A new recording: nothing held, no anchor.
    void reset();
    // One frame of `samples` samples, queued at `now` (samples since the
    // clock's origin).
    void add(int64_t now, uint32_t samples);
    // The time now: ends a hold that has run its course.
    void tick(int64_t now);
    // Ends a hold at once (the recording stops).
    void settle();
    // The start of the oldest frame whose time is settled and not yet taken,
    // in samples since the clock's origin, or kDropped; false when there is
    // none. Frames come out in the order they were added.
    bool next(int64_t* start);

    // Samples since the clock's origin at `us` microseconds.
    int64_t samplesAt(int64_t us) const { return us * rate_ / 1000000; }

private:
    struct Held {
        int64_t queued;
        uint32_t samples;
    };
    // The frame goes on from the one before it, unless it is ahead of its
    // samples or the count has been behind long enough.
    void place(int64_t queued, uint32_t samples);

    const int64_t rate_;
    const int64_t late_, look_, drift_, behind_;  // in samples
    bool anchored_ = false;      // a frame's time was settled since the reset
    int64_t end_ = 0;            // where the next frame starts when it goes on without a gap
    bool holding_ = false;
    int64_t holdStart_ = 0;
    int64_t holdSamples_ = 0;    // samples held
    std::deque<Held> held_;
    std::deque<int64_t> ready_;  // settled starts, not yet taken
    // The run of frames placed more than drift_ late: whether one is on,
    // the least of their lates, and when (queue time) that one came.
    bool behindRun_ = false;
    int64_t runLeast_ = 0;
    int64_t runLeastAt_ = 0;
};

// The frames held beside a clock, given their settled starts in order:
// take(m, start) for each frame kept; a frame the clock dropped is deleted.
// Returns how many were dropped.
template <class Msg, class Take>
uint64_t take_settled(RecordAudioClock& clock, std::deque<Msg*>& held, Take take) {
    uint64_t dropped = 0;
    int64_t start;
    while (!held.empty() && clock.next(&start)) {
        Msg* m = held.front();
        held.pop_front();
        if (start == RecordAudioClock::kDropped) {
            delete m;  // ahead of its samples: the source's clock runs fast
            ++dropped;
            continue;
        }
        take(m, start);
    }
    return dropped;
}
