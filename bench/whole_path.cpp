// The whole path, camera clip -> H.264 -> one RTMP destination: CPU time per
// second of the engine against ffmpeg doing the same job: decoding the same
// MJPEG 1080p30 clip on one thread at its own pace, handing the decoded
// pictures to libx264 without a further conversion, encoding them with the
// encoder stand-in's exact libx264 options, and publishing FLV with audio to
// the same nginx. Both sides' libx264 parameter strings (libx264 writes them
// into the stream) are printed and compared, and the pictures a second that
// reached the server are checked for both; a difference is printed as a
// warning, since then the ratio does not compare like with like.
// The two run in turn, several rounds, which side first alternating, and
// the medians are compared, so a loaded machine weighs on both alike.
//
//   whole_path [seconds] [rounds]   (default 15 s measured per run, 3 rounds)
//
// Runs itself inside its own IPC and network namespace, like the tests.
// BENCH_ENGINE names another engine build to compare.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

std::string g_tmp;

// What one run gives: CPU-seconds per second of the publisher while it
// streams, and what nginx received meanwhile.
struct Run {
    double cpu = 0;
    double fps = 0;           // video pictures a second at the server, measured span
    std::string x264;         // libx264's parameter string
    std::string streams;      // the received streams, as ffprobe names them
};

// libx264 writes its whole configuration into the stream's first key frame
// (an SEI message "x264 - core ... - options: cabac=1 ref=1 ..."): what the
// encoder really ran with. ffmpeg's stream carries it; the engine's encoder
// drops that SEI, as the hardware has none, and prints the text instead
// (MPP_ENC_LOG_X264) into the engine's log.
std::string x264_options(const std::string& streamOrLog) {
    std::string data = read_whole_file(streamOrLog);
    size_t p = data.find("options: ");
    if (p == std::string::npos) return "";
    p += 9;
    size_t e = p;
    while (e < data.size() && data[e] >= 0x20 && data[e] < 0x7f) ++e;
    return data.substr(p, e - p);
}

// Video pictures a second that reached nginx during the last `seconds` of
// its recording of the stream (the measured span: the run ends with it).
double server_fps(const std::string& flv, int seconds) {
    std::istringstream in(command_output("timeout 60 ffprobe -v error -select_streams v -show_entries "
                                         "packet=pts_time -of csv=p=0 '" + flv + "'"));
    std::vector<double> t;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) t.push_back(atof(line.c_str()));
    if (t.empty()) return 0;
    double end = t.back();
    size_t n = 0;
    for (double v : t) n += v > end - seconds;
    return (double)n / seconds;
}

std::string received_streams(const std::string& flv) {
    std::string s = command_output("timeout 60 ffprobe -v error -show_entries stream=codec_name,width,height,"
                                   "sample_rate,channels -of compact=p=0:nk=1 '" + flv + "'");
    for (char& c : s)
        if (c == '\n') c = ' ';
    return s;
}

Run measure_and_stop(pid_t pid, int stopSignal, pid_t nginx, const std::string& dir, const std::string& stream,
                     int seconds, const char* who, int round) {
    Run r;
    double c0 = process_cpu_seconds(pid);
    sleep((unsigned)seconds);
    r.cpu = (process_cpu_seconds(pid) - c0) / seconds;
    bool ok = nginx_publishes(dir) > 0;
    stop_group(pid, stopSignal);
    stop_group(nginx, SIGKILL);
    if (!ok) fprintf(stderr, "warning: %s did not publish (round %d)\n", who, round);
    std::string flv = dir + "/nginx/rec/" + stream + ".flv";
    r.fps = server_fps(flv, seconds);
    r.x264 = x264_options(stream == "d0" ? dir + "/engine.log" : flv);
    r.streams = received_streams(flv);
    return r;
}

Run run_engine(const std::string& clip, int seconds, int round) {
    std::string dir = g_tmp + "/engine" + std::to_string(round);
    pid_t nginx = start_nginx(dir, RTMP_CONF);
    pid_t engine = start_engine(ENGINE_BINARY, dir, STUBS_DIR, {"UVC_FILE_VIDEO30=" + clip, "MPP_ENC_LOG_X264=1"});
    sleep(6);
    send_to_engine(ui_frame(1, 0x55, 0, 0, 0, 0));
    sleep(1);
    send_rtmp_addresses(1);
    sleep(8);  // connected, header sent, steady
    return measure_and_stop(engine, SIGINT, nginx, dir, "d0", seconds, "the engine", round);
}

