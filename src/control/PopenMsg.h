// The shell-relay message queue, shared by the engine's client and the
// shellrelay daemon: message layout, key, how requests and replies are told
// apart and matched, and how the queue is opened.
//
// Requests travel under the caller's channel (1..999) with the command text,
// its terminator and then a 4-byte sequence number. The daemon reads only
// types up to 999 and answers under channel + 1000 with the first output
// line, its terminator and the request's sequence number, so a reply is
// never run as a command and a late reply is never taken for a newer one.
#pragma once
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>

struct PopenMsg {
    long mtype;
    char text[512];
};
// The size argument of msgsnd/msgrcv: the text part.
constexpr size_t POPEN_MSG_TEXT = 512;
// Longest command text a request carries.
constexpr size_t POPEN_MAX_COMMAND = POPEN_MSG_TEXT - 1;
// Request types are 1..POPEN_MAX_REQUEST_TYPE; a reply's type is the
// request's plus POPEN_REPLY_OFFSET.
constexpr long POPEN_MAX_REQUEST_TYPE = 999;
constexpr long POPEN_REPLY_OFFSET = 1000;

inline long popen_reply_type(long channel) { return channel + POPEN_REPLY_OFFSET; }

inline key_t popen_queue_key() { return ftok("/tmp", 'B'); }

// Length of the text in msg, never reading past the record: a record without
// a terminator is cut to POPEN_MAX_COMMAND characters.
inline size_t popen_text_length(PopenMsg* msg) {
    msg->text[POPEN_MAX_COMMAND] = '\0';
    return strlen(msg->text);
}

// The sequence number sits right after the text's terminator when there is
// room for it; 0 means "none" (a text too long to carry one).
inline void popen_put_seq(PopenMsg* msg, uint32_t seq) {
    size_t at = strlen(msg->text) + 1;
    if (at + sizeof seq <= POPEN_MSG_TEXT) memcpy(msg->text + at, &seq, sizeof seq);
}
inline uint32_t popen_get_seq(PopenMsg* msg) {
    size_t at = popen_text_length(msg) + 1;
    uint32_t seq = 0;
    if (at + sizeof seq <= POPEN_MSG_TEXT) memcpy(&seq, msg->text + at, sizeof seq);
    return seq;
}

// Opens (creating it when missing) the relay queue owner-only: its texts are
// run as shell commands. A queue that exists with a looser mode is tightened
// to 0600. The id, or -1.
inline int open_relay_queue() {
    int id = msgget(popen_queue_key(), IPC_CREAT | 0600);
    if (id < 0) return -1;
    struct msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) != 0) return -1;
    if ((ds.msg_perm.mode & 0777) != 0600) {
        ds.msg_perm.mode = (ds.msg_perm.mode & ~0777u) | 0600;
        if (msgctl(id, IPC_SET, &ds) != 0) return -1;
    }
    return id;
}
