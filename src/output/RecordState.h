// MP4 recorder.
#pragma once
#include <atomic>
#include <cstdint>

class RecordState {
public:
    RecordState();
    ~RecordState();
    // 1 while a recording runs; read across the engine.
    std::atomic<uint8_t> recording{0};
};
