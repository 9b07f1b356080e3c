// The file audio source of the audio graph: file playback hands it 16-bit
// stereo PCM at 44,100 Hz. Producers test FileAudioDev and initFinish before
// every hand-over.
#pragma once
#include <atomic>
#include <cstdint>

class FileAudioCapture {
public:
    FileAudioCapture();
    ~FileAudioCapture();
    FileAudioCapture(const FileAudioCapture&) = delete;
    FileAudioCapture& operator=(const FileAudioCapture&) = delete;

    // 0 for no data or size 0, else 1.
    uint8_t receive_handle(const uint8_t* pcm, uint32_t size);

    // Bytes handed over so far.
    std::atomic<uint64_t> receivedBytes{0};

    static std::atomic<FileAudioCapture*> FileAudioDev;
    static std::atomic<uint8_t> initFinish;
};
