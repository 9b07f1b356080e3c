// MP4 recorder: one object, record_Main, created at start-up. Producers queue
// packets with write_record_frame; the writer thread run_record muxes them
// into a fragmented MP4 on the recording disk; the supervision thread
// run_checkSize stops the recording when the disk goes or fills up and
// splits files on FAT32 disks; the disk worker (RecordWorker) does the
// opening, finishing and remounting, so no thread that answers the UI or
// feeds the recorder waits for the disk.
#pragma once
#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RecordAudioClock.h"
#include "WakeWord.h"

struct AVFormatContext;
struct AVStream;
struct RecordFile;

enum RecordType { RECORD_TYPE_VIDEO = 0, RECORD_TYPE_AUDIO = 1 };

// One queued packet; owns its bytes (allocated for libavcodec, with padding,
// so the writer hands them to the muxer without another copy).
struct msgRecord {
    msgRecord(const uint8_t* bytes, uint32_t len, RecordType type, bool key);
    ~msgRecord();
    msgRecord(const msgRecord&) = delete;
    msgRecord& operator=(const msgRecord&) = delete;
    uint8_t* data[3] = {nullptr, nullptr, nullptr};  // only the first is used
    uint32_t size[3] = {0, 0, 0};
    double time = 0;  // seconds since the recording's start
    uint32_t RecordType = 0;
    uint8_t keyFrame = 0;
};

// How a recording ends.
enum class RecordStop {
    Trailer,  // drain the queue, write the trailer: the file is complete
    DiskGone  // the disk vanished: write nothing more, never wait on it
};

// One job of the recorder's disk worker.
struct RecordJob {
    std::function<void(RecordJob&)> fn;
    bool mustRun = false;  // runs even when its caller gave up before it began
    // Under the worker's lock:
    bool done = false;
    bool givenUp = false;     // its caller stopped waiting
    bool committing = false;  // past the point where it could be given up
};

// The recorder's disk work (choosing the disk, opening, finishing and
// removing files, syncing and remounting) runs here, one job after the other,
// so a call that a stalled disk holds stops only the recording: whoever
// answers the UI waits for a job only up to a deadline on the monotonic
// clock.
class RecordWorker {
public:
    using Clock = std::chrono::steady_clock;
    RecordWorker();
    ~RecordWorker();  // runs what is queued, then ends
    RecordWorker(const RecordWorker&) = delete;
    RecordWorker& operator=(const RecordWorker&) = delete;
    std::shared_ptr<RecordJob> post(std::function<void(RecordJob&)> fn, bool mustRun);
    // true: the job has run. false: the deadline came first; the job is
    // given up (dropped when it had not begun and need not run; a running
    // one learns it at commit()).
    bool wait(const std::shared_ptr<RecordJob>& job, Clock::time_point deadline);
    // A job's point of no return (it must not touch the disk after it): false
    // when its caller has given it up, and it is to undo what it did.
    bool commit(RecordJob& job);

private:
    void loop();
    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<RecordJob>> queue_;
    bool quit_ = false;
    std::thread thread_;
};

class RecordState {
public:
    using Clock = std::chrono::steady_clock;
    static Clock::time_point forever() { return Clock::time_point::max(); }

    RecordState();
    ~RecordState();
    RecordState(const RecordState&) = delete;
    RecordState& operator=(const RecordState&) = delete;

    // Opens the next file on the chosen disk and starts the writer, on the
    // disk worker; 1 recording (also when one is open already), 0 failed or
    // not done by the deadline (nothing is left open: a late open is undone).
    // Starts only while the record flag is set.
    uint8_t init_record_streamer(Clock::time_point deadline = forever());
    // The disk choice and a file opened later, for the output controller's
    // thread, which does not wait for the disk: failText is logged when the
    // open fails.
    void start_later(const char* failText);
    // Queues a copy of one packet while recording (dropped otherwise); 0.
    int write_record_frame(const uint8_t* data, int size, RecordType type, bool keyFrame);
    // Microseconds since the recording's start (monotonic).
    uint64_t getTimestamp();
    // Queues the audio held for its time at once, as a stop does (audio
    // frames reach the queue up to a second after they came).
    void settle_audio();
    // Stops the recording without a trailer; the worker releases the file.
    // Does not wait.
    void close_record();

    // Chooses the recording disk and checks it (on the disk worker), only
    // when no recording is open (a running recording keeps its disk). 0 ready
    // (or a recording is open), -1 no usable disk or no answer by the
    // deadline.
    int choose_disk(Clock::time_point deadline = forever());
    // The one way a recording ends: exactly one caller gets true (the others
    // find it stopped). The worker finishes the file (then logs the stop and
    // remounts the disk when asked); the caller waits for that until the
    // deadline.
    bool stop_recording(RecordStop how, Clock::time_point deadline = forever(), bool logAndRemount = false);
    // A stop nobody asked for (the disk went, filled or failed): clears the
    // record flag and tells the UI once. Does not wait.
    bool stop_unasked(RecordStop how, bool remount);
    // D0 03 00 (disk lost to the recording) once until the disk is seen
    // again or a recording starts; true when this call sent it.
    bool tell_disk_lost(uint8_t value);
    void disk_seen_again() { lossTold_ = false; }

