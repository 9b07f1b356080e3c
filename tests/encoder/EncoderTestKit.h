// Shared pieces of the encoder tests: virtual inputs with real encoder
// contexts, a libavcodec decoder for the packets, and the recorder and
// controller state the encode path reads.
#pragma once
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Globals.h"
#include "MediaState.h"
#include "MppClip.h"
#include "PraseCmdInfo.h"
#include "RecordState.h"
#include "RtmpState.h"
#include "annexb.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace enckit {

using Bytes = std::vector<uint8_t>;

inline std::vector<int> nal_types(const Bytes& p) {
    std::vector<int> t;
    for (const mpp_standin::NalUnit& n : mpp_standin::split_annexb(p.data(), p.size())) t.push_back(n.type());
    return t;
}

inline bool has_nal(const Bytes& p, int type) {
    for (int t : nal_types(p))
        if (t == type) return true;
    return false;
}

// Starts with SPS, PPS, then an IDR slice, all behind 4-byte start codes.
inline bool starts_idr_with_headers(const Bytes& p) {
    std::vector<int> t = nal_types(p);
    return p.size() > 5 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1 && p[4] == 0x67 && t.size() >= 3 &&
           t[0] == 7 && t[1] == 8 && t[2] == 5;
}

struct Picture {
    int width = 0, height = 0;
    int number = -1;  // the numbered test pattern's number, -1 unreadable
    Bytes y;          // width x height luma
};

// Decodes a packet sequence (from an IDR) with libavcodec, one thread.
inline std::vector<Picture> decode(const std::vector<Bytes>& packets) {
    std::vector<Picture> out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->thread_count = 1;
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return out;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(c, f) == 0) {
            Picture p;
            p.width = f->width;
            p.height = f->height;
            p.y.resize((size_t)f->width * f->height);
            for (int r = 0; r < f->height; ++r)
                memcpy(p.y.data() + (size_t)r * f->width, f->data[0] + (size_t)r * f->linesize[0], f->width);
            p.number = mppclip::read_number(p.y.data(), f->width, f->width);
            out.push_back(std::move(p));
            av_frame_unref(f);
        }
    };
    for (const Bytes& b : packets) {
        av_new_packet(pkt, (int)b.size());
        memcpy(pkt->data, b.data(), b.size());
        avcodec_send_packet(c, pkt);
        av_packet_unref(pkt);
        drain();
    }
    avcodec_send_packet(c, nullptr);
    drain();
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    return out;
}

// Output of a shell command.
inline std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
    return out;
}

// Everything written to standard output (the engine's log) meanwhile.
struct LogCapture {
    LogCapture() { testing::internal::CaptureStdout(); }
    std::string take() { return testing::internal::GetCapturedStdout(); }
};

inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        usleep(2000);
    }
    return cond();
}

// A virtual raw input (like HDMI, NDI receive or file playback) in a slot:
// NV12 pictures of width x height, its encoder built by the slot's own rule
// from cmdInfo.
inline MediaState* make_raw_input(int slot, int width, int height, int fps = 30) {
    devInfo* info = &cmdInfo.devInfos[slot];
    info->index = (uint8_t)slot;
    MediaState* ms = new MediaState(nullptr, info, INPUT_DEVICE_NDI);
    AVCodecContext* c = avcodec_alloc_context3(nullptr);
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_NV12;
    c->codec_id = AV_CODEC_ID_NONE;
    ms->videoState->pCodecCtx = c;
    ms->videoState->frameRate = fps;
    ms->videoState->codecId = 0;
    ms->rawInput = 1;
    ms->started = 1;
    MediaState** slots[6] = {&media_0, &media_1, &media_2, &media_3, &media_4, &media_5};
    *slots[slot] = ms;
    ms->reInitMppEnc();
    return ms;
}

// Puts the encoder-queue frame a router would make of picture n of a raw
// NV12 input at the output size (no rotation): NV12 at 16-aligned strides.
inline bool push_nv12(MediaState* ms, int w, int h, int n) {
    uint32_t ws = (w + 15) & ~15, hs = (h + 15) & ~15;
    char* buf = nullptr;
    FrameQueue& q = ms->videoState->rtmpQueue;
    if (q.enQueue(&buf, ws, hs) != 1) return false;
    mppclip::draw_nv12(reinterpret_cast<uint8_t*>(buf), w, h, (int)ws, (int)hs, n);
    return q.enQueueEnd(&buf) == 1;
}

// Fresh settings for a test.
inline void reset_settings() {
    cmdInfo.~PraseCmdInfo();
    new (&cmdInfo) PraseCmdInfo();
    takeDev.clear();
}

// The recorder the encode path hands packets to while recording: its input
// queue (no file is open, so nothing takes packets from it).
struct Recorder {
    RecordState rec;
    Recorder() { record_Main = &rec; }
    ~Recorder() {
        rec.recording = 0;
        clear();
        record_Main = nullptr;
    }
    std::vector<std::pair<Bytes, bool>> packets() {
        std::lock_guard<std::mutex> l(rec.queueLock);
        std::vector<std::pair<Bytes, bool>> out;
        for (msgRecord* m : rec.packetQueue)
            if (m->RecordType == RECORD_TYPE_VIDEO) out.emplace_back(Bytes(m->data[0], m->data[0] + m->size[0]), m->keyFrame != 0);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> l(rec.queueLock);
        for (msgRecord* m : rec.packetQueue) delete m;
        rec.packetQueue.clear();
    }
};

// Takes everything queued for the send thread.
inline std::vector<Bytes> drain_send_queue() {
    std::vector<Bytes> out;
    std::lock_guard<std::mutex> l(rtmp_Main.queueMutex);
    for (msgFlow* m : rtmp_Main.sendQueue) {
        out.emplace_back(m->data, m->data + m->length);
        delete m;
    }
    rtmp_Main.sendQueue.clear();
    return out;
}

}  // namespace enckit
