// Test NDI receiver over the bridge library, run as its own process.
// Searches ("search <n>", then "source <name>|<url>" per entry), starts with
// a name text ("start <result>"), then reports per video block
//   "video type=<t> size=<n> w=<w> h=<h> fps=<f> head=<5 bytes hex> counter=<n> ms=<t>"
// (counter -1 when unreadable; H.264 blocks are decoded with libavcodec) and
// per audio block
//   "audio rate=<r> ch=<c> samples=<s> stride=<b> level=<rms of both channels>".
// It ends after --seconds, or once it has --blocks video and --audio audio
// blocks (whichever comes first; a test waits for blocks, not for time).
//   ndireceiver --text CAM [--decode 1|5] [--searches N] [--max N]
//               [--start-first] [--blocks N] [--audio N] [--seconds S]
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "MppClip.h"
#include "ndi_dev.h"

namespace {

std::atomic<bool> g_quit{false};

uint64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

struct H264Decoder {
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    H264Decoder() {
        const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx = avcodec_alloc_context3(c);
        ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (avcodec_open2(ctx, c, nullptr) != 0) avcodec_free_context(&ctx);
    }
    ~H264Decoder() {
        avcodec_free_context(&ctx);
        av_packet_free(&pkt);
        av_frame_free(&frame);
    }
    // Counters of the pictures this access unit completes.
    std::vector<int> decode(const uint8_t* data, int size) {
        std::vector<int> out;
        if (!ctx || size <= 0 || av_new_packet(pkt, size) != 0) return out;
        memcpy(pkt->data, data, (size_t)size);
        if (avcodec_send_packet(ctx, pkt) == 0)
            while (avcodec_receive_frame(ctx, frame) == 0) {
                out.push_back(mppclip::read_number(frame->data[0], frame->linesize[0], frame->width));
                av_frame_unref(frame);
            }
        av_packet_unref(pkt);
        return out;
    }
};

int uyvy_counter(const uint8_t* d, int w, int h, int size) {
    if (w <= 0 || h < mppclip::kBandHeight || size < w * 2 * mppclip::kBandHeight) return -1;
    std::vector<uint8_t> y((size_t)w * mppclip::kBandHeight);
    for (int r = 0; r < mppclip::kBandHeight; r++)
        for (int x = 0; x < w; x++) y[(size_t)r * w + x] = d[(size_t)r * w * 2 + x * 2 + 1];
    return mppclip::read_number(y.data(), w, w);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string text = "";
    bool haveText = false, startFirst = false;
    int decode = 1, searches = 1, maximum = 32, blocks = 0, audioBlocks = 0;
    double seconds = 5;
    for (int i = 1; i < argc; i++) {
        std::string k = argv[i];
        std::string v = i + 1 < argc ? argv[i + 1] : "";
        if (k == "--start-first") { startFirst = true; continue; }
        i++;
        if (k == "--text") { text = v; haveText = true; }
        else if (k == "--decode") decode = atoi(v.c_str());
        else if (k == "--searches") searches = atoi(v.c_str());
        else if (k == "--max") maximum = atoi(v.c_str());
        else if (k == "--blocks") blocks = atoi(v.c_str());
        else if (k == "--audio") audioBlocks = atoi(v.c_str());
        else if (k == "--seconds") seconds = atof(v.c_str());
    }
    signal(SIGTERM, [](int) { g_quit = true; });

    NDI_DECODE_INFO_T info{decode, 0};
    if (NDI_Dev_Init(NDI_MODE_DECODE, nullptr, &info) != 1) {
        printf("init failed\n");
        return 1;
    }
    if (startFirst) printf("start %d\n", NDI_Dev_Start(1, 0, haveText ? &text[0] : nullptr));
    for (int s = 0; s < searches; s++) {
        std::vector<NDI_FIND_CHANNEL_T> list(32);
        memset(list.data(), 0, list.size() * sizeof list[0]);
        int n = NDI_Dev_Search_Source(1, list.data(), (unsigned char)maximum, 1000);
        printf("search %d\n", n);
        for (int i = 0; i < n; i++) printf("source %s|%s\n", list[(size_t)i].name, list[(size_t)i].url);
        // Entries past the maximum stay untouched.
        for (size_t i = (size_t)std::max(n, 0); i < list.size(); i++)
            if (list[i].name[0]) printf("written past maximum: %zu\n", i);
    }
    if (startFirst || !haveText) {
        NDI_Dev_Destroy(1);
        printf("receiver done\n");
        return 0;
    }
    int r = NDI_Dev_Start(1, 0, &text[0]);
    printf("start %d\n", r);
    if (r != 1) {
        NDI_Dev_Destroy(1);
        printf("receiver done\n");
        return 0;
    }

    std::atomic<bool> stop{false};
    std::atomic<int> audioGot{0};
    std::thread audio([&] {
        while (!stop) {
            NDI_DECODE_AUDIO_BLOCK_T* b = NDI_Dev_Decode_Get_Audio_Frame(1, 200);
            if (!b) continue;
            double sum = 0;
            int n = 0;
            for (int c = 0; c < b->channels; c++) {
                const float* p = (const float*)((const uint8_t*)b->data + (size_t)c * b->stride);
                for (int i = 0; i < b->samples; i++, n++) sum += (double)p[i] * p[i];
            }
            printf("audio rate=%d ch=%d samples=%d stride=%d level=%.3f\n", b->sample_rate, b->channels, b->samples,
                   b->stride, n ? std::sqrt(sum / n) : 0.0);
            NDI_Dev_Decode_Free_Audio_Frame(1);
            audioGot++;
        }
    });
    H264Decoder h264;
    uint64_t end = now_ms() + (uint64_t)(seconds * 1000);
    int got = 0;
    auto enough = [&] { return blocks && got >= blocks && audioGot.load() >= audioBlocks; };
    while (!g_quit && now_ms() < end && !enough()) {
        NDI_DECODE_VIDEO_BLOCK_T* b = NDI_Dev_Decode_Get_Video_Frame(1, 200);
        if (!b || (blocks && got >= blocks)) {  // enough video: waits for the audio
            if (b) NDI_Dev_Decode_Free_Video_Frame(1);
            continue;
        }
        got++;
        uint64_t t = now_ms();
        char head[16] = "";
        if (b->size >= 5) snprintf(head, sizeof head, "%02x%02x%02x%02x%02x", b->data[0], b->data[1], b->data[2], b->data[3], b->data[4]);
        std::vector<int> counters;
        if (b->video_type == NDI_ENCODE_VIDEO_H264)
            counters = h264.decode(b->data, b->length);
        else if (b->video_type == NDI_ENCODE_VIDEO_UYVY)
            counters.push_back(uyvy_counter(b->data, b->width, b->height, b->length));
        std::string cs;
        for (int c : counters) cs += (cs.empty() ? "" : ",") + std::to_string(c);
        printf("video type=%d size=%d w=%d h=%d fps=%.2f head=%s counter=%s ms=%llu\n", b->video_type, b->length,
               b->width, b->height, b->fps, head, cs.empty() ? "none" : cs.c_str(), (unsigned long long)t);
        NDI_Dev_Decode_Free_Video_Frame(1);
    }
    stop = true;
    audio.join();
    NDI_Dev_Stop(1);
    NDI_Dev_Destroy(1);
    printf("receiver done\n");
    return 0;
}
