// Test NDI sender over the bridge library, run as its own process:
// numbered pictures (tests/support/MppClip.h) as raw UYVY, NV12, or H.264
// access units from the codec stand-in, with a tone (planar float for raw
// video, AAC for H.264). Prints "start <result>" and runs until SIGTERM or
// --frames pictures have been handed over.
//   ndisender --channel A [--machine CAM] [--type uyvy|nv12|h264]
//             [--size 1920x1080] [--fps 30] [--rate 30] [--frames N] [--limit N]
// --fps is the rate the frames carry, --rate how many are handed over a second.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "MppClip.h"
#include "ndi_dev.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_quit{false};
std::string g_type = "uyvy";
int g_width = 1920, g_height = 1080;
// A g_rate of 0 means "same as g_fps"; main fills it in before the callbacks are registered.
double g_fps = 30, g_rate = 0;
int g_frames = 0;  // 0: until stopped
// Doubles as the number of the next picture. video_callback raises it and main's wait loop reads
// it, hence the atomic.
std::atomic<int> g_sent{0};
Clock::time_point g_videoNext, g_audioNext;
mppclip::Encoder* g_encoder = nullptr;
// Stays null for raw video, which is how audio_callback chooses between planar float and AAC.
AVCodecContext* g_aac = nullptr;
AVFrame* g_aacFrame = nullptr;
AVPacket* g_aacPacket = nullptr;
// Samples generated so far per channel. It carries the sine phase from block to block and is the
// audio clock for the time stamps.
long g_toneSample = 0;

constexpr int kRate = 44100, kSamples = 1024;

// UYVY packs two pixels into four bytes that share one U and one V, so x moves in steps of 2 and w
// should be even. Pixels 2 and 3 of a row, for example, sit at bytes 4 to 7.
void draw_uyvy(uint8_t* dst, int w, int h, int n) {
    using namespace mppclip;
    for (int y = 0; y < h; y++) {
        uint8_t* row = dst + (size_t)y * w * 2;
        for (int x = 0; x < w; x += 2) {
            uint8_t* p = row + (size_t)x * 2;
            p[0] = pattern_u(x / 2, y / 2, n);
            p[1] = pattern_y(x, y, w, n);
            p[2] = pattern_v(x / 2, y / 2, n);
            p[3] = pattern_y(x + 1, y, w, n);
        }
    }
}

// Offset of the IDR slice's start code: what goes before it is SPS and PPS.
size_t idr_offset(const mppclip::Bytes& b) {
    // Only four-byte start codes match; the low five bits of the byte after one are the NAL unit
    // type, 5 for an IDR slice. The bound keeps b[i + 4] inside the buffer.
    for (size_t i = 0; i + 4 < b.size(); i++)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1 && (b[i + 4] & 0x1f) == 5) return i;
    return 0;
}

// True when the time for the next item has come (and moves it on).
bool due(Clock::time_point& next, std::chrono::nanoseconds period) {
    auto now = Clock::now();
    if (now < next) return false;
    // Stepping from the planned time, not from now, keeps a late poll from slowing the average
    // rate: with a 33 ms period, a call 5 ms late leaves the next one due 28 ms later.
    next += period;
    if (now - next > std::chrono::seconds(1)) next = now;  // fell far behind: do not burst
    return true;
}