// ffmpeg doing the engine's job: the MJPEG decoder on one thread (as the
// engine's), the decoded yuvj420p pictures to libx264 as they are, and
// libx264 opened as the encoder stand-in opens it for the engine's default
// output (Main profile, level 4.2, CABAC, 6 Mbit/s average within
// 5.625-6.375 Mbit/s and a VBV of the maximum, QP 10-51, I/P QP step 4,
// GOP 30, no B-frames, no scene-cut key frames, no look-ahead, ultrafast,
// zero latency, four slice threads); AAC audio as the engine publishes it
// (FFmpeg's encoder, 44.1 kHz stereo, 128 kbit/s).
std::vector<std::string> ffmpeg_args(const std::string& clip) {
    char ipFactor[32];
    snprintf(ipFactor, sizeof ipFactor, "%.9f", 1.0 / std::pow(2.0, 4 / 6.0));
    return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-threads", "1", "-re", "-stream_loop", "-1", "-i", clip,
            "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
            "-map", "0:v", "-map", "1:a",
            "-c:v", "libx264", "-threads:v", "4", "-preset", "ultrafast", "-tune", "zerolatency",
            "-profile:v", "main", "-level", "4.2", "-coder", "1", "-8x8dct", "1", "-forced-idr", "1",
            "-sc_threshold", "0", "-rc-lookahead", "0", "-b:v", "6000000", "-maxrate", "6375000",
            "-minrate", "5625000", "-bufsize", "6375000", "-qmin", "10", "-qmax", "51", "-i_qfactor", ipFactor,
            "-g", "30", "-bf", "0", "-x264-params", "log=1",
            "-c:a", "aac", "-b:a", "131072", "-ac", "2", "-ar", "44100",
            "-f", "flv", "rtmp://127.0.0.1:1935/live/ff"};
}

Run run_ffmpeg(const std::string& clip, int seconds, int round) {
    std::string dir = g_tmp + "/ffmpeg" + std::to_string(round);
    pid_t nginx = start_nginx(dir, RTMP_CONF);
    sleep(1);
    pid_t ff = spawn_logged(ffmpeg_args(clip), {}, dir, dir + "/ffmpeg.log");
    sleep(8);
    return measure_and_stop(ff, SIGKILL, nginx, dir, "ff", seconds, "ffmpeg", round);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The options of a libx264 parameter string that differ between two.
std::string option_differences(const std::string& a, const std::string& b) {
    auto split = [](const std::string& s) {
        std::map<std::string, std::string> m;
        std::istringstream in(s);
        for (std::string kv; in >> kv;) {
            size_t eq = kv.find('=');
            m[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
        }
        return m;
    };
    std::map<std::string, std::string> x = split(a), y = split(b);
    std::string d;
    for (auto& kv : x)
        if (!y.count(kv.first) || y[kv.first] != kv.second)
            d += " " + kv.first + "=" + kv.second + "/" + (y.count(kv.first) ? y[kv.first] : "-");
    for (auto& kv : y)
        if (!x.count(kv.first)) d += " " + kv.first + "=-/" + kv.second;
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    reexec_in_own_namespace(NSWRAP, argc, argv);
    int seconds = argc > 1 && atoi(argv[1]) > 0 ? atoi(argv[1]) : 15;
    int rounds = argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 3;
    char tmpl[] = "/tmp/whole-path-XXXXXX";
    g_tmp = mkdtemp(tmpl);
    chmod(g_tmp.c_str(), 0755);  // nginx's worker writes its recordings below
    std::string clip = g_tmp + "/clip.avi";
    if (!make_mjpeg_clip(clip, "testsrc2=size=1920x1080:rate=30", 60)) return 1;
    std::vector<double> engine, ffmpeg;
    bool alike = true;
    for (int r = 0; r < rounds; ++r) {
        Run e, f;
        if (r % 2 == 0) {
            e = run_engine(clip, seconds, r);
            f = run_ffmpeg(clip, seconds, r);
        } else {
            f = run_ffmpeg(clip, seconds, r);
            e = run_engine(clip, seconds, r);
        }
        engine.push_back(e.cpu);
        ffmpeg.push_back(f.cpu);
        printf("round %d (%s first): engine %.3f, ffmpeg %.3f CPU-s/s; at the server %.1f and %.1f pictures/s\n", r,
               r % 2 == 0 ? "engine" : "ffmpeg", e.cpu, f.cpu, e.fps, f.fps);
        if (r == 0) {
            printf("  engine streams: %s\n  ffmpeg streams: %s\n", e.streams.c_str(), f.streams.c_str());
            printf("  engine libx264: %s\n  ffmpeg libx264: %s\n", e.x264.c_str(), f.x264.c_str());
        }
        std::string d = option_differences(e.x264, f.x264);
        if (e.x264.empty() || f.x264.empty() || !d.empty()) {
            alike = false;
            printf("  warning: libx264 options differ (engine/ffmpeg):%s\n", e.x264.empty() || f.x264.empty()
                                                                                ? " a parameter string is missing"
                                                                                : d.c_str());
        }
        for (const Run* run : {&e, &f})
            if (run->fps < 29 || run->fps > 31) {
                alike = false;
                printf("  warning: %s: %.1f pictures/s at the server, not 30\n", run == &e ? "engine" : "ffmpeg",
                       run->fps);
            }
        fflush(stdout);
    }
    double e = median(engine), f = median(ffmpeg);
    printf("camera clip 1080p30 -> H.264 -> one RTMP destination, %d s x %d rounds (medians):\n", seconds, rounds);
    printf("  engine: %.3f CPU-s/s (%.1f%% of one core)\n", e, e * 100);
    printf("  ffmpeg: %.3f CPU-s/s (%.1f%% of one core)\n", f, f * 100);
    printf("  ratio engine / ffmpeg: %.2f (goal <= 1.2)%s\n", f > 0 ? e / f : 0.0,
           alike ? "" : "  -- NOT like for like, see the warnings above");
    std::string cmd = "rm -rf '" + g_tmp + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
    return 0;
}
