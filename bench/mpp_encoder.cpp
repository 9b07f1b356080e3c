// Encoder stand-in speed against the ffmpeg command line on the same input:
// 1920x1080 NV12 at 4 Mbit/s, ultrafast, zero latency, Main profile, GOP 30,
// the same thread count. Prints both frame rates and their ratio.
//
//   mpp_encoder [frames]   (default 150)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mpp.h"

namespace {

// VS is H rounded up to a multiple of 16, so rows 1080 to 1087 are padding. HS equals W, so rows
// carry no padding of their own.
constexpr int W = 1920, H = 1080, HS = 1920, VS = 1088, BPS = 4000000, GOP = 30, FPS = 30;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Moving gradient with some noise, so the encoder has real work.
void draw(uint8_t* dst, int n) {
    // Seeding from the picture number makes the noise repeatable, so every run encodes the same
    // pictures.
    unsigned seed = 7u + (unsigned)n;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // Unsigned arithmetic wraps by definition. Bits 16 to 19 of the seed add 0 to 15 to
            // the gradient, and the cast wraps the sum at 256.
            seed = seed * 1103515245u + 12345u;
            dst[(size_t)y * HS + x] = (uint8_t)((x + 2 * y + 5 * n) + ((seed >> 16) & 15));
        }
    // Chroma starts after VS rows, not H: at byte 1920 * 1088 = 2088960.
    uint8_t* uv = dst + (size_t)HS * VS;
    // U and V alternate along a row; x / 2 gives both bytes of a pair the same value, 128 to 159.
    for (int y = 0; y < H / 2; y++)
        for (int x = 0; x < W; x++) uv[(size_t)y * HS + x] = (uint8_t)(128 + ((x / 2 + y + n) & 31));
}

} // namespace

int main(int argc, char** argv) {
    int frames = argc > 1 ? atoi(argv[1]) : 150;
    // Text that atoi can't read gives 0 and ends up here as 10 frames.
    if (frames < 10) frames = 10;
    const size_t frameBytes = (size_t)HS * VS * 3 / 2;
    // Drawn before the clock starts and then used in rotation, so frame 8 shows picture 0 again
    // and drawing costs no measured time.
    std::vector<std::vector<uint8_t>> pics(8, std::vector<uint8_t>(frameBytes));
    for (size_t i = 0; i < pics.size(); i++) draw(pics[i].data(), (int)i);

    // ---- stand-in
    MppCtx ctx = nullptr;
    MppApi* mpi = nullptr;
    MppBuffer buf = nullptr;
    MppEncCfg cfg = nullptr;
    if (mpp_buffer_get(nullptr, &buf, frameBytes) || mpp_create(&ctx, &mpi) ||
        mpp_init(ctx, MPP_CTX_ENC, MPP_VIDEO_CodingAVC) || mpp_enc_cfg_init(&cfg)) {
        fprintf(stderr, "encoder set-up failed\n");
        return 1;
    }
    // The rate bounds are 17/16 and 15/16 of the target: 4250000 and 3750000 bit/s. Profile 77 is
    // Main and level 42 is 4.2, as in the ffmpeg command below.
    const std::pair<const char*, int> keys[] = {
        {"prep:width", W}, {"prep:height", H}, {"prep:hor_stride", HS}, {"prep:ver_stride", VS},
        {"prep:format", MPP_FMT_YUV420SP}, {"rc:mode", 1}, {"rc:fps_out_num", FPS},
        {"rc:fps_out_denorm", 1}, {"rc:gop", GOP}, {"rc:bps_target", BPS},
        {"rc:bps_max", BPS / 16 * 17}, {"rc:bps_min", BPS / 16 * 15}, {"h264:profile", 77},
        {"h264:level", 42}, {"h264:cabac_en", 1}, {"h264:trans8x8", 1},
    };
    for (auto& k : keys) mpp_enc_cfg_set_s32(cfg, k.first, k.second);
    if (mpi->control(ctx, MPP_ENC_SET_CFG, cfg) != MPP_OK) {
        fprintf(stderr, "encoder configuration failed\n");
        return 1;
    }
    uint8_t* in = (uint8_t*)mpp_buffer_get_ptr(buf);
    size_t bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; i++) {
        memcpy(in, pics[i % pics.size()].data(), frameBytes); // the feed's copy into the input
        MppFrame f = nullptr;
        mpp_frame_init(&f);
        mpp_frame_set_width(f, W);
        mpp_frame_set_height(f, H);
        mpp_frame_set_hor_stride(f, HS);
        mpp_frame_set_ver_stride(f, VS);
        mpp_frame_set_fmt(f, MPP_FMT_YUV420SP);
        // One buffer serves every frame; the packet is requested before the next pass overwrites
        // the picture.
        mpp_frame_set_buffer(f, buf);
        mpi->encode_put_frame(ctx, f);
        mpp_frame_deinit(&f);
        MppPacket p = nullptr;
        mpi->encode_get_packet(ctx, &p);
        // A pass without a packet adds no bytes but still counts as a frame in the rate.
        if (p) {
            bytes += mpp_packet_get_length(p);
            mpp_packet_deinit(&p);
        }
    }
    double ours = frames / seconds_since(t0);
    mpp_enc_cfg_deinit(cfg);
    mpp_destroy(ctx);
    mpp_buffer_put(buf);

    // ---- ffmpeg on the same pictures from a file
    const char* tmp = getenv("TMPDIR");
    // The process id keeps the files of simultaneous runs apart.
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/mpp_bench_" + std::to_string(getpid()) + ".nv12";
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) return 1;
    for (int i = 0; i < frames; i++) {
        const std::vector<uint8_t>& p = pics[i % pics.size()];
        // One write can take the whole luma plane only because HS equals W; a wider stride would
        // need a write per row.
        fwrite(p.data(), 1, (size_t)W * H, out); // without the stride padding
        fwrite(p.data() + (size_t)HS * VS, 1, (size_t)W * H / 2, out);
    }
    // Closing flushes the last buffered bytes before ffmpeg opens the file.
    fclose(out);
    // The stand-in leaves the thread count to libx264 (slice threads), so
    // ffmpeg does the same.
    char cmd[1024];
    snprintf(cmd, sizeof cmd,
             "ffmpeg -v error -y -f rawvideo -pix_fmt nv12 -s %dx%d -r %d -i '%s' -c:v libx264 "
             "-preset ultrafast -tune zerolatency -profile:v main -level 4.2 -g %d -sc_threshold 0 "
             "-bf 0 -b:v %d -maxrate %d -bufsize %d -coder 1 -f null -",
             W, H, FPS, path.c_str(), GOP, BPS, BPS / 16 * 17, BPS / 16 * 17);
    t0 = std::chrono::steady_clock::now();
    int rc = system(cmd);
    double theirs = frames / seconds_since(t0);
    // Removed before the result is checked, so a failed ffmpeg run leaves no file behind either.
    unlink(path.c_str());
    if (rc != 0) {
        fprintf(stderr, "ffmpeg failed\n");
        return 1;
    }
    // Total kilobits over the clip's playing time, frames / FPS: 150 frames last 5 s, so 2500000
    // bytes print as 4000 kbit/s.
    printf("encoder stand-in: %.1f fps (%.0f kbit/s)\n", ours, bytes * 8.0 / 1000 * FPS / frames);
    printf("ffmpeg libx264:   %.1f fps (includes reading the file and start-up)\n", theirs);
    printf("ratio stand-in/ffmpeg: %.2f\n", ours / theirs);
    return 0;
}
