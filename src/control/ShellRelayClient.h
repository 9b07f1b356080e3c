// Client of the shell-command relay daemon (shellrelay): runs a shell
// command there and returns the first line of its output. Also the remount
// of the recording disk, which is built on it.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <string>

// One caller of the relay: its message type, its command text (paths are
// device paths; callers put them through device_path and shell_quote) and
// the size of the buffer it reads the answer into.
struct RelayChannel {
    long type;
    const char* command;
    size_t answerSize;
};
constexpr RelayChannel RELAY_TYPEC_GPIO{3, "cat /sys/class/gpio/gpio39/value", 100};
constexpr RelayChannel RELAY_ANALOG_GPIO{5, "cat /sys/class/gpio/gpio126/value", 128};
constexpr RelayChannel RELAY_RECORD_DISK{
    6, "df | grep '/media/usb' | awk '{print $4,$6}' | sort -n | tail -n 1 | awk '{print $2}'", 256};
// %s: the recording disk's mount point, quoted.
constexpr RelayChannel RELAY_DISK_FSTYPE{7, "df -T | grep -w %s | awk '{print $2}'", 256};
constexpr RelayChannel RELAY_BATTERY1{14, "cat /sys/class/battery/battery_value/batteryvalue", 100};
constexpr RelayChannel RELAY_BATTERY2{15, "cat /sys/class/battery1/battery1_value/batteryvalue1", 100};
constexpr RelayChannel RELAY_TYPEC_CMD_GPIO{16, "cat /sys/class/gpio/gpio39/value", 100};
// %s: the recording disk's mount point, quoted.
constexpr RelayChannel RELAY_DISK_DEVICE{17, "df | grep -w %s | awk '{print $1}'", 128};
constexpr RelayChannel RELAY_VERSION{18, "cat /etc/issue", 128};

// How long a call may take as a whole, its wait for the relay's lock
// included: well below the UI's 6 s command time-out, since the command
// thread asks the relay while the UI waits for its answer. Far above a
// command of the table (a cat of a sysfs file, a df), which takes
// milliseconds.
constexpr int RELAY_REPLY_TIMEOUT_MS = 2500;

// Serialises the relay's callers: one request is out at a time.
extern pthread_mutex_t mutex_orvx_popen;

// Runs cmd through the relay on channel. 0: the answer (shorter than size) is
// copied to the start of out, without terminator (callers zero out first).
// -1: null argument, a command over 511 characters, no daemon serving (at
// once, nothing sent), a queue failure, an answer that does not fit, or no
// answer within RELAY_REPLY_TIMEOUT_MS.
int returned_value_from_popen_command(const char* cmd, char* out, size_t size, long channel);

// The command text of a channel whose text takes the recording disk's mount
// point; "" when the path is not a "/media/usb" path of [A-Za-z0-9/_.-]
// (then the command is not run).
std::string relay_disk_command(const RelayChannel& ch, const std::string& mountPoint);
// Whether a disk path may go into a shell command text.
bool relay_disk_path_ok(const std::string& mountPoint);

// A device-root path as the device sees it: the root prefix removed.
std::string without_device_root(const std::string& rootedPath);

// After a recording: sync twice, then unmount and mount the recording disk
// again (record_save_usb_dir; its device from the relay, channel 17, asked
// first: without an answer nothing is unmounted). The status of the last
// shell command; -1 when the disk path is refused or the device is not
// known. Every failure is logged. The syncs wait for the disk as long as it
// stalls: only the recorder's disk worker calls this.
int umount_and_mount_disk();
