// btappsend run as a process under a temporary device root, talking to a
// stream listener the test makes at "<root>/data/bsa/config/socket_<app>".
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "EngineProcess.h"

using namespace testsupport;

namespace {

struct ToolRun {
    int status;
    std::string out;
};

ToolRun run_tool(const std::string& root, const std::vector<std::string>& args) {
    EngineProcess p;
    EXPECT_TRUE(p.start(BTAPPSEND_BINARY, root, {}, args));
    int st = p.wait(std::chrono::seconds(30));
    return {st, p.output()};
}

bool exited_zero(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// A listening socket at path; -1 on failure.
int listen_at(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Accepts one connection and reads until the peer closes (bounded).
std::string accept_and_read(int lfd) {
    struct pollfd p = {lfd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return "<no connection>";
    int c = accept(lfd, nullptr, nullptr);
    std::string got;
    char buf[256];
    while (true) {
        struct pollfd q = {c, POLLIN, 0};
        if (poll(&q, 1, 20000) != 1) break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
    }
    close(c);
    return got;
}

class BtAppSend : public ::testing::Test {
protected:
    TempDir root;
    std::string sock(const std::string& app) { return root.file("data/bsa/config/socket_" + app); }
    void SetUp() override { root.mkdirs("data/bsa/config"); }
};

TEST_F(BtAppSend, SendsTheMessageBytesToTheAppSocket) {
    int lfd = listen_at(sock("audio"));
    ASSERT_GE(lfd, 0);
    std::string got;
    std::thread peer([&] { got = accept_and_read(lfd); });
    ToolRun r = run_tool(root.path(), {"audio", "play"});
    peer.join();
    close(lfd);
    EXPECT_TRUE(exited_zero(r.status)) << r.status;
    EXPECT_EQ(r.out, "send msg:play to app_audio\n");
    EXPECT_EQ(got, "play");  // no terminator, no newline
}

TEST_F(BtAppSend, FailuresPrintTheirLinesAndExitZero) {
    struct Row {
        std::vector<std::string> args;
        std::string out;
    };
    const std::string longApp(120, 'x');
    const std::vector<Row> rows = {
        // Nobody listens.
        {{"audio", "play"},
         "send msg:play to app_audio\nsetup_socket_client: can not connect to socket\nfail to connect server socket\n"},
        // Too few arguments: silence.
        {{"audio"}, ""},
        {{}, ""},
        // A name that would not fit the socket address is refused, not cut.
        {{longApp, "play"},
         "send msg:play to app_" + longApp + "\nsocket path for app_" + longApp +
             " is longer than 107 characters\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.empty() ? "(no args)" : row.args[0]);
        ToolRun r = run_tool(root.path(), row.args);
        EXPECT_TRUE(exited_zero(r.status)) << r.status;
        EXPECT_EQ(r.out, row.out);
    }
}

// A peer that goes away before the message is sent must not kill the tool
// with SIGPIPE. The close races the tool's send, so several rounds.
TEST_F(BtAppSend, PeerThatClosesFirstStillExitsZero) {
    int lfd = listen_at(sock("hfp"));
    ASSERT_GE(lfd, 0);
    const std::string big(100000, 'm');  // larger than one read: the send outlives the close
    for (int round = 0; round < 10; ++round) {
        std::thread peer([&] {
            struct pollfd p = {lfd, POLLIN, 0};
            if (poll(&p, 1, 20000) == 1) close(accept(lfd, nullptr, nullptr));
        });
        ToolRun r = run_tool(root.path(), {"hfp", round % 2 ? big : std::string("x")});
        peer.join();
        ASSERT_TRUE(exited_zero(r.status)) << "round " << round << " status " << r.status << "\n" << r.out;
    }
    close(lfd);
}

}  // namespace
