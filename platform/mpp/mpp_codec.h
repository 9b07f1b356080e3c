// The two codec halves behind a context. A context's calls are serialised
// by its lock, so neither half locks on its own.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "mpp_internal.h"

struct AVCodecContext;
struct AVCodecParserContext;
struct AVPacket;
struct AVFrame;
struct SwsContext;

namespace mpp_standin {

class Decoder {
public:
    ~Decoder();
    MPP_RET init(bool split, uint32_t depth);
    MPP_RET putPacket(Packet* p);
    MPP_RET getFrame(MppFrame* out);
    MPP_RET control(MpiCmd cmd, MppParam param);
    MPP_RET reset();
    void setSplit(bool on) { split_ = on; }
    void injectGetResult(uint32_t count, MPP_RET r) {
        injectCount_ = count;
        injectResult_ = r;
    }

private:
    struct Item {
        enum Kind { Announce, Picture, EndOfStream } kind;
        int width = 0, height = 0; // Announce
        AVFrame* pic = nullptr;    // Picture
        bool eos = false;
    };
    void decodeBytes(const uint8_t* data, size_t size);
    void drainDecoder(bool eos);
    void onPicture(AVFrame* f);
    MPP_RET openParser();
    void clearQueue();
    bool toNv12(const AVFrame* f, uint8_t* dst);

    bool split_ = false;
    uint32_t depth_ = 4;
    AVCodecContext* avctx_ = nullptr;
    AVCodecParserContext* parser_ = nullptr;
    AVPacket* pkt_ = nullptr;
    SwsContext* sws_ = nullptr;
    std::deque<Item> queue_;
    // The caller's bytes with the zero padding libavcodec reads past the end
    // (the hardware decoder asks for none).
    std::vector<uint8_t> padded_;
    int queuedW_ = 0, queuedH_ = 0; // size of the last announcement queued
    int outW_ = 0, outH_ = 0;       // size of the last announcement handed out
    bool waitAck_ = false;          // announcement handed out, not confirmed yet
    Group* extGroup_ = nullptr;
    Group* intGroup_ = nullptr;
    uint32_t inPackets_ = 0, decoded_ = 0, output_ = 0;
    uint32_t injectCount_ = 0;
    MPP_RET injectResult_ = MPP_OK;
};

class Encoder {
public:
    ~Encoder();
    MPP_RET putFrame(Frame* f);
    MPP_RET getPacket(MppPacket* out);
    MPP_RET control(MpiCmd cmd, MppParam param);
    MPP_RET reset();
    EncCfg* applied() { return avctx_ ? &applied_ : nullptr; }

private:
    MPP_RET configure(const EncCfg* cfg);
    void closeCodec();
    void dropPackets();
    void collectPackets(uint32_t eos);

    AVCodecContext* avctx_ = nullptr;
    AVPacket* pkt_ = nullptr;
    AVFrame* scratch_ = nullptr; // NV12 picture converted from YUYV input
    EncCfg applied_;
    int width_ = 0, height_ = 0;
    std::vector<uint8_t> headers_; // SPS and PPS, 4-byte start codes
    int headerMode_ = MPP_ENC_HEADER_MODE_DEFAULT;
    int seiMode_ = MPP_ENC_SEI_MODE_DISABLE;
    bool idrPending_ = false;
    bool headersSent_ = false;
    bool optionsLogged_ = false; // MPP_ENC_LOG_X264
    int64_t pts_ = 0;
    std::deque<Packet*> out_;
    Packet* extra_ = nullptr;
};

} // namespace mpp_standin