int video_callback(NDI_VIDEO_FRAME_T* f) {
    if (g_frames && g_sent >= g_frames) return 0;
    // Returning 0 means no picture this time. Pacing uses g_rate alone: 30 gives a period of
    // 33333333 ns.
    if (!due(g_videoNext, std::chrono::nanoseconds((long long)(1e9 / g_rate)))) return 0;
    int n = g_sent++;
    f->width = g_width;
    f->height = g_height;
    f->fps = g_fps;
    // Time stamps count in 100 ns units and follow g_fps, not the hand-over rate: at 30 fps
    // picture 3 gets 1000000, even if --rate sends it later.
    f->dts = f->pts = (int64_t)(n * 1e7 / g_fps);
    if (g_type == "uyvy") {
        draw_uyvy((uint8_t*)f->data, g_width, g_height, n);
        f->data_length = (uint32_t)g_width * g_height * 2;
    } else if (g_type == "nv12") {
        mppclip::draw_nv12((uint8_t*)f->data, g_width, g_height, g_width, g_height, n);
        f->data_length = (uint32_t)g_width * g_height * 3 / 2;
    } else {
        mppclip::Bytes p = g_encoder->encode(n);
        if (p.empty() || p.size() > f->data_capacity) return 0;
        // An access unit that starts with an SPS (type 7, after a four-byte start code) is a
        // keyframe. Its SPS and PPS are copied to extra and also stay in the data.
        if ((p[4] & 0x1f) == 7) {
            size_t extra = idr_offset(p);
            if (extra > f->extra_capacity) return 0;
            memcpy(f->extra, p.data(), extra);
            f->extra_length = (uint32_t)extra;
            f->keyframe = 1;
        }
        memcpy(f->data, p.data(), p.size());
        f->data_length = (uint32_t)p.size();
    }
    return 1;
}

// 440 Hz on the left, 660 Hz on the right.
void tone(float* left, float* right, int n) {
    // g_toneSample advances with each sample, so consecutive blocks join without a jump in phase.
    for (int i = 0; i < n; i++, g_toneSample++) {
        left[i] = 0.5f * (float)std::sin(2 * M_PI * 440 * g_toneSample / kRate);
        right[i] = 0.5f * (float)std::sin(2 * M_PI * 660 * g_toneSample / kRate);
    }
}

int audio_callback(NDI_AUDIO_FRAME_T* f) {
    // One block lasts 1024 / 44100 s, which is 23219954 ns here. The short sleep when nothing is
    // due keeps a polling caller from spinning.
    if (!due(g_audioNext, std::chrono::nanoseconds(1000000000LL * kSamples / kRate))) {
        usleep(2000);
        return 0;
    }
    f->sample_rate = kRate;
    // Taken before tone() moves the counter, so it marks the block's first sample, in 100 ns
    // units: the second block gets 232199.
    f->dts = f->pts = (int64_t)g_toneSample * 10000000 / kRate;
    if (!g_aac) {
        if (f->data_capacity < 2 * kSamples * 4) return 0;
        float* p = (float*)f->data;
        // Planar layout: 1024 left samples, then 1024 right ones starting at byte 4096, 8192 bytes
        // in all.
        tone(p, p + kSamples, kSamples);
        f->data_length = 2 * kSamples * 4;
        return 1;
    }
    // The encoder may still hold a reference to the buffer sent last time; this gives the frame a
    // buffer of its own before new samples overwrite it.
    av_frame_make_writable(g_aacFrame);
    tone((float*)g_aacFrame->data[0], (float*)g_aacFrame->data[1], kSamples);
    g_aacFrame->pts = g_toneSample;
    if (avcodec_send_frame(g_aac, g_aacFrame) != 0) return 0;
    if (avcodec_receive_packet(g_aac, g_aacPacket) != 0) return 0;  // encoder delay
    int ok = 0;
    if ((uint32_t)g_aacPacket->size <= f->data_capacity && f->extra_capacity >= 2) {
        memcpy(f->data, g_aacPacket->data, (size_t)g_aacPacket->size);
        f->data_length = (uint32_t)g_aacPacket->size;
        // AudioSpecificConfig: AAC-LC, 44.1 kHz, two channels.
        ((uint8_t*)f->extra)[0] = 0x12;
        ((uint8_t*)f->extra)[1] = 0x10;
        f->extra_length = 2;
        ok = 1;
    }
    // Reached whether or not the packet fitted, so the reused packet is empty before the next
    // receive.
    av_packet_unref(g_aacPacket);
    return ok;
}

