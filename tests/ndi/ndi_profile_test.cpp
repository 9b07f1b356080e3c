// The NDI profile file: defaults, item getters and setters, bounds, the
// device copy, damaged and over-long profiles, names as JSON, atomic
// rewrites that follow no link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include "ndi_dev_internal.h"
#include "ndi_test_root.h"
#include "StoredFileLeftovers.h"

namespace {

using nditest::profile_path;
using nditest::root;

// Returns the raw bytes, including the zero byte that ends a freshly created default file, so
// comparing two results with == also catches changes in layout.
std::string read_profile() { return root().readFile("root/.ndi/ndi-config.v1.json"); }
// Replaces the whole file and appends no zero byte, so a test can later compare the file with
// exactly the text it passed in.
void write_profile(const std::string& text) {
    root().mkdirs("root/.ndi");
    root().writeFile("root/.ndi/ndi-config.v1.json", text);
}

rapidjson::Document parse(const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.c_str());  // stops at a trailing zero byte
    // Not fatal: a parse error is reported with the text, but the document is still returned and
    // the caller carries on.
    EXPECT_FALSE(d.HasParseError()) << text;
    return d;
}

// The value at a JSON pointer as text ("<missing>" when absent).
std::string at(const rapidjson::Document& d, const char* pointer) {
    // Get returns null when any step of the path is absent, so "<missing>" for /ndi/groups/send
    // could also mean that groups itself is gone.
    const rapidjson::Value* v = rapidjson::Pointer(pointer).Get(d);
    if (!v) return "<missing>";
    if (v->IsString()) return v->GetString();
    if (v->IsBool()) return v->GetBool() ? "true" : "false";
    // Numbers outside the int range, fractions, objects, arrays and null all fall through to
    // "<other>", so an object that is present never passes for "<missing>".
    if (v->IsInt()) return std::to_string(v->GetInt());
    return "<other>";
}

// A file rewritten by a setter: four-blank pretty layout, no zero byte.
void expect_pretty(const std::string& text) {
    // The default file has tabs and a closing zero byte, so these two checks tell a file laid out
    // again by a setter from one that was only created.
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(text.find('\t'), std::string::npos);
    EXPECT_NE(text.find("\n    \"ndi\": {"), std::string::npos) << text;
}

class NdiProfile : public ::testing::Test {
protected:
    void SetUp() override {
        // Init keeps a profile that already exists, so the one left by the previous test has to go
        // first. The result is ignored because there may be no file yet.
        unlink(profile_path().c_str());
        ASSERT_EQ(NDI_Dev_Profile_Init(), 1);
    }
    // Runs even when a test stops at a fatal assertion, so neither a device nor the forced rename
    // failure can leak into the next test. Without the destroy, later getters would read the old
    // device's copy instead of the file.
    void TearDown() override {
        NDI_Dev_Destroy(1);
        unsetenv("NDI_PROFILE_FAIL_BEFORE_RENAME");
    }
};

TEST_F(NdiProfile, DefaultFileIsCreatedOnceWithTabsAndAZeroByte) {
    std::string text = read_profile();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\0');
    // The first zero byte is also the last byte, so there is exactly one.
    EXPECT_EQ(text.find('\0'), text.size() - 1);
    EXPECT_NE(text.find("\n\t\"ndi\": {\n\t\t\"machinename\": \"Orvex\","), std::string::npos) << text;
    // No run of four blanks anywhere: the default layout indents with tabs alone, unlike the one
    // expect_pretty checks.
    EXPECT_EQ(text.find("    "), std::string::npos);
    rapidjson::Document d = parse(text);
    const std::pair<const char*, const char*> defaults[] = {
        {"/ndi/machinename", "Orvex"},          {"/ndi/send/metadata", "< Orvex source/>"},
        {"/ndi/groups/send", "Public"},         {"/ndi/groups/recv", "Public"},
        {"/ndi/rudp/send/enable", "true"},      {"/ndi/rudp/recv/enable", "true"},
        {"/ndi/multicast/send/ttl", "1"},       {"/ndi/multicast/send/enable", "false"},
        {"/ndi/multicast/send/netmask", "255.255.0.0"}, {"/ndi/multicast/send/netprefix", "239.255.0.0"},
        {"/ndi/multicast/recv/enable", "true"}, {"/ndi/tcp/send/enable", "false"},
        {"/ndi/tcp/recv/enable", "false"},      {"/ndi/unicast/send/enable", "false"},
        {"/ndi/unicast/recv/enable", "false"},  {"/ndi/networks", "<missing>"},
        {"/ndi/adapters", "<missing>"},
    };
    for (auto& p : defaults) EXPECT_EQ(at(d, p.first), p.second) << p.first;

    // A second init must leave an existing profile alone byte for byte, even one that holds a
    // single item: the missing defaults are not filled in.
    write_profile("{\"ndi\":{\"machinename\":\"Kept\"}}");
    EXPECT_EQ(NDI_Dev_Profile_Init(), 1);
    EXPECT_EQ(read_profile(), "{\"ndi\":{\"machinename\":\"Kept\"}}");
}

