// AAC end to end through the engine process: a clip with a 48 kHz 1 kHz sine
// plays on the file slot, the file is chosen as the audio source over UDP,
// and both a recording on the test disk and an RTMP stream to a real nginx
// carry AAC LC 44.1 kHz stereo that decodes to a continuous sine, with
// timestamps on the video's clock.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AlsaTestConfig.h"
#include "RecordCheck.h"
#include "RtmpEngineKit.h"

using namespace std::chrono;
using namespace rtmpkit;

namespace {

constexpr double kRate = 44100, kTone = 1000;

// The fields of one stream section of ffprobe's "default" output.
std::string stream_field(const std::string& text, const std::string& type, const std::string& key) {
    size_t s = text.find("[STREAM]");
    for (; s != std::string::npos; s = text.find("[STREAM]", s + 1)) {
        size_t e = text.find("[/STREAM]", s);
        std::string sec = "\n" + text.substr(s, e - s);
        if (sec.find("\ncodec_type=" + type + "\n") == std::string::npos) continue;
        size_t at = sec.find("\n" + key + "=");
        if (at == std::string::npos) return "";
        at += key.size() + 2;
        return sec.substr(at, sec.find('\n', at) - at);
    }
    return "";
}

struct AudioFacts {
    std::string codec, profile;
    int rate = 0, channels = 0;
    double audioStart = 0, audioEnd = 0, videoStart = 0, videoEnd = 0;
    std::string raw;
};

// Codec facts and the span of each stream's packet times of a media file.
AudioFacts facts_of(const std::string& file) {
    AudioFacts f;
    f.raw = recordcheck::run("ffprobe -v error -show_entries stream=codec_type,codec_name,profile,sample_rate,channels "
                             "-of default " + recordcheck::quote(file) + " 2>&1");
    f.codec = stream_field(f.raw, "audio", "codec_name");
    f.profile = stream_field(f.raw, "audio", "profile");
    f.rate = atoi(stream_field(f.raw, "audio", "sample_rate").c_str());
    f.channels = atoi(stream_field(f.raw, "audio", "channels").c_str());
    for (const char* sel : {"a:0", "v:0"}) {
        std::string t = recordcheck::run("ffprobe -v error -select_streams " + std::string(sel) +
                                         " -show_entries packet=pts_time -of csv=p=0 " + recordcheck::quote(file));
        double first = NAN, last = NAN;
        for (size_t at = 0, nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1) {
            double v = atof(t.substr(at, nl - at).c_str());
            if (std::isnan(first)) first = v;
            last = v;
        }
        (sel[0] == 'a' ? f.audioStart : f.videoStart) = first;
        (sel[0] == 'a' ? f.audioEnd : f.videoEnd) = last;
    }
    return f;
}

// The audio of a file decoded to mono 16-bit samples at 44.1 kHz, in order,
// with no padding or trimming by timestamps.
std::vector<int16_t> decoded_audio(const std::string& file) {
    std::string pcm = recordcheck::run("ffmpeg -nostdin -v error -i " + recordcheck::quote(file) +
                                       " -vn -ac 1 -ar 44100 -f s16le - 2>/dev/null");
    std::vector<int16_t> s(pcm.size() / 2);
    memcpy(s.data(), pcm.data(), s.size() * 2);
    return s;
}

// Fits one 1 kHz sine (amplitude, phase, offset) to all samples but the
// first and last 2,048, then returns the largest residual RMS over 1,024-
// sample windows relative to the amplitude: a gap, repeat or jump anywhere
// moves the phase and shows as a large residual.
double worst_residual(const std::vector<int16_t>& s, double* amplitude) {
    const size_t a = 2048, b = s.size() > 4096 ? s.size() - 2048 : 0;
    if (b <= a + 4096) return INFINITY;
    const double w = 2 * M_PI * kTone / kRate;
    double m[3][4] = {};
    for (size_t i = a; i < b; ++i) {
        double v[3] = {cos(w * i), sin(w * i), 1};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[r][c] += v[r] * v[c];
            m[r][3] += v[r] * s[i];
        }
    }
    for (int p = 0; p < 3; ++p)  // Gauss-Jordan on the normal equations
        for (int r = 0; r < 3; ++r) {
            if (r == p) continue;
            double k = m[r][p] / m[p][p];
            for (int c = 0; c < 4; ++c) m[r][c] -= k * m[p][c];
        }
    double A = m[0][3] / m[0][0], B = m[1][3] / m[1][1], C = m[2][3] / m[2][2];
    *amplitude = hypot(A, B);
    double worst = 0;
    for (size_t start = a; start + 1024 <= b; start += 1024) {
        double e = 0;
        for (size_t i = start; i < start + 1024; ++i) {
            double d = s[i] - (A * cos(w * i) + B * sin(w * i) + C);
            e += d * d;
        }
        worst = std::max(worst, sqrt(e / 1024) / (*amplitude / sqrt(2)));
    }
    return worst;
}

