/*
 * Wraps one libswresample context for two uses, chosen by the constructor. The block constructor
 * allocates a 1,024-sample input buffer and an output scratch for resampleProcess and
 * resampleProcess_plane. The frame constructor allocates neither and serves resampleFrame, which
 * reads the frame's own planes. Both set ok only when set-up succeeds, and conversions return 0
 * without it. The context keeps samples between calls, so output sizes vary and are asked for
 * before each conversion.
 */
#include "AudioResample.h"
#include "LogSink.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

namespace {
// One channel gives mono; every other count, including 0, is treated as stereo.
AVChannelLayout layout_of(uint32_t channels) {
    AVChannelLayout l{};
    av_channel_layout_default(&l, channels == 1 ? 1 : 2);
    return l;
}
}  // namespace

// Both float codes give planar float, so such a source has one plane per channel. Codes not listed
// fall back to interleaved S16.
AVSampleFormat AudioResample::switchAvFmt(uint32_t f) {
    if (f == 1) return AV_SAMPLE_FMT_U8;
    if (f == 6 || f == 7 || f == 10 || f == 11) return AV_SAMPLE_FMT_S32;
    if (f == 14 || f == 15) return AV_SAMPLE_FMT_FLTP;
    return AV_SAMPLE_FMT_S16;
}

AudioResample::AudioResample(const audioInfo& src, const audioInfo& dst) : srcInfo(src), dstInfo(dst) {
    log_eprintf("src channels %d\r\n", (int)src.channels);
    log_eprintf("src format %d\r\n", (int)src.format);
    log_eprintf("src sample %d\r\n", (int)src.sampleRate);
    log_eprintf("dst channels %d\r\n", (int)dst.channels);
    log_eprintf("dst format %d\r\n", (int)dst.format);
    log_eprintf("dst sample %d\r\n", (int)dst.sampleRate);
    AVChannelLayout in = layout_of(src.channels);
    if (!init(in, switchAvFmt(src.format), (int)src.sampleRate)) return;
    // srcLinesize_ receives the bytes of one plane, which for an interleaved format is the whole
    // block. The copies below use it as their limit.
    if (av_samples_alloc_array_and_samples(&srcData_, &srcLinesize_, srcChannels_, kSrcBlock, srcFmt_, 0) < 0) {
        log_eprintf("Could not allocate source samples\r\n");
        return;
    }
    // Room for one block's output: 1,024 source samples at the destination rate.
    int dstSamples = (int)av_rescale_rnd(kSrcBlock, dst.sampleRate, src.sampleRate ? src.sampleRate : 1, AV_ROUND_UP);
    // From 48,000 to 44,100 Hz, 1,024 samples make 940.8, rounded up to 941, or 3,764 bytes in S16
    // stereo. This is a starting size; growBlockOutput adds room for held-back samples.
    int dstBytes = av_samples_get_buffer_size(nullptr, dstLayout_.nb_channels, dstSamples, dstFmt_, 1);
    if (dstBytes <= 0) {
        log_eprintf("Could not allocate destination samples\r\n");
        return;
    }
    dst_.resize((size_t)dstBytes);
    ok = 1;
    log_eprintf("audio resample init succeed\r\n");
}

// Leaves srcData_ null, which makes the block methods refuse. srcInfo.format keeps its default
// here; the real source format is in srcFmt_, which takes() compares.
AudioResample::AudioResample(const AVChannelLayout& srcLayout, AVSampleFormat srcFmt, int srcRate,
                             const audioInfo& dst)
    : dstInfo(dst) {
    srcInfo.channels = (uint32_t)srcLayout.nb_channels;
    srcInfo.sampleRate = (uint32_t)srcRate;
    if (init(srcLayout, srcFmt, srcRate)) ok = 1;
}

bool AudioResample::init(const AVChannelLayout& inLayout, AVSampleFormat inFmt, int inRate) {
    srcFmt_ = inFmt;
    srcRate_ = inRate;
    av_channel_layout_uninit(&srcLayout_);
    if (av_channel_layout_copy(&srcLayout_, &inLayout) < 0) return false;
    srcChannels_ = inLayout.nb_channels;
    dstLayout_ = layout_of(dstInfo.channels);
    dstFmt_ = switchAvFmt(dstInfo.format);
    // The tests run in order: a bad rate or channel count stops before anything is allocated, and
    // swr_init runs only on a context that was set up.
    if (inRate <= 0 || srcChannels_ <= 0 ||
        swr_alloc_set_opts2(&swr_, &dstLayout_, dstFmt_, (int)dstInfo.sampleRate, const_cast<AVChannelLayout*>(&inLayout), inFmt, inRate, 0,
                            nullptr) < 0 ||
        swr_init(swr_) < 0) {
        log_eprintf("Failed to initialize the resampling context\r\n");
        // Also sets swr_ to null, so the destructor's second call has nothing to free.
        swr_free(&swr_);
        return false;
    }
    return true;
}

