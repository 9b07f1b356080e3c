// The shellrelay daemon and the engine's relay client over the real System V
// queue (this program runs in its own IPC namespace).
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "EngineProcess.h"
#include "Globals.h"
#include "PopenMsg.h"
#include "ShellRelayClient.h"

using testsupport::EngineProcess;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

void remove_queue() {
    int id = msgget(popen_queue_key(), 0);
    if (id >= 0) msgctl(id, IPC_RMID, nullptr);
}

int queue_mode() {
    int id = msgget(popen_queue_key(), 0);
    struct msqid_ds ds;
    if (id < 0 || msgctl(id, IPC_STAT, &ds) != 0) return -1;
    return ds.msg_perm.mode & 0777;
}

struct Answer {
    int result;
    std::string text;
    std::string log;
};

Answer ask(const std::string& cmd, size_t size = 256, long channel = 6) {
    std::vector<char> out(size, 0);
    testing::internal::CaptureStdout();
    int r = returned_value_from_popen_command(cmd.c_str(), out.data(), size, channel);
    std::string log = testing::internal::GetCapturedStdout();
    return {r, std::string(out.data(), strnlen(out.data(), size)), log};
}

class ShellRelay : public testing::Test {
protected:
    void SetUp() override {
        remove_queue();
        startDaemon();
        id_popen_msg = open_relay_queue();
        ASSERT_GE(id_popen_msg, 0);
    }
    void TearDown() override {
        stopDaemon();
        remove_queue();
    }
    void startDaemon() {
        daemon_.reset(new EngineProcess());
        ASSERT_TRUE(daemon_->start(SHELLRELAY_BINARY, root_.path()));
        // Serving once it answers.
        auto end = Clock::now() + std::chrono::seconds(10);
        while (msgget(popen_queue_key(), 0) < 0 && Clock::now() < end) usleep(2000);
    }
    void stopDaemon() {
        if (!daemon_) return;
        daemon_->signal(SIGKILL);
        daemon_->wait();
        daemon_.reset();
    }
    TempDir root_;
    std::unique_ptr<EngineProcess> daemon_;
};

TEST_F(ShellRelay, AnswersFirstOutputLine) {
    const std::string line150(150, 'x');
    struct Case {
        const char* name;
        std::string cmd;
        size_t size;
        long channel;
        int result;
        std::string text;
        const char* log;
    } cases[] = {
        {"echo", "echo hello", 256, 6, 0, "hello", ""},
        {"no output", "true", 256, 6, 0, "", ""},
        {"150 characters", "echo " + line150, 256, 6, 0, std::string(98, 'x'), ""},
        {"version line", "printf '2.7.13\\n'", 128, 18, 0, "2.7.13", ""},
        {"only the first line", "printf 'one\\ntwo\\n'", 128, 18, 0, "one", ""},
        {"answer as long as the buffer", "echo hello", 5, 14, -1, "", "error:"},
        {"missing command", "no-such-command-here", 256, 7, 0, "", ""},
        {"command over 511 characters", "echo " + std::string(507, 'y'), 256, 6, -1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = ask(c.cmd, c.size, c.channel);
        EXPECT_EQ(a.result, c.result) << a.log;
        EXPECT_EQ(a.text, c.text);
        if (*c.log) {
            EXPECT_NE(a.log.find(c.log), std::string::npos) << a.log;
        }
        EXPECT_TRUE(daemon_->running()) << daemon_->output();
    }
    // Null arguments.
    char out[8];
    testing::internal::CaptureStdout();
    EXPECT_EQ(returned_value_from_popen_command(nullptr, out, sizeof out, 6), -1);
    EXPECT_EQ(returned_value_from_popen_command("echo x", nullptr, 8, 6), -1);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("param error:"), std::string::npos) << log;
}

// 512 bytes with no terminator: the daemon reads 511 characters of it and
// answers; the queue's lower request types are served after it.
TEST_F(ShellRelay, RequestWithoutTerminatorIsAnswered) {
    PopenMsg m;
    m.mtype = 9;
    memset(m.text, ' ', sizeof m.text);
    memcpy(m.text, "echo raw", 8);
    ASSERT_EQ(msgsnd(id_popen_msg, &m, POPEN_MSG_TEXT, 0), 0);
    PopenMsg rep;
    memset(&rep, 0, sizeof rep);
    ssize_t n = -1;
    auto end = Clock::now() + std::chrono::seconds(10);
    while (n < 0 && Clock::now() < end) {
        n = msgrcv(id_popen_msg, &rep, POPEN_MSG_TEXT, popen_reply_type(9), IPC_NOWAIT);
        if (n < 0) usleep(2000);
    }
    ASSERT_GE(n, 0);
    EXPECT_STREQ(rep.text, "raw");
    EXPECT_TRUE(daemon_->running());
    EXPECT_EQ(ask("echo still").text, "still");
}