// stalled: the engine was stopped for a while during the run. Its audio
// source then catches up, and the recorder may take a burst that comes
// later than it waits for as a real gap: the packets' span may exceed the
// samples by a gap, but never fall short of them (squeezed, overlapping).
void expect_sine_stream(const std::string& file, const char* what, bool stalled = false) {
    SCOPED_TRACE(what);
    AudioFacts f = facts_of(file);
    EXPECT_EQ(f.codec, "aac") << f.raw;
    EXPECT_EQ(f.profile, "LC") << f.raw;
    EXPECT_EQ(f.rate, 44100) << f.raw;
    EXPECT_EQ(f.channels, 2) << f.raw;

    std::vector<int16_t> s = decoded_audio(file);
    ASSERT_GE(s.size(), (size_t)(2 * kRate)) << "at least 2 s of audio";
    double amp = 0, worst = worst_residual(s, &amp);
    EXPECT_GT(amp, 1000) << "the sine is there";
    EXPECT_LT(worst, 0.1) << "a continuous 1 kHz sine over " << s.size() / kRate << " s";

    // Same clock as the video: both end together, and the audio starts with
    // its first blocks, not after the video (a stream reader's video may
    // start later, at a key frame).
    EXPECT_NEAR(f.audioEnd, f.videoEnd, 0.5) << f.raw;
    EXPECT_LE(f.audioStart, f.videoStart + 0.5) << f.raw;
    // And the audio's timestamps step by its own samples: the span of its
    // packets matches the samples decoded.
    if (stalled)
        EXPECT_GE(f.audioEnd - f.audioStart, s.size() / kRate - 0.3);
    else
        EXPECT_NEAR(f.audioEnd - f.audioStart, s.size() / kRate, 0.3);
}

// A recording's audio packets in order: each starts where the one before it
// ends, 1024 samples on (an AAC frame) in the track's 1/44100 time base; a
// packet stamped closer overlaps the one before it. Gaps are bounded by the
// span check of expect_sine_stream.
void expect_audio_steps_by_its_samples(const std::string& file) {
    std::string base = recordcheck::run("ffprobe -v error -select_streams a:0 -show_entries stream=time_base "
                                        "-of csv=p=0 " + recordcheck::quote(file));
    ASSERT_EQ(base, "1/44100\n");
    std::string t = recordcheck::run("ffprobe -v error -select_streams a:0 -show_entries packet=pts -of csv=p=0 " +
                                     recordcheck::quote(file));
    std::vector<long long> pts;
    for (size_t at = 0, nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1)
        pts.push_back(atoll(t.substr(at, nl - at).c_str()));
    ASSERT_GT(pts.size(), 100u);
    // From the second packet on: the muxer starts each track at 0 and gives
    // the first packet the track's offset from the pictures as well.
    std::map<long long, int> steps;  // step -> how often
    for (size_t i = 2; i < pts.size(); ++i) steps[pts[i] - pts[i - 1]]++;
    std::string seen;
    for (auto& st : steps) seen += " " + std::to_string(st.first) + " x" + std::to_string(st.second);
    EXPECT_GE(steps.begin()->first, 1024) << "steps:" << seen;
    EXPECT_GE(steps[1024], (int)pts.size() - 4) << "steps:" << seen;
}

// The clip of the file slot: moving video and a 48 kHz 1 kHz sine.
void make_clip(const TempDir& root) {
    root.mkdirs("media/usb0");
    ASSERT_EQ(recordcheck::run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                               "sine=frequency=1000:sample_rate=48000 -t 30 -c:v libx264 -preset veryfast -g 25 "
                               "-pix_fmt yuv420p -c:a aac -ac 2 " + recordcheck::quote(root.file("media/usb0/clip.mp4")) +
                               " 2>&1"),
              "");
}

