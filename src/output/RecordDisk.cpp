// The recording disk: which "/media/usb*" mount takes the recording, its file
// system, and the names of the files written there.
#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "DevicePath.h"
#include "Globals.h"
#include "ProcessServices.h"
#include "RecordState.h"
#include "ShellRelayClient.h"

char save_file_name[100] = {0};
char record_file_name_for_qt[100] = {0};
std::atomic<uint8_t> single_file_too_big_flag{0};

namespace {
// Guards record_file_name_for_qt; held only to copy the name.
std::mutex g_nameLock;
}  // namespace

std::string record_file_name() {
    std::lock_guard<std::mutex> l(g_nameLock);
    return std::string(record_file_name_for_qt, strnlen(record_file_name_for_qt, sizeof record_file_name_for_qt));
}

void set_record_file_name(const std::string& name) {
    std::lock_guard<std::mutex> l(g_nameLock);
    snprintf(record_file_name_for_qt, sizeof record_file_name_for_qt, "%s", name.c_str());
}

namespace {

// The answer as df gives it; a long one is not a mount we expect.
constexpr size_t kLongAnswer = 13;

bool list_dir(const std::string& dir, std::vector<std::string>* names) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    while (struct dirent* e = readdir(d)) names->push_back(e->d_name);
    closedir(d);
    return true;
}

// The number after the name's second underscore ("record_<second>_<n>..."),
// read bounded: -1 when there is none or it is beyond an int.
long long name_number(const std::string& name) {
    size_t first = name.find('_');
    if (first == 0 || first == std::string::npos) return -1;
    size_t second = name.find('_', first + 1);
    if (second == std::string::npos || second == first + 1) return -1;
    long long n = -1;
    for (size_t i = second + 1; i < name.size() && isdigit((unsigned char)name[i]); ++i) {
        n = (n < 0 ? 0 : n) * 10 + (name[i] - '0');
        if (n > INT_MAX) return -1;
    }
    return n;
}

}  // namespace

int get_saved_dir_for_record() {
    char answer[RELAY_RECORD_DISK.answerSize];
    memset(answer, 0, sizeof answer);
    record_save_usb_dir[0] = '\0';
    if (returned_value_from_popen_command(RELAY_RECORD_DISK.command, answer, sizeof answer,
                                          RELAY_RECORD_DISK.type) != 0)
        return -1;
    std::string disk = answer;
    if (disk.size() >= kLongAnswer) disk = "/media/usb0";
    if (disk.empty() || !relay_disk_path_ok(disk)) {
        orvx_printf("no recording disk (%s)\n", answer);
        return -1;
    }
    snprintf(record_save_usb_dir, sizeof record_save_usb_dir, "%s", device_path(disk).c_str());
    return 0;
}

std::string next_record_name(const struct tm& t, const std::vector<std::string>& existing) {
    char name[64], prefix[64];
    snprintf(name, sizeof name, "record_%d%02d%02d%02d%02d%02d.mp4", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    bool taken = false;
    for (const std::string& e : existing) taken = taken || e.compare(0, strlen(name), name) == 0;
    if (!taken) return name;
    snprintf(prefix, sizeof prefix, "record_%d%02d%02d%02d%02d%02d_", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    std::set<long long> numbers;
    for (const std::string& e : existing) {
        if (e.find(prefix) == std::string::npos || e.find("_.mp4") != std::string::npos) continue;
        long long n = name_number(e);
        if (n > 0) numbers.insert(n);
    }
    // One more than the largest; when that is beyond an int, the smallest
    // number not taken.
    long long next = numbers.empty() ? 1 : *numbers.rbegin() + 1;
    if (next > INT_MAX)
        for (next = 1; numbers.count(next); ++next) {
        }
    return std::string(prefix) + std::to_string(next) + ".mp4";
}

int get_record_file_name(char* out) {
    if (!out) {
        orvx_printf("file_name null\n");
        return -1;
    }
    // The disk was chosen when the recording started; it is not asked again.
    if (record_save_usb_dir[0] == '\0') {
        orvx_printf("get saved dir error\n");
        return -1;
    }
    time_t now = time(nullptr);
    struct tm t;
    if (!localtime_r(&now, &t)) {
        orvx_printf("get time error\n");
        return -1;
    }
    std::vector<std::string> names;
    if (!list_dir(record_save_usb_dir, &names)) {
        orvx_printf("opendir error\n");
        return -1;
    }
    std::string path = without_device_root(record_save_usb_dir) + "/" + next_record_name(t, names);
    if (path.size() >= sizeof record_file_name_for_qt) {
        orvx_printf("record file name too long: %s\n", path.c_str());
        return -1;
    }
    // Published by the recorder once the file is open.
    snprintf(out, 100, "%s", path.c_str());
    return 0;
}

int check_if_disk_fat32(const char* mountPoint) {
    std::string cmd = relay_disk_command(RELAY_DISK_FSTYPE, mountPoint ? mountPoint : "");
    char answer[RELAY_DISK_FSTYPE.answerSize];
    memset(answer, 0, sizeof answer);
    if (cmd.empty() ||
        returned_value_from_popen_command(cmd.c_str(), answer, sizeof answer, RELAY_DISK_FSTYPE.type) != 0) {
        orvx_printf("check_if_disk_fat32 error\n");
        return -1;
    }
    return strncmp(answer, "vfat", 4) == 0 ? 0 : -1;
}

int orvex_get_file_size(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) {
        orvx_printf("orvex_get_file_size error\n");
        return -1;
    }
    return (int)((uint64_t)st.st_size / 1048576);
}
