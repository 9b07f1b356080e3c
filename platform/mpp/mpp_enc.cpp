// H.264 encoder on libavcodec's libx264.
//
// What the engine relies on, and how it is met:
// - one packet for every frame put, at once: no B-frames, no lookahead,
//   zero-latency tuning (slice threads, never frame threads);
// - IDR pictures only every GOP frames (no scene-cut key frames) and when
//   asked for (MPP_ENC_SET_IDR_FRAME, a forced IDR that also restarts the
//   GOP count);
// - Annex B with a 4-byte start code on every NAL unit; the encoder's SEI
//   (its version text, about 700 bytes) is dropped; with MPP_ENC_LOG_X264
//   set in the environment, the options part of that text (libx264's
//   parameter string) is printed once per encoder, so a benchmark can
//   compare this encoder's settings with another program's;
// - SPS and PPS from the encoder's global header, put in front of IDR
//   pictures by the header mode and returned by MPP_ENC_GET_EXTRA_INFO;
// - the frame rate stated in the SPS timing information, so a raw stream
//   can be probed.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <libyuv.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "annexb.h"
#include "mpp_codec.h"
#include "../standin_log.h"

namespace mpp_standin {

namespace {

constexpr long kMaxEncoderThreads = 4;

// libx264's threads inherit the CPUs of the thread that opens it (and with an
// automatic thread count it counts only those). The engine opens encoders from
// threads pinned to one CPU (main, the command thread), where libx264 would
// encode on one thread on one CPU; the device's encoder is a block of its
// own that needs no CPU of the caller. So the opening thread may use every
// CPU while libx264 opens, and gets its own CPUs back afterwards.
class AllCpusWhileOpening {
public:
    AllCpusWhileOpening() {
        saved_ = pthread_getaffinity_np(pthread_self(), sizeof old_, &old_) == 0;
        if (!saved_) return;
        cpu_set_t all;
        CPU_ZERO(&all);
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < n && i < CPU_SETSIZE; ++i) CPU_SET((int)i, &all);
        if (CPU_EQUAL(&all, &old_) || pthread_setaffinity_np(pthread_self(), sizeof all, &all) != 0)
            saved_ = false;
    }
    ~AllCpusWhileOpening() {
        if (saved_) pthread_setaffinity_np(pthread_self(), sizeof old_, &old_);
    }
    AllCpusWhileOpening(const AllCpusWhileOpening&) = delete;
    AllCpusWhileOpening& operator=(const AllCpusWhileOpening&) = delete;

private:
    cpu_set_t old_;
    bool saved_ = false;
};

}  // namespace

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

void append_nal(std::vector<uint8_t>& out, const NalUnit& n) {
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), n.data, n.data + n.size);
}

bool valid_level(int64_t l) {
    static const int kLevels[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52};
    for (int v : kLevels)
        if (v == l) return true;
    return false;
}

void release_wrapped(void* opaque, uint8_t*) { buffer_unref(static_cast<Buffer*>(opaque)); }

// Everything the encoder is opened with, defaults filled in.
struct Settings {
    int64_t width, height, horStride, verStride, format;
    int64_t rcMode, fpsNum, fpsDen, gop, bps, bpsMax, bpsMin;
    int64_t qpInit, qpMax, qpMin, qpMaxI, qpMinI, qpIp;
    int64_t profile, level, cabac, cabacIdc, trans8x8, splitMode, splitArg;
};

