// The whole path, camera clip -> H.264 -> one RTMP destination: CPU time per
// second of the engine against ffmpeg doing the same (decoding the same
// MJPEG 1080p30 clip at its own pace, encoding with libx264 under the
// options the encoder stand-in uses, publishing FLV to the same nginx).
// The two run in turn, several rounds, and the medians are compared, so a
// loaded machine weighs on both alike.
//
//   whole_path [seconds] [rounds]   (default 15 s measured per run, 3 rounds)
//
// Runs itself inside its own IPC and network namespace, like the tests.
// BENCH_ENGINE names another engine build to compare.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

std::string g_tmp;

// CPU-seconds per second of the publisher while it streams; then it and
// nginx are stopped.
double measure_and_stop(pid_t pid, int stopSignal, pid_t nginx, const std::string& dir, int seconds,
                        const char* who, int round) {
    double c0 = process_cpu_seconds(pid);
    sleep((unsigned)seconds);
    double cpu = (process_cpu_seconds(pid) - c0) / seconds;
    bool ok = nginx_publishes(dir) > 0;
    stop_group(pid, stopSignal);
    stop_group(nginx, SIGKILL);
    if (!ok) fprintf(stderr, "warning: %s did not publish (round %d)\n", who, round);
    return cpu;
}

double run_engine(const std::string& clip, int seconds, int round) {
    std::string dir = g_tmp + "/engine" + std::to_string(round);
    pid_t nginx = start_nginx(dir, RTMP_CONF);
    pid_t engine = start_engine(ENGINE_BINARY, dir, STUBS_DIR, {"UVC_FILE_VIDEO30=" + clip});
    sleep(6);
    send_to_engine(ui_frame(1, 0x55, 0, 0, 0, 0));
    sleep(1);
    send_rtmp_addresses(1);
    sleep(8);  // connected, header sent, steady
    return measure_and_stop(engine, SIGINT, nginx, dir, seconds, "the engine", round);
}

// ffmpeg with the stand-in's libx264 settings: ultrafast, zero latency, no
// B-frames, no scene-cut key frames, the engine's default 6 Mbit/s and GOP.
std::vector<std::string> ffmpeg_args(const std::string& clip) {
    return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", clip,
            "-an", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "main",
            "-pix_fmt", "yuv420p", "-b:v", "6000k", "-maxrate", "6000k", "-bufsize", "6000k", "-g", "30", "-bf", "0",
            "-sc_threshold", "0", "-forced-idr", "1", "-x264-params", "log=1", "-f", "flv",
            "rtmp://127.0.0.1:1935/live/ff"};
}

double run_ffmpeg(const std::string& clip, int seconds, int round) {
    std::string dir = g_tmp + "/ffmpeg" + std::to_string(round);
    pid_t nginx = start_nginx(dir, RTMP_CONF);
    sleep(1);
    pid_t ff = spawn_logged(ffmpeg_args(clip), {}, dir, dir + "/ffmpeg.log");
    sleep(8);
    return measure_and_stop(ff, SIGKILL, nginx, dir, seconds, "ffmpeg", round);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    reexec_in_own_namespace(NSWRAP, argc, argv);
    int seconds = argc > 1 && atoi(argv[1]) > 0 ? atoi(argv[1]) : 15;
    int rounds = argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 3;
    char tmpl[] = "/tmp/whole-path-XXXXXX";
    g_tmp = mkdtemp(tmpl);
    std::string clip = g_tmp + "/clip.avi";
    if (!make_mjpeg_clip(clip, "testsrc2=size=1920x1080:rate=30", 60)) return 1;
    std::vector<double> engine, ffmpeg;
    for (int r = 0; r < rounds; ++r) {
        engine.push_back(run_engine(clip, seconds, r));
        ffmpeg.push_back(run_ffmpeg(clip, seconds, r));
        printf("round %d: engine %.3f, ffmpeg %.3f CPU-s/s\n", r, engine.back(), ffmpeg.back());
        fflush(stdout);
    }
    double e = median(engine), f = median(ffmpeg);
    printf("camera clip 1080p30 -> H.264 -> one RTMP destination, %d s x %d rounds (medians):\n", seconds, rounds);
    printf("  engine: %.3f CPU-s/s (%.1f%% of one core)\n", e, e * 100);
    printf("  ffmpeg: %.3f CPU-s/s (%.1f%% of one core)\n", f, f * 100);
    printf("  ratio engine / ffmpeg: %.2f (goal <= 1.2)\n", f > 0 ? e / f : 0.0);
    std::string cmd = "rm -rf '" + g_tmp + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
    return 0;
}
