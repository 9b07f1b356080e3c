// The stand-in's blits as the frame routers, the NDI input and the PiP mixer
// call them through the pool wrappers: every source/destination code, size
// and rotation they use, checked on geometry, colours and the bytes past the
// destination's end.
#include <cerrno>

#include "OrvexRga.h"
#include "PictureFixture.h"

using namespace fixture;

namespace {

enum class Src { NV12, RGB24, YUYV };

struct BlitCase {
    const char* name;
    Src src;
    int sw, sh, sws, shs;  // source picture and strides
    int dstCode;
    OutSpec out;
    int rotation;  // degrees, clockwise
    Expect expect;
};

void PrintTo(const BlitCase& c, std::ostream* os) { *os << c.name; }

int rotationCode(int degrees) {
    return degrees == 90 ? RGA_ROT_90 : degrees == 180 ? RGA_ROT_180 : degrees == 270 ? RGA_ROT_270 : 0;
}

size_t outBytes(const OutSpec& o) {
    switch (o.fmt) {
        case Out::NV12:
        case Out::I420: return size_t(o.ws) * o.hs * 3 / 2;
        case Out::YUYV:
        case Out::UYVY: return size_t(o.ws) * o.hs * 2;
        case Out::RGB24: return size_t(o.ws) * o.hs * 3;
        case Out::ARGB: return size_t(o.ws) * o.hs * 4;
    }
    return 0;
}

const BlitCase kCases[] = {
    // Display queue: PGM at 1920x1080, PVW copied at its own size.
    {"nv12 copy", Src::NV12, 1920, 1080, 1920, 1080, RGA_FMT_NV12, {Out::NV12, 1920, 1080, 1920, 1080}, 0, Expect::YuvLimited},
    {"nv12 720p up to 1080p", Src::NV12, 1280, 720, 1280, 720, RGA_FMT_NV12, {Out::NV12, 1920, 1080, 1920, 1080}, 0, Expect::YuvLimited},
    // Decoder frames carry strides larger than the picture.
    {"nv12 strided source down", Src::NV12, 1920, 1080, 1920, 1088, RGA_FMT_NV12, {Out::NV12, 848, 480, 848, 480}, 0, Expect::YuvLimited},
    // Encoder queue, rotation 0: W x H inside a W16 x H16 frame.
    {"nv12 into aligned strides", Src::NV12, 1920, 1080, 1920, 1080, RGA_FMT_NV12, {Out::NV12, 1920, 1080, 1920, 1088}, 0, Expect::YuvLimited},
    {"nv12 1080p to 720p", Src::NV12, 1920, 1080, 1920, 1080, RGA_FMT_NV12, {Out::NV12, 1280, 720, 1280, 720}, 0, Expect::YuvLimited},
    // Encoder queue, rotated: packed 4:2:2 into H16 x W16 / W16 x H16.
    {"rotate 90 to yuyv", Src::NV12, 1920, 1080, 1920, 1080, RGA_FMT_YUYV_ENC, {Out::YUYV, 1088, 1920, 1088, 1920}, 90, Expect::YuvLimited},
    {"rotate 180 to yuyv", Src::NV12, 1920, 1080, 1920, 1080, RGA_FMT_YUYV_ENC, {Out::YUYV, 1920, 1088, 1920, 1088}, 180, Expect::YuvLimited},
    {"rotate 270 to yuyv", Src::NV12, 1920, 1080, 1920, 1080, RGA_FMT_YUYV_ENC, {Out::YUYV, 1088, 1920, 1088, 1920}, 270, Expect::YuvLimited},
    {"rotate 90 to yuyv 480x848", Src::NV12, 1920, 1080, 1920, 1080, RGA_FMT_YUYV_ENC, {Out::YUYV, 480, 848, 480, 848}, 90, Expect::YuvLimited},
    // Raw NDI: planar Y, U, V at the output size.
    {"nv12 to planar for raw ndi", Src::NV12, 1920, 1080, 1920, 1080, RGA_FMT_I420, {Out::I420, 848, 480, 848, 480}, 0, Expect::YuvLimited},
    // PiP queues: RGB24 red first, background and window.
    {"nv12 to rgb background", Src::NV12, 1280, 720, 1280, 720, RGA_FMT_RGB24, {Out::RGB24, 1920, 1080, 1920, 1080}, 0, Expect::Rgb},
    {"nv12 to rgb window", Src::NV12, 1920, 1080, 1920, 1080, RGA_FMT_RGB24, {Out::RGB24, 480, 270, 480, 270}, 0, Expect::Rgb},
    // PiP mixer: window scaling and the programme ring.
    {"rgb window scale", Src::RGB24, 1920, 1080, 1920, 1080, RGA_FMT_RGB24, {Out::RGB24, 480, 270, 480, 270}, 0, Expect::Rgb},
    {"rgb to nv12 ring", Src::RGB24, 1920, 1080, 1920, 1080, RGA_FMT_NV12, {Out::NV12, 1920, 1080, 1920, 1080}, 0, Expect::YuvLimited},
    {"rgb to 32-bit", Src::RGB24, 1920, 1080, 1920, 1080, RGA_FMT_BGRA32, {Out::ARGB, 1280, 720, 1280, 720}, 0, Expect::Rgb},
    // Packed YUYV (camera frames) into NV12, at its own size and scaled.
    {"yuyv to nv12", Src::YUYV, 1920, 1080, 1920, 1080, RGA_FMT_NV12, {Out::NV12, 1920, 1080, 1920, 1080}, 0, Expect::YuvLimited},
    {"yuyv strided to nv12 up", Src::YUYV, 1280, 720, 1296, 720, RGA_FMT_NV12, {Out::NV12, 1920, 1080, 1920, 1088}, 0, Expect::YuvLimited},
};

class RgaBlit : public ::testing::TestWithParam<BlitCase> {
protected:
    static void SetUpTestSuite() { init_rkRga(); }
    static void TearDownTestSuite() { deinit_rkRga(); }
};

TEST_P(RgaBlit, ConvertsScalesAndRotatesIntoTheWholeDestination) {
    const BlitCase& c = GetParam();
    std::vector<uint8_t> src = c.src == Src::NV12   ? makeNv12(c.sw, c.sh, c.sws, c.shs)
                               : c.src == Src::YUYV ? makeYuyv(c.sw, c.sh, c.sws * 2)
                                                    : makeRgb24(c.sw, c.sh);
    int srcCode = c.src == Src::NV12 ? RGA_FMT_NV12 : c.src == Src::YUYV ? RGA_FMT_YUYV : RGA_FMT_RGB24;
    Dest dst(outBytes(c.out));
    int ret = rgaRotaSpaceSwitch(src.data(), c.sw, c.sh, c.sws, c.shs, srcCode, dst.data(), c.out.w,
                                 c.out.h, c.out.ws, c.out.hs, c.dstCode, rotationCode(c.rotation));
    ASSERT_EQ(ret, 0);
    expectQuadrants(dst.data(), c.out, c.rotation, c.expect, c.name);
    EXPECT_TRUE(dst.canaryIntact()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Chains, RgaBlit, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// The chroma of a frame written with strides W16 x H16 starts at W16 x H16,
// and the padding rows between the picture and the chroma stay untouched.
TEST(RgaBlitLayout, ChromaOfAStridedDestinationStartsAfterTheHeightStride) {
    init_rkRga();
    auto src = makeNv12(1920, 1080, 1920, 1080);
    Dest dst(size_t(1920) * 1088 * 3 / 2);
    ASSERT_EQ(rgaColorSpaceSwitch(src.data(), 1920, 1080, 1920, 1080, RGA_FMT_NV12, dst.data(),
                                  1920, 1080, 1920, 1088, RGA_FMT_NV12),
              0);
    const uint8_t* pad = dst.data() + size_t(1920) * 1080;
    EXPECT_TRUE(std::all_of(pad, pad + 1920 * 8, [](uint8_t b) { return b == kCanary; }));
    Yuv red = toYuv(kQuad[0], false);
    const uint8_t* uv = dst.data() + size_t(1920) * 1088;
    EXPECT_NEAR(uv[0], red.u, 2);
    EXPECT_NEAR(uv[1], red.v, 2);
    deinit_rkRga();
}

TEST(RgaBlitFailure, UnsupportedCodeFailsLoudlyAndLeavesTheDestination) {
    init_rkRga();
    auto src = makeNv12(64, 64, 64, 64);
    Dest dst(64 * 64 * 3);
    testing::internal::CaptureStdout();
    int ret = rgaColorSpaceSwitch(src.data(), 64, 64, 64, 64, RGA_FMT_NV12, dst.data(), 64, 64, 64,
                                  64, 0x1234);
    fflush(stdout);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_LT(ret, 0);
    EXPECT_NE(log.find("unsupported format pair 0xe00 -> 0x1234"), std::string::npos) << log;
    EXPECT_NE(log.find("rgaFillColor error : "), std::string::npos) << log;
    EXPECT_TRUE(dst.untouched());
    deinit_rkRga();
}

TEST(RgaBlitFailure, BadDescriptionsAreRefused) {
    RockchipRga rga;
    std::vector<uint8_t> a(64 * 64 * 4), b(64 * 64 * 4);
    RgaSurface s, d;
    s.virAddr = a.data();
    d.virAddr = b.data();
    s.rect = {0, 0, 64, 64, 64, 64, RGA_FMT_NV12};
    d.rect = {0, 0, 64, 64, 64, 64, RGA_FMT_NV12};
    errno = 0;
    EXPECT_EQ(rga.RkRgaBlit(&s, &d, nullptr), -1) << "no init";
    EXPECT_EQ(errno, ENODEV);
    ASSERT_EQ(rga.RkRgaInit(), 0);
    EXPECT_EQ(rga.RkRgaBlit(&s, &d, nullptr), 0);

    struct Bad {
        const char* what;
        RgaRect src;
        int rotation;
        int err;
    } bad[] = {
        {"stride below width", {0, 0, 64, 64, 32, 64, RGA_FMT_NV12}, 0, EINVAL},
        {"zero height", {0, 0, 64, 0, 64, 64, RGA_FMT_NV12}, 0, EINVAL},
        {"offset", {8, 0, 32, 32, 64, 64, RGA_FMT_NV12}, 0, EINVAL},
        {"odd planar stride", {0, 0, 31, 32, 31, 32, RGA_FMT_I420}, 0, EINVAL},
        {"huge", {0, 0, 100000, 64, 100000, 64, RGA_FMT_NV12}, 0, EINVAL},
        {"rotation code", {0, 0, 64, 64, 64, 64, RGA_FMT_NV12}, 1, ENOTSUP},
    };
    for (const Bad& c : bad) {
        s.rect = c.src;
        s.rotation = c.rotation;
        errno = 0;
        EXPECT_EQ(rga.RkRgaBlit(&s, &d, nullptr), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
    s.rect = {0, 0, 64, 64, 64, 64, RGA_FMT_NV12};
    s.rotation = 0;
    EXPECT_EQ(rga.RkRgaBlit(&s, &d, &s), -1) << "third surface";
}

}  // namespace
