// H.264 decoder on libavcodec.
//
// decode_put_packet decodes at once (so the caller may reuse its bytes) and
// queues what comes out, in order: size announcements and pictures. The
// first picture and every picture of a new size are preceded by an
// announcement; decode_get_frame hands it out as an info-change frame and
// then hands out nothing until MPP_DEC_SET_INFO_CHANGE_READY. Pictures are
// converted to NV12 into a buffer of the caller's group when they are taken.
// When the queue holds `depth` entries, packets are refused until frames are
// taken.
//
// In split mode the parser assembles frames from arbitrary cuts; it knows a
// frame is complete only when the next one starts, so each picture comes out
// with the following packet (or at end of stream).
#include <libyuv.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "mpp_codec.h"

namespace mpp_standin {

namespace {
constexpr int kInternalGroupLimit = 24;
size_t nv12_size(uint32_t w, uint32_t h) { return (size_t)align16(w) * align16(h) * 3 / 2; }
} // namespace

Decoder::~Decoder() {
    clearQueue();
    av_parser_close(parser_);
    avcodec_free_context(&avctx_);
    av_packet_free(&pkt_);
    sws_freeContext(sws_);
    if (extGroup_) group_unref(extGroup_);
    if (intGroup_) mpp_buffer_group_put(intGroup_);
}

MPP_RET Decoder::init(bool split, uint32_t depth) {
    split_ = split;
    depth_ = depth;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        log_err("h264 decoder not available\n");
        return MPP_ERR_INIT;
    }
    avctx_ = avcodec_alloc_context3(codec);
    pkt_ = av_packet_alloc();
    if (!avctx_ || !pkt_) return MPP_ERR_MALLOC;
    // One thread: frame threading would hold pictures back by a frame per
    // thread, and the hardware hands each picture out as soon as it is done.
    avctx_->thread_count = 1;
    if (avcodec_open2(avctx_, codec, nullptr) < 0) {
        log_err("h264 decoder open failed\n");
        return MPP_ERR_INIT;
    }
    return openParser();
}

MPP_RET Decoder::openParser() {
    av_parser_close(parser_);
    parser_ = av_parser_init(AV_CODEC_ID_H264);
    if (!parser_) {
        log_err("h264 parser not available\n");
        return MPP_ERR_INIT;
    }
    return MPP_OK;
}

void Decoder::clearQueue() {
    for (Item& it : queue_) av_frame_free(&it.pic);
    queue_.clear();
}

MPP_RET Decoder::putPacket(Packet* p) {
    if (queue_.size() >= depth_) return MPP_ERR_BUFFER_FULL;
    const uint8_t* data = p->pos ? p->pos : p->data;
    size_t len = p->length;
    if (data && len) decodeBytes(data, len);
    if (p->eos) drainDecoder(true);
    if (data) p->pos = const_cast<uint8_t*>(data) + len;
    p->length = 0;
    inPackets_++;
    return MPP_OK;
}

void Decoder::decodeBytes(const uint8_t* bytes, size_t size) {
    padded_.assign(bytes, bytes + size);
    padded_.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const uint8_t* data = padded_.data();
    if (!split_) {
        pkt_->data = const_cast<uint8_t*>(data);
        pkt_->size = (int)size;
        int r = avcodec_send_packet(avctx_, pkt_);
        if (r < 0 && r != AVERROR(EAGAIN)) log_err("decode error %d\n", r);
        drainDecoder(false);
        return;
    }
    while (size > 0) {
        uint8_t* out = nullptr;
        int outSize = 0;
        int used = av_parser_parse2(parser_, avctx_, &out, &outSize, data, (int)size,
                                    AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0) break;
        data += used;
        size -= (size_t)used;
        if (outSize > 0) {
            pkt_->data = out;
            pkt_->size = outSize;
            int r = avcodec_send_packet(avctx_, pkt_);
            if (r < 0 && r != AVERROR(EAGAIN)) log_err("decode error %d\n", r);
            drainDecoder(false);
        }
    }
}

// Takes every picture the decoder has ready. At end of stream the parser's
// last frame is decoded too, and the decoder is emptied and made ready for a
// new stream.
void Decoder::drainDecoder(bool eos) {
    AVFrame* f = av_frame_alloc();
    if (eos) {
        if (split_) {
            uint8_t* out = nullptr;
            int outSize = 0;
            av_parser_parse2(parser_, avctx_, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE,
                             AV_NOPTS_VALUE, 0);
            if (outSize > 0) {
                pkt_->data = out;
                pkt_->size = outSize;
                avcodec_send_packet(avctx_, pkt_);
                while (avcodec_receive_frame(avctx_, f) == 0) onPicture(f);
            }
        }
        avcodec_send_packet(avctx_, nullptr);
    }
    while (avcodec_receive_frame(avctx_, f) == 0) onPicture(f);
    av_frame_free(&f);
    if (!eos) return;
    avcodec_flush_buffers(avctx_);
    openParser();
    // The end of stream travels on the last picture when it is still queued.
    if (!queue_.empty() && queue_.back().kind == Item::Picture)
        queue_.back().eos = true;
    else
        queue_.push_back(Item{Item::EndOfStream});
}

