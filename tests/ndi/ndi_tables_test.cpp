// Pure parts of the NDI bridge: format tables, divisor, H.264 start search,
// block filling and the choice of the working CPU.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ndi_dev_internal.h"

namespace {

// Packs the first four characters of the string, so it needs at least four of them. Case matters:
// "H264" and "h264" give different codes, and the tables below use that difference to tell high
// from low bandwidth.
uint32_t cc(const char* s) { return NDI_FOURCC(s[0], s[1], s[2], s[3]); }

TEST(NdiFormats, EncodeTypeToFourccAndBack) {
    struct Case {
        int type;
        bool high;
        uint32_t fourcc;
    } cases[] = {
        {0, false, cc("UYVY")},  {6, true, cc("NV12")},   {10, false, cc("RGBX")},
        {11, true, cc("SHQ0")},  {11, false, cc("shq0")}, {14, true, cc("H264")},
        {14, false, cc("h264")}, {15, false, cc("hevc")}, {17, true, cc("AEVC")},
        {18, true, 0x7FFFFFFF},  {-1, false, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NDI_Get_Encode_Video_Type((NDI_ENCODE_VIDEO_TYPE_T)c.type, c.high), c.fourcc) << c.type;
        // Types 18 and -1 both map to 0x7FFFFFFF, so there is no way back from that code to one
        // type; only 0 to 17 make the round trip.
        if (c.type < 0 || c.type > 17) continue;
        // The flag starts as the opposite of the row's bandwidth, so a write can be told from no
        // write. Row {11, true} starts false and must end true; row {6, true} starts false and
        // must stay false.
        bool flag = !c.high;
        EXPECT_EQ(NDI_Get_Encode_Video_Type_Reverse(c.fourcc, &flag), c.type);
        // Only compressed types report their bandwidth.
        EXPECT_EQ(flag, c.type > 10 ? c.high : !c.high) << c.type;
    }
    // An unknown FourCC is 18 and leaves the flag alone (both values).
    for (bool before : {false, true}) {
        bool flag = before;
        EXPECT_EQ(NDI_Get_Encode_Video_Type_Reverse(cc("ABCD"), &flag), NDI_ENCODE_VIDEO_NONE);
        EXPECT_EQ(flag, before);
    }
    // The flag pointer is optional: with null the type still comes back.
    EXPECT_EQ(NDI_Get_Encode_Video_Type_Reverse(cc("hevc"), nullptr), NDI_ENCODE_VIDEO_HEVC);
}

TEST(NdiFormats, DecodeTypeNameAndStride) {
    // Each pair is the enum value and the expected result. 0 and 6 lie just outside the known
    // range 1 to 5 and give 0x7FFFFFFF.
    const std::pair<int, int> decode[] = {{1, 100}, {2, 2}, {3, 0}, {4, 101}, {5, 303}, {0, 0x7FFFFFFF}, {6, 0x7FFFFFFF}};
    for (auto& d : decode) EXPECT_EQ(NDI_Get_Decode_Video_Type((NDI_DECODE_VIDEO_TYPE_T)d.first), d.second) << d.first;

    // The bandwidth suffix belongs to the compressed types 11 and 14. Types 6 and 0 give the bare
    // name whatever the flag says, and values out of range give the fallback text.
    struct Name {
        int type;
        bool high;
        const char* text;
    } names[] = {{11, true, "SHQ0 High bandwidth"}, {14, false, "H264 Low bandwidth"}, {18, false, "unknow"},
                 {6, true, "NV12"},                 {0, false, "UYVY"},                {-3, true, "unknow"}};
    for (const Name& n : names)
        EXPECT_STREQ(NDI_Dev_Video_Format_Info((NDI_ENCODE_VIDEO_TYPE_T)n.type, n.high), n.text) << n.type;

    // A packed format's stride is width times bytes per pixel: 1920 * 2 = 3840, 100 * 4 = 400.
    // NV12, compressed and unknown types give 0. The width 65535 is the largest the parameter can
    // hold, and its result 131070 shows that the product is not cut to 16 bits.
    struct Stride {
        int type, width, stride;
    } strides[] = {{0, 1920, 3840}, {1, 1920, 3840}, {2, 100, 400}, {8, 1920, 7680}, {6, 1920, 0},
                   {14, 1920, 0},   {11, 1920, 0},   {18, 1920, 0}, {-1, 1920, 0},   {0, 65535, 131070}};
    for (const Stride& s : strides)
        EXPECT_EQ(NDI_Dev_Video_Line_Stride((NDI_ENCODE_VIDEO_TYPE_T)s.type, (unsigned short)s.width), s.stride)
            << s.type << " " << s.width;
}

// Zero or negative input gives 1, not the mathematical divisor, so {0, 5} is 1 and not 5. For
// 59940 and 1000 the remainders run 940, 60, 40, 20, 0, which leaves 20.
TEST(NdiFormats, MaxDivisor) {
    struct Case {
        int a, b, g;
    } cases[] = {{0, 5, 1}, {-3, 6, 1}, {5, 0, 1}, {1920, 1080, 120}, {59940, 1000, 20}, {7, 7, 7}, {13, 1000, 1}};
    for (const Case& c : cases) EXPECT_EQ(Get_Max_Divisor(c.a, c.b), c.g) << c.a << "," << c.b;
}

// The search counts zeros; a zero byte always counts, also right after a
// mark, so a start code followed by another start code finds the second.
TEST(NdiH264Search, StartOffset) {
    // The offset is that of the third zero before the 1, so five zeros with the 1 at index 5 give
    // 5 - 3 = 2. A code with just two zeros does not count, and NAL bytes 0x09 and 0x06 are passed
    // over for a later 0x67 or 0x21. A result of 0 means either nothing found or a match at the
    // very start.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int size;  // -1: all
        int offset;
    } cases[] = {
        {"delimiter then SPS", {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x42}, -1, 6},
        {"three-byte codes only", {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88}, -1, 0},
        {"zero after a mark", {0, 0, 0, 1, 0, 0, 0, 1, 0x67}, -1, 4},
        {"long zero run", {0, 0, 0, 0, 0, 1, 0x65}, -1, 2},
        {"unlisted NAL first", {0, 0, 0, 1, 0x06, 0x05, 0, 0, 0, 1, 0x21}, -1, 6},
        {"header past the size", {0xAA, 0, 0, 0, 1, 0x67}, 5, 0},
        {"non-zero resets the count", {0, 0, 0x80, 0, 1, 0x67}, -1, 0},
        {"empty", {}, -1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NDI_H264_Start_Offset(c.bytes.data(), c.size < 0 ? (int)c.bytes.size() : c.size), c.offset)
            << c.name;
    // A null buffer gives 0 even when the size claims ten bytes.
    EXPECT_EQ(NDI_H264_Start_Offset(nullptr, 10), 0);
}

TEST(NdiRings, VideoPushFillsTheBlock) {
    // An H.264 frame in either mode; a compressed frame in raw mode keeps its
    // data size (not size x height); HEVC and raw frames are taken whole.
    std::vector<uint8_t> h264 = {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 1, 2, 3};
    struct Case {
        const char* name;
        uint32_t fourcc;
        int decode;
        // For the compressed rows this is the data size, 14, the length of the array above. For
        // UYVY it is the stride, so the size is 8 * 1 = 8. The H.264 rows lose the six bytes
        // before the SPS start code: 14 - 6 = 8.
        int field;  // line stride or data size
        int yres;
        int type, size, offset;
    } cases[] = {
        {"h264 compressed mode", cc("H264"), 5, 14, 720, 14, 8, 6},
        {"h264 raw mode", cc("H264"), 1, 14, 720, 14, 8, 6},
        {"low-bandwidth h264", cc("h264"), 1, 14, 720, 14, 8, 6},
        {"hevc", cc("HEVC"), 5, 14, 720, 15, 14, 0},
        {"uyvy", cc("UYVY"), 1, 8, 1, 0, 8, 0},
    };
    for (const Case& c : cases) {
        NDIlib_video_frame_v2_t f;
        f.FourCC = c.fourcc;
        f.xres = 4;
        f.yres = c.yres;
        f.frame_rate_N = 30000;
        f.frame_rate_D = 1001;
        f.p_data = h264.data();
        f.line_stride_in_bytes = c.field;
        // The timecode and the timestamp differ so that the check below shows which of the two
        // reaches the block.
        f.timecode = 11;
        f.timestamp = 22;
        NDI_DECODE_VIDEO_BLOCK_T b;
        memset(&b, 0, sizeof b);
        // The write index is global and carries over from case to case, so each case compares with
        // the value read just before its push. It wraps after 4 back to 0.
        uint8_t before = g_video_write;
        NDI_Dev_Video_Push(c.decode, &b, &f);
        EXPECT_EQ(b.full, 1) << c.name;
        EXPECT_EQ(b.video_type, c.type) << c.name;
        EXPECT_EQ(b.size, c.size) << c.name;
        EXPECT_EQ(b.length, c.size) << c.name;
        // The block points into the sender's buffer instead of holding a copy, so that buffer must
        // outlive the block's use.
        EXPECT_EQ(b.data, h264.data() + c.offset) << c.name;
        EXPECT_NEAR(b.fps, 29.97, 0.01) << c.name;
        EXPECT_EQ(b.timestamp, 22) << c.name;
        EXPECT_EQ(g_video_write, (before + 1) % 5) << c.name;
    }
}

// Against the zero sample the counters move by busy + (100 - busy) = 100 in total, so the argument
// is directly the expected percentage. The nice value 3 is the same in both samples and cancels
// out.
NDI_CPU_SAMPLE_T busy_sample(int busy) { return {true, (uint32_t)busy, 3, 0, (uint32_t)(100 - busy)}; }

TEST(NdiCpuChoice, BusyValueAndChoice) {
    const NDI_CPU_SAMPLE_T zero{true, 0, 3, 0, 0};
    const NDI_CPU_SAMPLE_T failed{false, 0, 0, 0, 0};
    EXPECT_EQ(NDI_Cpu_Busy(zero, busy_sample(30)), 30);
    EXPECT_EQ(NDI_Cpu_Busy(zero, zero), -1);      // counters did not move
    // These two samples differ by 3 in total, so the -1 here comes from the failed flag and not
    // from counters that stood still.
    EXPECT_EQ(NDI_Cpu_Busy(failed, zero), -1);
    // User and system each grow by 10 and idle by 80, so the result is 20 of 100.
    EXPECT_EQ(NDI_Cpu_Busy(zero, {true, 10, 3, 10, 80}), 20);  // user + system over the total change
    EXPECT_EQ(NDI_Cpu_Busy(zero, {true, 0, 53, 0, 50}), 0);    // nice counts only in the total

    // A choice is made only for a count of 6; the other counts listed give -1 even with good
    // samples. A tie goes to CPU 4, a CPU without a valid reading loses to the other, and two
    // without one give -1.
    struct Case {
        int count, busy4, busy5, cpu;  // busy -1: counters did not move
    } cases[] = {
        {6, 30, 30, 4}, {6, 40, 10, 5}, {6, -1, 20, 5}, {6, 20, -1, 4}, {6, -1, -1, -1},
        {4, 40, 10, -1}, {0, 40, 10, -1}, {8, 40, 10, -1}, {2, 40, 10, -1}, {5, 40, 10, -1},
    };
    for (const Case& c : cases) {
        // Each pair holds the earlier and the later sample. Using the zero sample twice makes the
        // change 0, which is how a row's -1 is produced.
        NDI_CPU_SAMPLE_T s4[2] = {zero, c.busy4 < 0 ? zero : busy_sample(c.busy4)};
        NDI_CPU_SAMPLE_T s5[2] = {zero, c.busy5 < 0 ? zero : busy_sample(c.busy5)};
        EXPECT_EQ(NDI_Choose_Cpu(c.count, s4, s5), c.cpu) << c.count << " " << c.busy4 << " " << c.busy5;
    }
}

}  // namespace
