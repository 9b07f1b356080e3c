// Thin interface to Linux input (evdev) devices, shared by the Bluetooth
// remote listener and the USB remote dongle thread: open, the identity
// ioctls (EVIOCGVERSION, EVIOCGNAME, EVIOCGBIT), writing LED events, waiting
// for and reading input_event records, close.
//
// The engine uses the system's devices unless EVDEV_FAKE_NAMES is set; then
// every "/dev/input/eventN" under the device root is taken to be a named
// pipe carrying input_event records, and the variable names the devices:
//   EVDEV_FAKE_NAMES='event3=Magicsee R1 Keyboard;event5=NYFZ USB DONGLE'
// A node missing from the list answers no name. Closing the pipe's last
// writer is a device that fails (read reports ENODEV); removing the pipe is
// an unplugged device. LED writes are logged, not sent down the pipe.
#pragma once
#include <linux/input.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

class EvdevIo {
public:
    virtual ~EvdevIo() = default;
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual ssize_t write(int fd, const void* buf, size_t n) = 0;
    // >0 readable (or failed: the next read says how), 0 time-out, -1 error.
    virtual int waitReadable(int fd, int timeoutMs) = 0;
    virtual ssize_t read(int fd, void* buf, size_t n) = 0;
};

// The interface in use: a test's, else the fake when EVDEV_FAKE_NAMES is
// set, else the system's.
EvdevIo& evdev_io();
// Installs io (nullptr: back to the default). The caller keeps ownership.
void set_evdev_io(EvdevIo* io);

// Looks through device_path("/dev/input/event0".."event31") for the first
// device whose name equals name (prefix: begins with it). Each candidate is
// opened read-only for its version, name and event-type bits and closed
// again; with verbose the path, version and name of each are logged.
// Returns the path, or "" when none matches.
std::string evdev_find_device(const char* name, bool prefix, bool verbose);

// Writes the 15 EV_LED events (codes 0..14, value 0) that switch a device's
// LEDs off.
void evdev_leds_off(int fd);

// The log text of an event's time: "%-24.24s.%06lu" of its ctime and
// microseconds.
std::string evdev_time_text(const struct input_event& ev);