TEST_F(NdiProfile, GetterBufferBounds) {
    char buf[64];
    EXPECT_EQ(NDI_Dev_Get_MachineName(buf, 6), 0);  // "Orvex" needs 6 bytes with its zero
    // Seven is the smallest length accepted for this five-character name: five characters, the
    // zero, and one byte more.
    EXPECT_EQ(NDI_Dev_Get_MachineName(buf, 7), 1);
    EXPECT_STREQ(buf, "Orvex");
    EXPECT_EQ(NDI_Dev_Get_MachineName(nullptr, 7), 0);
    // Item numbers 15 and -1 are both refused, although the buffer itself is fine.
    EXPECT_EQ(NDI_Dev_Get_Profile(nullptr, 15, buf, sizeof buf), 0);
    EXPECT_EQ(NDI_Dev_Get_Profile(nullptr, -1, buf, sizeof buf), 0);
    NDI_MULTICAST_INFO_T rec;
    // Item 9 is returned as a binary record, not text. It needs the full 40 bytes; one byte less
    // gives 0 rather than a partly filled record.
    EXPECT_EQ(NDI_Dev_Get_Profile(nullptr, 9, (char*)&rec, 39), 0);
    EXPECT_EQ(NDI_Dev_Get_Profile(nullptr, 9, (char*)&rec, 40), 1);
    EXPECT_EQ(rec.ttl, 1);
    EXPECT_STREQ(rec.netprefix, "239.255.0.0");
    EXPECT_EQ(NDI_Dev_Get_Profile(nullptr, 2, buf, sizeof buf), 0);  // absent item
    // Item 7 is a single byte holding the number 1, not the character '1', and has no closing
    // zero, so a length of 1 is enough. The buffer still starts with 'O' from the earlier name, so
    // the next check proves the write.
    EXPECT_EQ(NDI_Dev_Get_Profile(nullptr, 7, buf, 1), 1);
    EXPECT_EQ(buf[0], 1);
}

TEST_F(NdiProfile, AdaptersAreJoinedWithinTheEightBitLength) {
    std::string many;
    // Twelve distinct names of 30 letters, each with a leading comma to follow "x" in the array.
    // Joined they would take 1 + 12 * 31 = 373 characters, well over what an 8-bit length can
    // hold.
    for (int i = 0; i < 12; i++) many += ",\"" + std::string(30, (char)('a' + i)) + "\"";
    struct Case {
        const char* allowed;
        unsigned short length;
        int result;
        std::string text;
    } cases[] = {
        {"[\"eth0\",\"wlan0\",5,\"usb0\"]", 64, 1, "eth0,wlan0,usb0"},
        {"[\"eth0\",\"wlan0\",\"usb0\"]", 11, 1, "eth0,wlan0"},
        {"[5]", 64, 0, ""},
    };
    // Entries that are not strings are skipped, and an array with nothing else gives 0. With
    // length 11, "eth0,wlan0" (10 characters and the zero) fits exactly, and the next name is
    // dropped whole, not cut.
    for (const Case& c : cases) {
        write_profile(std::string("{\"ndi\":{\"adapters\":{\"allowed\":") + c.allowed + "}}}");
        char buf[64] = {0};
        EXPECT_EQ(NDI_Dev_Get_Profile(nullptr, 6, buf, c.length), c.result) << c.allowed;
        if (c.result) {
            EXPECT_EQ(std::string(buf), c.text);
        }
    }
    write_profile("{\"ndi\":{\"adapters\":{\"allowed\":[\"x\"" + many + "]}}}");
    char big[1000];
    // The fill makes untouched bytes recognisable. At most 254 characters and a zero occupy
    // indexes 0 to 254, so index 255 must still hold 0x55 although the caller offered 1000 bytes.
    memset(big, 0x55, sizeof big);
    EXPECT_EQ(NDI_Dev_Get_Profile(nullptr, 6, big, sizeof big), 1);
    EXPECT_LE(strlen(big), 254u);
    EXPECT_EQ(big[255], 0x55);  // nothing written past the 8-bit length
}