AudioResample::~AudioResample() {
    // The samples and the array of plane pointers are separate allocations. The samples go first,
    // since their address is stored in the array.
    if (srcData_) av_freep(&srcData_[0]);
    av_freep(&srcData_);
    swr_free(&swr_);
    av_channel_layout_uninit(&srcLayout_);
}

bool AudioResample::takes(const AVFrame* frame) const {
    return frame && frame->format == srcFmt_ && frame->sample_rate == srcRate_ &&
           av_channel_layout_compare(&frame->ch_layout, &srcLayout_) == 0;
}

// The caller must provide room for the upper bound that swr_get_out_samples gives, not just for
// the bytes finally reported. Only one output pointer is passed, so the destination must fit in a
// single plane.
uint8_t AudioResample::convert(const uint8_t** in, int inSamples, uint8_t* out, uint32_t* outBytes) {
    // Sized for this call: what is buffered in the converter plus this input.
    int maxOut = swr_get_out_samples(swr_, inSamples);
    if (maxOut < 0) return 0;
    int outCh = dstLayout_.nb_channels;
    int n = swr_convert(swr_, &out, maxOut, in, inSamples);
    if (n < 0) {
        log_eprintf("Error while converting\r\n");
        return 0;
    }
    int bytes = av_samples_get_buffer_size(nullptr, outCh, n, dstFmt_, 1);
    if (bytes < 0) {
        log_eprintf("Could not get sample buffer size\r\n");
        return 0;
    }
    *outBytes = (uint32_t)bytes;
    return 1;
}

// Has to run before each block's convert, which lets the converter write up to the same bound into
// dst_. The scratch never shrinks.
void AudioResample::growBlockOutput() {
    // What the converter holds back plus one block, at the destination rate.
    int bytes = av_samples_get_buffer_size(nullptr, dstLayout_.nb_channels, swr_get_out_samples(swr_, kSrcBlock),
                                           dstFmt_, 1);
    if (bytes > 0 && (size_t)bytes > dst_.size()) {
        log_eprintf("redefine malloc resample\r\n");
        dst_.resize((size_t)bytes);
    }
}

uint8_t AudioResample::resampleProcess(const uint8_t* in, uint32_t inBytes, uint8_t* out, uint32_t* outBytes) {
    if (!ok || !in || inBytes == 0 || !srcData_) return 0;
    uint32_t block = (uint32_t)srcLinesize_;
    memcpy(srcData_[0], in, inBytes < block ? inBytes : block);
    growBlockOutput();
    if (!convert((const uint8_t**)srcData_, kSrcBlock, dst_.data(), outBytes)) return 0;
    // Going through dst_ means the caller's buffer needs room only for the bytes really produced,
    // not for the larger bound.
    memcpy(out, dst_.data(), *outBytes);
    return 1;
}

uint8_t AudioResample::resampleProcess_plane(const uint8_t* left, const uint8_t* right, uint32_t bytesPerPlane,
                                             uint8_t* out, uint32_t* outBytes) {
    // One plane may be null; its half of the source buffer then keeps its earlier content.
    // Separate planes exist only for a planar source format such as code 14.
    if (!ok || (!left && !right) || bytesPerPlane == 0 || !srcData_) return 0;
    uint32_t block = (uint32_t)srcLinesize_;
    uint32_t n = bytesPerPlane < block ? bytesPerPlane : block;
    if (left) memcpy(srcData_[0], left, n);
    if (right && srcChannels_ > 1) memcpy(srcData_[1], right, n);
    growBlockOutput();
    if (!convert((const uint8_t**)srcData_, kSrcBlock, dst_.data(), outBytes)) return 0;
    memcpy(out, dst_.data(), *outBytes);
    return 1;
}

uint8_t AudioResample::resampleFrame(const AVFrame* frame, std::vector<uint8_t>& out, uint32_t* outBytes) {
    *outBytes = 0;
    if (!ok || !frame || frame->nb_samples <= 0 || !takes(frame)) return 0;
    // A negative answer ends in a size of 0 or less and is refused below.
    int maxOut = swr_get_out_samples(swr_, frame->nb_samples);
    int size = av_samples_get_buffer_size(nullptr, dstLayout_.nb_channels, maxOut, dstFmt_, 1);
    if (size <= 0) return 0;
    // The vector only grows, so a reused one can be longer than the result. The valid length is
    // outBytes, not out.size().
    if (out.size() < (size_t)size) out.resize((size_t)size);
    return convert((const uint8_t**)frame->extended_data, frame->nb_samples, out.data(), outBytes);
}
