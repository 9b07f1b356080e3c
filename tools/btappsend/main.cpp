// btappsend APP MESSAGE: sends MESSAGE (its bytes alone) to the Bluetooth
// stack's application APP over its local stream socket
// "/data/bsa/config/socket_APP", then exits. Every failure is reported on
// standard output and the exit status is always 0.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kSocketPrefix = "/data/bsa/config/socket_";
constexpr socklen_t kAddressLength = 110;
constexpr size_t kMaxPath = 107;  // sun_path holds 107 characters and a zero

// The device root prefix, as the engine's device_path does: tests and PC runs
// put the stack's sockets under a folder of their own.
std::string socket_path(const char* app) {
    const char* root = getenv("DEVICE_ROOT");
    std::string p = root ? root : "";
    return p + kSocketPrefix + app;
}

int setup_socket_client(const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        printf("%s: can not creat socket\n", "setup_socket_client");
        return -1;
    }
    struct sockaddr_un addr;
    static_assert(sizeof addr == kAddressLength, "the address is the family and a 108-byte path");
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (connect(fd, (struct sockaddr*)&addr, kAddressLength) < 0) {
        printf("%s: can not connect to socket\n", "setup_socket_client");
        close(fd);
        return -1;
    }
    return fd;
}

int socket_send(int fd, const char* data, size_t len) {
    if (fd < 0) {
        printf("%s: invalid sockfd\n", "socket_send");
        return -1;
    }
    // A peer that went away must not kill the tool with SIGPIPE.
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
        fflush(stdout);
        perror("send");
    }
    return (int)n;
}

[[maybe_unused]] int socket_recieve(int fd, char* buf, size_t size) {
    if (fd < 0) {
        printf("%s: invalid sockfd\n", "socket_recieve");
        return -1;
    }
    return (int)recv(fd, buf, size, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 0;
    const char* app = argv[1];
    const char* msg = argv[2];
    printf("send msg:%s to app_%s\n", msg, app);
    const std::string path = socket_path(app);
    if (path.size() > kMaxPath) {
        printf("socket path for app_%s is longer than %zu characters\n", app, kMaxPath);
        return 0;
    }
    int fd = setup_socket_client(path.c_str());
    if (fd < 0) {
        printf("fail to connect server socket\n");
        return 0;
    }
    socket_send(fd, msg, strlen(msg));
    close(fd);
    return 0;
}
