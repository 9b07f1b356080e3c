// Placeholder for the file audio source until the audio graph is built: it
// counts what file playback gives it, says so once and drops it.
#include "FileAudioCapture.h"

#include "ProcessServices.h"

std::atomic<FileAudioCapture*> FileAudioCapture::FileAudioDev{nullptr};
std::atomic<uint8_t> FileAudioCapture::initFinish{0};

FileAudioCapture::FileAudioCapture() {
    FileAudioDev = this;
    initFinish = 1;
}

FileAudioCapture::~FileAudioCapture() {
    initFinish = 0;
    FileAudioDev = nullptr;
}

uint8_t FileAudioCapture::receive_handle(const uint8_t* pcm, uint32_t size) {
    if (!pcm || size == 0) return 0;
    if (receivedBytes.fetch_add(size) == 0) orvx_printf("FileAudioCapture receive_handle %u bytes (placeholder)\r\n", size);
    return 1;
}
