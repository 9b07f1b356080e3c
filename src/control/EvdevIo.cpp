/*
 * Finds an input device by its name and performs the file calls on it through an interface that
 * can be swapped at run time. evdev_io() picks the implementation at each call: the installed one,
 * else a default chosen once from the environment. The scan opens each node, asks for its
 * identity, closes it and returns a path, so the caller opens the device again for reading. The
 * pipe-backed implementation answers the identity requests from a table of names and leaves
 * waiting and reading to the pipe itself.
 */
#include "EvdevIo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "DevicePath.h"
#include "ProcessServices.h"

namespace {

class SystemEvdevIo : public EvdevIo {
public:
    int open(const char* path, int flags) override { return ::open(path, flags); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
    ssize_t write(int fd, const void* buf, size_t n) override { return ::write(fd, buf, n); }
    int waitReadable(int fd, int timeoutMs) override {
        struct pollfd p = {fd, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs);
    }
    ssize_t read(int fd, void* buf, size_t n) override { return ::read(fd, buf, n); }
};

// Named pipes under the device root stand in for the event nodes.
class FifoEvdevIo : public EvdevIo {
public:
    // Splits at ';' and then at the first '=': "event3=A;event5=B" gives event3 -> A and event5 ->
    // B. An item without '=' is skipped, and a repeated node keeps its last name.
    explicit FifoEvdevIo(const char* names) {
        std::string s = names;
        size_t p = 0;
        while (p <= s.size()) {
            size_t end = s.find(';', p);
            if (end == std::string::npos) end = s.size();
            std::string item = s.substr(p, end - p);
            size_t eq = item.find('=');
            if (eq != std::string::npos) names_[item.substr(0, eq)] = item.substr(eq + 1);
            p = end + 1;
        }
    }
    // The caller's flags are ignored. The name is looked up by the last path component, so
    // "/x/dev/input/event3" finds "event3" under any device root.
    int open(const char* path, int flags) override {
        const char* base = strrchr(path, '/');
        base = base ? base + 1 : path;
        // Non-blocking: a pipe with no writer must not hang the open.
        int fd = ::open(path, O_RDONLY | O_NONBLOCK);
        if (fd < 0) return -1;
        std::lock_guard<std::mutex> l(lock_);
        auto it = names_.find(base);
        fdNames_[fd] = it == names_.end() ? std::string() : it->second;
        return fd;
    }
    int close(int fd) override {
        {
            std::lock_guard<std::mutex> l(lock_);
            // Forgotten before the close: once closed, the number can be handed to another
            // thread's open, whose new entry would be erased here.
            fdNames_.erase(fd);
        }
        return ::close(fd);
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        std::string name;
        {
            std::lock_guard<std::mutex> l(lock_);
            auto it = fdNames_.find(fd);
            if (it == fdNames_.end() || it->second.empty()) {
                errno = ENOTTY;
                return -1;
            }
            name = it->second;
        }
        if (request == EVIOCGVERSION) {
            *(int*)arg = EV_VERSION;
            return 0;
        }
        const unsigned size = _IOC_SIZE(request);
        // The request number carries the caller's buffer size, so only type and number are
        // compared; comparing whole requests would match a single size.
        if (_IOC_TYPE(request) == 'E' && _IOC_NR(request) == _IOC_NR(EVIOCGNAME(0))) {
            snprintf((char*)arg, size, "%s", name.c_str());
            return (int)std::min<size_t>(name.size() + 1, size);
        }
        if (_IOC_TYPE(request) == 'E' && _IOC_NR(request) == _IOC_NR(EVIOCGBIT(0, 0))) {
            memset(arg, 0, size);
            // Bit n of the answer stands for event type n: types 0, 1 and 2 make byte 0 0x07, and
            // EV_LED (17) is bit 1 of byte 2.
            if (size > 0) ((uint8_t*)arg)[0] = (1 << EV_SYN) | (1 << EV_KEY) | (1 << EV_REL);
            if (size > 2) ((uint8_t*)arg)[2] = 1 << (EV_LED - 16);
            return (int)size;
        }
        errno = ENOTTY;
        return -1;
    }
    ssize_t write(int fd, const void* buf, size_t n) override {
        if (n == sizeof(struct input_event)) {
            struct input_event ev;
            memcpy(&ev, buf, sizeof ev);
            orvx_printf("evdev fake fd %d write type %u code %u value %d\n", fd, ev.type, ev.code, ev.value);
        }
        // Reports full success without touching the descriptor, which open() made read-only.
        return (ssize_t)n;
    }
    int waitReadable(int fd, int timeoutMs) override {
        struct pollfd p = {fd, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs);
    }
    ssize_t read(int fd, void* buf, size_t n) override {
        ssize_t r = ::read(fd, buf, n);
        // A pipe that no writer has opened yet also reads as 0, so wait with waitReadable first.
        // An open but empty pipe gives -1 with EAGAIN, passed on unchanged.
        if (r == 0) {  // the last writer went away: the device is gone
            errno = ENODEV;
            return -1;
        }
        return r;
    }

private:
    std::mutex lock_;
    std::map<std::string, std::string> names_;
    std::map<int, std::string> fdNames_;
};

SystemEvdevIo g_system_io;
std::atomic<EvdevIo*> g_io{nullptr};

EvdevIo& default_io() {
    // Read once, at the first use of the default; later changes to the variable have no effect.
    static const char* names = getenv("EVDEV_FAKE_NAMES");
    if (!names || !*names) return g_system_io;
    static FifoEvdevIo fake(names);
    return fake;
}

}  // namespace

EvdevIo& evdev_io() {
    // Loaded once, so a concurrent set_evdev_io(nullptr) cannot slip in between the test and the
    // use.
    EvdevIo* io = g_io.load();
    return io ? *io : default_io();
}

void set_evdev_io(EvdevIo* io) { g_io.store(io); }

std::string evdev_find_device(const char* name, bool prefix, bool verbose) {
    EvdevIo& io = evdev_io();
    for (int i = 0; i < 32; ++i) {
        char node[64];
        snprintf(node, sizeof node, "/dev/input/event%d", i);
        const std::string path = device_path(node);
        int fd = io.open(path.c_str(), O_RDONLY);
        // Numbers can have gaps, so a node that does not open does not end the scan.
        if (fd < 0) continue;
        int version = 0;
        char devName[256] = {0};
        unsigned long bits[EV_MAX / (8 * sizeof(unsigned long)) + 1] = {0};
        io.ioctl(fd, EVIOCGVERSION, &version);
        // One byte less than the buffer keeps the last zero in place, so the name stays
        // terminated. A failed request leaves it empty.
        io.ioctl(fd, EVIOCGNAME(sizeof devName - 1), devName);
        io.ioctl(fd, EVIOCGBIT(0, sizeof bits), bits);
        io.close(fd);
        if (verbose) {
            orvx_printf("%s\n", path.c_str());
            orvx_printf("    evdev version: %d.%d.%d\n", version >> 16, (version >> 8) & 0xff, version & 0xff);
            orvx_printf("    name: %s\n", devName);
        }
        bool match = prefix ? strncmp(devName, name, strlen(name)) == 0 : strcmp(devName, name) == 0;
        // A nameless device is refused even when name is empty, which would otherwise match it.
        if (match && devName[0]) return path;
    }
    return std::string();
}

void evdev_leds_off(int fd) {
    for (int code = 0; code < 15; ++code) {
        struct input_event ev;
        memset(&ev, 0, sizeof ev);
        ev.type = EV_LED;
        ev.code = (uint16_t)code;
        ev.value = 0;
        evdev_io().write(fd, &ev, sizeof ev);
    }
}

std::string evdev_time_text(const struct input_event& ev) {
    time_t sec = ev.input_event_sec;
    char when[32] = {0};
    ctime_r(&sec, when);
    char text[64];
    // ctime_r ends its 24 characters with a newline, which the precision cuts off. Microseconds
    // are zero-padded: 5000 prints as ".005000".
    snprintf(text, sizeof text, "%-24.24s.%06lu", when, (unsigned long)ev.input_event_usec);
    return text;
}