TEST_F(NdiProfile, SettersChangeOnlyTheirItemAndRelayTheFile) {
    char studio[] = "Studio";
    EXPECT_EQ(NDI_Dev_Set_GroupName(NDI_PROFILE_GROUP_SEND, studio), 1);
    rapidjson::Document d = parse(read_profile());
    EXPECT_EQ(at(d, "/ndi/groups/send"), "Studio");
    EXPECT_EQ(at(d, "/ndi/groups/recv"), "Public");
    expect_pretty(read_profile());

    char addr[] = "10.0.0.5", empty[] = "";
    // Switching the server on needs an address, so an empty one is refused. Switching it off below
    // takes none and removes the whole networks object, not just its discovery entry.
    EXPECT_EQ(NDI_Dev_Set_DiscServer(true, empty), 0);
    EXPECT_EQ(NDI_Dev_Set_DiscServer(true, addr), 1);
    EXPECT_EQ(at(parse(read_profile()), "/ndi/networks/discovery"), "10.0.0.5");
    char buf[32];
    EXPECT_EQ(NDI_Dev_Get_DiscServer(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "10.0.0.5");
    EXPECT_EQ(NDI_Dev_Set_DiscServer(false, nullptr), 1);
    EXPECT_EQ(at(parse(read_profile()), "/ndi/networks"), "<missing>");

    // An absent item: result 1, the document unchanged but re-laid.
    std::string before = read_profile();
    EXPECT_EQ(NDI_Dev_Set_Profile(nullptr, 2, "1.2.3.4", 7, 0), 1);
    // This compares the parsed documents, so the change from one layout to another does not count;
    // only the values must be equal.
    EXPECT_EQ(parse(read_profile()), parse(before));
    expect_pretty(read_profile());
    EXPECT_EQ(NDI_Dev_Set_Profile(nullptr, 15, "x", 1, 0), 0);
    EXPECT_EQ(NDI_Dev_Set_Profile(nullptr, 0, nullptr, 0, 0), 0);

    // With no groups in the file the group getter still succeeds and reports "Public" for both
    // directions, whereas NDI_Dev_Get_Profile returns 0 for an absent item.
    write_profile("{\"ndi\":{\"machinename\":\"M\"}}");
    char send[8], recv[8];
    EXPECT_EQ(NDI_Dev_Get_GroupName(send, sizeof send, recv, sizeof recv), 1);
    EXPECT_STREQ(send, "Public");
    EXPECT_STREQ(recv, "Public");
    EXPECT_EQ(NDI_Dev_Get_GroupName(nullptr, 0, nullptr, 0), 0);
}

TEST_F(NdiProfile, MulticastEnableDisableAndRefusal) {
    char prefix[] = "239.100.0.0", mask[] = "255.255.0.0", longPrefix[] = "239.100.100.1000";
    // Sixteen characters plus the zero make 17 bytes, one more than the 16-byte address buffers
    // used further down. The assertion keeps the test on that edge if the literal is edited.
    ASSERT_EQ(strlen(longPrefix), 16u);
    std::string before = read_profile();
    EXPECT_EQ(NDI_Dev_Set_MultiCast(true, 4, longPrefix, mask), 0);
    EXPECT_EQ(NDI_Dev_Set_MultiCast(true, 4, nullptr, mask), 0);
    // A refused call must not even lay the file out again: the raw bytes, tabs and zero byte
    // included, are compared.
    EXPECT_EQ(read_profile(), before);

    EXPECT_EQ(NDI_Dev_Set_MultiCast(true, 4, prefix, mask), 1);
    rapidjson::Document d = parse(read_profile());
    const std::pair<const char*, const char*> on[] = {
        {"/ndi/unicast/send/enable", "false"},     {"/ndi/unicast/recv/enable", "false"},
        {"/ndi/multicast/send/enable", "true"},    {"/ndi/multicast/send/ttl", "4"},
        {"/ndi/multicast/send/netmask", "255.255.0.0"}, {"/ndi/multicast/send/netprefix", "239.100.0.0"},
        {"/ndi/multicast/recv/enable", "true"},
    };
    for (auto& p : on) EXPECT_EQ(at(d, p.first), p.second) << p.first;
    // The starting values differ from the expected ones, so the checks below pass only if the
    // getter really writes its outputs.
    bool enable = false;
    int ttl = 0;
    char gotPrefix[16], gotMask[16];
    EXPECT_EQ(NDI_Dev_Get_MultiCast(&enable, &ttl, gotPrefix, sizeof gotPrefix, gotMask, sizeof gotMask), 1);
    EXPECT_TRUE(enable);
    EXPECT_EQ(ttl, 4);
    EXPECT_STREQ(gotPrefix, "239.100.0.0");
    EXPECT_STREQ(gotMask, "255.255.0.0");

    EXPECT_EQ(NDI_Dev_Set_MultiCast(false, 9, nullptr, nullptr), 1);
    d = parse(read_profile());
    const std::pair<const char*, const char*> off[] = {
        {"/ndi/unicast/send/enable", "true"},      {"/ndi/unicast/recv/enable", "true"},
        {"/ndi/multicast/send/enable", "false"},   {"/ndi/multicast/send/ttl", "4"},
        {"/ndi/multicast/send/netprefix", "239.100.0.0"}, {"/ndi/multicast/recv/enable", "false"},
    };
    for (auto& p : off) EXPECT_EQ(at(d, p.first), p.second) << p.first;
    expect_pretty(read_profile());
}

TEST_F(NdiProfile, SetWithADeviceChangesItsCopyAndTheFile) {
    NDI_DECODE_INFO_T info{1, 0};
    ASSERT_EQ(NDI_Dev_Init(NDI_MODE_DECODE, nullptr, &info), 1);
    char name[] = "Booth";
    EXPECT_EQ(NDI_Dev_Set_MachineName(name), 1);
    EXPECT_NE(std::string(g_ndi_dev.load()->profile_text).find("\"Booth\""), std::string::npos);
    EXPECT_EQ(at(parse(read_profile()), "/ndi/machinename"), "Booth");
    // Getters read the device copy while there is a device.
    write_profile("{\"ndi\":{\"machinename\":\"Elsewhere\"}}");
    char buf[16];
    EXPECT_EQ(NDI_Dev_Get_MachineName(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "Booth");
}

TEST_F(NdiProfile, OverLongSetIsRefused) {
    NDI_DECODE_INFO_T info{1, 0};
    ASSERT_EQ(NDI_Dev_Init(NDI_MODE_DECODE, nullptr, &info), 1);
    std::string before = read_profile();
    std::string deviceBefore = g_ndi_dev.load()->profile_text;
    std::string name(3000, 'n');
    EXPECT_EQ(NDI_Dev_Set_MachineName(&name[0]), 0);
    // The refusal has to come before either copy is touched: the file and the device's text must
    // both stay as they were, or the two would disagree.
    EXPECT_EQ(read_profile(), before);
    EXPECT_EQ(std::string(g_ndi_dev.load()->profile_text), deviceBefore);
    char buf[16];
    EXPECT_EQ(NDI_Dev_Get_MachineName(buf, sizeof buf), 1);  // still readable
}

// A damaged profile cannot be read, and the SDK would get it at every start:
// a set rebuilds it from the defaults plus the change, with one log line.
TEST_F(NdiProfile, DamagedOrOversizedProfileIsRebuiltByASet) {
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"damaged", "{ \"ndi\": { broken"},
        {"no ndi object", "{\"other\":{}}"},
        {"empty", ""},
        {"not UTF-8", "{\"ndi\":{\"machinename\":\"\xff\xfe\"}}"},
        {"2,048 bytes", "{\"ndi\":{\"machinename\":\"" + std::string(2048 - 26, 'x') + "\"}}"},
        {"oversized", "{\"ndi\":{\"machinename\":\"" + std::string(2100, 'x') + "\"}}"},
    };
    // The JSON around the name takes 26 bytes, so 2022 letters bring the text to exactly 2,048.
    // The index follows the order of the rows: a row inserted before this one has to shift it.
    ASSERT_EQ(cases[4].text.size(), 2048u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_profile(c.text);
        char buf[16];
        EXPECT_EQ(NDI_Dev_Get_MachineName(buf, sizeof buf), 0);
        EXPECT_EQ(read_profile(), c.text) << "a get does not touch the file";

        char studio[] = "Studio";
        // Only the set is captured, so the line counted below cannot come from the get before it.
        testing::internal::CaptureStderr();
        EXPECT_EQ(NDI_Dev_Set_GroupName(NDI_PROFILE_GROUP_SEND, studio), 1);
        std::string err = testing::internal::GetCapturedStderr();
        size_t first = err.find("rewritten from the defaults");
        EXPECT_NE(first, std::string::npos) << err;
        // The search resumes one character after the first hit, so any second line is found.
        EXPECT_EQ(err.find("rewritten from the defaults", first + 1), std::string::npos) << "one line\n" << err;

        std::string text = read_profile();
        rapidjson::Document d;
        // By default rapidjson does not check the encoding of strings; without this flag, bad
        // bytes carried over from the "not UTF-8" row would pass unnoticed.
        d.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str());
        ASSERT_FALSE(d.HasParseError()) << text;
        EXPECT_EQ(at(d, "/ndi/groups/send"), "Studio");
        EXPECT_EQ(at(d, "/ndi/groups/recv"), "Public");
        // Nothing is salvaged from the old text: even the rows whose JSON parses lose their own
        // machine name and get the default back.
        EXPECT_EQ(at(d, "/ndi/machinename"), "Orvex");
        EXPECT_EQ(at(d, "/ndi/multicast/send/netprefix"), "239.255.0.0");
        expect_pretty(text);
        EXPECT_EQ(NDI_Dev_Get_MachineName(buf, sizeof buf), 1);
    }

    // The device's copy, made from a damaged file, is rebuilt with the file.
    write_profile("{ broken");
    NDI_DECODE_INFO_T info{1, 0};
    // Init succeeds on a broken profile; the repair waits for the first set.
    ASSERT_EQ(NDI_Dev_Init(NDI_MODE_DECODE, nullptr, &info), 1);
    char booth[] = "Booth";
    EXPECT_EQ(NDI_Dev_Set_MachineName(booth), 1);
    EXPECT_EQ(at(parse(g_ndi_dev.load()->profile_text), "/ndi/machinename"), "Booth");
    EXPECT_EQ(at(parse(read_profile()), "/ndi/machinename"), "Booth");
}