void Decoder::onPicture(AVFrame* f) {
    decoded_++;
    if (f->width != queuedW_ || f->height != queuedH_) {
        Item a{Item::Announce};
        a.width = queuedW_ = f->width;
        a.height = queuedH_ = f->height;
        queue_.push_back(a);
    }
    Item it{Item::Picture};
    it.pic = av_frame_alloc();
    av_frame_move_ref(it.pic, f);
    queue_.push_back(it);
}

bool Decoder::toNv12(const AVFrame* f, uint8_t* dst) {
    int w = f->width, h = f->height;
    int hs = (int)align16(w), vs = (int)align16(h);
    uint8_t* dy = dst;
    uint8_t* duv = dst + (size_t)hs * vs;
    if (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) {
        return libyuv::I420ToNV12(f->data[0], f->linesize[0], f->data[1], f->linesize[1],
                                  f->data[2], f->linesize[2], dy, hs, duv, hs, w, h) == 0;
    }
    // Other layouts (4:2:2, 4:4:4, high bit depth) are rare from cameras.
    sws_ = sws_getCachedContext(sws_, w, h, (AVPixelFormat)f->format, w, h, AV_PIX_FMT_NV12,
                                SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws_) return false;
    uint8_t* planes[4] = {dy, duv, nullptr, nullptr};
    int strides[4] = {hs, hs, 0, 0};
    return sws_scale(sws_, f->data, f->linesize, 0, h, planes, strides) == h;
}

MPP_RET Decoder::getFrame(MppFrame* out) {
    *out = nullptr;
    if (injectCount_ > 0) {
        injectCount_--;
        return injectResult_;
    }
    if (waitAck_ || queue_.empty()) return MPP_OK;
    Item& it = queue_.front();
    Frame* fr = new Frame;
    fr->fmt = MPP_FMT_YUV420SP;
    if (it.kind == Item::Announce) {
        outW_ = it.width;
        outH_ = it.height;
        fr->infoChange = 1;
        fr->width = outW_;
        fr->height = outH_;
        fr->horStride = align16(outW_);
        fr->verStride = align16(outH_);
        fr->bufSize = nv12_size(outW_, outH_);
        waitAck_ = true;
        queue_.pop_front();
        *out = fr;
        return MPP_OK;
    }
    if (it.kind == Item::EndOfStream) {
        fr->eos = 1;
        fr->discard = 1; // carries no picture
        queue_.pop_front();
        *out = fr;
        return MPP_OK;
    }
    Group* g = extGroup_ ? extGroup_ : intGroup_;
    size_t need = nv12_size(outW_, outH_);
    Buffer* b = g ? group_take(g, need) : nullptr;
    if (!b) {
        // Every buffer is still held by the caller: the picture waits.
        delete fr;
        return MPP_OK;
    }
    AVFrame* pic = it.pic;
    fr->width = pic->width;
    fr->height = pic->height;
    fr->horStride = align16(pic->width);
    fr->verStride = align16(pic->height);
    fr->bufSize = need;
    fr->buffer = b;
    fr->eos = it.eos ? 1 : 0;
    fr->discard = (pic->flags & AV_FRAME_FLAG_DISCARD) ? 1 : 0;
    fr->errinfo = (pic->decode_error_flags || (pic->flags & AV_FRAME_FLAG_CORRUPT)) ? 1 : 0;
    if (!toNv12(pic, b->ptr)) fr->errinfo = 1;
    av_frame_free(&it.pic);
    queue_.pop_front();
    output_++;
    *out = fr;
    return MPP_OK;
}

MPP_RET Decoder::control(MpiCmd cmd, MppParam param) {
    switch (cmd) {
    case MPP_DEC_SET_EXT_BUF_GROUP: {
        Group* g = nullptr;
        if (param && !(g = as_group(param))) return MPP_ERR_VALUE;
        if (g) group_ref(g);
        if (extGroup_) group_unref(extGroup_);
        extGroup_ = g;
        return MPP_OK;
    }
    case MPP_DEC_SET_INFO_CHANGE_READY:
        if (!extGroup_ && !intGroup_) {
            intGroup_ = group_new();
            mpp_buffer_group_limit_config(intGroup_, 0, kInternalGroupLimit);
        }
        waitAck_ = false;
        return MPP_OK;
    case MPP_DEC_QUERY: {
        auto* q = static_cast<MppDecQueryCfg*>(param);
        if (!q) return MPP_ERR_NULL_PTR;
        if (q->query_flag) {
            q->in_pkt_cnt = inPackets_;
            q->dec_frm_cnt = decoded_;
            q->out_frm_cnt = output_;
        }
        return MPP_OK;
    }
    default:
        log_err("decoder control 0x%x not supported\n", (unsigned)cmd);
        return MPP_NOK;
    }
}

MPP_RET Decoder::reset() {
    clearQueue();
    avcodec_flush_buffers(avctx_);
    // An announcement that was dropped unread must be made again.
    queuedW_ = outW_;
    queuedH_ = outH_;
    injectCount_ = 0;
    return openParser();
}

} // namespace mpp_standin
