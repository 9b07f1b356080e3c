/*
 * Passes blocks of file PCM on to the audio fan-out through the source object that registered
 * itself last. The constructor, the destructor and offer share one lock, so an object cannot
 * finish being destroyed while offer is handing it a block.
 */
#include "FileAudioCapture.h"

#include <mutex>

#include "AudioCapture.h"

namespace {
std::mutex& file_lock() {
    static std::mutex m;
    return m;
}
}  // namespace

std::atomic<FileAudioCapture*> FileAudioCapture::FileAudioDev{nullptr};
std::atomic<uint8_t> FileAudioCapture::initFinish{0};

FileAudioCapture::FileAudioCapture() {
    std::lock_guard<std::mutex> lk(file_lock());
    FileAudioDev = this;
    initFinish = 1;
}

FileAudioCapture::~FileAudioCapture() {
    std::lock_guard<std::mutex> lk(file_lock());
    initFinish = 0;
    if (FileAudioDev.load() == this) FileAudioDev = nullptr;
}

uint8_t FileAudioCapture::receive_handle(const uint8_t* pcm, uint32_t size) {
    if (!pcm || size == 0) return 0;
    receivedBytes += size;
    // Bytes are counted before this test, so the total grows even while nothing is handed on.
    if (!g_audio_sinks.lineExists()) return 1;
    audio_fan_out(pcm, size, 44100);
    return 1;
}

uint8_t FileAudioCapture::offer(const uint8_t* pcm, uint32_t size) {
    std::lock_guard<std::mutex> lk(file_lock());
    FileAudioCapture* dev = FileAudioDev.load();
    if (!dev || initFinish.load() != 1) return 0;
    return dev->receive_handle(pcm, size);
}
