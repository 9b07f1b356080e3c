// Input slot 5: a media file from the first USB disk. H.264 video is decoded
// by the hardware decoder into the pipeline like a live input; audio is
// decoded, converted to 16-bit stereo at 44,100 Hz and handed to the file
// audio source. One demux/decode thread fills a video and an audio ring of
// five slots; two pacing threads release each slot when its time stamp falls
// due. The rings belong to the player's core; one player plays at a time
// (the slot's decoder is used only by the player that started last).
//
// Threads: the owner (the command thread) alone starts and joins them, each
// wait bounded on the monotonic clock. A thread that ends on its own (end of
// a file without loop, a failed open) clears every status bit so the others
// end too, and joins nobody. A thread that does not end within the owner's
// bound (a read from a disk that stopped answering) is left to end by
// itself: the threads own what they use (FileDecodeCore, shared), so the
// player can be restarted or deleted meanwhile, and the command that asked
// is answered as failed.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class MediaState;

enum PLAY_STATUS_T : uint32_t {
    PLAY_STATUS_PLAY = 0,
    PLAY_STATUS_PAUSE = 1,
    PLAY_STATUS_JUMP = 2,
    PLAY_STATUS_STOP = 3,
};

// Thread status bits.
enum : uint8_t {
    FILE_THREAD_DECODE = 1,
    FILE_THREAD_VIDEO = 2,
    FILE_THREAD_AUDIO = 4,
};

// What the demux thread found when it looked the file up: a regular file
// (or not looked up yet), nothing, or a link that leaves the disk.
constexpr int FILE_LOOKUP_FOUND = 0;
constexpr int FILE_LOOKUP_MISSING = 1;
constexpr int FILE_LOOKUP_REFUSED = 2;

// StartThread's answer when the demux thread did not run within the bound.
constexpr int FILE_START_TIMED_OUT = -2;
// How long the owner waits for the demux thread to run, and for the threads
// to end at a stop (each clipped to the command's budget).
constexpr int FILE_START_WAIT_MS = 5100;
constexpr int FILE_STOP_WAIT_MS = 2000;

// What the player's threads share with their owner; it lives as long as
// any of them.
struct FileDecodeCore;

class FileDecode {
public:
    // name is relative to the USB disk folder. A good file starts playing.
    FileDecode(const char* name, uint8_t loop);
    ~FileDecode();
    FileDecode(const FileDecode&) = delete;
    FileDecode& operator=(const FileDecode&) = delete;

    // Starts the threads that are not running; returns once the demux thread
    // runs (0), has failed (-1) or did not run within the bound
    // (FILE_START_TIMED_OUT; it is then left to end by itself).
    int StartThread();
    // What the constructor's start returned (-1 when it started nothing).
    int LastStart() const { return lastStart_; }
    // Stops and joins every thread (bounded); frees the rings' buffers.
    // False when a thread did not end in time and was left to end by itself.
    bool StopThread();

    uint8_t GetThread_Status() const;
    // bit 0 clears all bits; 1, 2 or 4 set or clear that bit; others ignored.
    void SetThread_Status(uint8_t bit, bool on);
    // Values above 3 are ignored; while stopped only play is accepted (it
    // restarts the threads); stop stops them. False when the start or stop
    // this asked for ran out of its bound.
    bool SetPlayStatus(uint32_t status);
    uint32_t GetPlayStatus() const;
    void SetDuration(int32_t seconds);
    int32_t GetDuration() const;
    void SetCurrentTime(int32_t seconds);
    int32_t GetCurrentTime() const;
    uint8_t GetIsLoopPlay() const;
    const char* GetFilePath() const;
    // What the last start's lookup of the file found (FILE_LOOKUP_*).
    int FileLookup() const;
    int32_t GetJumpTime() const;
    // Seeks to seconds (0 to the duration; others are ignored).
    void SetJumpPlay(int32_t seconds);
    // Where a jump to seconds seeks, in microseconds.
    static int64_t jump_target_us(int32_t seconds) { return (int64_t)seconds * 1000000; }

private:
    // Leaves thread i to end by itself, and gives the player a fresh core
    // for what it does next.
    void abandon(int i, std::shared_ptr<FileDecodeCore> c);
    std::shared_ptr<FileDecodeCore> core_;
    pthread_t threads_[3] = {};  // demux/decode, video, audio
    bool started_[3] = {false, false, false};
    int lastStart_ = -1;
};

// The file's path under the USB disk folder for a name from outside (links
// resolved); false for a name that is empty, absolute or leaves the folder,
// by ".." or through a link. It asks the disk: only on the player's thread.
bool file_decode_path(const char* name, std::string& out);
// The same in two steps: the name joined under the folder (no disk call),
// then the joined path's links resolved on the disk.
bool file_decode_join(const char* name, std::string& out);
bool file_decode_resolve(const std::string& joined, std::string& out);

struct AVCodecParameters;
// Why the player cannot show this video stream (not H.264, or pictures
// larger than an input may deliver); null when it can.
const char* file_video_refusal(const AVCodecParameters* par);

// Makes slot ms a decoded H.264 input of this size and rate: its encoder is
// rebuilt and its hardware decoder created. 1 done, 0 without a slot.
int MPP_Decode_Init(MediaState* ms, int codecId, int pixFmt, int width, int height, int frameRate);