bool read_settings(const EncCfg* c, Settings& s) {
    auto v = [c](const char* k, int64_t d) { return cfg_value(c, k, d); };
    s.width = v("prep:width", 0);
    s.height = v("prep:height", 0);
    s.horStride = v("prep:hor_stride", s.width);
    s.verStride = v("prep:ver_stride", s.height);
    s.format = v("prep:format", MPP_FMT_YUV420SP);
    s.rcMode = v("rc:mode", 1);
    s.fpsNum = v("rc:fps_out_num", v("rc:fps_in_num", 30));
    s.fpsDen = v("rc:fps_out_denorm", v("rc:fps_in_denorm", 1));
    s.gop = v("rc:gop", s.fpsDen > 0 ? 2 * s.fpsNum / s.fpsDen : 60);
    s.bps = v("rc:bps_target", 0);
    s.bpsMax = v("rc:bps_max", s.bps * 17 / 16);
    s.bpsMin = v("rc:bps_min", s.bps * 15 / 16);
    s.qpInit = v("rc:qp_init", 26);
    s.qpMax = v("rc:qp_max", 51);
    s.qpMin = v("rc:qp_min", 10);
    s.qpMaxI = v("rc:qp_max_i", s.qpMax);
    s.qpMinI = v("rc:qp_min_i", s.qpMin);
    s.qpIp = v("rc:qp_ip", 2);
    s.profile = v("h264:profile", 100);
    s.level = v("h264:level", 40);
    s.cabac = v("h264:cabac_en", 1);
    s.cabacIdc = v("h264:cabac_idc", 0);
    s.trans8x8 = v("h264:trans8x8", 1);
    s.splitMode = v("split:mode", 0);
    s.splitArg = v("split:arg", 0);

    const char* bad = nullptr;
    if (v("codec:type", MPP_VIDEO_CodingAVC) != MPP_VIDEO_CodingAVC) bad = "codec:type";
    else if (s.width <= 0 || s.width > 8192 || (s.width & 1)) bad = "prep:width";
    else if (s.height <= 0 || s.height > 8192 || (s.height & 1)) bad = "prep:height";
    else if (s.horStride < s.width) bad = "prep:hor_stride";
    else if (s.verStride < s.height) bad = "prep:ver_stride";
    else if (s.format != MPP_FMT_YUV420SP && s.format != MPP_FMT_YUV422_YUYV) bad = "prep:format";
    else if (s.rcMode != 0 && s.rcMode != 1) bad = "rc:mode";
    else if (s.fpsNum <= 0 || s.fpsDen <= 0) bad = "rc:fps_out_num";
    else if (s.bps <= 0) bad = "rc:bps_target";
    else if (s.bpsMax < s.bps) bad = "rc:bps_max";
    else if (s.qpMin < 0 || s.qpMax > 51 || s.qpMin > s.qpMax) bad = "rc:qp_min/qp_max";
    else if (s.profile != 66 && s.profile != 77 && s.profile != 100) bad = "h264:profile";
    else if (!valid_level(s.level)) bad = "h264:level";
    else if (s.splitMode < 0 || s.splitMode > 2 || s.splitArg < 0) bad = "split:mode";
    if (bad) {
        log_err("encoder config: bad or missing \"%s\"\n", bad);
        return false;
    }
    return true;
}

void store_applied(const Settings& s, EncCfg& a) {
    a.values = {
        {"prep:width", s.width}, {"prep:height", s.height},
        {"prep:hor_stride", s.horStride}, {"prep:ver_stride", s.verStride},
        {"prep:format", s.format}, {"prep:rotation", 0},
        {"rc:mode", s.rcMode}, {"rc:fps_in_flex", 0}, {"rc:fps_in_num", s.fpsNum},
        {"rc:fps_in_denorm", s.fpsDen}, {"rc:fps_out_flex", 0}, {"rc:fps_out_num", s.fpsNum},
        {"rc:fps_out_denorm", s.fpsDen}, {"rc:gop", s.gop}, {"rc:drop_mode", 0},
        {"rc:drop_thd", 0}, {"rc:drop_gap", 0}, {"rc:bps_target", s.bps},
        {"rc:bps_max", s.bpsMax}, {"rc:bps_min", s.bpsMin}, {"rc:qp_init", s.qpInit},
        {"rc:qp_max", s.qpMax}, {"rc:qp_min", s.qpMin}, {"rc:qp_max_i", s.qpMaxI},
        {"rc:qp_min_i", s.qpMinI}, {"rc:qp_ip", s.qpIp}, {"codec:type", MPP_VIDEO_CodingAVC},
        {"h264:profile", s.profile}, {"h264:level", s.level}, {"h264:cabac_en", s.cabac},
        {"h264:cabac_idc", s.cabacIdc}, {"h264:trans8x8", s.trans8x8},
        {"split:mode", s.splitMode}, {"split:arg", s.splitArg},
    };
}

} // namespace

