// Every conversion chain the encoder feed, the NDI output, the displays and
// the PiP mixer use: return value, output geometry, colours at the quadrant
// centres (where the rotation puts them) and the bytes past the destination.
#include <functional>

#include "Globals.h"
#include "OrvexRga.h"
#include "PictureFixture.h"
#include "PixelFormatConversions.h"

using namespace fixture;

namespace {

// Format codes handed to the conversion functions, with the same values as FFmpeg's AVPixelFormat.
// The planar helpers below also derive the source picture from them: the two 422P codes give
// full-height chroma planes, and the two J codes give full-range values. This NV12 is a source
// label and separate from Out::NV12, which tells the samplers how to read a result.
constexpr int YUV420P = 0, YUYV422 = 1, YUV422P = 4, YUVJ420P = 12, YUVJ422P = 13, NV12 = 23;

// One row of the parameterised test. The run closure already holds its own format, sizes and
// angle, so the other fields must be kept in step with it by hand.
struct Case {
    std::string name;
    // The limit is the destination size in bytes. Closures around functions that take no such
    // argument leave it unnamed and ignore it.
    std::function<int(uint8_t* dst, size_t limit)> run;
    // Serves three ends: the return value to match, the usable size of the destination and the
    // limit passed to run. A conversion that needs even one byte more is therefore refused or hits
    // the canary.
    int expectedRet;
    // The strides differ from the picture size where the buffer is padded. 1920x1080 NV12 stored
    // as 1920x1088 takes 1920 * 1088 * 3 / 2 = 3133440 bytes, and its chroma starts after row
    // 1088.
    OutSpec out;
    // Clockwise degrees, used for the colour check alone. The angle the conversion gets is
    // captured inside run, so a change to one needs the same change to the other.
    int rotation;
    // Picks limited or full range for the expected YUV values. For RGB24 and ARGB outputs the
    // check compares with the quadrant colours directly and does not look at this.
    Expect expect;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Turns a resolution code into the width the conversion is asked for, for example 2 into 848. The
// height comes back from the same call and is dropped here.
int outW(int res) { uint32_t w, h; output_size_for_scale((uint32_t)res, &w, &h); return (int)w; }
int outH(int res) { uint32_t w, h; output_size_for_scale((uint32_t)res, &w, &h); return (int)h; }

// Planar member source.
std::function<int(uint8_t*, size_t)> mppPlanar(int fmt, int w, int h, int rot, int res, int pad = 0) {
    // Captures by value because the closure is stored in a Case and runs after this function has
    // returned. The source is built inside the call, so the pictures of all the cases are not held
    // in memory together.
    return [=](uint8_t* d, size_t lim) {
        Planar p = makePlanar(w, h, fmt == YUV422P || fmt == YUVJ422P,
                              fmt == YUVJ420P || fmt == YUVJ422P, pad);
        // The output size is passed unrotated even for 90 and 270 degrees. Code 2 at 90 degrees
        // passes 848x480, and the row expects a picture of 480x848. The line sizes include the
        // padding, so a conversion that assumes lines of w bytes would pick up the padding colour.
        return yuvSwitchMppFormat(fmt, p.y.data(), p.ly, p.u.data(), p.lu, p.v.data(), p.lv, w, h,
                                  d, rot, outW(res), outH(res), lim);
    };
}
std::function<int(uint8_t*, size_t)> mppYuyv(int w, int h, int rot, int res) {
    return [=](uint8_t* d, size_t lim) {
        // Packed YUYV without padding, w * 2 bytes a line. The packed overload called below gets
        // no line size, so the source has to be tight.
        auto s = makeYuyv(w, h);
        return yuvSwitchMppFormat(YUYV422, s.data(), w, h, d, rot, outW(res), outH(res), lim);
    };
}
std::function<int(uint8_t*, size_t)> uyvyPlanar(int fmt, int w, int h, int res) {
    return [=](uint8_t* d, size_t lim) {
        // The range is fixed to limited, which suits the rows that use this helper, as they pass
        // YUV420P or YUV422P. A row with a J format would need the flag derived from fmt, as in
        // the other planar helpers.
        Planar p = makePlanar(w, h, fmt == YUV422P || fmt == YUVJ422P, false);
        return yuvSwitchUyvy(fmt, p.y.data(), p.ly, p.u.data(), p.lu, p.v.data(), p.lv, w, h, d,
                             outW(res), outH(res), lim);
    };
}
// Takes the target size in pixels and not a resolution code, since the rows here include window
// sizes such as 480x270.
std::function<int(uint8_t*, size_t)> rgbPlanar(int fmt, int w, int h, int dw, int dh, int pad = 0) {
    return [=](uint8_t* d, size_t) {
        Planar p = makePlanar(w, h, fmt == YUV422P || fmt == YUVJ422P,
                              fmt == YUVJ420P || fmt == YUVJ422P, pad);
        return yuvSwitchRgb(fmt, p.y.data(), p.ly, p.u.data(), p.lu, p.v.data(), p.lv, w, h, dw, dh, d);
    };
}
// Same pattern as the RGB helper but without line padding. J sources keep their full-range values
// in the NV12 result, so their rows expect YuvFull.
std::function<int(uint8_t*, size_t)> nv12Planar(int fmt, int w, int h, int dw, int dh) {
    return [=](uint8_t* d, size_t) {
        Planar p = makePlanar(w, h, fmt == YUV422P || fmt == YUVJ422P,
                              fmt == YUVJ420P || fmt == YUVJ422P);
        return yuvSwitchNv12(fmt, p.y.data(), p.ly, p.u.data(), p.lu, p.v.data(), p.lv, w, h, dw, dh, d);
    };
}

// Builds the table when the tests are registered. No picture is made at that point, only closures
// that make one when their case runs.
std::vector<Case> cases() {
    using O = Out;
    using E = Expect;
    // Byte counts follow from the stored size: NV12 takes 3/2 bytes a pixel, YUYV and UYVY 2,
    // RGB24 3, ARGB 4. An unrotated planar frame already at the output size becomes YUYV, so
    // 1920x1080 gives 4147200. Scaling or turning it gives NV12, with 1080 rounded up to 1088, so
    // 3133440. The yuvSwitchNv12 rows do not round: 1920 * 1080 * 3 / 2 = 3110400.
    return {
        // Encoder input from decoded planar frames.
        {"mpp 420 1080p to 848x480", mppPlanar(YUV420P, 1920, 1080, 0, 2), 610560, {O::NV12, 848, 480, 848, 480}, 0, E::YuvLimited},
        {"mpp 420 1080p to 848x480 rot 90", mppPlanar(YUV420P, 1920, 1080, 90, 2), 610560, {O::NV12, 480, 848, 480, 848}, 90, E::YuvLimited},
        {"mpp 420 1080p at res 0", mppPlanar(YUV420P, 1920, 1080, 0, 0), 4147200, {O::YUYV, 1920, 1080, 1920, 1080}, 0, E::YuvLimited},
        {"mpp 420 1080p at res 0 rot 90", mppPlanar(YUV420P, 1920, 1080, 90, 0), 3133440, {O::NV12, 1088, 1920, 1088, 1920}, 90, E::YuvLimited},
        {"mpp 420 1080p at res 0 rot 270", mppPlanar(YUV420P, 1920, 1080, 270, 0), 3133440, {O::NV12, 1088, 1920, 1088, 1920}, 270, E::YuvLimited},
        {"mpp 420 1080p to 720p rot 180", mppPlanar(YUV420P, 1920, 1080, 180, 1), 1382400, {O::NV12, 1280, 720, 1280, 720}, 180, E::YuvLimited},
        {"mpp 420 1080p to 720p", mppPlanar(YUV420P, 1920, 1080, 0, 1), 1382400, {O::NV12, 1280, 720, 1280, 720}, 0, E::YuvLimited},
        {"mpp 420 720p up to res 0", mppPlanar(YUV420P, 1280, 720, 0, 0), 3133440, {O::NV12, 1920, 1080, 1920, 1088}, 0, E::YuvLimited},
        {"mpp 420 padded lines scaled", mppPlanar(YUV420P, 1920, 1080, 0, 2, 64), 610560, {O::NV12, 848, 480, 848, 480}, 0, E::YuvLimited},
        {"mpp 420 padded lines exact", mppPlanar(YUV420P, 848, 480, 0, 2, 32), 814080, {O::YUYV, 848, 480, 848, 480}, 0, E::YuvLimited},
        {"mpp 420 padded lines rot 90", mppPlanar(YUV420P, 1280, 720, 90, 1, 32), 1382400, {O::NV12, 720, 1280, 720, 1280}, 90, E::YuvLimited},
        {"mpp j420 exact", mppPlanar(YUVJ420P, 1280, 720, 0, 1), 1843200, {O::YUYV, 1280, 720, 1280, 720}, 0, E::YuvFull},
        {"mpp 422 exact", mppPlanar(YUV422P, 1280, 720, 0, 1), 1843200, {O::YUYV, 1280, 720, 1280, 720}, 0, E::YuvLimited},
        {"mpp 422 1080p to 848x480", mppPlanar(YUV422P, 1920, 1080, 0, 2), 610560, {O::NV12, 848, 480, 848, 480}, 0, E::YuvLimited},
        {"mpp j422 exact rot 90", mppPlanar(YUVJ422P, 1280, 720, 90, 1), 1382400, {O::NV12, 720, 1280, 720, 1280}, 90, E::YuvFull},
        // Encoder input from raw camera packets (YUYV).
        {"mpp yuyv 1080p to 848x480", mppYuyv(1920, 1080, 0, 2), 610560, {O::NV12, 848, 480, 848, 480}, 0, E::YuvLimited},
        {"mpp yuyv 1080p rot 90 at res 0", mppYuyv(1920, 1080, 90, 0), 3133440, {O::NV12, 1088, 1920, 1088, 1920}, 90, E::YuvLimited},
        {"mpp yuyv 720p rot 180", mppYuyv(1280, 720, 180, 1), 1382400, {O::NV12, 1280, 720, 1280, 720}, 180, E::YuvLimited},
        // PiP composite to the encoder and the raw NDI output.
        {"rgb to mpp 720p", [](uint8_t* d, size_t lim) { auto s = makeRgb24(1920, 1080); return rgbSwitchMppFormat(s.data(), 1920, 1080, d, 1280, 720, lim); }, 1382400, {O::NV12, 1280, 720, 1280, 720}, 0, E::YuvLimited},
        {"rgb to mpp res 0", [](uint8_t* d, size_t lim) { auto s = makeRgb24(1920, 1080); return rgbSwitchMppFormat(s.data(), 1920, 1080, d, 1920, 1080, lim); }, 3133440, {O::NV12, 1920, 1080, 1920, 1088}, 0, E::YuvLimited},
        {"rgb to uyvy 848x480", [](uint8_t* d, size_t lim) { auto s = makeRgb24(1920, 1080); return rgbSwitchUyvy(s.data(), 1920, 1080, d, 848, 480, lim); }, 814080, {O::UYVY, 848, 480, 848, 480}, 0, E::YuvLimited},
        // Raw NDI output from decoded frames and packets.
        {"uyvy 420 exact", uyvyPlanar(YUV420P, 1920, 1080, 0), 4147200, {O::UYVY, 1920, 1080, 1920, 1080}, 0, E::YuvLimited},
        {"uyvy 420 to 848x480", uyvyPlanar(YUV420P, 1920, 1080, 2), 814080, {O::UYVY, 848, 480, 848, 480}, 0, E::YuvLimited},
        {"uyvy 422 exact", uyvyPlanar(YUV422P, 1280, 720, 1), 1843200, {O::UYVY, 1280, 720, 1280, 720}, 0, E::YuvLimited},
        {"uyvy 422 to 848x480", uyvyPlanar(YUV422P, 1920, 1080, 2), 814080, {O::UYVY, 848, 480, 848, 480}, 0, E::YuvLimited},
        {"uyvy label 23 reads planar", [](uint8_t* d, size_t lim) { auto s = makeI420(848, 480); return yuvSwitchUyvy(NV12, s.data(), 848, 480, d, 1920, 1080, lim); }, 814080, {O::UYVY, 848, 480, 848, 480}, 0, E::YuvLimited},
        {"uyvy yuyv exact", [](uint8_t* d, size_t lim) { auto s = makeYuyv(1280, 720); return yuvSwitchUyvy(YUYV422, s.data(), 1280, 720, d, 1280, 720, lim); }, 1843200, {O::UYVY, 1280, 720, 1280, 720}, 0, E::YuvLimited},
        {"uyvy yuyv scaled", [](uint8_t* d, size_t lim) { auto s = makeYuyv(1920, 1080); return yuvSwitchUyvy(YUYV422, s.data(), 1920, 1080, d, 848, 480, lim); }, 814080, {O::UYVY, 848, 480, 848, 480}, 0, E::YuvLimited},
        // Preview and PiP pictures.
        {"rgb j420 same size", rgbPlanar(YUVJ420P, 1280, 720, 1280, 720), 2764800, {O::RGB24, 1280, 720, 1280, 720}, 0, E::Rgb},
        {"rgb j420 to window", rgbPlanar(YUVJ420P, 1920, 1080, 480, 270), 388800, {O::RGB24, 480, 270, 480, 270}, 0, E::Rgb},
        {"rgb j420 padded lines", rgbPlanar(YUVJ420P, 1280, 720, 1280, 720, 48), 2764800, {O::RGB24, 1280, 720, 1280, 720}, 0, E::Rgb},
        {"rgb j422 to background", rgbPlanar(YUVJ422P, 1280, 720, 1920, 1080), 6220800, {O::RGB24, 1920, 1080, 1920, 1080}, 0, E::Rgb},
        {"rgb yuyv same size", [](uint8_t* d, size_t) { auto s = makeYuyv(1280, 720); return yuvSwitchRgb(YUYV422, s.data(), 1280, 720, 1280, 720, 1280, 720, d); }, 2764800, {O::RGB24, 1280, 720, 1280, 720}, 0, E::Rgb},
        {"rgb yuyv to window", [](uint8_t* d, size_t) { auto s = makeYuyv(1920, 1080); return yuvSwitchRgb(YUYV422, s.data(), 1920, 1080, 1920, 1080, 480, 270, d); }, 388800, {O::RGB24, 480, 270, 480, 270}, 0, E::Rgb},
        {"rgb nv12 strided", [](uint8_t* d, size_t) { auto s = makeNv12(1920, 1080, 1920, 1088); return yuvSwitchRgb(NV12, s.data(), 1920, 1088, 1920, 1080, 1920, 1080, d); }, 6220800, {O::RGB24, 1920, 1080, 1920, 1080}, 0, E::Rgb},
        {"rgb nv12 to window", [](uint8_t* d, size_t) { auto s = makeNv12(1920, 1080, 1920, 1080); return yuvSwitchRgb(NV12, s.data(), 1920, 1080, 1920, 1080, 480, 270, d); }, 388800, {O::RGB24, 480, 270, 480, 270}, 0, E::Rgb},
        // HDMI output pictures (YUV values kept as the source has them).
        {"nv12 j420 same size", nv12Planar(YUVJ420P, 1920, 1080, 1920, 1080), 3110400, {O::NV12, 1920, 1080, 1920, 1080}, 0, E::YuvFull},
        {"nv12 j422 up to 1080p", nv12Planar(YUVJ422P, 1280, 720, 1920, 1080), 3110400, {O::NV12, 1920, 1080, 1920, 1080}, 0, E::YuvFull},
        {"nv12 yuyv to 720p", [](uint8_t* d, size_t) { auto s = makeYuyv(1920, 1080); return yuvSwitchNv12(YUYV422, s.data(), 1920, 1080, 1920, 1080, 1280, 720, d); }, 1382400, {O::NV12, 1280, 720, 1280, 720}, 0, E::YuvLimited},
        {"nv12 yuyv strided rows", [](uint8_t* d, size_t) { auto s = makeYuyv(1280, 720, 1344 * 2); return yuvSwitchNv12(YUYV422, s.data(), 1344, 720, 1280, 720, 1280, 720, d); }, 1382400, {O::NV12, 1280, 720, 1280, 720}, 0, E::YuvLimited},
        // 32-bit pictures.
        {"argb j420", [](uint8_t* d, size_t) { Planar p = makePlanar(640, 360, false, true); return yuvSwitchArgb(YUVJ420P, p.y.data(), p.ly, p.u.data(), p.lu, p.v.data(), p.lv, 640, 360, d); }, 921600, {O::ARGB, 640, 360, 640, 360}, 0, E::Rgb},
        {"argb yuyv", [](uint8_t* d, size_t) { auto s = makeYuyv(640, 360); return yuvSwitchArgb(YUYV422, s.data(), 640, 360, d); }, 921600, {O::ARGB, 640, 360, 640, 360}, 0, E::Rgb},
        {"argb nv12", [](uint8_t* d, size_t) { auto s = makeNv12(640, 360, 640, 360); return yuvSwitchArgb(NV12, s.data(), 640, 360, d); }, 921600, {O::ARGB, 640, 360, 640, 360}, 0, E::Rgb},
    };
}

// Shares one init_rkRga call among all the cases. The static hooks run once before the first case
// of the suite and once after the last, not around each case.
class Conversions : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { init_rkRga(); }
    static void TearDownTestSuite() { deinit_rkRga(); }
};

TEST_P(Conversions, ReturnsItsBytesAndWritesTheRightPicture) {
    const Case& c = GetParam();
    // Exactly the expected bytes followed by the canary area, all prefilled with the canary value.
    // A conversion that writes nothing leaves that value in place, and the colour check then fails
    // too.
    Dest dst(size_t(c.expectedRet));
    // EXPECT and not ASSERT, so a wrong return value still lets the colour and overrun checks
    // report. The colour check stays inside the buffer whatever run returned.
    EXPECT_EQ(c.run(dst.data(), dst.bytes), c.expectedRet);
    expectQuadrants(dst.data(), c.out, c.rotation, c.expect, c.name);
    EXPECT_TRUE(dst.canaryIntact());
}

INSTANTIATE_TEST_SUITE_P(Chains, Conversions, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             // GoogleTest accepts only letters, digits and underscores in
                             // parameter names, so "rgb to uyvy 848x480" becomes
                             // "rgb_to_uyvy_848x480". The results must stay unique, so two case
                             // names may not differ in punctuation alone. The cast is needed
                             // because isalnum is undefined for negative char values.
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// Frames the router already converted are handed to the encoder unchanged.
TEST(ConversionsCopy, ReadyFramesAreCopiedByteForByte) {
    struct {
        const char* what;
        int format, w, h, rotation;
        // Size of the source, the destination, the limit and the expected return value. The
        // rotated row is 480 * 848 * 2 = 814080, where NV12 proper would be 610560.
        size_t bytes;
    } rows[] = {
        {"nv12 label", NV12, 848, 480, 0, 610560},
        {"nv12 label rotated: two bytes a pixel", NV12, 480, 848, 90, 814080},
        {"yuyv at the output size", YUYV422, 1280, 720, 0, 1843200},
    };
    for (const auto& r : rows) {
        std::vector<uint8_t> src(r.bytes);
        // The pattern runs 3, 10, 17 and so on, wrapping at 256. As 7 is odd it takes all 256
        // values before repeating, so swapped neighbours or a copy shifted by a few bytes do not
        // match.
        for (size_t i = 0; i < src.size(); i++) src[i] = uint8_t(i * 7 + 3);
        Dest dst(r.bytes);
        // The requested output is 1280x720 for every row. The NV12 rows have another size and must
        // still come through unscaled, while the YUYV row is copied because its size matches and
        // it is not turned.
        EXPECT_EQ(yuvSwitchMppFormat(r.format, src.data(), r.w, r.h, dst.data(), r.rotation, 1280,
                                     720, dst.bytes),
                  int(r.bytes))
            << r.what;
        EXPECT_EQ(memcmp(src.data(), dst.data(), r.bytes), 0) << r.what;
        EXPECT_TRUE(dst.canaryIntact()) << r.what;
    }
}

// Formats a member does not take, and results larger than the destination,
// write nothing and return 0 so the caller drops the frame.
TEST(ConversionsRefused, WriteNothingAndReturnZero) {
    // This is a plain TEST outside the Conversions fixture, so it makes its own init call and
    // pairs it with the deinit at the end.
    init_rkRga();
    // The sources are shared by the rows, whose closures capture them by reference. They must stay
    // in scope until the loop below has run.
    Planar p420 = makePlanar(1920, 1080, false, false);
    Planar p422 = makePlanar(1920, 1080, true, false);
    auto yuyv = makeYuyv(1920, 1080);
    auto nv12 = makeNv12(1920, 1080, 1920, 1080);
    auto rgb = makeRgb24(1920, 1080);
    struct Row {
        const char* what;
        std::function<int(uint8_t*)> run;
    };
    // 6266880 bytes, more than the largest picture a row could produce, 1920 * 1080 * 3 = 6220800
    // for RGB24. Rows that pass it as the limit are thus refused for their format or arguments and
    // not for lack of room, and a conversion that wrongly runs still writes inside the buffer.
    const size_t big = size_t(1920) * 1088 * 3;
    // The limit rows sit below what the result needs. 896 * 512 * 3 / 2 is 688128, against 4147200
    // for 1080p YUYV. The copy row asks for 848x480, whose 610560 bytes would fit, but a copy has
    // the size of its 1920x1080 source. The rgb to mpp row offers 3110400, enough for 1080 rows
    // but not for the 1088 that are stored.
    std::vector<Row> rows = {
        {"rgb from planar 420", [&](uint8_t* d) { return yuvSwitchRgb(YUV420P, p420.y.data(), p420.ly, p420.u.data(), p420.lu, p420.v.data(), p420.lv, 1920, 1080, 1920, 1080, d); }},
        {"rgb from planar 422", [&](uint8_t* d) { return yuvSwitchRgb(YUV422P, p422.y.data(), p422.ly, p422.u.data(), p422.lu, p422.v.data(), p422.lv, 1920, 1080, 1920, 1080, d); }},
        {"nv12 from planar 420", [&](uint8_t* d) { return yuvSwitchNv12(YUV420P, p420.y.data(), p420.ly, p420.u.data(), p420.lu, p420.v.data(), p420.lv, 1920, 1080, 1920, 1080, d); }},
        {"nv12 from planar 422", [&](uint8_t* d) { return yuvSwitchNv12(YUV422P, p422.y.data(), p422.ly, p422.u.data(), p422.lu, p422.v.data(), p422.lv, 1920, 1080, 1920, 1080, d); }},
        {"nv12 packed from nv12", [&](uint8_t* d) { return yuvSwitchNv12(NV12, nv12.data(), 1920, 1080, 1920, 1080, 1920, 1080, d); }},
        {"rgb packed from 422 label", [&](uint8_t* d) { return yuvSwitchRgb(YUV422P, yuyv.data(), 1920, 1080, 1920, 1080, 1920, 1080, d); }},
        {"mpp planar from nv12 label", [&](uint8_t* d) { return yuvSwitchMppFormat(NV12, p420.y.data(), p420.ly, p420.u.data(), p420.lu, p420.v.data(), p420.lv, 1920, 1080, d, 0, 1920, 1080, big); }},
        {"mpp packed from 420 label", [&](uint8_t* d) { return yuvSwitchMppFormat(YUV420P, yuyv.data(), 1920, 1080, d, 0, 1920, 1080, big); }},
        {"uyvy planar from yuyv label", [&](uint8_t* d) { return yuvSwitchUyvy(YUYV422, p420.y.data(), p420.ly, p420.u.data(), p420.lu, p420.v.data(), p420.lv, 1920, 1080, d, 1920, 1080, big); }},
        // The encoder buffer was sized for 848x480; the output grew to 1080p.
        {"mpp over the limit", [&](uint8_t* d) { return yuvSwitchMppFormat(YUV420P, p420.y.data(), p420.ly, p420.u.data(), p420.lu, p420.v.data(), p420.lv, 1920, 1080, d, 0, 1920, 1080, 896 * 512 * 3 / 2); }},
        {"mpp rotated over the limit", [&](uint8_t* d) { return yuvSwitchMppFormat(YUYV422, yuyv.data(), 1920, 1080, d, 90, 1920, 1080, 896 * 512 * 3 / 2); }},
        {"mpp copy over the limit", [&](uint8_t* d) { return yuvSwitchMppFormat(NV12, nv12.data(), 1920, 1080, d, 0, 848, 480, 896 * 512 * 3 / 2); }},
        {"rgb to mpp over the limit", [&](uint8_t* d) { return rgbSwitchMppFormat(rgb.data(), 1920, 1080, d, 1920, 1080, 3110400); }},
        {"rgb to uyvy over the limit", [&](uint8_t* d) { return rgbSwitchUyvy(rgb.data(), 1920, 1080, d, 1920, 1080, 4000000); }},
        {"uyvy over the limit", [&](uint8_t* d) { return yuvSwitchUyvy(YUYV422, yuyv.data(), 1920, 1080, d, 1920, 1080, 4000000); }},
        {"zero size", [&](uint8_t* d) { return yuvSwitchMppFormat(YUV420P, p420.y.data(), p420.ly, p420.u.data(), p420.lu, p420.v.data(), p420.lv, 0, 1080, d, 0, 1920, 1080, big); }},
        {"null plane", [&](uint8_t* d) { return yuvSwitchUyvy(YUV420P, p420.y.data(), p420.ly, nullptr, p420.lu, p420.v.data(), p420.lv, 1920, 1080, d, 1920, 1080, big); }},
    };
    for (const Row& r : rows) {
        Dest dst(0);
        // Replaces the whole buffer, so there is no separate canary tail and untouched() covers
        // all the bytes a conversion could reach.
        dst.buf.assign(big, kCanary);
        EXPECT_EQ(r.run(dst.data()), 0) << r.what;
        // Checked as well as the return value, since a conversion could write part of a picture
        // before giving up and still return 0.
        EXPECT_TRUE(dst.untouched()) << r.what;
    }
    deinit_rkRga();
}

TEST(ConversionsYPlane, YuyvMembersHandTheLumaOver) {
    init_rkRga();
    auto s = makeYuyv(1280, 720);
    std::vector<uint8_t> rgb(1280 * 720 * 3), nv12(848 * 480 * 3 / 2);
    // The luma planes have the source size, also for the second call, which scales its picture to
    // 848x480. They start at 0, and the darkest expected luma is 41 for blue, so a plane that was
    // never filled fails.
    std::vector<uint8_t> y1(1280 * 720, 0), y2(1280 * 720, 0);
    EXPECT_EQ(yuvSwitchRgb(YUYV422, s.data(), 1280, 720, 1280, 720, 1280, 720, rgb.data(), y1.data()), 1280 * 720 * 3);
    EXPECT_EQ(yuvSwitchNv12(YUYV422, s.data(), 1280, 720, 1280, 720, 848, 480, nv12.data(), y2.data()), 848 * 480 * 3 / 2);
    for (auto* y : {&y1, &y2})
        for (int q = 0; q < 4; q++) {
            // Centre of quadrant q in the 1280x720 source: bit 0 selects the right half and bit 1
            // the bottom half. For q = 3 that is x = 960 and yy = 540.
            int x = 320 + (q & 1) * 640, yy = 180 + (q >> 1) * 360;
            EXPECT_NEAR((*y)[size_t(yy) * 1280 + x], toYuv(kQuad[q], false).y, 2);
        }
    deinit_rkRga();
}

TEST(ConversionsOutputSize, ResolutionCodes) {
    struct {
        // Codes 3 and 255 stand for values outside the three defined ones and must fall back to
        // 1920x1080, the same as code 0.
        int code, w, h;
    } rows[] = {{0, 1920, 1080}, {1, 1280, 720}, {2, 848, 480}, {3, 1920, 1080}, {255, 1920, 1080}};
    for (const auto& r : rows) {
        // Reset for each row so that a code that leaves the outputs unwritten shows up as 0 and
        // not as the previous row's size.
        uint32_t w = 0, h = 0;
        output_size_for_scale((uint32_t)r.code, &w, &h);
        EXPECT_EQ((int)w, r.w) << r.code;
        EXPECT_EQ((int)h, r.h) << r.code;
    }
    // Rounds up to the next multiple of 16 and leaves exact multiples alone: 1080 lies between 67
    // * 16 and 68 * 16 = 1088, 848 is 53 * 16, and 270 goes up to 17 * 16 = 272.
    EXPECT_EQ(align16(1080), 1088);
    EXPECT_EQ(align16(848), 848);
    EXPECT_EQ(align16(270), 272);
}

}  // namespace