    // 1 while packets are accepted and written; read across the engine.
    std::atomic<uint8_t> recording{0};

    // The packet queue of the open file (unbounded FIFO), guarded by
    // queueLock.
    std::mutex queueLock;
    std::deque<msgRecord*> packetQueue;

    // File size from which a FAT32 recording goes on in a new file.
    std::atomic<uint64_t> splitBytes;

    // The threads' bodies (run_record for one file, run_checkSize).
    void writerLoop(const std::shared_ptr<RecordFile>& file);
    void checkerLoop();

private:
    // Worker thread only.
    int chooseOnWorker();
    uint8_t openNext(RecordJob* job);
    void finish(const std::shared_ptr<RecordFile>& f, RecordStop how);
    void finishOpen(RecordStop how);
    // The worker finishes the open file (claimed before), then logs the stop
    // and remounts the disk when asked.
    std::shared_ptr<RecordJob> postFinish(RecordStop how, bool logStop, bool remount);
    void splitFile(const std::shared_ptr<RecordFile>& f);
    bool openOutput(RecordFile& f, const std::string& path);
    bool addVideoStream(RecordFile& f);

    bool claim(const RecordFile* only = nullptr);
    void superviseOnce();
    void clearQueue();
    void dropQueued();  // under queueLock
    // Audio frames get their times from their samples (RecordAudioClock):
    // held until the clock settles them, then queued; those that end
    // before the recording's first picture are dropped. Under queueLock.
    void queueSettledAudio();
    RecordAudioClock audioClock_;
    std::deque<msgRecord*> audioHeld_;
    int64_t firstPictureUs_ = -1;

    // The open file and recording's transitions (start, the claim of a
    // stop); held briefly, never across a disk call.
    std::mutex stateLock_;
    // The disk choice (record_save_usb_dir), between the worker and the
    // supervision; never taken by a thread that answers the UI.
    std::mutex diskLock_;
    // The open file, null when none; set and cleared by the worker. A writer
    // that outlives its stop keeps its own reference and frees the file.
    std::shared_ptr<RecordFile> file_;
    struct timeval startTime_ = {0, 0};
    std::atomic<uint8_t> checkerRun_{0};
    // Raised by the writer at a write error, so the supervision looks at
    // once (the file's own error decides).
    std::atomic<uint8_t> writeFailed_{0};
    std::atomic<bool> lossTold_{false};
    // The checker sleeps on it while no recording runs.
    WakeWord checkerWake_;
    pthread_t checker_{};
    bool checkerStarted_ = false;
    RecordWorker worker_;
};

// Writer thread (CPUs 4 and 5; its argument is the recorder and the file)
// and supervision thread (CPU 2).
void* run_record(void* arg);
void* run_checkSize(void* arg);

// Bound of the wait for the writer to finish at a stop. A writer still busy
// then (a disk that stopped taking writes) is left its file: it finishes it
// and frees it itself, and the stop says the file may be cut.
constexpr int RECORD_WRITER_WAIT_MS = 5000;
// How long a record command waits for the disk in all: the UI gives up on
// an answer after 6 s.
constexpr int RECORD_COMMAND_DISK_MS = 3500;
// A FAT32 file is closed once it is above this size (3890 MiB).
constexpr uint64_t RECORD_SPLIT_BYTES_DEFAULT = 3891ull * 1048576;

// Recording disk and file names (RecordDisk.cpp).
//
// Mount point of the recording disk, device-root form (record_save_usb_dir,
// Globals); the device path of a recording's first file (the UI's name of
// the recording); the file being written (device path); the number of size
// splits of the current recording.
extern char save_file_name[100];
extern char record_file_name_for_qt[100];
extern std::atomic<uint8_t> single_file_too_big_flag;

// Asks the relay for the "/media/usb*" mount with the most free space into
// record_save_usb_dir. 0, or -1 (relay failed or no disk: the directory is
// then empty).
int get_saved_dir_for_record();
// Builds the new file's path (device path) into out (100 bytes) and
// record_file_name_for_qt. 0, or -1 with a log.
int get_record_file_name(char* out);
// The file name for a recording started at t, given the names in the
// folder: "record_YYYYMMDDhhmmss.mp4", or "_N" after the largest number taken
// in that second.
std::string next_record_name(const struct tm& t, const std::vector<std::string>& existing);
// 0 when the disk at mountPoint (device path) is FAT (vfat), -1 otherwise.
int check_if_disk_fat32(const char* mountPoint);
// Size in MiB, or -1 with "orvex_get_file_size error\n".
int orvex_get_file_size(const char* path);
