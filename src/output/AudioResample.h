// Sample-format, layout and rate conversion between the audio threads, on
// libswresample.
#pragma once
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

struct SwrContext;

// One side of a conversion: channels, ALSA sample-format code, rate.
struct audioInfo {
    uint32_t channels = 2;
    uint32_t format = 2;  // ALSA code: 2 S16_LE, 14 FLOAT_LE
    uint32_t sampleRate = 44100;
};

class AudioResample {
public:
    // Converts blocks of 1024 source samples described by src into dst.
    AudioResample(const audioInfo& src, const audioInfo& dst);
    // Converts whole decoded frames of the given layout, format and rate into
    // dst (file playback: whatever the file holds).
    AudioResample(const AVChannelLayout& srcLayout, AVSampleFormat srcFmt, int srcRate, const audioInfo& dst);
    ~AudioResample();
    AudioResample(const AudioResample&) = delete;
    AudioResample& operator=(const AudioResample&) = delete;

    // ALSA sample-format code to FFmpeg's.
    static AVSampleFormat switchAvFmt(uint32_t alsaFormat);

    // One block of 1024 interleaved source samples (bytes beyond it are not
    // taken). out must hold the block's output at the destination rate (plus
    // what the converter held back). 1 converted, 0 not.
    uint8_t resampleProcess(const uint8_t* in, uint32_t inBytes, uint8_t* out, uint32_t* outBytes);
    // The same for two planes of 1024 samples each.
    uint8_t resampleProcess_plane(const uint8_t* left, const uint8_t* right, uint32_t bytesPerPlane, uint8_t* out,
                                  uint32_t* outBytes);
    // Every sample of a decoded frame; out is sized for the result, which
    // starts at out[0]. 1 converted, 0 not (also for a frame of another
    // layout, format or rate than this converter was made for: its planes
    // are not what the converter would read).
    uint8_t resampleFrame(const AVFrame* frame, std::vector<uint8_t>& out, uint32_t* outBytes);
    // The frame has the layout, sample format and rate this converter takes
    // (the frame constructor's source). A stream may change them partway.
    bool takes(const AVFrame* frame) const;

    uint8_t ok = 0;
    audioInfo srcInfo, dstInfo;

private:
    bool init(const AVChannelLayout& inLayout, AVSampleFormat inFmt, int inRate);
    uint8_t convert(const uint8_t** in, int inSamples, uint8_t* out, uint32_t* outBytes);
    // The block interface's output scratch grows to what the next block needs.
    void growBlockOutput();

    SwrContext* swr_ = nullptr;
    AVChannelLayout srcLayout_{}, dstLayout_{};
    int srcRate_ = 0;
    AVSampleFormat srcFmt_ = AV_SAMPLE_FMT_S16, dstFmt_ = AV_SAMPLE_FMT_S16;
    int srcChannels_ = 2;
    static constexpr int kSrcBlock = 1024;
    uint8_t** srcData_ = nullptr;
    int srcLinesize_ = 0;
    std::vector<uint8_t> dst_;  // scratch of the block interface
};
