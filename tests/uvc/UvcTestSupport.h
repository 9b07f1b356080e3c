// Fixtures of the camera tests: numbered test clips made with the ffmpeg
// command-line tool, reading the number back from a picture, and capturing
// standard error (the codec library's log channel).
#pragma once
#include <cstdint>
#include <string>

#include "InputsTestSupport.h"

namespace uvc_test {

// Clip kinds: picture n carries n in binary in a top band of 8 blocks.
enum class Clip {
    Mjpeg1080p30,   // MJPEG 1920x1080, 30 fps (AVI)
    H264_720p30,    // H.264 1280x720, 30 fps (Matroska)
    Yuyv480p30,     // raw YUYV 640x480, 30 fps (NUT)
    Mjpeg360p100,   // MJPEG 640x360, 100 fps (AVI), for the 20 ms limits
};
// Makes the clip in dir (frames pictures), returns its path; "" on failure.
std::string make_clip(const std::string& dir, Clip kind, int frames = 60);

// The number in a picture's band; -1 when unreadable. `step` is the distance
// of luma samples in a row (1 planar, 2 YUYV).
int read_number(const uint8_t* luma, int rowBytes, int step, int width, int height);

// Captures standard error (the codec library's log) while alive.
class StderrCapture : public inputs_test::LogCapture {
public:
    StderrCapture() : LogCapture(2) {}
};

size_t count_of(const std::string& hay, const std::string& needle);

}  // namespace uvc_test
