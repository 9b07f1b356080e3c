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

#include "BoundedWait.h"
#include "RecordAudioClock.h"
#include "SendQueue.h"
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

// Bound of the wait for the writer to finish at a stop. A writer still busy
// then (a disk that stopped taking writes) is left its file: it finishes it
// and frees it itself, and the stop says the file may be cut.
constexpr int RECORD_WRITER_WAIT_MS = 5000;
// How long a record command waits for the recorder's work in all (clipped
// by the command's budget): the UI gives up on an answer after 6 s.
constexpr int RECORD_COMMAND_DISK_MS = 3500;
// How long a start on the worker waits for the output controller to run.
constexpr int RECORD_START_OUTPUT_WAIT_MS = 10000;
// How long the recorder's end waits for its stop and its worker.
constexpr int RECORD_END_WAIT_MS = 10000;
// About 20 s of the stream at its usual bit rate.
constexpr uint64_t RECORD_QUEUE_MAX_BYTES = 16ull << 20;
// A FAT32 file is closed once it is above this size (3890 MiB).
constexpr uint64_t RECORD_SPLIT_BYTES_DEFAULT = 3891ull * 1048576;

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
    RecordWorker();
    // Drops what need not run, runs the rest and ends, within a bound: a
    // worker that a disk holds longer is left to the end of the process.
    ~RecordWorker();
    RecordWorker(const RecordWorker&) = delete;
    RecordWorker& operator=(const RecordWorker&) = delete;
    std::shared_ptr<RecordJob> post(std::function<void(RecordJob&)> fn, bool mustRun);
    enum class Waited {
        Ran,        // the job has run
        Committed,  // past its point of no return at the deadline: it will finish as decided
        GivenUp     // dropped when it had not begun and need not run; a running one learns it at commit()
    };
    Waited wait(const std::shared_ptr<RecordJob>& job, const Deadline& deadline);
    // A job's point of no return (it must not touch the disk after it): false
    // when its caller has given it up, and it is to undo what it did.
    bool commit(RecordJob& job);
    // No job queued or running.
    bool idle();

