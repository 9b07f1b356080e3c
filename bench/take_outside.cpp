// Take latency seen from outside: from the UDP TAKE, sent as the user
// interface sends it, to the first picture of the new input that a reader of
// the nginx RTMP stream decodes. Without and with a preview reader (a
// process taking the preview pictures, as the user interface does); median
// and worst over the takes of each.
//
//   take_outside [takes]   (default 20 per case)
//
// The two cameras play clips of one colour each (red on port 3, blue on
// port 2), so the colour of a decoded picture tells its input. Before each
// TAKE the other camera is selected into the preview and left to settle, as
// an operator does; the time counts from the TAKE alone. The pause between
// takes varies, so the takes fall at every point of the cameras' frame time.
// Runs itself inside its own IPC and network namespace, like the tests.
// BENCH_ENGINE names another engine build to compare; BENCH_KEEP keeps the
// logs (the folder is printed).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}
#include <poll.h>
#include <strings.h>
#include <sys/sem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "DisplayShm.h"
#include "bench_support.h"

namespace {
using Clock = std::chrono::steady_clock;

enum Colour { kNone, kRed, kBlue };

// What the stream reader has decoded: the colour of the newest picture and
// when the first picture of each colour run arrived.
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    Colour colour = kNone;
    Clock::time_point since;
    long pictures = 0;
};
Seen g_seen;
std::atomic<bool> g_stop{false};

int interrupt_cb(void*) { return g_stop.load() ? 1 : 0; }

// The colour at the picture's centre, by its chroma: red has V above U,
// blue U above V.
Colour colour_of(const AVFrame* f) {
    int cx = f->width / 4, cy = f->height / 4;  // chroma plane centre (4:2:0)
    int u = f->data[1][cy * f->linesize[1] + cx], v = f->data[2][cy * f->linesize[2] + cx];
    if (v > u + 40) return kRed;
    if (u > v + 40) return kBlue;
    return kNone;
}

// Reads and decodes the stream as it arrives, one thread, no buffering.
void read_stream(const std::string& url) {
    while (!g_stop) {
        AVFormatContext* fmt = avformat_alloc_context();
        fmt->interrupt_callback.callback = interrupt_cb;
        fmt->flags |= AVFMT_FLAG_NOBUFFER;
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "rtmp_live", "live", 0);
        av_dict_set(&opts, "rtmp_buffer", "0", 0);
        if (avformat_open_input(&fmt, url.c_str(), nullptr, &opts) != 0) {
            av_dict_free(&opts);
            usleep(200 * 1000);
            continue;
        }
        av_dict_free(&opts);
        fmt->probesize = 32 * 1024;
        avformat_find_stream_info(fmt, nullptr);
        int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        AVCodecContext* dec = avcodec_alloc_context3(codec);
        if (vs >= 0) avcodec_parameters_to_context(dec, fmt->streams[vs]->codecpar);
        dec->thread_count = 1;
        dec->flags |= AV_CODEC_FLAG_LOW_DELAY;
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        if (vs >= 0 && avcodec_open2(dec, codec, nullptr) == 0) {
            while (!g_stop && av_read_frame(fmt, pkt) >= 0) {
                if (pkt->stream_index == vs && avcodec_send_packet(dec, pkt) == 0) {
                    while (avcodec_receive_frame(dec, frame) == 0) {
                        Colour c = colour_of(frame);
                        std::lock_guard<std::mutex> l(g_seen.m);
                        if (c != g_seen.colour) g_seen.since = Clock::now();
                        g_seen.colour = c;
                        ++g_seen.pictures;
                        g_seen.cv.notify_all();
                    }
                }
                av_packet_unref(pkt);
            }
        }
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&dec);
        avformat_close_input(&fmt);
    }
}

// Takes preview pictures as the user interface does, while *on.
void preview_reader(std::atomic<bool>* on) {
    int sem = semget(PVW_SEM_KEY, 2, 0600);
    while (!g_stop) {
        if (!*on || sem < 0) {
            usleep(50 * 1000);
            if (sem < 0) sem = semget(PVW_SEM_KEY, 2, 0600);
            continue;
        }
        struct sembuf take = {1, -1, 0};
        struct timespec ts = {0, 50 * 1000000};
        if (semtimedop(sem, &take, 1, &ts) != 0) continue;
        struct sembuf give = {0, 1, 0};
        semop(sem, &give, 1);
    }
}

// Waits (at most 5 s) for the engine's answer to the frame with this serial
// ("<F" address serial ...); notices and older answers are skipped.
bool await_reply(int fd, uint8_t serial, Clock::time_point* at = nullptr) {
    char want[3];
    snprintf(want, sizeof want, "%02x", serial);
    Clock::time_point end = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, (int)left) != 1) return false;
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n >= 6 && strncasecmp(buf + 4, want, 2) == 0) {
            if (at) *at = Clock::now();
            return true;
        }
    }
}

// One command and its answer.
bool command(int fd, uint8_t serial, const std::string& frame) {
    send_to_engine(frame, fd);
    return await_reply(fd, serial);
}

