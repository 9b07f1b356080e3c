// Input slot 5: a media file from the first USB disk. H.264 video is decoded
// by the hardware decoder into the pipeline like a live input; audio is
// decoded, converted to 16-bit stereo at 44,100 Hz and handed to the file
// audio source. One demux/decode thread fills a video and an audio ring of
// five slots; two pacing threads release each slot when its time stamp falls
// due. The rings are process-wide: one player exists at a time.
//
// Threads: the owner (the command thread) alone starts and joins them. A
// thread that ends on its own (end of a file without loop, a failed open)
// clears every status bit so the others end too, and joins nobody.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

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

class FileDecode {
public:
    // name is relative to the USB disk folder. A good file starts playing.
    FileDecode(const char* name, uint8_t loop);
    ~FileDecode();
    FileDecode(const FileDecode&) = delete;
    FileDecode& operator=(const FileDecode&) = delete;

    // Starts the threads that are not running; returns once the demux thread
    // runs (0) or has failed (-1).
    int StartThread();
    // Stops and joins every thread; frees the rings' buffers.
    void StopThread();

    uint8_t GetThread_Status() const { return status_.load(); }
    // bit 0 clears all bits; 1, 2 or 4 set or clear that bit; others ignored.
    void SetThread_Status(uint8_t bit, bool on);
    // Values above 3 are ignored; while stopped only play is accepted (it
    // restarts the threads); stop stops them.
    void SetPlayStatus(uint32_t status);
    uint32_t GetPlayStatus() const { return playStatus_.load(); }
    void SetDuration(int32_t seconds);
    int32_t GetDuration() const { return duration_.load(); }
    void SetCurrentTime(int32_t seconds);
    int32_t GetCurrentTime() const { return currentTime_.load(); }
    uint8_t GetIsLoopPlay() const { return loop_; }
    const char* GetFilePath() const { return filePath_; }
    int32_t GetJumpTime() const { return jumpTime_.load(); }
    // Seeks to seconds (0 to the duration; others are ignored).
    void SetJumpPlay(int32_t seconds);
    // Where a jump to seconds seeks, in microseconds.
    static int64_t jump_target_us(int32_t seconds) { return (int64_t)seconds * 1000000; }

private:
    void decodeThread();
    void videoThread();
    void audioThread();
    bool running(uint8_t bit) const { return (status_.load() & bit) != 0; }
    void joinAll();

    char filePath_[256] = {0};
    uint8_t loop_ = 0;
    std::atomic<uint8_t> status_{0};
    std::mutex statusLock_, playLock_;
    std::thread threads_[3];  // demux/decode, video, audio
    std::atomic<uint32_t> playStatus_{PLAY_STATUS_PAUSE};
    std::atomic<int32_t> duration_{0}, currentTime_{0}, jumpTime_{0};
    // Set by StopThread: a demux thread still opening its file must not
    // start running afterwards.
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> demuxEnded_{false};
};

// The file's path under the USB disk folder for a name from outside (links
// resolved); false for a name that is empty, absolute or leaves the folder,
// by ".." or through a link.
bool file_decode_path(const char* name, std::string& out);
bool file_decode_exists(const char* name);

struct AVCodecParameters;
// Why the player cannot show this video stream (not H.264, or pictures
// larger than an input may deliver); null when it can.
const char* file_video_refusal(const AVCodecParameters* par);

// Makes slot ms a decoded H.264 input of this size and rate: its encoder is
// rebuilt and its hardware decoder created. 1 done, 0 without a slot.
int MPP_Decode_Init(MediaState* ms, int codecId, int pixFmt, int width, int height, int frameRate);
