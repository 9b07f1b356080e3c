// Helpers for the shared-memory tests: remove the engine's objects so each
// test starts clean inside its own IPC namespace, and read their state.
#pragma once
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstdint>

inline void removeDisplayIpc() {
    for (key_t k : {4101, 5100, 5101, 5102, 5103}) {
        int id = shmget(k, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    int s = semget(1234, 0, 0);
    if (s >= 0) semctl(s, 0, IPC_RMID);
}

struct SegInfo {
    bool exists = false;
    size_t size = 0;
    unsigned mode = 0;
};

inline SegInfo segInfo(key_t key) {
    SegInfo i;
    int id = shmget(key, 0, 0);
    struct shmid_ds ds;
    if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0) {
        i.exists = true;
        i.size = ds.shm_segsz;
        i.mode = ds.shm_perm.mode & 0777;
    }
    return i;
}

inline int semValue(int num) {
    int id = semget(1234, 0, 0);
    return id < 0 ? -1 : semctl(id, num, GETVAL);
}
