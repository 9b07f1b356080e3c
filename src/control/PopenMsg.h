// The shell-relay message queue, shared by the engine's client and the
// shellrelay daemon: message layout, key, how requests and replies are told
// apart and matched, how the queue is opened (ours alone), and how a client
// learns that a daemon serves it.
//
// Requests travel under the caller's channel (1..999) with the command text,
// its terminator and then a 4-byte sequence number. The daemon reads only
// types up to 999 and answers under channel + 1000 with the first output
// line, its terminator and the request's sequence number, so a reply is
// never run as a command and a late reply is never taken for a newer one.
#pragma once
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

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

// Whether an IPC object is ours alone: made by our user and owned by it. A
// queue made by another user may hold its requests, and its maker can read
// and rewrite it whatever its mode: it is never used.
inline bool relay_ipc_is_ours(const struct ipc_perm& p) {
    uid_t me = geteuid();
    return p.uid == me && p.cuid == me;
}

// Outcome of opening one of the relay's IPC objects.
struct RelayOpen {
    int id = -1;
    // Set when a foreign object was in the way: its owner and maker, and
    // whether it was removed (then id is our own new one).
    bool foreign = false;
    bool removed = false;
    uid_t ownerUid = 0, makerUid = 0;
    // One log line telling why id is -1 (empty for a plain IPC failure), or
    // that a foreign object was removed.
    std::string line;
};

// Gets the object of key through get(key, flags) and stat(id, ipc_perm*);
// one made by another user is removed when we may (rm), then made anew; one
// we may not remove is refused.
template <class Get, class Stat, class Rm>
inline RelayOpen relay_ipc_open_own(const char* what, Get get, Stat stat, Rm rm) {
    RelayOpen r;
    for (int tries = 0; tries < 3; ++tries) {
        int id = get(IPC_CREAT | 0600);
        if (id < 0) return r;
        struct ipc_perm perm;
        if (!stat(id, &perm)) return r;
        if (relay_ipc_is_ours(perm)) {
            r.id = id;
            if (r.foreign) {
                r.line = std::string(what) + " of uid " + std::to_string(r.ownerUid) + " (made by uid " +
                         std::to_string(r.makerUid) + ") removed; a new one is used\n";
            }
            return r;
        }
        r.foreign = true;
        r.ownerUid = perm.uid;
        r.makerUid = perm.cuid;
        if (!rm(id)) {
            r.line = std::string(what) + " belongs to uid " + std::to_string(perm.uid) + " (made by uid " +
                     std::to_string(perm.cuid) + "), not to uid " + std::to_string(geteuid()) +
                     ", and cannot be removed: refused\n";
            return r;
        }
        r.removed = true;
    }
    r.line = std::string(what) + " is made again by another user after each removal: refused\n";
    return r;
}

// Opens (creating it when missing) the relay queue owner-only: its texts are
// run as shell commands. A queue that exists with a looser mode is tightened
// to 0600; one made or owned by another user is removed, or refused when we
// may not remove it (see RelayOpen::line).
inline RelayOpen open_relay_queue_checked() {
    key_t key = popen_queue_key();
    RelayOpen r = relay_ipc_open_own(
        "the relay queue", [key](int flags) { return msgget(key, flags); },
        [](int id, struct ipc_perm* perm) {
            struct msqid_ds ds;
            if (msgctl(id, IPC_STAT, &ds) != 0) return false;
            *perm = ds.msg_perm;
            return true;
        },
        [](int id) { return msgctl(id, IPC_RMID, nullptr) == 0; });
    if (r.id < 0) return r;
    struct msqid_ds ds;
    if (msgctl(r.id, IPC_STAT, &ds) != 0) {
        r.id = -1;
        return r;
    }
    if ((ds.msg_perm.mode & 0777) != 0600) {
        ds.msg_perm.mode = (ds.msg_perm.mode & ~0777u) | 0600;
        if (msgctl(r.id, IPC_SET, &ds) != 0) r.id = -1;
    }
    return r;
}

// The queue's id, or -1 (no log line: callers that log use the checked form).
inline int open_relay_queue() { return open_relay_queue_checked().id; }

// The daemon's presence: a one-value semaphore set of the queue's key that
// each serving daemon raises by one with SEM_UNDO, so the kernel lowers it
// again when the daemon ends in whatever way. A client that finds it at 0
// (or missing, or not ours) knows nobody will answer and does not wait.
inline RelayOpen open_relay_presence_checked() {
    key_t key = popen_queue_key();
    return relay_ipc_open_own(
        "the relay presence semaphore", [key](int flags) { return semget(key, 1, flags); },
        [](int id, struct ipc_perm* perm) {
            struct semid_ds ds;
            if (semctl(id, 0, IPC_STAT, &ds) != 0) return false;
            *perm = ds.sem_perm;
            return true;
        },
        [](int id) { return semctl(id, 0, IPC_RMID) == 0; });
}

// Daemon side: counts this process as serving until it ends (or until
// relay_withdraw_presence). 0, or -1 with why in *line when given.
inline int relay_announce_presence(std::string* line = nullptr) {
    RelayOpen r = open_relay_presence_checked();
    if (line) *line = r.line;
    if (r.id < 0) return -1;
    struct sembuf up = {0, 1, SEM_UNDO};
    return semop(r.id, &up, 1) == 0 ? 0 : -1;
}
inline void relay_withdraw_presence() {
    int id = semget(popen_queue_key(), 1, 0);
    if (id < 0) return;
    struct sembuf down = {0, -1, (short)(SEM_UNDO | IPC_NOWAIT)};
    semop(id, &down, 1);
}

// Client side: whether a daemon of our own user serves the queue now.
inline bool relay_daemon_present() {
    int id = semget(popen_queue_key(), 1, 0);
    if (id < 0) return false;
    struct semid_ds ds;
    if (semctl(id, 0, IPC_STAT, &ds) != 0 || !relay_ipc_is_ours(ds.sem_perm)) return false;
    return semctl(id, 0, GETVAL) > 0;
}
