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

size_t count_lines(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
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
        waitServing();
    }
    // Serving once it has made itself known to clients.
    static void waitServing() {
        auto end = Clock::now() + std::chrono::seconds(10);
        while (!relay_daemon_present() && Clock::now() < end) usleep(2000);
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

// Without the daemon every call fails without waiting for an answer and
// leaves nothing queued; the log says so once, not once per call. A
// restarted daemon answers each call with its own text.
TEST_F(ShellRelay, DeadDaemonFailsAtOnceThenRestart) {
    stopDaemon();
    std::string log;
    for (long ch : {14L, 6L, 17L, 14L}) {
        auto t0 = Clock::now();
        Answer a = ask("echo lost", 128, ch);
        EXPECT_EQ(a.result, -1);
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(RELAY_REPLY_TIMEOUT_MS)) << "waited for an answer";
        log += a.log;
    }
    EXPECT_EQ(count_lines(log, "no shellrelay daemon"), 1u) << log;
    EXPECT_EQ(log.find("no answer"), std::string::npos) << log;
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(id_popen_msg, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qnum, 0u) << "requests left queued for a later daemon";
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

// A queue made by another user (here uid 1000, with a request already in
// it) is never used: whoever may remove it makes its own instead, and the
// waiting request is never run; a daemon that may not remove it refuses to
// start with one line saying why.
TEST_F(ShellRelay, ForeignQueueIsNeverUsed) {
    stopDaemon();
    struct Case {
        const char* name;
        bool daemon;     // the daemon opens it (else the engine's opener, here)
        uid_t runAs;     // the daemon's user
        bool serves;
        const char* line;
    } cases[] = {
        {"root daemon removes it", true, 0, true, "removed; a new one is used"},
        {"engine side removes it", false, 0, true, "removed; a new one is used"},
        {"daemon of another user refuses", true, 1001, false, "cannot be removed: refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove_queue();
        std::string marker = root_.file("pwned");
        unlink(marker.c_str());
        pid_t maker = fork();
        if (maker == 0) {
            if (setgid(1000) != 0 || setuid(1000) != 0) _exit(2);
            int id = msgget(popen_queue_key(), IPC_CREAT | 0666);
            if (id < 0) _exit(3);
            PopenMsg m;
            memset(&m, 0, sizeof m);
            m.mtype = 6;
            snprintf(m.text, sizeof m.text, "touch %s", marker.c_str());
            _exit(msgsnd(id, &m, POPEN_MSG_TEXT, 0) == 0 ? 0 : 4);
        }
        int st = 0;
        ASSERT_EQ(waitpid(maker, &st, 0), maker);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        std::string log;
        if (c.daemon) {
            daemon_.reset(new EngineProcess());
            std::string as = std::to_string(c.runAs);
            ASSERT_TRUE(daemon_->start("/usr/bin/setpriv", root_.path(), {},
                                       {"--reuid=" + as, "--regid=" + as, "--clear-groups", SHELLRELAY_BINARY}));
            if (!c.serves) {
                int status = daemon_->wait(std::chrono::seconds(10));
                ASSERT_NE(status, -1);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
            } else {
                waitServing();
            }
            log = daemon_->output();
        } else {
            RelayOpen r = open_relay_queue_checked();
            EXPECT_GE(r.id, 0);
            log = r.line;
            startDaemon();
        }
        EXPECT_EQ(count_lines(log, c.line), 1u) << log;
        int id = msgget(popen_queue_key(), 0);
        struct msqid_ds ds;
        ASSERT_GE(id, 0);
        ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
        if (c.serves) {
            EXPECT_EQ(ds.msg_perm.cuid, 0u);
            EXPECT_EQ(ds.msg_perm.uid, 0u);
            id_popen_msg = id;
            EXPECT_EQ(ask("echo mine").text, "mine");
        } else {
            EXPECT_EQ(ds.msg_perm.cuid, 1000u) << "left as it was";
        }
        struct stat sb;
        EXPECT_NE(stat(marker.c_str(), &sb), 0) << "the other user's request was run";
        stopDaemon();
    }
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