// The engine on the test audio devices, the clip playing on programme from
// the file slot, and the file chosen as the audio source over UDP.
void start_file_as_audio_source(EngineRun& run, const TempDir& root) {
    write_settings(root, settings_with_output(2));
    root.mkdirs("alsa");
    run.start(root, camera_clip("testsrc.avi", "testsrc2=size=640x360:rate=30"), engine_audio_env(root));
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(run.command(cmd_frame(0, run.nextSerial(), 0x78, 0, 5, 0, 0)).got);
    std::string block = block_with_sum("clip.mp4");
    ASSERT_TRUE(run.ui->send(cmd_frame(0, run.nextSerial(), 0xF0, 0xBC, 0, (uint8_t)block.size(), 0) + block));
    ASSERT_TRUE(run.engine->waitFor("Start playing video!", seconds(10)));
    ASSERT_TRUE(run.command(cmd_frame(0, run.nextSerial(), 0x78, 1, 0, 0, 0)).got);  // TAKE
    Answer src = run.command(cmd_frame(0, run.nextSerial(), 0xC3, 7, 0, 0, 0));
    ASSERT_TRUE(src.got) << run.engine->output();
    ASSERT_EQ(src.d(1), 7);
}

// A recording without streams: the encoder runs only for the recorder. The
// whole engine stalls for 1.5 s meanwhile, as on a loaded device: the file
// source then catches up in a burst, and the recording's audio still goes on
// sample after sample.
TEST(AacEndToEnd, RecordingCarriesTheFileSourceAsAContinuousSine) {
    TempDir root;
    make_clip(root);
    if (HasFatalFailure()) return;
    root.mkdirs("sys/bus/usb/devices/1-1");
    root.writeFile("df-table", "/dev/sda1 ext4 1000000 1000 900000 /media/usb0\n");
    // The shell relay answers the recorder's disk checks (df from the table).
    EngineProcess relay;
    ASSERT_TRUE(relay.start(SHELLRELAY_BINARY, root.path(),
                            {{"PATH", std::string(CMAKE_SOURCE_DIR) + "/tests/record/stubs:" + TEST_SUPPORT_DIR +
                                          "/stubs:" + getenv("PATH")},
                             {"DF_TABLE", root.file("df-table")}}));
    EngineRun run;
    start_file_as_audio_source(run, root);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(run.command(cmd_frame(0, run.nextSerial(), 0xC2, 0, 1, 0, 0)).got) << run.engine->output();
    std::string recording;
    auto holds = [&](double secs) {
        std::string ls = recordcheck::run("ls " + recordcheck::quote(root.file("media/usb0")) + " | grep '^record_'");
        if (ls.empty()) return false;
        recording = root.file("media/usb0/" + ls.substr(0, ls.find('\n')));
        return recordcheck::probe(recording).duration >= secs;  // fragmented: readable while growing
    };
    ASSERT_TRUE(wait_until([&] { return holds(3); }, seconds(120))) << run.engine->output();
    ASSERT_EQ(kill(run.engine->pid(), SIGSTOP), 0);
    usleep(1500000);
    ASSERT_EQ(kill(run.engine->pid(), SIGCONT), 0);
    ASSERT_TRUE(wait_until([&] { return holds(8); }, seconds(120))) << run.engine->output();
    ASSERT_TRUE(run.command(cmd_frame(0, run.nextSerial(), 0xC2, 0, 2, 0, 0)).got) << run.engine->output();
    expect_sine_stream(recording, "recording", true);
    expect_audio_steps_by_its_samples(recording);
}

TEST(AacEndToEnd, RtmpStreamCarriesTheFileSourceAsAContinuousSine) {
    Nginx nginx(1935);
    ASSERT_TRUE(nginx.start()) << nginx.log();
    TempDir root;
    make_clip(root);
    if (HasFatalFailure()) return;
    EngineRun run;
    start_file_as_audio_source(run, root);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(run.command(f0b4(run.nextSerial(), 1, quoted_list({nginx.url("aac")}))).got);
    ASSERT_TRUE(wait_until([&] { return nginx.publishes("aac") == 1; }, seconds(15))) << nginx.log();
    std::string flv = root.file("stream.flv");
    run_command("timeout 60 ffmpeg -nostdin -v error -rw_timeout 15000000 -analyzeduration 10000000 -i '" +
                nginx.url("aac") + "' -t 8 -c copy -f flv '" + flv + "'");
    expect_sine_stream(flv, "RTMP stream");
}

}  // namespace
