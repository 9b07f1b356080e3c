// Placeholder until the encoder is built: never runs, so the captures hand it
// nothing.
#include "AudioEncAac.h"

std::atomic<AudioEncAac*> AudioEncAac::audioEncAacDev{nullptr};

std::mutex& AudioEncAac::devLock() {
    static std::mutex m;
    return m;
}

AudioEncAac::AudioEncAac() {}
AudioEncAac::~AudioEncAac() {
    std::lock_guard<std::mutex> lk(devLock());
    if (audioEncAacDev.load() == this) audioEncAacDev = nullptr;
}
uint8_t AudioEncAac::receive_handle(msgAudio* msg) {
    delete msg;
    return 1;
}
bool AudioEncAac::enableAudioEnc() { return false; }
void AudioEncAac::enableStartWait() {}
uint8_t AudioEncAac::getStartWait() const { return 0; }
void AudioEncAac::get_adts_header(AVCodecContext*, uint8_t*, int) {}
uint8_t AudioEncAac::offer(const uint8_t*, uint32_t, int32_t) { return 0; }
