// shellrelay: runs the engine's shell commands and answers each with the
// first line of its output, over the relay message queue.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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
    int id = open_relay_queue();
    if (id < 0) {
        puts("create msg error ");
        return -1;
    }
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
