// shellrelay: runs the engine's shell commands and answers each with the
// first line of its output, over the relay message queue.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "PopenMsg.h"

namespace {

// Sends a reply without ever blocking on a full queue: replies nobody took
// (their callers gave up) of the same channel make room first; a reply that
// still finds no room is dropped and its caller times out.
bool send_reply(int id, PopenMsg* rep) {
    for (int tries = 0; tries < 100; ++tries) {
        if (msgsnd(id, rep, POPEN_MSG_TEXT, IPC_NOWAIT) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return false;
        PopenMsg stale;
        if (msgrcv(id, &stale, POPEN_MSG_TEXT, rep->mtype, IPC_NOWAIT | MSG_NOERROR) < 0) usleep(10000);
    }
    printf("reply dropped: queue full (type %ld)\n", rep->mtype);
    return true;
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    RelayOpen q = open_relay_queue_checked();
    if (!q.line.empty()) fputs(q.line.c_str(), stdout);
    if (q.id < 0) {
        // A foreign queue has said why in its own line.
        if (q.line.empty()) puts("create msg error ");
        return -1;
    }
    int id = q.id;
    // Clients wait for answers only while a daemon is known to serve.
    std::string why;
    if (relay_announce_presence(&why) != 0) {
        fputs(why.empty() ? "relay presence error \n" : why.c_str(), stdout);
        return -1;
    }
    if (!why.empty()) fputs(why.c_str(), stdout);
    for (;;) {
        PopenMsg req;
        memset(&req, 0, sizeof req);
        // Requests only: replies carry types above POPEN_MAX_REQUEST_TYPE.
        if (msgrcv(id, &req, POPEN_MSG_TEXT, -POPEN_MAX_REQUEST_TYPE, MSG_NOERROR) < 0) {
            if (errno == EINTR) continue;
            puts("receive msg error ");
            return -1;
        }
        uint32_t seq = popen_get_seq(&req);  // also terminates the text
        char line[100];
        memset(line, 0, sizeof line);
        FILE* p = popen(req.text, "r");
        if (!p) {
            // A transient fork failure: answer empty and keep serving.
            printf("popen error:%s, %d, %s\n", "main", 43, req.text);
        } else {
            if (fgets(line, sizeof line, p)) {
                size_t n = strlen(line);
                if (n > 0) line[n - 1] = '\0';
            }
            pclose(p);
        }
        PopenMsg rep;
        memset(&rep, 0, sizeof rep);
        rep.mtype = popen_reply_type(req.mtype);
        memcpy(rep.text, line, sizeof line);
        popen_put_seq(&rep, seq);
        if (!send_reply(id, &rep)) {
            puts("send msg error ");
            return -1;
        }
    }
}
