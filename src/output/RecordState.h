// MP4 recorder: one object, record_Main, created at start-up. Producers queue
// packets with write_record_frame; the writer thread run_record muxes them
// into a fragmented MP4 on the recording disk; the supervision thread
// run_checkSize stops the recording when the disk goes or fills up and
// splits files on FAT32 disks.
#pragma once
#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

class RecordState {
public:
    RecordState();
    ~RecordState();
    RecordState(const RecordState&) = delete;
    RecordState& operator=(const RecordState&) = delete;

    // Opens the next file on the chosen disk and starts the writer; 1
    // recording (also when one is open already), 0 failed (nothing left open).
    uint8_t init_record_streamer();
    // Queues a copy of one packet while recording (dropped otherwise); 0.
    int write_record_frame(const uint8_t* data, int size, RecordType type, bool keyFrame);
    // Microseconds since the recording's start (monotonic).
    uint64_t getTimestamp();
    // Stops the writer and releases the file without a trailer.
    void close_record();

    // Chooses the recording disk and checks it, only when no recording is
    // open (a running recording keeps its disk). 0 ready (or a recording is
    // open), -1 no usable disk.
    int choose_disk();
    // The one way a recording ends: exactly one caller gets true and stops
    // it (the others find it stopped). Serialised with starts and splits.
    bool stop_recording(RecordStop how);

    // 1 while packets are accepted and written; read across the engine.
    std::atomic<uint8_t> recording{0};

    // The packet queue of the open file (unbounded FIFO), guarded by
    // queueLock.
    std::mutex queueLock;
    std::deque<msgRecord*> packetQueue;

    // File size from which a FAT32 recording goes on in a new file.
    uint64_t splitBytes;

    // The threads' bodies (run_record for one file, run_checkSize).
    void writerLoop(const std::shared_ptr<RecordFile>& file);
    void checkerLoop();

private:
    uint8_t initLocked();
    bool stopLocked(RecordStop how);
    void closeLocked();
    void finishWriter(RecordStop how);
    bool openOutput(RecordFile& f, const std::string& path);
    bool addVideoStream(RecordFile& f);
    void splitFile(uint32_t generation);
    void superviseOnce();
    void clearQueue();

    std::mutex lock_;  // starts, stops, splits
    // The open file and its writer's state, null when none. A writer that
    // outlives its stop keeps its own reference and frees the file itself.
    std::shared_ptr<RecordFile> file_;
    struct timeval startTime_ = {0, 0};
    std::atomic<uint8_t> checkerRun_{0};
    // Raised by the writer at a write error, so the supervision looks at
    // once (the file's own error decides).
    std::atomic<uint8_t> writeFailed_{0};
    // The checker sleeps on it while no recording runs.
    WakeWord checkerWake_;
    pthread_t writer_{};
    bool writerStarted_ = false;
    pthread_t checker_{};
    bool checkerStarted_ = false;
    // Each opened file gets a new generation; the checker asks the disk's
    // file system once per generation.
    std::atomic<uint32_t> generation_{0};
    uint32_t fatGeneration_ = 0;  // checker thread only
};

// Writer thread (CPUs 4 and 5; its argument is the recorder and the file)
// and supervision thread (CPU 2).
void* run_record(void* arg);
void* run_checkSize(void* arg);

// Bound of the wait for the writer to finish at a stop. A writer still busy
// then (a disk that stopped taking writes) is left its file: it finishes it
// and frees it itself, and the stop says the file may be cut.
constexpr int RECORD_WRITER_WAIT_MS = 5000;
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
