/*
 * Makes short test videos by running ffmpeg and recovers a picture's number from its pixels. The
 * generator paints the low 8 bits of the picture count as bright or dark blocks, bit 0 at the
 * left. The reader averages those same blocks, so both sides must agree on the band's height and
 * the bit order.
 */
#include "UvcTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace uvc_test {

std::string make_clip(const std::string& dir, Clip kind, int frames) {
    // These starting values are the Mjpeg1080p30 clip; the other cases replace what differs, so
    // Mjpeg360p100 keeps the MJPEG codec options.
    const char* size = "1920:1080";
    const char* rate = "30";
    const char* codec = "-c:v mjpeg -q:v 3 -pix_fmt yuvj422p";
    const char* name = "mjpeg1080.avi";
    switch (kind) {
        case Clip::Mjpeg1080p30: break;
        case Clip::H264_720p30:
            size = "1280:720";
            codec = "-c:v libx264 -pix_fmt yuv420p -g 30 -bf 0";
            name = "h264_720.mkv";
            break;
        case Clip::Yuyv480p30:
            size = "640:480";
            codec = "-c:v rawvideo -pix_fmt yuyv422";
            name = "yuyv480.nut";
            break;
        case Clip::Mjpeg360p100:
            size = "640:360";
            rate = "100";
            name = "mjpeg360_100.avi";
            break;
    }
    std::string path = dir + "/" + name;
    // The band is drawn at 160x90 and scaled up with whole pixels, so every
    // block keeps sharp edges through the codecs.
    std::string cmd = std::string("ffmpeg -loglevel error -y -f lavfi -i \"color=c=gray:s=160x90:r=") + rate +
                      ",geq=lum='if(lt(Y,12),if(bitand(N,pow(2,floor(X*8/W))),235,16),64+mod(X+N,128))'"
                      ":cb=128:cr=128,scale=" + size + ":flags=neighbor\" -frames:v " + std::to_string(frames) +
                      " " + codec + " " + path;
    return system(cmd.c_str()) == 0 ? path : std::string();
}

int read_number(const uint8_t* y, int rowBytes, int step, int w, int h) {
    int band = h * 12 / 90;
    int n = 0;
    for (int bit = 0; bit < 8; ++bit) {
        // A quarter of the block is left out on either side to stay clear of its neighbours: at
        // width 1920, bit 0 averages columns 60 to 179.
        int x0 = bit * w / 8 + w / 32, x1 = (bit + 1) * w / 8 - w / 32;
        long sum = 0, cnt = 0;
        for (int row = band / 4; row < band * 3 / 4; ++row)
            for (int x = x0; x < x1; ++x) sum += y[(size_t)row * rowBytes + (size_t)x * step], ++cnt;
        long avg = cnt ? sum / cnt : 0;
        // An average from 81 to 170 is neither bright nor dark and makes the whole number
        // unreadable.
        if (avg > 170) n |= 1 << bit;
        else if (avg > 80) return -1;
    }
    return n;
}

size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace uvc_test
