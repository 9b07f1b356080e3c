// Another process (user nobody when this one may switch to it) holding an
// exclusive flock on a folder until the destructor kills it: the lock a
// local user can take on any folder it can open.
#pragma once
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace testsupport {

class FolderLockHolder {
public:
    explicit FolderLockHolder(const std::string& dir) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        const char* path = dir.c_str();
        pid_ = fork();
        if (pid_ == 0) {
            close(p[0]);
            if (getuid() == 0 && setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0)
                (void)!setresuid(65534, 65534, 65534);
            int fd = open(path, O_RDONLY | O_DIRECTORY);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
            (void)!write(p[1], "L", 1);
            for (;;) pause();
        }
        close(p[1]);
        struct pollfd pf = {p[0], POLLIN, 0};
        char c;
        held_ = pid_ > 0 && poll(&pf, 1, 60000) == 1 && read(p[0], &c, 1) == 1;
        close(p[0]);
    }
    ~FolderLockHolder() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

}  // namespace testsupport
