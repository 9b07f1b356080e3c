#include "CmdHandlerThread.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "LogSink.h"
#include "QtCmdLink.h"

namespace {

// Shared by the command thread and the handler thread; a handler left held
// at the end keeps it alive.
struct HandlerShared {
    std::mutex lock;  // guards next and stop only; never held across a call out
    std::condition_variable wake;
    std::shared_ptr<CommandJob> next;
    bool stop = false;
    std::atomic<bool> ending{false};
    // Test hook: the first command with these codes is held this long
    // before its handler runs (ENGINE_TEST_HOLD_COMMAND="0xC2/0x00",
    // ENGINE_TEST_HOLD_MS). Off unless both codes parse.
    int holdCommand = -1, holdData1 = -1;
    int64_t holdMs = 0;
    bool holdUsed = false;  // handler thread only
};

std::shared_ptr<HandlerShared> g_shared;
pthread_t g_thread;
bool g_running = false;

thread_local CommandJob* t_job = nullptr;

void read_hold_hook(HandlerShared& s) {
    const char* asked = getenv("ENGINE_TEST_HOLD_COMMAND");
    if (!asked || !*asked) return;
    char* end = nullptr;
    long c = strtol(asked, &end, 16);
    if (!end || *end != '/') return;
    long d1 = strtol(end + 1, &end, 16);
    if (!end || *end != '\0' || c < 0 || c > 0xFF || d1 < 0 || d1 > 0xFF) return;
    const char* ms = getenv("ENGINE_TEST_HOLD_MS");
    s.holdMs = ms && *ms ? atol(ms) : 20000;
    s.holdCommand = (int)c;
    s.holdData1 = (int)d1;
    orvx_printf("test hook: command 0x%02x/0x%02x is held %lld ms once\n", s.holdCommand, s.holdData1,
                (long long)s.holdMs);
}

// Holds the hooked command as a handler stuck in a wait would be held;
// lets go early when the engine ends.
void hold_if_hooked(HandlerShared& s, const CommandJob& job) {
    if (s.holdUsed || job.req.command != s.holdCommand || job.req.data1 != s.holdData1) return;
    s.holdUsed = true;
    orvx_printf("test hook: holding command 0x%02x/0x%02x\n", job.req.command, job.req.data1);
    wait_until(Deadline::in_ms_unclipped(s.holdMs), [&] { return s.ending.load(); }, 10000);
    orvx_printf("test hook: command 0x%02x/0x%02x let go\n", job.req.command, job.req.data1);
}

void run_job(HandlerShared& s, CommandJob& job) {
    t_job = &job;
    // The handler works on its own copies: the command thread goes on with
    // the next frames meanwhile.
    st_cmd_from_pc = job.req;
    st_cmd_to_pc = job.req;
    if (job.req.command == 0xF0) memcpy(data_block_from_pc, job.block, sizeof job.block);
    {
        // Every wait the handler makes ends with its command's budget.
        CommandBudget budget(job.budgetMs, job.arrivalUs);
        hold_if_hooked(s, job);
        job.handler();
    }
    t_job = nullptr;
    job.done.store(true, std::memory_order_release);
}

void* handler_thread(void* arg) {
    std::shared_ptr<HandlerShared> s = *static_cast<std::shared_ptr<HandlerShared>*>(arg);
    delete static_cast<std::shared_ptr<HandlerShared>*>(arg);
    orvx_printf("%s pid:%d,tid:%lu\r\n", "cmd_handler_task", (int)getpid(), (unsigned long)pthread_self());
    for (;;) {
        std::shared_ptr<CommandJob> job;
        {
            std::unique_lock<std::mutex> l(s->lock);
            // Idle: nobody waits for this thread while it has no command.
            s->wake.wait(l, [&] { return s->stop || s->next; });
            if (s->stop) break;
            job = std::move(s->next);
        }
        run_job(*s, *job);
    }
    return nullptr;
}

}  // namespace

void cmd_handler_thread_start() {
    if (g_running) return;
    g_shared = std::make_shared<HandlerShared>();
    read_hold_hook(*g_shared);
    auto* arg = new std::shared_ptr<HandlerShared>(g_shared);
    if (pthread_create(&g_thread, nullptr, handler_thread, arg) != 0) {
        delete arg;
        orvx_printf("cmd_handler_task: cannot start the handler thread\n");
        return;
    }
    g_running = true;
}

void cmd_handler_thread_stop(const Deadline& d) {
    if (!g_running) return;
    {
        std::lock_guard<std::mutex> l(g_shared->lock);
        g_shared->stop = true;
    }
    g_shared->ending = true;
    g_shared->wake.notify_all();
    if (!join_within(g_thread, d)) {
        orvx_printf("cmd_handler_task: a handler is still held at the end, left to the process's end\n");
        pthread_detach(g_thread);
    }
    g_running = false;
    g_shared.reset();
}

void cmd_handler_thread_submit(const std::shared_ptr<CommandJob>& job) {
    if (!g_running) {
        // No handler thread: the command is run here, as before there was one.
        HandlerShared none;
        run_job(none, *job);
        return;
    }
    {
        std::lock_guard<std::mutex> l(g_shared->lock);
        g_shared->next = job;
    }
    g_shared->wake.notify_one();
}

bool command_answered_for() {
    CommandJob* j = t_job;
    return j && j->claim.answered_for();
}

bool reply_may_go_out(const Command_TypeDef& reply, const char* text) {
    CommandJob* j = t_job;
    if (!j) return true;
    if (!j->claim.by_handler()) {
        orvx_printf("late answer to command 0x%02x/0x%02x not sent: %s\n", j->req.command, j->req.data1, text);
        return false;
    }
    if (!j->replied) {
        j->replied = true;
        j->reply = reply;
    }
    return true;
}