Encoder::~Encoder() {
    closeCodec();
    dropPackets();
    if (extra_) {
        extra_->tag = 0;
        delete extra_;
    }
}

void Encoder::dropPackets() {
    for (Packet* p : out_) {
        p->tag = 0;
        delete p;
    }
    out_.clear();
}

void Encoder::closeCodec() {
    avcodec_free_context(&avctx_);
    av_packet_free(&pkt_);
    av_frame_free(&scratch_);
}

MPP_RET Encoder::configure(const EncCfg* cfg) {
    Settings s;
    if (!read_settings(cfg, s)) return MPP_ERR_VALUE;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        log_err("libx264 encoder not available\n");
        return MPP_ERR_INIT;
    }
    AVCodecContext* c = avcodec_alloc_context3(codec);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* scratch = av_frame_alloc();
    auto fail = [&](MPP_RET r) {
        avcodec_free_context(&c);
        av_packet_free(&pkt);
        av_frame_free(&scratch);
        return r;
    };
    if (!c || !pkt || !scratch) return fail(MPP_ERR_MALLOC);
    c->width = (int)s.width;
    c->height = (int)s.height;
    c->pix_fmt = AV_PIX_FMT_NV12;
    c->time_base = AVRational{(int)s.fpsDen, (int)s.fpsNum};
    c->framerate = AVRational{(int)s.fpsNum, (int)s.fpsDen};
    c->gop_size = s.gop > 0 ? (int)s.gop : (1 << 30); // 0: no periodic IDR
    c->max_b_frames = 0;
    // Constant bit rate as far as libx264 has one: the target as average,
    // a one-second VBV at the maximum rate.
    c->bit_rate = s.bps;
    c->rc_max_rate = s.bpsMax;
    c->rc_min_rate = s.bpsMin;
    c->rc_buffer_size = (int)s.bpsMax;
    c->qmin = (int)s.qpMin;
    c->qmax = (int)s.qpMax;
    if (s.qpIp > 0) c->i_quant_factor = (float)(1.0 / std::pow(2.0, s.qpIp / 6.0));
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER; // SPS/PPS come from us, see collectPackets
    // Slice threads under zerolatency. Every input keeps an encoder open and
    // only one encodes at a time: a few threads each, not one per CPU.
    c->thread_count = (int)std::max(1L, std::min(sysconf(_SC_NPROCESSORS_ONLN), kMaxEncoderThreads));

    AVDictionary* opt = nullptr;
    // The hardware keeps up with 1080p30 on any content; ultrafast is the
    // setting that comes nearest to that on one PC core.
    av_dict_set(&opt, "preset", "ultrafast", 0);
    av_dict_set(&opt, "tune", "zerolatency", 0);
    av_dict_set(&opt, "profile", s.profile == 66 ? "baseline" : s.profile == 77 ? "main" : "high", 0);
    char level[24];
    snprintf(level, sizeof level, "%d.%d", (int)s.level / 10, (int)s.level % 10);
    av_dict_set(&opt, "level", level, 0);
    av_dict_set(&opt, "forced-idr", "1", 0);
    av_dict_set(&opt, "sc_threshold", "0", 0);
    av_dict_set(&opt, "rc-lookahead", "0", 0);
    av_dict_set(&opt, "coder", s.cabac ? "1" : "0", 0);
    // The engine asks for Main profile together with the 8x8 transform, which
    // only High profile has. The profile wins: libx264 applies the profile
    // after this option and turns the transform off for Main and Baseline.
    av_dict_set(&opt, "8x8dct", s.trans8x8 ? "1" : "0", 0);
    // libx264's own lines (start-up and statistics at close) only from
    // warnings up: the hardware encoder prints nothing per session.
    std::string x264params = "log=1";
    if (s.splitMode == 1 && s.splitArg > 0)
        x264params += ":slice-max-size=" + std::to_string(s.splitArg);
    else if (s.splitMode == 2 && s.splitArg > 0)
        x264params += ":slice-max-mbs=" + std::to_string(s.splitArg);
    av_dict_set(&opt, "x264-params", x264params.c_str(), 0);
    int r;
    {
        AllCpusWhileOpening unpinned;
        r = avcodec_open2(c, codec, &opt);
    }
    av_dict_free(&opt);
    std::vector<uint8_t> headers;
    if (r >= 0) {
        for (const NalUnit& n : split_annexb(c->extradata, (size_t)c->extradata_size))
            if (n.type() == NAL_SPS || n.type() == NAL_PPS) append_nal(headers, n);
    }
    if (r < 0 || headers.empty()) {
        log_err("libx264 open failed (%d)\n", r);
        return fail(MPP_ERR_INIT);
    }
    if (s.format == MPP_FMT_YUV422_YUYV) {
        scratch->format = AV_PIX_FMT_NV12;
        scratch->width = c->width;
        scratch->height = c->height;
        if (av_frame_get_buffer(scratch, 0) < 0) return fail(MPP_ERR_MALLOC);
    }

    closeCodec();
    dropPackets();
    avctx_ = c;
    pkt_ = pkt;
    scratch_ = scratch;
    width_ = c->width;
    height_ = c->height;
    headers_ = std::move(headers);
    headersSent_ = false;
    idrPending_ = false; // a new stream starts with an IDR anyway
    pts_ = 0;
    store_applied(s, applied_);
    return MPP_OK;
}

