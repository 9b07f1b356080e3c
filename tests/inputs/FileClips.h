// Media files for the file playback tests: pictures numbered with the
// pattern of MppClip.h, piped into the ffmpeg tool (H.264 and AAC in MP4).
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "MppClip.h"

namespace fileclips {

struct Clip {
    int width = 320, height = 240, fps = 25, seconds = 3, gop = 25;
    int bframes = 0;      // > 0: negative decoding times and an edit list
    int audioRate = 44100;  // 0: no audio
    int audioChannels = 2;
};

// Writes the clip to path; false when ffmpeg failed.
inline bool make_clip(const std::string& path, const Clip& c) {
    std::string cmd = "ffmpeg -loglevel error -y -f rawvideo -pix_fmt yuv420p -s " + std::to_string(c.width) + "x" +
                      std::to_string(c.height) + " -r " + std::to_string(c.fps) + " -i -";
    if (c.audioRate)
        cmd += " -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(c.audioRate) + ":duration=" +
               std::to_string(c.seconds) + " -map 0:v -map 1:a -c:a aac -ac " + std::to_string(c.audioChannels);
    cmd += " -c:v libx264 -preset veryfast -pix_fmt yuv420p -g " + std::to_string(c.gop) + " -keyint_min " +
           std::to_string(c.gop) + " -sc_threshold 0 -bf " + std::to_string(c.bframes) + " '" + path + "'";
    FILE* p = popen(cmd.c_str(), "w");
    if (!p) return false;
    std::vector<uint8_t> frame((size_t)c.width * c.height * 3 / 2);
    for (int n = 0; n < c.fps * c.seconds; ++n) {
        uint8_t* y = frame.data();
        uint8_t* u = y + (size_t)c.width * c.height;
        uint8_t* v = u + (size_t)c.width * c.height / 4;
        for (int yy = 0; yy < c.height; yy++)
            for (int x = 0; x < c.width; x++) y[(size_t)yy * c.width + x] = mppclip::pattern_y(x, yy, c.width, n);
        for (int cy = 0; cy < c.height / 2; cy++)
            for (int cx = 0; cx < c.width / 2; cx++) {
                u[(size_t)cy * c.width / 2 + cx] = mppclip::pattern_u(cx, cy, n);
                v[(size_t)cy * c.width / 2 + cx] = mppclip::pattern_v(cx, cy, n);
            }
        if (fwrite(frame.data(), 1, frame.size(), p) != frame.size()) break;
    }
    return pclose(p) == 0;
}

// A clip from ffmpeg's test sources (no numbered pictures): video of the
// given codec and size, a 440 Hz tone at rate and channels (rate 0: no
// audio), seconds long, muxed by extra (e.g. "-f mpegts -output_ts_offset 5").
inline bool make_test_clip(const std::string& path, const std::string& vcodec, const std::string& size,
                           double seconds, int rate = 44100, int channels = 2, const std::string& extra = "") {
    std::string d = std::to_string(seconds);
    std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=" + size + ":rate=25:duration=" + d;
    if (rate)
        cmd += " -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + d +
               " -c:a aac -ac " + std::to_string(channels);
    cmd += " -c:v " + vcodec + " -g 25 -pix_fmt yuv420p " + extra + " '" + path + "' < /dev/null";
    return system(cmd.c_str()) == 0;
}

// An MPEG-TS file whose audio goes from 44.1 kHz stereo to 22.05 kHz mono
// after about 4.6 s (two recordings joined, as a broadcast capture can be).
inline bool make_audio_change_ts(const std::string& path) {
    const std::string a = path + ".a", b = path + ".b";
    bool ok = make_test_clip(a, "libx264 -preset veryfast", "320x240", 4.6, 44100, 2, "-f mpegts") &&
              make_test_clip(b, "libx264 -preset veryfast", "320x240", 2, 22050, 1,
                             "-f mpegts -output_ts_offset 4.6") &&
              system(("cat '" + a + "' '" + b + "' > '" + path + "'").c_str()) == 0;
    remove(a.c_str());
    remove(b.c_str());
    return ok;
}

}  // namespace fileclips