// Two threads asking at once on channels 6 and 14 each get their own answer.
TEST_F(ShellRelay, ConcurrentCallersGetTheirOwnAnswers) {
    for (int round = 0; round < 5; ++round) {
        Answer six, fourteen;
        std::thread a([&] {
            char out[256] = {0};
            six.result = returned_value_from_popen_command("sleep 0.1; echo six", out, sizeof out, 6);
            six.text = out;
        });
        std::thread b([&] {
            char out[100] = {0};
            fourteen.result = returned_value_from_popen_command("echo fourteen", out, sizeof out, 14);
            fourteen.text = out;
        });
        a.join();
        b.join();
        EXPECT_EQ(six.result, 0);
        EXPECT_EQ(six.text, "six");
        EXPECT_EQ(fourteen.result, 0);
        EXPECT_EQ(fourteen.text, "fourteen");
    }
}

// A caller that gave up leaves its reply behind: it is never run as a
// command, and the channel's next caller gets its own answer.
TEST_F(ShellRelay, LateReplyIsNeverRunNorTaken) {
    std::string marker = root_.file("pwned");
    std::string slow = "sleep " + std::to_string(RELAY_REPLY_TIMEOUT_MS / 1000 + 1) + "; echo touch " + marker;
    auto t0 = Clock::now();
    Answer late = ask(slow);
    auto waited = Clock::now() - t0;
    EXPECT_EQ(late.result, -1);
    EXPECT_NE(late.log.find("relay: no answer on channel 6"), std::string::npos) << late.log;
    EXPECT_LT(waited, std::chrono::milliseconds(RELAY_REPLY_TIMEOUT_MS + 2000));
    sleep(2);  // the daemon has answered the abandoned request by now
    Answer next = ask("echo fresh");
    EXPECT_EQ(next.result, 0);
    EXPECT_EQ(next.text, "fresh");
    EXPECT_EQ(ask("echo again").text, "again");
    struct stat st;
    EXPECT_NE(stat(marker.c_str(), &st), 0) << "a reply was run as a command";
}

// Without the daemon every call ends within its bound; the request it left
// is taken back, and a restarted daemon answers each call with its own text.
TEST_F(ShellRelay, DeadDaemonBoundedThenRestart) {
    stopDaemon();
    for (long ch : {6L, 17L}) {
        auto t0 = Clock::now();
        Answer a = ask("echo lost", 128, ch);
        EXPECT_EQ(a.result, -1);
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(RELAY_REPLY_TIMEOUT_MS + 2000));
    }
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(id_popen_msg, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qnum, 0u) << "abandoned requests stay queued";
    startDaemon();
    for (int i = 0; i < 10; ++i) {
        std::string word = "w" + std::to_string(i);
        Answer a = ask("echo " + word, 128, i % 2 ? 6 : 17);
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.text, word);
    }
}

// The queue is owner-only whichever side made it, and a looser one is
// tightened by either side.
TEST_F(ShellRelay, QueueIsOwnerOnly) {
    EXPECT_EQ(queue_mode(), 0600) << "made by the daemon";
    stopDaemon();
    remove_queue();
    ASSERT_GE(msgget(popen_queue_key(), IPC_CREAT | 0666), 0);
    ASSERT_EQ(queue_mode(), 0666);
    id_popen_msg = msgget(popen_queue_key(), 0);
    startDaemon();
    EXPECT_EQ(ask("echo up").text, "up");
    EXPECT_EQ(queue_mode(), 0600) << "tightened by the daemon";
    stopDaemon();
    remove_queue();
    ASSERT_GE(msgget(popen_queue_key(), IPC_CREAT | 0644), 0);
    EXPECT_GE(open_relay_queue(), 0);
    EXPECT_EQ(queue_mode(), 0600) << "tightened by the engine";
    remove_queue();
    EXPECT_GE(open_relay_queue(), 0);
    EXPECT_EQ(queue_mode(), 0600) << "made by the engine";
}

// A queue that cannot be made ends the daemon with its message.
TEST_F(ShellRelay, NoQueueEndsTheDaemon) {
    stopDaemon();
    remove_queue();
    std::string old;
    {
        std::ifstream f("/proc/sys/kernel/msgmni");
        f >> old;
    }
    {
        std::ofstream f("/proc/sys/kernel/msgmni");
        f << 0;
    }
    EngineProcess d;
    ASSERT_TRUE(d.start(SHELLRELAY_BINARY, root_.path()));
    int status = d.wait(std::chrono::seconds(10));
    {
        std::ofstream f("/proc/sys/kernel/msgmni");
        f << old;
    }
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_NE(d.output().find("create msg error \n"), std::string::npos) << d.output();
}

}  // namespace
