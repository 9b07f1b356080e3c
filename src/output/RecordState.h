// MP4 recorder.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

enum RecordType { RECORD_TYPE_VIDEO = 0, RECORD_TYPE_AUDIO = 1 };

class RecordState {
public:
    RecordState();
    ~RecordState();
    // Opens the next file and starts the writer; 1 recording, 0 failed.
    uint8_t init_record_streamer();
    // Queues a copy of one packet while recording; 0.
    int write_record_frame(const uint8_t* data, int size, RecordType type, bool keyFrame);
    // Stops the writer and releases the file.
    void close_record();
    // 1 while a recording runs; read across the engine.
    std::atomic<uint8_t> recording{0};

    // Placeholder state until the recorder is built: the video packets it
    // was given (at most the last 1000) with their key flags.
    std::mutex placeholderLock;
    std::vector<std::pair<std::vector<uint8_t>, bool>> placeholderVideo;
};

// Picks the recording disk (the mount with the most free space) into
// record_save_usb_dir.
int get_saved_dir_for_record();