private:
    struct Core;
    static void loop(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

class RecordState {
public:
    // For callers that may wait as long as the work takes (tests): about a
    // day. Whoever answers the UI passes its own deadline.
    static constexpr int64_t kForeverMs = 86400000;

    RecordState();
    ~RecordState();
    RecordState(const RecordState&) = delete;
    RecordState& operator=(const RecordState&) = delete;

    // Opens the next file on the chosen disk and starts the writer, on the
    // disk worker; 1 recording (also when one is open already), 0 failed or
    // not done by the deadline (nothing is left open: a late open is undone).
    // Starts only while the record flag is set.
    uint8_t init_record_streamer(const Deadline& deadline = Deadline::in_ms_unclipped(kForeverMs));

    // The record commands of the UI. Each sets the record flag to the state
    // it asks for at once; the disk work runs on the worker. A command that
    // finds the worker busy with earlier work answers at once (the work
    // follows in order); otherwise it waits for its work until the deadline.
    // false: a wait ended unmet (answered as a failure; a start is undone).
    bool command_start(const Deadline& deadline);
    bool command_stop(const Deadline& deadline);
    // The recording byte for the UI: while the worker still has work queued,
    // the state that work will reach.
    uint8_t state_for_ui();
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
    int choose_disk(const Deadline& deadline = Deadline::in_ms_unclipped(kForeverMs));
    // The one way a recording ends: exactly one caller gets true (the others
    // find it stopped). The worker finishes the file (then logs the stop and
    // remounts the disk when asked); the caller waits for that until the
    // deadline.
    bool stop_recording(RecordStop how, const Deadline& deadline = Deadline::in_ms_unclipped(kForeverMs),
                        bool logAndRemount = false);
    // A stop nobody asked for: clears the record flag. A disk that went is
    // told by the device monitor. With the disk there (full, failing writes)
    // the UI is told once: D0 03 00 now and D0 03 01 when the disk is back
    // (after the remount). Does not wait.
    bool stop_unasked(RecordStop how, bool remount, bool diskThere);

    // 1 while packets are accepted and written; read across the engine.
    std::atomic<uint8_t> recording{0};

    // The packet queue of the open file (unbounded FIFO), guarded by
    // queueLock.
    std::mutex queueLock;
    std::deque<msgRecord*> packetQueue;

    // File size from which a FAT32 recording goes on in a new file.
    std::atomic<uint64_t> splitBytes;
    // How long a FAT32 split may take to open the next part.
    std::atomic<int> splitOpenWaitMs{RECORD_WRITER_WAIT_MS + RECORD_COMMAND_DISK_MS};
    // Bytes the queue may hold (a disk that stalls must not take the
    // device's memory).
    std::atomic<uint64_t> queueLimitBytes{RECORD_QUEUE_MAX_BYTES};

    // The threads' bodies (run_record for one file, run_checkSize).
    void writerLoop(const std::shared_ptr<RecordFile>& file);
    void checkerLoop();

private:
    // Worker thread only.
    int chooseOnWorker();
    // *unwanted: it failed only because its start was given up or stopped.
    uint8_t openNext(RecordJob* job, bool* unwanted = nullptr);
    void finish(const std::shared_ptr<RecordFile>& f, RecordStop how);
    // true when it finished a file.
    bool finishOpen(RecordStop how);
    // The worker finishes the open file (claimed before); when it did, it
    // logs the stop and then, in a job of its own, remounts the disk when
    // asked and tells the UI that the disk is back when asked. Returns the
    // finishing job.
    std::shared_ptr<RecordJob> postFinish(RecordStop how, bool logStop, bool remount, bool tellBack = false);
    // The command's start on the worker: 1 recording, 0 not (no disk, the
    // open failed, or not wanted any more), -1 the output did not run in time.
    int startOnWorker(RecordJob& job, uint32_t gen, bool answered);
    void splitFile(const std::shared_ptr<RecordFile>& f, RecordJob& job);
    bool openOutput(RecordFile& f, const std::string& path);
    bool addVideoStream(RecordFile& f);

    bool claim(const RecordFile* only = nullptr);
    void superviseOnce();
    void clearQueue();  // takes queueLock
    void clearQueueLocked();
    void pushLocked(msgRecord* m);  // under queueLock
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
    int64_t startUs_ = 0;  // monotonic
    std::atomic<uint8_t> checkerRun_{0};
    std::atomic<uint8_t> checkerEnded_{0};
    // Counts the record commands: a start's work clears the record flag at
    // its failure only while no later command came.
    std::atomic<uint32_t> commandGen_{0};
    // Raised by the writer at a write error, so the supervision looks at
    // once (the file's own error decides).
    std::atomic<uint8_t> writeFailed_{0};
    // Guarded by queueLock: the bytes queued, and the drop that waits for a
    // key frame.
    uint64_t queuedBytes_ = 0;
    GopDropState queueDrop_;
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

// Recording disk and file names (RecordDisk.cpp).
//
// Mount point of the recording disk, device-root form (record_save_usb_dir,
// Globals); the device path of a recording's first file (the UI's name of
// the recording); the file being written (device path); the number of size
// splits of the current recording.
extern char save_file_name[100];
// Written by the recorder's worker, read by the command thread: through
// record_file_name() and set_record_file_name() only.
extern char record_file_name_for_qt[100];
std::string record_file_name();
void set_record_file_name(const std::string& name);
extern std::atomic<uint8_t> single_file_too_big_flag;

// Asks the relay for the "/media/usb*" mount with the most free space into
// record_save_usb_dir. 0, or -1 (relay failed or no disk: the directory is
// then empty).
int get_saved_dir_for_record();
// Builds the new file's path (device path) into out (100 bytes); the
// recorder publishes it as record_file_name_for_qt once the file is open.
// 0, or -1 with a log.
int get_record_file_name(char* out);
// The file name for a recording started at t, given the names in the
// folder: "record_YYYYMMDDhhmmss.mp4", or "_N" after the largest number taken
// in that second.
std::string next_record_name(const struct tm& t, const std::vector<std::string>& existing);
// 0 when the disk at mountPoint (device path) is FAT (vfat), -1 otherwise.
int check_if_disk_fat32(const char* mountPoint);
// Size in MiB, or -1 with "orvex_get_file_size error\n".
int orvex_get_file_size(const char* path);
