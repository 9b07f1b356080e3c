// One audio block handed between the audio threads. The receiver owns it and
// deletes it, which frees its buffers.
#pragma once
#include <cstdint>
#include <cstring>

struct msgAudio {
    uint8_t* data[3] = {nullptr, nullptr, nullptr};  // only the NDI source uses the second
    uint32_t size[3] = {0, 0, 0};                    // bytes
    double timestamp = 0;                            // ms, set by the AAC encoder only
    int32_t channels = 2;
    int32_t sampleRate = 44100;
    int32_t format = 2;  // ALSA code, 2 = S16_LE

    msgAudio() = default;
    msgAudio(const msgAudio&) = delete;
    msgAudio& operator=(const msgAudio&) = delete;
    ~msgAudio() {
        for (uint8_t* p : data) delete[] p;
    }

    // A block holding its own copy of bytes in data[0].
    static msgAudio* copyOf(const uint8_t* bytes, uint32_t n, int32_t rate) {
        auto* m = new msgAudio;
        m->data[0] = new uint8_t[n ? n : 1];
        if (n) std::memcpy(m->data[0], bytes, n);
        m->size[0] = n;
        m->sampleRate = rate;
        return m;
    }
};