MPP_RET Encoder::putFrame(Frame* f) {
    if (!avctx_) return MPP_ERR_STATE;
    Buffer* b = f->buffer;
    if (!b) return MPP_ERR_NULL_PTR;
    if ((int)f->width != width_ || (int)f->height != height_) {
        log_err("frame %ux%u does not match the encoder's %dx%d\n", f->width, f->height, width_,
                height_);
        return MPP_ERR_VALUE;
    }
    size_t w = f->width, h = f->height;
    size_t hs = f->horStride ? f->horStride : w;
    size_t vs = f->verStride ? f->verStride : h;
    if (hs < w || vs < h) return MPP_ERR_VALUE;

    AVFrame* av = av_frame_alloc();
    if (!av) return MPP_ERR_MALLOC;
    if (f->fmt == MPP_FMT_YUV420SP) {
        if (b->size < hs * vs + hs * ((h + 1) / 2)) {
            av_frame_free(&av);
            return MPP_ERR_VALUE;
        }
        // The caller's buffer goes in as it is, held by a reference until
        // libx264 has copied the picture.
        buffer_ref(b);
        av->buf[0] = av_buffer_create(b->ptr, b->size, release_wrapped, b, AV_BUFFER_FLAG_READONLY);
        if (!av->buf[0]) {
            buffer_unref(b);
            av_frame_free(&av);
            return MPP_ERR_MALLOC;
        }
        av->format = AV_PIX_FMT_NV12;
        av->width = (int)w;
        av->height = (int)h;
        av->data[0] = b->ptr;
        av->data[1] = b->ptr + hs * vs;
        av->linesize[0] = av->linesize[1] = (int)hs;
    } else if (f->fmt == MPP_FMT_YUV422_YUYV) {
        // libx264 would switch to a 4:2:2 profile for packed input.
        if (b->size < 2 * hs * h || av_frame_make_writable(scratch_) < 0 || !scratch_->data[0]) {
            av_frame_free(&av);
            return MPP_ERR_VALUE;
        }
        libyuv::YUY2ToNV12(b->ptr, (int)(2 * hs), scratch_->data[0], scratch_->linesize[0],
                           scratch_->data[1], scratch_->linesize[1], (int)w, (int)h);
        av_frame_ref(av, scratch_);
    } else {
        av_frame_free(&av);
        return MPP_ERR_VALUE;
    }
    av->pts = pts_++;
    if (idrPending_) {
        av->pict_type = AV_PICTURE_TYPE_I; // an IDR, with forced-idr
        idrPending_ = false;
    }
    int r = avcodec_send_frame(avctx_, av);
    av_frame_free(&av);
    if (r < 0) {
        log_err("encode failed (%d)\n", r);
        return MPP_NOK;
    }
    collectPackets(f->eos);
    return MPP_OK;
}