bool open_aac() {
    const AVCodec* c = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!c || !(g_aac = avcodec_alloc_context3(c))) return false;
    g_aac->sample_rate = kRate;
    g_aac->sample_fmt = AV_SAMPLE_FMT_FLTP;
    g_aac->bit_rate = 128000;
    av_channel_layout_default(&g_aac->ch_layout, 2);
    if (avcodec_open2(g_aac, c, nullptr) != 0) return false;
    g_aacFrame = av_frame_alloc();
    g_aacPacket = av_packet_alloc();
    g_aacFrame->nb_samples = kSamples;
    g_aacFrame->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_copy(&g_aacFrame->ch_layout, &g_aac->ch_layout);
    // The buffer size is worked out from nb_samples, format and channel layout, so all three must
    // be set first.
    return av_frame_get_buffer(g_aacFrame, 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering lets a parent process reading through a pipe see "start" at once instead of
    // at exit.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string channel = "A", machine;
    unsigned limit = 0;
    // Options are read strictly in pairs: an unknown name is skipped with its value, and a last
    // name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--channel") channel = v;
        else if (k == "--machine") machine = v;
        else if (k == "--type") g_type = v;
        else if (k == "--size") sscanf(v.c_str(), "%dx%d", &g_width, &g_height);
        else if (k == "--fps") g_fps = atof(v.c_str());
        else if (k == "--rate") g_rate = atof(v.c_str());
        else if (k == "--frames") g_frames = atoi(v.c_str());
        else if (k == "--limit") limit = (unsigned)atoi(v.c_str());
    }
    if (g_rate <= 0) g_rate = g_fps;
    signal(SIGTERM, [](int) { g_quit = true; });
    signal(SIGINT, [](int) { g_quit = true; });

    if (!machine.empty() && !NDI_Dev_Set_MachineName(&machine[0])) {
        printf("machine name not set\n");
        return 1;
    }
    NDI_ENCODE_INFO_T info;
    memset(&info, 0, sizeof info);
    snprintf(info.name, sizeof info.name, "%s", channel.c_str());
    info.video_type = g_type == "h264" ? NDI_ENCODE_VIDEO_H264 : g_type == "nv12" ? NDI_ENCODE_VIDEO_NV12 : NDI_ENCODE_VIDEO_UYVY;
    info.high_bandwidth = 1;
    info.clock_video = info.clock_audio = 1;
    info.width = g_width;
    info.height = g_height;
    info.fps = g_fps;
    info.sample_rate = kRate;
    info.channels = 2;
    info.samples = kSamples;
    info.video_callback = video_callback;
    info.audio_callback = audio_callback;
    if (g_type == "h264") {
        mppclip::EncSetup s;
        s.width = g_width;
        s.height = g_height;
        s.fps = (int)g_fps;
        s.gop = (int)g_fps;
        // Static, so it is built only after the options are known and outlives this block;
        // g_encoder points to it while the callbacks run.
        static mppclip::Encoder enc(s);
        if (!enc.ok() || !open_aac()) {
            printf("encoder set-up failed\n");
            return 1;
        }
        g_encoder = &enc;
    }
    // Both schedules start from the same instant, set before the library is given the callbacks.
    g_videoNext = g_audioNext = Clock::now();
    if (NDI_Dev_Init(NDI_MODE_ENCODE, &info, nullptr) != 1) {
        printf("init failed\n");
        return 1;
    }
    int r = NDI_Dev_Start(1, limit, nullptr);
    printf("start %d\n", r);
    while (!g_quit && (!g_frames || g_sent < g_frames)) usleep(20000);
    // g_sent rises as soon as video_callback takes a number, before that picture is filled in and
    // returned, so reaching the limit does not mean it has gone out.
    if (g_frames) usleep(500000);  // let the last frames leave
    NDI_Dev_Stop(1);
    NDI_Dev_Destroy(1);
    printf("sender done sent=%d\n", g_sent.load());
    return 0;
}