// Whatever bytes a name brings, the file stays JSON and gives the name back.
TEST_F(NdiProfile, NamesAreWrittenAsValidUtf8Json) {
    char name[] = "A\"B\\C\n\x01\xff\xc3\xa9\xe2\x82";  // quote, backslash, controls, bad and cut sequences, é
    EXPECT_EQ(NDI_Dev_Set_MachineName(name), 1);
    std::string text = read_profile();
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str());
    ASSERT_FALSE(d.HasParseError()) << text;
    // Quote, backslash, newline and 0x01 come back unchanged, as does the valid pair c3 a9. Each
    // bad byte becomes its own U+FFFD (ef bf bd): one for ff, and two for the cut sequence e2 82.
    EXPECT_EQ(at(d, "/ndi/machinename"), "A\"B\\C\n\x01\xEF\xBF\xBD\xc3\xa9\xEF\xBF\xBD\xEF\xBF\xBD");
    char buf[64];
    EXPECT_EQ(NDI_Dev_Get_MachineName(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "A\"B\\C\n\x01\xEF\xBF\xBD\xc3\xa9\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A link planted where a temporary file could go is never written through.
TEST_F(NdiProfile, PlantedLinkAtTheTemporaryNameIsNotWrittenThrough) {
    std::string target = root().file("target.txt");
    root().writeFile("target.txt", "keep me");
    std::string tmp = profile_path() + ".tmp";
    ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
    char name[] = "Linked";
    // The occupied name must not make the set fail either: the change still has to reach the
    // profile.
    EXPECT_EQ(NDI_Dev_Set_MachineName(name), 1);
    EXPECT_EQ(root().readFile("target.txt"), "keep me");
    EXPECT_EQ(at(parse(read_profile()), "/ndi/machinename"), "Linked");
    EXPECT_TRUE(testsupport::stored_file_leftovers(profile_path()).empty()) << "temporary file left behind";
}

TEST_F(NdiProfile, InterruptedRewriteLeavesTheOldFile) {
    std::string before = read_profile();
    // Makes a rewrite fail just before the new file would replace the old one, so the setters
    // below must return 0 and leave the profile's bytes alone.
    setenv("NDI_PROFILE_FAIL_BEFORE_RENAME", "1", 1);
    char name[] = "Changed", prefix[] = "239.1.0.0", mask[] = "255.255.0.0";
    // A change the file does not hold did not happen.
    EXPECT_EQ(NDI_Dev_Set_MachineName(name), 0);
    EXPECT_EQ(NDI_Dev_Set_GroupName(NDI_PROFILE_GROUP_BOTH, name), 0);
    EXPECT_EQ(NDI_Dev_Set_MultiCast(true, 2, prefix, mask), 0);
    unsetenv("NDI_PROFILE_FAIL_BEFORE_RENAME");
    EXPECT_EQ(read_profile(), before);
    // The same call succeeds once the variable is gone, so the failed attempts left nothing behind
    // that blocks a later rewrite.
    EXPECT_EQ(NDI_Dev_Set_MachineName(name), 1);
    EXPECT_EQ(at(parse(read_profile()), "/ndi/machinename"), "Changed");
}

}  // namespace