void Encoder::collectPackets(uint32_t eos) {
    while (avcodec_receive_packet(avctx_, pkt_) == 0) {
        std::vector<NalUnit> nals = split_annexb(pkt_->data, (size_t)pkt_->size);
        bool idr = false;
        for (const NalUnit& n : nals) idr |= n.type() == NAL_IDR;
        Packet* p = new Packet;
        p->storage.reserve((size_t)pkt_->size + headers_.size() + 4 * nals.size());
        if (idr && (headerMode_ == MPP_ENC_HEADER_MODE_EACH_IDR || !headersSent_)) {
            p->storage.insert(p->storage.end(), headers_.begin(), headers_.end());
            headersSent_ = true;
        }
        for (const NalUnit& n : nals) {
            int t = n.type();
            if (t == NAL_SEI && !optionsLogged_ && getenv("MPP_ENC_LOG_X264")) {
                optionsLogged_ = true;
                std::string text((const char*)n.data, n.size);
                size_t at = text.find("options: ");
                size_t end = at == std::string::npos ? at : text.find('\0', at);
                if (at != std::string::npos)
                    standin_log(stderr, ("mpp: libx264 " + text.substr(at, end == std::string::npos ? end : end - at) + "\n").c_str());
            }
            if (t == NAL_SEI || t == NAL_SPS || t == NAL_PPS || t == NAL_AUD) continue;
            append_nal(p->storage, n);
        }
        p->data = p->pos = p->storage.data();
        p->size = p->length = p->storage.size();
        p->eos = eos;
        out_.push_back(p);
        av_packet_unref(pkt_);
    }
}

MPP_RET Encoder::getPacket(MppPacket* out) {
    *out = nullptr;
    if (!avctx_) return MPP_ERR_STATE;
    if (out_.empty()) return MPP_OK;
    *out = out_.front();
    out_.pop_front();
    return MPP_OK;
}

MPP_RET Encoder::control(MpiCmd cmd, MppParam param) {
    switch (cmd) {
    case MPP_ENC_SET_CFG: {
        EncCfg* c = as_cfg(param);
        if (!c) return MPP_ERR_NULL_PTR;
        return configure(c);
    }
    case MPP_ENC_SET_IDR_FRAME:
        idrPending_ = true;
        return MPP_OK;
    case MPP_ENC_GET_EXTRA_INFO: {
        if (!param) return MPP_ERR_NULL_PTR;
        if (!avctx_) return MPP_ERR_STATE;
        if (!extra_) {
            extra_ = new Packet;
            extra_->contextOwned = true;
        }
        extra_->storage = headers_;
        extra_->data = extra_->pos = extra_->storage.data();
        extra_->size = extra_->length = extra_->storage.size();
        *static_cast<MppPacket*>(param) = extra_;
        return MPP_OK;
    }
    case MPP_ENC_SET_SEI_CFG: {
        // Accepted and kept; the stand-in writes no SEI of its own in any mode.
        auto* m = static_cast<RK_S32*>(param);
        if (!m) return MPP_ERR_NULL_PTR;
        if (*m < MPP_ENC_SEI_MODE_DISABLE || *m > MPP_ENC_SEI_MODE_ONE_FRAME) return MPP_ERR_VALUE;
        seiMode_ = *m;
        return MPP_OK;
    }
    case MPP_ENC_SET_HEADER_MODE: {
        auto* m = static_cast<RK_S32*>(param);
        if (!m) return MPP_ERR_NULL_PTR;
        if (*m != MPP_ENC_HEADER_MODE_DEFAULT && *m != MPP_ENC_HEADER_MODE_EACH_IDR)
            return MPP_ERR_VALUE;
        headerMode_ = *m;
        return MPP_OK;
    }
    default:
        log_err("encoder control 0x%x not supported\n", (unsigned)cmd);
        return MPP_NOK;
    }
}

MPP_RET Encoder::reset() {
    dropPackets();
    idrPending_ = true; // whatever follows a reset starts decodable
    return MPP_OK;
}

} // namespace mpp_standin
