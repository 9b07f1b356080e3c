// What the engine's whole output (standard output and error, librtmp's and
// FFmpeg's lines included) says about stream addresses: for every form an
// address can carry its secret in, the secret never appears, however the
// engine, librtmp or the resolver cut the address; librtmp's option list
// is logged once per address, not at every attempt.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "RtmpEngineKit.h"

using namespace rtmpkit;

namespace {

TEST(RtmpLog, NoAddressFormPutsItsSecretInTheLog) {
    TempDir root;
    write_settings(root, settings_with_output(2));
    EngineRun run;
    run.start(root, camera_clip("testsrc.avi", "testsrc2=size=640x360:rate=30"));
    if (HasFatalFailure()) return;
    // Nothing listens on port 1 and no name resolves in the test's
    // namespace: every connect fails, and is logged, every 2 s.
    struct Row {
        const char* form;
        std::string address;  // the secret is the text "s<n>-secret-key"
    };
    auto secret = [](int n) { return "s" + std::to_string(n) + "-secret-key"; };
    const std::vector<Row> rows = {
        {"a '\\' for the '/', no port", "rtmp://127.0.0.1\\" + secret(0)},
        {"the key as user name", "rtmp://" + secret(1) + ":1@127.0.0.1/live/x"},
        {"the key after a ';' in the host", "rtmp://h;" + secret(2) + "/live/x"},
        {"the key as an option name", "rtmp://127.0.0.1:1/live/x " + secret(3) + "=1"},
        {"the key as application with a further segment", "rtmp://127.0.0.1:1/" + secret(4) + "/x/y"},
        {"the key as the SOCKS host", "rtmp://127.0.0.1:1/live/x socks=" + secret(5) + ":1080"},
        {"the key as password", "rtmp://user:" + secret(6) + "@127.0.0.1:1/live/x"},
        {"the key as the only segment", "rtmp://127.0.0.1:1/" + secret(7)},
    };
    // Too short to mask wherever they appear: the lines about their
    // address must not carry them.
    const std::vector<Row> shortRows = {
        {"a 2-character user and password", "rtmp://Zq:pw@127.0.0.1:1/live/x"},
        {"a 2-character host piece of a malformed address", "rtmp://Zq:pw/live/x"},
        {"a key of 5 digits", "rtmp://127.0.0.1:1/live/48213"},
    };
    std::vector<Row> all = rows;
    all.insert(all.end(), shortRows.begin(), shortRows.end());
    for (size_t from = 0; from < all.size(); from += 4) {
        std::vector<std::string> list;
        for (size_t i = from; i < all.size() && i < from + 4; ++i) list.push_back(all[i].address);
        ASSERT_TRUE(run.command(f0b4(run.nextSerial(), 1, quoted_list(list))).got);
        // Three attempts of every slot at least.
        sleep(7);
    }
    // librtmp refused the option of row 3 at every attempt: its option list
    // was logged once.
    EXPECT_EQ(count(run.engine->output(), "Valid RTMP options are:"), 1u);
    ASSERT_TRUE(run.command(f0b4(run.nextSerial(), 0, "")).got);
    run.stop();
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(count(run.output, secret((int)i)), 0u) << rows[i].form;
    EXPECT_EQ(count(run.output, "secret-key"), 0u) << run.output;
    // As words of their own (other words may hold these letters).
    auto words = [&](const std::string& w) {
        size_t n = 0;
        for (size_t at = run.output.find(w); at != std::string::npos; at = run.output.find(w, at + 1))
            n += (at == 0 || !isalnum((unsigned char)run.output[at - 1])) &&
                 (at + w.size() >= run.output.size() || !isalnum((unsigned char)run.output[at + w.size()]));
        return n;
    };
    for (const char* w : {"Zq", "pw", "48213"}) EXPECT_EQ(words(w), 0u) << w << "\n" << run.output;
    // The lines are still there, with what may be shown.
    EXPECT_NE(run.output.find("url:rtmp://127.0.0.1:1/live\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("url:rtmp://(address not shown)\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("RTMP host not found: "), std::string::npos) << run.output;
}

}  // namespace