// Waits until the stream shows colour c steadily (for settle), bounded.
bool wait_steady(Colour c, std::chrono::milliseconds settle) {
    std::unique_lock<std::mutex> l(g_seen.m);
    return g_seen.cv.wait_for(l, std::chrono::seconds(20), [&] {
        return g_seen.colour == c && Clock::now() - g_seen.since >= settle;
    });
}

struct Result {
    std::vector<double> ms;
    std::vector<double> replyMs;  // the TAKE's reply, for telling where the time goes
    int lost = 0;  // takes whose picture never came within the bound
};

Result run_takes(int fd, int takes, std::mt19937& rng) {
    Result r;
    uint8_t serial = 10;
    for (int i = 0; i < takes; ++i) {
        Colour now;
        {
            std::lock_guard<std::mutex> l(g_seen.m);
            now = g_seen.colour;
        }
        Colour next = now == kRed ? kBlue : kRed;
        int port = next == kRed ? 3 : 2;
        uint8_t select = serial++, take = serial++;
        command(fd, select, ui_frame(select, 0x78, 0, (uint8_t)port, 0, 0));
        // Settled on the present colour, then a pause of any phase.
        if (!wait_steady(now, std::chrono::milliseconds(500))) {
            ++r.lost;
            continue;
        }
        usleep(std::uniform_int_distribution<int>(0, 100)(rng) * 1000);
        Clock::time_point sent = Clock::now();
        send_to_engine(ui_frame(take, 0x78, 1, (uint8_t)port, 0, 0), fd);
        Clock::time_point replied;
        if (await_reply(fd, take, &replied))
            r.replyMs.push_back(std::chrono::duration<double, std::milli>(replied - sent).count());
        std::unique_lock<std::mutex> l(g_seen.m);
        bool came = g_seen.cv.wait_for(l, std::chrono::seconds(10), [&] { return g_seen.colour == next; });
        Clock::time_point seen = g_seen.since;
        l.unlock();
        if (!came) {
            ++r.lost;
            continue;
        }
        r.ms.push_back(std::chrono::duration<double, std::milli>(seen - sent).count());
    }
    return r;
}

void print(const char* what, Result r, double goal) {
    std::sort(r.ms.begin(), r.ms.end());
    std::sort(r.replyMs.begin(), r.replyMs.end());
    if (r.ms.empty()) {
        printf("%s: no take reached the stream (%d lost)\n", what, r.lost);
        return;
    }
    printf("%s, %zu takes: median %.0f ms, worst %.0f ms (goal: median <= %.0f ms)%s\n", what, r.ms.size(),
           r.ms[r.ms.size() / 2], r.ms.back(), goal, r.lost ? " -- some takes never reached the stream" : "");
    if (!r.replyMs.empty())
        printf("      (the TAKE's reply: median %.0f ms, worst %.0f ms)\n", r.replyMs[r.replyMs.size() / 2],
               r.replyMs.back());
}

}  // namespace

int main(int argc, char** argv) {
    reexec_in_own_namespace(NSWRAP, argc, argv);
    int takes = argc > 1 && atoi(argv[1]) > 0 ? atoi(argv[1]) : 20;
    char tmpl[] = "/tmp/take-outside-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    if (getenv("BENCH_KEEP")) printf("logs in %s\n", dir.c_str());
    std::string red = dir + "/red.avi", blue = dir + "/blue.avi";
    if (!make_mjpeg_clip(red, "color=c=red:size=1280x720:rate=30", 10) ||
        !make_mjpeg_clip(blue, "color=c=blue:size=1280x720:rate=30", 10))
        return 1;
    pid_t nginx = start_nginx(dir + "/run", RTMP_CONF);
    if (nginx < 0) return 1;
    pid_t engine = start_engine(ENGINE_BINARY, dir + "/run", STUBS_DIR,
                                {"UVC_FILE_VIDEO30=" + red, "UVC_FILE_VIDEO20=" + blue});
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sleep(6);
    command(fd, 1, ui_frame(1, 0x55, 0, 0, 0, 0));
    send_rtmp_addresses(1);

    std::atomic<bool> previewOn{false};
    std::thread reader(read_stream, std::string("rtmp://127.0.0.1:1935/live/d0"));
    std::thread preview(preview_reader, &previewOn);
    int rc = 0;
    if (!wait_steady(kRed, std::chrono::seconds(1))) {
        fprintf(stderr, "the stream never showed the programme camera (logs in %s)\n", dir.c_str());
        rc = 1;
    } else {
        std::mt19937 rng(7);
        Result alone = run_takes(fd, takes, rng);
        previewOn = true;
        Result withReader = run_takes(fd, takes, rng);
        previewOn = false;
        printf("UDP TAKE -> first picture of the new input decoded from nginx (1280x720 cameras at 30 fps):\n");
        print("  no preview reader", alone, 120);
        print("  preview reader   ", withReader, 60);
    }
    g_stop = true;
    close(fd);
    stop_group(engine, SIGINT);
    stop_group(nginx, SIGKILL);
    reader.join();
    preview.join();
    if (rc == 0 && !getenv("BENCH_KEEP")) {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) perror("rm");
    }
    return rc;
}
