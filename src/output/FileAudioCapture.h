// The file audio source of the audio graph: file playback hands it 16-bit
// stereo PCM at 44,100 Hz, which it fans out at once, block by block as it
// comes, to the players and the encoder.
#pragma once
#include <atomic>
#include <cstdint>

class FileAudioCapture {
public:
    FileAudioCapture();
    ~FileAudioCapture();
    FileAudioCapture(const FileAudioCapture&) = delete;
    FileAudioCapture& operator=(const FileAudioCapture&) = delete;

    // 0 for no data or size 0, else 1 (also when no line-out player exists
    // and nothing is handed on).
    uint8_t receive_handle(const uint8_t* pcm, uint32_t size);
    // File playback's one call: the block goes to the current file source
    // when there is one and it is ready, tested and handed over under the
    // lock the destructor takes first. 1 handed on, 0 not.
    static uint8_t offer(const uint8_t* pcm, uint32_t size);

    // Bytes taken so far.
    std::atomic<uint64_t> receivedBytes{0};

    static std::atomic<FileAudioCapture*> FileAudioDev;
    static std::atomic<uint8_t> initFinish;
};
