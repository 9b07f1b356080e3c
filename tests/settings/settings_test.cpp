// The settings file: start-up check, default record, loader, patching and
// damaged files. Runs against a private device root.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <future>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EngineProcess.h"
#include "InputParamConf.h"
#include "PraseCmdInfo.h"
#include "StoredFile.h"
#include "StoredFileLeftovers.h"
#include "UvcInput.h"

namespace {

// The device root must be set before the first device path is computed.
const std::string kRoot = testsupport::program_device_root().path();
// Namespace-scope constants in one source file are initialised in the order they are written, so
// this must stay below kRoot, which it is built from.
const std::string kConf = kRoot + "/input_param.conf";

// Yields an empty vector when the file is missing, because reading a stream that failed to open
// ends at once. Callers compare the size first, so a lost file shows up as a size mismatch.
std::vector<uint8_t> readConf() {
    std::ifstream f(kConf, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Overwrites the file in place and bypasses the engine's own replace, so a test can plant a record
// of any length or content.
void writeConf(const std::vector<uint8_t>& bytes) {
    std::ofstream f(kConf, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

bool confExists() {
    struct stat st;
    return stat(kConf.c_str(), &st) == 0;
}

// Has a side effect: a freshly built default file is left at the settings path, replacing the one
// that was there. A test that wants other content must write it afterwards, and one that inspects
// the engine's file must read it before calling this.
std::vector<uint8_t> defaultRecord() {
    unlink(kConf.c_str());
    build_default_input_param_conf();
    return readConf();
}

void resetCmdInfo() {
    // Fresh constructor values for every test.
    cmdInfo.~PraseCmdInfo();
    // Rebuilds the object at the same address, so references to the global stay usable while
    // values loaded by an earlier test disappear.
    new (&cmdInfo) PraseCmdInfo();
}

class Settings : public ::testing::Test {
protected:
    // Clearing the hook matters because a test that stops at a failed ASSERT skips its own
    // clean-up, and a hook left behind would make later saves fail or stall.
    void SetUp() override {
        unlink(kConf.c_str());
        resetCmdInfo();
        g_input_param_before_rename = nullptr;
    }
};

TEST_F(Settings, StartupCheckRebuildsPadsOrKeeps) {
    // Each row plants one file and states whether the check must replace it with the default
    // record or keep its content, fitted to the record size. A null log text means the output is
    // not examined.
    struct Case {
        const char* name;
        std::vector<uint8_t> before;  // empty: no file
        bool expectDefault;
        const char* expectLog;
    };
    // A full-size file whose stamp is one below the expected 3181. The 0x11 filler makes a file
    // that was wrongly kept differ from the default record.
    std::vector<uint8_t> stamp3180(INPUT_PARAM_CONF_SIZE, 0x11);
    ipc_put_u32(stamp3180.data(), 0, 3180);
    // The stamp is right and only the length is wrong, so the check must keep these 100 bytes and
    // fill the rest of the record with zeros.
    std::vector<uint8_t> short100(100, 0x22);
    ipc_put_u32(short100.data(), 0, 3181);
    std::vector<uint8_t> good = defaultRecord();
    good[IPC_OFF_SCALE_TYPE] = 2;
    // Holds 4000 bytes, so 819 bytes of 0x33 lie behind the 3181-byte record. They must be gone
    // after the check while the record itself is unchanged.
    std::vector<uint8_t> tooLong = good;
    tooLong.resize(4000, 0x33);
    const Case cases[] = {
        {"missing", {}, true, "there is no input_param.conf, build one"},
        {"stamp 3180", stamp3180, true, "input_param.conf is not correct, rebuild one"},
        {"100 bytes with stamp", short100, false, nullptr},
        {"good file kept", good, false, nullptr},
        {"longer file cut to the record", tooLong, false, nullptr},
    };
    for (const auto& c : cases) {
        unlink(kConf.c_str());
        if (!c.before.empty()) writeConf(c.before);
        testing::internal::CaptureStdout();
        EXPECT_EQ(check_input_param_conf(), 0) << c.name;
        std::string log = testing::internal::GetCapturedStdout();
        // Read here, before the comparison below calls defaultRecord(), which overwrites the file
        // on disk.
        std::vector<uint8_t> after = readConf();
        ASSERT_EQ(after.size(), INPUT_PARAM_CONF_SIZE) << c.name;
        if (c.expectDefault) {
            EXPECT_EQ(after, defaultRecord()) << c.name;
        } else {
            // One resize expresses both outcomes: the 100-byte row grows with zeros and the
            // 4000-byte row loses its tail, while the good file stays as it is.
            std::vector<uint8_t> expect = c.before;
            expect.resize(INPUT_PARAM_CONF_SIZE, 0);
            EXPECT_EQ(after, expect) << c.name;
        }
        if (c.expectLog) EXPECT_NE(log.find(c.expectLog), std::string::npos) << c.name << ": " << log;
    }
}

// Puts a distinct value into many fields of a default record, loads it, and checks which ones
// reach cmdInfo. Some fields are stored in the file but deliberately not taken over by the loader,
// and those are expected at zero or empty.
TEST_F(Settings, LoaderLoadsWhatItShouldAndResetsTheRest) {
    std::vector<uint8_t> rec = defaultRecord();
    ipc_put_u32(rec.data(), IPC_OFF_RTMP_BITRATE, 4500);
    ipc_put_u32(rec.data(), IPC_OFF_NDI_BITRATE, 9000);
    rec[IPC_OFF_SCALE_TYPE] = 1;
    rec[IPC_OFF_RTMP_ENABLE] = 1;
    ipc_put_u32(rec.data(), IPC_OFF_AUDIO_TYPE, 2);
    ipc_put_u16(rec.data(), IPC_OFF_HDMI1_RATE, 44100);
    ipc_put_u16(rec.data(), IPC_OFF_HDMI2_RATE, 48000);
    ipc_put_u32(rec.data(), IPC_OFF_MODE, 1);
    ipc_put_u32(rec.data(), IPC_OFF_POX_TYPE, 3);
    ipc_put_u32(rec.data(), IPC_OFF_NDI_TYPE, 2);
    devInfo d;
    // The slot is edited in a local copy, which is also kept for the whole-record comparison at
    // the end. Copying the bytes avoids using a devInfo pointer into a byte buffer that may not be
    // aligned for it.
    memcpy(&d, rec.data() + IPC_OFF_DEVINFO + 3 * sizeof(devInfo), sizeof d);
    strcpy(d.format, "h264");
    strcpy(d.size, "1280x720");
    d.width = 1280;
    d.height = 720;
    d.rotation = 270;
    d.noDisplay = 1;
    memcpy(rec.data() + IPC_OFF_DEVINFO + 3 * sizeof(devInfo), &d, sizeof d);
    rec[IPC_OFF_MAIN_INDEX] = 3;
    rec[IPC_OFF_PVW_INDEX] = 2;
    // The four URL fields are 512 bytes apart. All of them are filled so that the empty lists
    // expected below cannot be explained by an empty file.
    for (int i = 0; i < 4; ++i) strcpy(reinterpret_cast<char*>(rec.data() + IPC_OFF_RTMP_URLS + i * 512), "rtmp://x/y");
    memset(rec.data() + IPC_OFF_NDI_NAME, 0, 64);
    strcpy(reinterpret_cast<char*>(rec.data() + IPC_OFF_NDI_NAME), "Studio A");
    ipc_put_u32(rec.data(), IPC_OFF_DRM_MODE, 2);
    ipc_put_u32(rec.data(), IPC_OFF_NDI_DEC_TYPE, 1);
    writeConf(rec);

    cmdInfo.encGop = 77;  // not in the file: stays as it was
    ASSERT_EQ(read_input_param_from_conf(), 0);
    EXPECT_EQ(cmdInfo.rtmpBitrate, 4500u);
    EXPECT_EQ(cmdInfo.ndiBitrate, 9000u);
    EXPECT_EQ(cmdInfo.encBitrate, 4500u) << "pushType 1 takes the RTMP bitrate";
    EXPECT_EQ(cmdInfo.scaleType, 1);
    EXPECT_EQ(cmdInfo.rtmpEnable, 0) << "RTMP enable is stored, not loaded";
    EXPECT_TRUE(cmdInfo.rtmpUrls.empty());
    EXPECT_TRUE(rtmp_queue_url_bak.empty());
    EXPECT_EQ(cmdInfo.audioType, 2u);
    EXPECT_EQ(cmdInfo.hdmiAudioRate[0], 44100);
    EXPECT_EQ(cmdInfo.mode, 1u);
    EXPECT_EQ(cmdInfo.poxType, 3u);
    // The file holds 2 for this field and 1 for ndiDecType, so the zeros show that neither value
    // is taken from the file.
    EXPECT_EQ(cmdInfo.ndiType, 0u);
    EXPECT_EQ(cmdInfo.ndiDecType, 0u);
    EXPECT_EQ(cmdInfo.mainIndex, 3);
    EXPECT_EQ(cmdInfo.pvwIndex, 2);
    EXPECT_STREQ(cmdInfo.ndiName, "Studio A");
    EXPECT_EQ(cmdInfo.drmMode, 2u);
    EXPECT_EQ(cmdInfo.encGop, 77u);
    EXPECT_EQ(cmdInfo.pushType, 1u);
    // Compares every byte of the slot, which works because d began as a copy of the stored bytes.
    // The values written to it are valid, so the loader has nothing to correct.
    EXPECT_EQ(memcmp(&cmdInfo.devInfos[3], &d, sizeof d), 0);
    EXPECT_EQ(cmdInfo.devInfos[0].width, 0u) << "records are loaded whole";
}

// Source 1 uses the first HDMI rate and source 2 the second: with 44100 and 48000 stored, source 2
// must give 48000. The rows for 3, 6 and 7 store 48000 twice, so their expected 44100 cannot have
// come from either rate field.
TEST_F(Settings, VoiceSampleRateFollowsTheSource) {
    struct Case { uint32_t type; uint16_t r1, r2, expect; } cases[] = {
        {0, 44100, 44100, 44100}, {1, 44100, 48000, 44100}, {2, 44100, 48000, 48000},
        {3, 48000, 48000, 44100}, {6, 48000, 48000, 44100}, {7, 48000, 48000, 44100},
    };
    for (auto& c : cases) {
        cmdInfo.audioType = c.type;
        cmdInfo.hdmiAudioRate[0] = c.r1;
        cmdInfo.hdmiAudioRate[1] = c.r2;
        EXPECT_EQ(get_voice_sample_rate(), c.expect) << "source " << c.type;
    }
}

TEST_F(Settings, PatchChangesOnlyItsOwnBytes) {
    // Each row is a field's offset and the raw bytes put there, low byte first: 0x10 0x27 is
    // 10000, 0x20 0x4e is 20000 and 0x44 0xac is 44100. Some rows cover two neighbouring fields in
    // one patch. A devInfo takes 168 bytes with the rotation at 164, so slot 2's rotation lies 2 *
    // 168 + 164 = 500 bytes into the slot table.
    struct Case { const char* writer; uint32_t off; std::vector<uint8_t> bytes; } cases[] = {
        {"RTMP bitrate", IPC_OFF_RTMP_BITRATE, {0x10, 0x27, 0, 0}},
        {"NDI bitrate", IPC_OFF_NDI_BITRATE, {0x20, 0x4e, 0, 0}},
        {"resolution", IPC_OFF_SCALE_TYPE, {2}},
        {"RTMP enable", IPC_OFF_RTMP_ENABLE, {1}},
        {"audio source", IPC_OFF_AUDIO_TYPE, {3, 0, 0, 0}},
        {"HDMI rates", IPC_OFF_HDMI1_RATE, {0x44, 0xac, 0x44, 0xac}},
        {"mode and corner", IPC_OFF_MODE, {1, 0, 0, 0, 2, 0, 0, 0}},
        {"NDI type", IPC_OFF_NDI_TYPE, {2, 0, 0, 0}},
        {"rotation of slot 2", IPC_OFF_DEVINFO + 2 * 168 + 164, {90, 0, 0, 0}},
        {"PGM and PVW slot", IPC_OFF_MAIN_INDEX, {2, 3}},
        {"RTMP URL 4", IPC_OFF_RTMP_URLS + 3 * 512, {'r', 't', 'm', 'p', 0}},
        {"NDI name", IPC_OFF_NDI_NAME, {'C', 'a', 'm', 0}},
        {"HDMI-out mode", IPC_OFF_DRM_MODE, {1, 0, 0, 0}},
        {"NDI receive kind", IPC_OFF_NDI_DEC_TYPE, {0, 0, 0, 0}},
    };
    for (auto& c : cases) {
        std::vector<uint8_t> before = defaultRecord();
        // Reserved bytes hold something of their own: a patch keeps it.
        before[4] = 0xAB;
        before[19] = 0xCD;
        before[25] = 0xEF;
        writeConf(before);
        // The engine loads the file at start; patches change that record.
        ASSERT_EQ(check_input_param_conf(), 0) << c.writer;
        // The callback edits the whole record in place. A result of 0 means the new file is
        // already there, so it can be read back straight away.
        ASSERT_EQ(patch_input_param_conf([&](uint8_t* rec) { memcpy(rec + c.off, c.bytes.data(), c.bytes.size()); }), 0)
            << c.writer;
        // The expected file is the planted one with just this row's bytes changed. Comparing whole
        // files catches a patch that disturbs a neighbouring field or clears a reserved byte.
        std::vector<uint8_t> expect = before;
        memcpy(expect.data() + c.off, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(readConf(), expect) << c.writer;
    }
}

// A patch changes an existing file and must not bring one into being. SetUp has removed the file,
// so the call must fail, say so, and leave the path empty.
TEST_F(Settings, PatchWithoutFileFailsAndCreatesNothing) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(patch_input_param_conf([](uint8_t* rec) { rec[18] = 1; }), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("fopen error"), std::string::npos);
    EXPECT_FALSE(confExists());
}

TEST_F(Settings, InterruptedReplaceKeepsTheOldFile) {
    std::vector<uint8_t> before = defaultRecord();
    // Returning false from the hook abandons the replace after the new content was prepared but
    // before it takes the file's name.
    g_input_param_before_rename = [] { return false; };  // power cut before the rename
    // Filling the record with 0xFF, stamp included, makes even a partly applied change visible in
    // the comparison below.
    EXPECT_EQ(patch_input_param_conf([](uint8_t* rec) { memset(rec, 0xFF, 3181); }), -1);
    g_input_param_before_rename = nullptr;
    EXPECT_EQ(readConf(), before);
    // The next start must accept the surviving file as it is. A "rebuild" message would mean that
    // the interrupted save had cost the user the settings.
    testing::internal::CaptureStdout();
    check_input_param_conf();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("rebuild"), std::string::npos) << log;
}

// Plants values outside their ranges and text fields without a terminator, all under a valid
// stamp. The loader must still succeed, put a default in place of each bad number, cut each text
// to its field, and log the numbers it replaced.
TEST_F(Settings, DamagedValuesFallBackToDefaults) {
    std::vector<uint8_t> rec = defaultRecord();
    ipc_put_u32(rec.data(), IPC_OFF_AUDIO_TYPE, 9);
    ipc_put_u32(rec.data(), IPC_OFF_MODE, 2);
    ipc_put_u32(rec.data(), IPC_OFF_POX_TYPE, 7);
    // The offsets used from here on are relative to slot 0, and adding 168 moves on to slot 1.
    uint8_t* d0 = rec.data() + IPC_OFF_DEVINFO;
    ipc_put_u32(d0, 164, 45);                       // rotation
    ipc_put_u32(d0 + 168, 152, 3840);               // slot 1 width
    ipc_put_u32(d0 + 168, 156, 2160);               // slot 1 height
    // The four text fields lie back to back: 100 bytes from offset 1, 20 from 101, 20 from 121 and
    // 10 from 141. Filling them all leaves no NUL between offsets 1 and 150, so a copy that trusts
    // the terminator would run on into the next field.
    memset(d0 + 1, 'A', 100);                       // device text without NUL
    memset(d0 + 101, 'B', 20);
    memset(d0 + 121, 'C', 20);
    memset(d0 + 141, 'D', 10);
    memset(rec.data() + IPC_OFF_NDI_NAME, 'N', 64);  // name without NUL
    writeConf(rec);
    testing::internal::CaptureStdout();
    ASSERT_EQ(read_input_param_from_conf(), 0);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(cmdInfo.audioType, 1u);
    EXPECT_EQ(cmdInfo.mode, 0u);
    EXPECT_EQ(cmdInfo.poxType, 0u);
    EXPECT_EQ(cmdInfo.devInfos[0].rotation, 0u);
    // An oversized picture drops both dimensions, so the slot is not left with a width from one
    // source and a height from another.
    EXPECT_EQ(cmdInfo.devInfos[1].width, 0u);
    EXPECT_EQ(cmdInfo.devInfos[1].height, 0u);
    // The last byte of each field is given up for the terminator: 100 bytes leave 99 characters,
    // 20 leave 19, 10 leave 9, and the 64-byte name leaves 63.
    EXPECT_EQ(strlen(cmdInfo.devInfos[0].device), 99u);
    EXPECT_EQ(strlen(cmdInfo.devInfos[0].format), 19u);
    EXPECT_EQ(strlen(cmdInfo.devInfos[0].size), 19u);
    EXPECT_EQ(strlen(cmdInfo.devInfos[0].fps), 9u);
    EXPECT_EQ(strlen(cmdInfo.ndiName), 63u);
    for (const char* field : {"audioType", "mode", "poxType", "rotation", "size"})
        EXPECT_NE(log.find(field), std::string::npos) << field << " not logged: " << log;
}

// Files of any length and content: the check and the loader never crash and
// leave a 3181-byte file with the right stamp.
TEST_F(Settings, AnyFileContentIsSurvived) {
    // A fixed seed gives the same 200 files on each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (int i = 0; i < 200; ++i) {
        // Lengths run from 0 to 4999 and so fall on both sides of the 3181-byte record.
        size_t len = rng() % 5000;
        std::vector<uint8_t> junk(len);
        for (auto& b : junk) b = (uint8_t)rng();
        // Random bytes hardly ever form the right stamp, and such files are simply rebuilt. Giving
        // every third file a valid stamp lets junk values reach the loader. The length test keeps
        // the four stamp bytes inside the buffer.
        if (len >= 4 && (i % 3 == 0)) ipc_put_u32(junk.data(), 0, 3181);
        writeConf(junk);
        testing::internal::CaptureStdout();
        ASSERT_EQ(check_input_param_conf(), 0);
        ASSERT_EQ(read_input_param_from_conf(), 0);
        // The text is not needed, but the capture must be ended in each round because googletest
        // allows one stdout capture at a time.
        testing::internal::GetCapturedStdout();
        std::vector<uint8_t> after = readConf();
        ASSERT_EQ(after.size(), INPUT_PARAM_CONF_SIZE);
        EXPECT_EQ(ipc_get_u32(after.data(), 0), 3181u);
        // The values are random, so the checks are on ranges: whatever the file held, the loaded
        // settings must stay within what the rest of the engine accepts.
        EXPECT_LE(cmdInfo.audioType, 7u);
        EXPECT_LE(cmdInfo.mode, 1u);
        EXPECT_LE(cmdInfo.poxType, 3u);
        EXPECT_LT(strlen(cmdInfo.ndiName), 64u);
        for (auto& d : cmdInfo.devInfos) {
            EXPECT_LT(strlen(d.device), sizeof d.device);
            EXPECT_LE(d.width, 1920u);
        }
    }
}

}  // namespace

namespace {

// Bytes that steer the pipeline: a record's slot index and its no-display
// byte. The loader makes each record describe its own slot and reads any
// no-display byte other than 0 or 1 as damage (shown), logging both.
TEST_F(Settings, RecordsDescribeTheirOwnSlotAndNoDisplayIsAFlag) {
    // Each row damages the index or no-display byte of one slot, or leaves both valid. The stored
    // index never wins over the slot's position: a 2 found in slot 5 becomes 5.
    struct Case {
        const char* name;
        int slot;
        uint8_t index, noDisplay;
        uint8_t wantNoDisplay;
        const char* log;
    } cases[] = {
        {"index 7", 1, 7, 0, 0, "slot 1 index 7, using 1"},
        {"index 0 (a short file's zeros)", 1, 0, 0, 0, "slot 1 index 0, using 1"},
        {"index of another slot", 5, 2, 0, 0, "slot 5 index 2, using 5"},
        {"no-display 7", 1, 1, 7, 0, "slot 1 no-display 7 out of range, using 0"},
        {"no-display 1 stays", 3, 3, 1, 1, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> rec = defaultRecord();
        uint8_t* d = rec.data() + IPC_OFF_DEVINFO + c.slot * sizeof(devInfo);
        d[offsetof(devInfo, index)] = c.index;
        d[offsetof(devInfo, noDisplay)] = c.noDisplay;
        writeConf(rec);
        // Starts each row from constructor values, so a correction made for the previous row
        // cannot hide one that is missing now.
        resetCmdInfo();
        testing::internal::CaptureStdout();
        ASSERT_EQ(read_input_param_from_conf(), 0) << c.name;
        std::string log = testing::internal::GetCapturedStdout();
        // Checks all slots, since the damaged one must be corrected without disturbing the others.
        for (int s = 0; s < INPUT_SLOT_COUNT; ++s) EXPECT_EQ(cmdInfo.devInfos[s].index, s) << c.name;
        EXPECT_EQ(cmdInfo.devInfos[c.slot].noDisplay, c.wantNoDisplay) << c.name;
        EXPECT_EQ(input_hidden(&cmdInfo.devInfos[c.slot]), c.wantNoDisplay != 0) << c.name;
        // A row without a log text demands silence: valid bytes must not produce a message about
        // the settings file.
        if (c.log)
            EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
        else
            EXPECT_EQ(log.find("input_param.conf"), std::string::npos) << c.name << ": " << log;
    }
}

// Every reader of the no-display byte takes any non-zero value as "hidden".
TEST(NoDisplayFlag, AnyNonZeroByteHides) {
    devInfo d{};
    // The values 2, 7 and 255 separate a test for non-zero from a test for exactly 1, which would
    // show those inputs as visible.
    for (int v : {0, 1, 2, 7, 255}) {
        d.noDisplay = (uint8_t)v;
        EXPECT_EQ(input_hidden(&d), v != 0) << v;
    }
}

// A settings path that is not a regular file, or a stale file that cannot be
// replaced: the engine runs on the default record in memory, says so once,
// and neither reads, blocks on nor replaces what is there.
TEST_F(Settings, UnusableSettingsPathGivesDefaultsInMemory) {
    alarm(60);  // a FIFO read would block for ever: end the program instead
    struct Case {
        const char* name;
        // An ASSERT inside this callback leaves just the callback, not the test. The stat after
        // the call catches a path that could not be set up.
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        {"FIFO", [] { ASSERT_EQ(mkfifo(kConf.c_str(), 0644), 0); }, "is a FIFO"},
        {"directory", [] { ASSERT_EQ(mkdir(kConf.c_str(), 0755), 0); }, "is a directory"},
        {"wrong stamp, cannot be rewritten",
         [] {
             std::vector<uint8_t> rec = defaultRecord();
             ipc_put_u32(rec.data(), IPC_OFF_STAMP, 3180);
             // Mode 1 and main slot 3 differ from the defaults checked below, so a loader that
             // read this rejected file would be noticed.
             ipc_put_u32(rec.data(), IPC_OFF_MODE, 1);
             rec[IPC_OFF_MAIN_INDEX] = 3;
             writeConf(rec);
             // Installed last, because defaultRecord() above still has to put its own file in
             // place.
             g_input_param_before_rename = [] { return false; };  // every replace fails
         },
         "has a wrong stamp and cannot be rewritten"},
    };
    for (const Case& c : cases) {
        // Between them the two calls clear whatever the previous row left: unlink removes a file
        // or FIFO, rmdir an empty directory. The one that does not apply fails without effect.
        unlink(kConf.c_str());
        rmdir(kConf.c_str());
        c.make();
        struct stat st;
        ASSERT_EQ(stat(kConf.c_str(), &st), 0);
        mode_t kind = st.st_mode & S_IFMT;
        // Reading a FIFO here would block the test itself.
        std::vector<uint8_t> before = kind == S_IFREG ? readConf() : std::vector<uint8_t>();
        resetCmdInfo();
        cmdInfo.audioType = 5;  // not the default: the loader must set it
        testing::internal::CaptureStdout();
        // All three calls report -1, yet the loader still fills cmdInfo with the defaults. Here
        // the result says that the file is unusable, not that the settings are.
        EXPECT_EQ(check_input_param_conf(), -1) << c.name;
        EXPECT_EQ(read_input_param_from_conf(), -1) << c.name;
        EXPECT_EQ(patch_input_param_conf([](uint8_t* rec) { rec[IPC_OFF_SCALE_TYPE] = 2; }), -1) << c.name;
        std::string log = testing::internal::GetCapturedStdout();
        g_input_param_before_rename = nullptr;
        std::string line = "input_param.conf: " + kConf + " " + c.reason + ", running on the default settings\n";
        EXPECT_NE(log.find(line), std::string::npos) << c.name << ": " << log;
        // The first and last occurrence coincide only if the line appears once in the output of
        // all three calls together.
        EXPECT_EQ(log.find(line), log.rfind(line)) << c.name << ": logged more than once";
        EXPECT_NE(log.find("fopen error"), std::string::npos) << c.name << ": the patch is refused";
        // The default file's values.
        EXPECT_EQ(cmdInfo.audioType, 1u) << c.name;
        EXPECT_EQ(cmdInfo.mode, 0u) << c.name;
        EXPECT_EQ(cmdInfo.mainIndex, 0) << c.name;
        EXPECT_EQ(cmdInfo.pvwIndex, 1) << c.name;
        EXPECT_EQ(cmdInfo.rtmpBitrate, 6000u) << c.name;
        EXPECT_STREQ(cmdInfo.ndiName, "Derudiri") << c.name;
        for (int s = 0; s < INPUT_SLOT_COUNT; ++s) EXPECT_EQ(cmdInfo.devInfos[s].index, s) << c.name;
        ASSERT_EQ(stat(kConf.c_str(), &st), 0) << c.name;
        // The path must hold the same kind of object as before, which shows that a FIFO or
        // directory was not swapped for a regular file.
        EXPECT_EQ(st.st_mode & S_IFMT, kind) << c.name << ": replaced";
        if (kind == S_IFREG) EXPECT_EQ(readConf(), before) << c.name << ": left as it was";
    }
    rmdir(kConf.c_str());
    unlink(kConf.c_str());
    // A usable file again: the next start uses it.
    writeConf(defaultRecord());
    // Being refused is not permanent: once a usable file is back, a new check succeeds and patches
    // are accepted again.
    EXPECT_EQ(check_input_param_conf(), 0);
    EXPECT_EQ(patch_input_param_conf([](uint8_t* rec) { rec[IPC_OFF_SCALE_TYPE] = 2; }), 0);
    // Cancels the pending alarm, which would otherwise end the program in the middle of a later
    // test.
    alarm(0);
}

// The temporary file of the replace has a name of its own: a link planted at
// a name is not written through, and a file left by a power cut is not in the
// way.
TEST_F(Settings, TemporaryFileIsNeverWrittenThroughALink) {
    // A fixed, predictable name beside the settings file, where each row plants something before a
    // save.
    const std::string tmp = kConf + ".tmp";
    const std::string target = kRoot + "/elsewhere";
    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"link to a file", [&] { ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0); }},
        {"dangling link", [&] { ASSERT_EQ(symlink((kRoot + "/nowhere").c_str(), tmp.c_str()), 0); }},
        {"stale file", [&] {
             std::ofstream(tmp) << "half a record";
         }},
    };
    for (const Case& c : cases) {
        std::ofstream(target, std::ios::trunc) << "precious";
        // Built before anything is planted, so the patch is the one save that meets the planted
        // name.
        std::vector<uint8_t> rec = defaultRecord();
        unlink(tmp.c_str());
        c.plant();
        // Compared before and after instead of expecting an empty list, because tests that
        // interrupt a replace can leave temporary files of their own beside the settings file.
        const std::vector<std::string> leftBefore = testsupport::stored_file_leftovers(kConf);
        ASSERT_EQ(patch_input_param_conf([](uint8_t* r) { r[IPC_OFF_SCALE_TYPE] = 2; }), 0) << c.name;
        std::ifstream t(target);
        std::string content((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, "precious") << c.name << ": the link's target was written";
        struct stat st;
        // The dangling link points at this name. Its absence proves that the save did not create a
        // file by following the link.
        EXPECT_NE(lstat((kRoot + "/nowhere").c_str(), &st), 0) << c.name << ": created through a link";
        EXPECT_EQ(testsupport::stored_file_leftovers(kConf), leftBefore) << c.name << ": temporary file left behind";
        rec[IPC_OFF_SCALE_TYPE] = 2;
        EXPECT_EQ(readConf(), rec) << c.name;
        ASSERT_EQ(lstat(kConf.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    }
    unlink(target.c_str());
}

// A settings save that the disk holds (its temporary file's fsync does not
// return) while a camera's re-open saves the mode it chose, on the camera's
// capture thread: the command thread's next save still comes back within its
// bound, as late, and once the disk lets go the file holds both changes.
TEST_F(Settings, StalledSaveOfACameraReopenHoldsNoOtherSave) {
    using namespace std::chrono;
    writeConf(defaultRecord());
    ASSERT_EQ(check_input_param_conf(), 0);
    remove_stored_file_leftovers(kConf);  // what the power-cut cases left
    // Static, so the hook below can reach them without capturing anything. They are set again by
    // hand because static initialisation happens once, even if the test is repeated in the same
    // process.
    static std::atomic<bool> stalled{false}, release{false};
    stalled = false;
    release = false;
    // Holds a save just before its rename until release is set, then lets it go on. Since release
    // stays true, the later save passes through without waiting.
    g_input_param_before_rename = [] {
        stalled = true;
        // Bounded, so a failing test still ends.
        for (auto end = steady_clock::now() + seconds(60); !release && steady_clock::now() < end;) usleep(1000);
        return true;
    };
    // Camera 1 offers only 1280x720 MJPEG: its re-open changes the stored mode.
    setenv("UVC_MODES_VIDEO20", "MJPG:1280x720@30", 1);
    devInfo cam = cmdInfo.devInfos[1];
    strcpy(cam.device, "/dev/video20");
    // The thread uses cam by reference, so it has to be joined before this test's locals go away.
    std::thread capture([&] { change_uvc_input_param(&cam); });
    for (auto end = steady_clock::now() + seconds(30); !stalled && steady_clock::now() < end;) usleep(1000);
    ASSERT_TRUE(stalled.load()) << "the camera's save reached the disk";

    // The command thread saves the preview slot, as a select does.
    auto save = std::async(std::launch::async,
                           [] { return patch_input_param_conf([](uint8_t* r) { r[IPC_OFF_PVW_INDEX] = 3; }); });
    // The 15 seconds are this test's limit for an answer, taken while the camera's save is still
    // held. It is recorded now and checked after the release.
    bool answered = save.wait_for(seconds(15)) == std::future_status::ready;
    // Must come before the join and before save.get(), which could otherwise wait until the hook's
    // own 60-second limit runs out.
    release = true;
    capture.join();
    EXPECT_TRUE(answered) << "the command thread's save waited for the stalled one";
    // PATCH_LATE is distinct from failure: the change was accepted and reaches the file after the
    // call has returned.
    EXPECT_EQ(save.get(), PATCH_LATE);

    std::vector<uint8_t> conf;
    const size_t cam1 = IPC_OFF_DEVINFO + sizeof(devInfo);
    // The late write has no completion signal here, so the file is polled for up to 30 seconds
    // until the preview slot reads 3.
    for (auto end = steady_clock::now() + seconds(30); steady_clock::now() < end; usleep(10000)) {
        conf = readConf();
        if (conf.size() == INPUT_PARAM_CONF_SIZE && conf[IPC_OFF_PVW_INDEX] == 3) break;
    }
    ASSERT_EQ(conf.size(), INPUT_PARAM_CONF_SIZE);
    EXPECT_EQ(conf[IPC_OFF_PVW_INDEX], 3) << "the late save landed";
    // The camera saved slot 1 and the command thread saved the preview slot. Finding both shows
    // that neither save wrote back an old copy of the record over the other.
    EXPECT_STREQ((const char*)&conf[cam1 + offsetof(devInfo, size)], "1280x720") << "the camera's save landed";
    EXPECT_TRUE(testsupport::stored_file_leftovers(kConf).empty());
    g_input_param_before_rename = nullptr;
    unsetenv("UVC_MODES_VIDEO20");
}

// A file whose mode and owner belong to the system is replaced only when a
// regular file (or nothing) is at its path, and keeps its mode bits, the
// set-user-ID and set-group-ID bits too.
TEST(StoredFile, KeptModeReplacesOnlyARegularFileAndKeepsItsBits) {
    const std::string path = kRoot + "/rc.local", target = kRoot + "/rc.target", nowhere = kRoot + "/rc.nowhere";
    // For a replaced file, mode holds the expected permission bits, 0644 when nothing was there
    // before. For a row left alone it holds the file type, such as S_IFLNK.
    struct Row {
        const char* name;
        std::function<void()> plant;
        bool replaced;
        mode_t mode;  // of the replaced file, or the kind left in place
    } rows[] = {
        {"set-user-ID and set-group-ID program",
         [&] { std::ofstream(path) << "old"; chmod(path.c_str(), 06755); }, true, 06755},
        {"executable", [&] { std::ofstream(path) << "old"; chmod(path.c_str(), 0750); }, true, 0750},
        {"nothing there", [] {}, true, 0644},
        {"link to a file", [&] { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); }, false, S_IFLNK},
        {"dangling link", [&] { ASSERT_EQ(symlink(nowhere.c_str(), path.c_str()), 0); }, false, S_IFLNK},
        {"folder", [&] { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, false, S_IFDIR},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        unlink(path.c_str());
        rmdir(path.c_str());
        unlink(nowhere.c_str());
        std::ofstream(target, std::ios::trunc) << "precious";
        r.plant();
        EXPECT_EQ(replace_stored_file_keeping_mode(path, "new", 3), r.replaced);
        struct stat st;
        // lstat looks at the link itself. stat would follow it and report on the target, or fail
        // for a dangling link.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        if (r.replaced) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // The mask 07777 includes the set-user-ID and set-group-ID bits. With 0777, a result
            // of 0755 would pass for the expected 06755.
            EXPECT_EQ(st.st_mode & 07777, r.mode);
            std::string text;
            EXPECT_EQ(read_stored_file(path, 100, text), StoredRead::Ok);
            EXPECT_EQ(text, "new");
        } else {
            EXPECT_EQ(st.st_mode & S_IFMT, r.mode) << "left as it was";
        }
        std::string text;
        EXPECT_EQ(read_stored_file(target, 100, text), StoredRead::Ok);
        EXPECT_EQ(text, "precious") << "the link's target was written";
        EXPECT_NE(lstat(nowhere.c_str(), &st), 0) << "created through a link";
        EXPECT_TRUE(testsupport::stored_file_leftovers(path).empty());
    }
    unlink(path.c_str());
    rmdir(path.c_str());
    unlink(target.c_str());
}

// What a kill during a write leaves (the temporary files of that file) is
// removed; anything else beside it, or planted at such a name, stays.
TEST(StoredFile, LeftoversOfAKilledWriteAreRemovedAndNothingElse) {
    const std::string dir = kRoot + "/leftovers";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string path = dir + "/input_param.conf";
    auto file = [&](const std::string& name) { std::ofstream(dir + "/" + name) << "x"; };
    // Two of these names are leftovers of this file: its own name, ".tmp-" and six characters. The
    // others miss by one detail each: no suffix, three characters instead of six, another file's
    // name, or a different ending.
    for (const char* name : {"input_param.conf", "input_param.conf.tmp-Ab12Cd", "input_param.conf.tmp-000000",
                             "input_param.conf.tmp", "input_param.conf.tmp-abc", "other.conf.tmp-Ab12Cd",
                             "input_param.conf.bak"})
        file(name);
    // The link and the directory below have matching names but are not regular files, so they must
    // stay. The link's target must survive as well.
    ASSERT_EQ(symlink((dir + "/other.conf.tmp-Ab12Cd").c_str(), (dir + "/input_param.conf.tmp-Link01").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/input_param.conf.tmp-Dir001").c_str(), 0755), 0);

    EXPECT_EQ(remove_stored_file_leftovers(path), 2);
    std::vector<std::string> left;
    if (DIR* d = opendir(dir.c_str())) {
        for (struct dirent* e; (e = readdir(d));)
            if (e->d_name[0] != '.') left.push_back(e->d_name);
        closedir(d);
    }
    // readdir returns entries in no fixed order, so they are sorted before being compared with the
    // sorted list.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"input_param.conf", "input_param.conf.bak", "input_param.conf.tmp",
                                              "input_param.conf.tmp-Dir001", "input_param.conf.tmp-Link01",
                                              "input_param.conf.tmp-abc", "other.conf.tmp-Ab12Cd"}));
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// Writers of one stored file in several threads, with a reader beside them:
// every read is one writer's whole text, and the last write is what stays.
TEST(StoredFile, WritersOfOneFileTakeTurns) {
    const std::string path = kRoot + "/turns.txt";
    // Written before the reader starts, so that a failed read can be counted as an error from the
    // first round on.
    ASSERT_TRUE(write_stored_file(path, "start", 5, 0644));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::string text;
            // A whole text is either "start" or 1000 copies of one letter. A wrong length shows a
            // partial write, and a second letter shows two writers mixed. The length is tested
            // first, so text[0] is not looked at when the text is empty.
            if (read_stored_file(path, 4096, text) != StoredRead::Ok) ++torn;
            else if (text != "start" && (text.size() != 1000 || text.find_first_not_of(text[0]) != std::string::npos))
                ++torn;
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    // Four writers with the letters a to d make 50 writes each, 200 in all, competing for one
    // path.
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 50; ++i) {
                std::string text(1000, (char)('a' + w));
                if (!write_stored_file(path, text.data(), text.size(), 0644)) ++failed;
            }
        });
    // The writers are joined before done is set, so the reader keeps checking for as long as
    // writes are under way.
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(testsupport::stored_file_leftovers(path).empty());
    // Four bytes over a 1000-byte text: had the old content not been replaced as a whole, its tail
    // would still be there.
    ASSERT_TRUE(write_stored_file(path, "last", 4, 0644));
    std::string text;
    ASSERT_EQ(read_stored_file(path, 4096, text), StoredRead::Ok);
    EXPECT_EQ(text, "last");
    unlink(path.c_str());
}

}  // namespace
