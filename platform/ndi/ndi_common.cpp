// Initialise/destroy, fault hooks, test hooks, the sender registry and the
// finder of the NDI stand-in.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <rapidjson/document.h>

#include "DevicePath.h"
#include "StoredFile.h"
#include "ndi_internal.h"
#include "../standin_log.h"

namespace ndistandin {

namespace {
std::atomic<int> g_init_count{0};
std::atomic<int> g_frames{0};
std::atomic<int> g_registry_scans{0};
std::mutex g_hook_lock;
NDIstandin_send_hook_t g_hook = nullptr;
void* g_hook_user = nullptr;
std::atomic<unsigned> g_registry_seq{0};

// Creates each level in turn, since mkdir makes only one. The search starts after the first
// character, so for "/tmp/ndi-registry" it tries "/tmp" and then the full path. A level that
// exists already is fine.
bool make_dirs(const std::string& path) {
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty()) continue;
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}
}  // namespace

bool fault(const char* name) {
    // Only presence counts: any text that is not empty switches the fault on, even "0". The
    // environment is read at each call, so a test can change it between calls.
    const char* v = getenv(name);
    return v && *v;
}

void notify_sent(const NDIstandin_sent_t& s) {
    // The hook runs with the lock held, so once NDIstandin_set_send_hook returns, the previous
    // hook is no longer running and its user data may go. A hook must not call that function
    // itself: the mutex is not recursive.
    std::lock_guard<std::mutex> g(g_hook_lock);
    if (g_hook) g_hook(&s, g_hook_user);
}

void count_frames(int delta) { g_frames += delta; }

int64_t now_100ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds times 10,000,000 plus nanoseconds divided by 100: 2 s and 500 ns give 20,000,005.
    return (int64_t)ts.tv_sec * 10000000 + ts.tv_nsec / 100;
}

std::string registry_dir() { return device_path("/tmp/ndi-registry"); }

std::string registry_add(const std::string& name, const std::string& url) {
    std::string dir = registry_dir();
    if (!make_dirs(dir)) return "";
    // Process id plus a running number keeps several senders of one process, and senders of
    // different processes, in separate files.
    std::string path = dir + "/" + std::to_string(getpid()) + "-" + std::to_string(g_registry_seq++) + ".src";
    // The order of the three lines, process id, address, name, is what registry_scan reads back;
    // change both together.
    std::string text = std::to_string(getpid()) + "\n" + url + "\n" + name + "\n";
    return write_stored_file(path, text.data(), text.size(), 0644) ? path : "";
}

void registry_remove(const std::string& path) {
    if (!path.empty()) unlink(path.c_str());
}

namespace {
// An entry that cannot be read is named once in the log, not at every scan.
void log_bad_entry(const std::string& path, const char* why) {
    // Never destroyed: finders may scan while the process exits.
    static std::mutex* lock = new std::mutex;
    static std::set<std::string>* logged = new std::set<std::string>;
    std::lock_guard<std::mutex> g(*lock);
    // insert reports false for a path already named. The set stops at 256 paths, which bounds its
    // memory; after that no further entry is logged.
    if (logged->size() >= 256 || !logged->insert(path).second) return;
    standin_logf(stderr, "ndi stand-in: registry entry %s skipped: %s\n", path.c_str(), why);
}
}  // namespace

// A missing directory gives an empty list, as before the first sender registers. Entries that
// cannot be used are skipped one by one, so a bad file does not hide the others.
std::vector<SourceEntry> registry_scan() {
    g_registry_scans.fetch_add(1);
    std::vector<SourceEntry> out;
    std::string dir = registry_dir();
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // Five characters is the shortest name with something before ".src"; this also passes over
        // "." and "..".
        if (n.size() < 5 || n.compare(n.size() - 4, 4, ".src") != 0) continue;
        std::string path = dir + "/" + n, text;
        switch (read_stored_file(path, kMaxRegistryEntry, text)) {
        case StoredRead::Ok: break;
        case StoredRead::Missing: continue;  // removed meanwhile, or a link
        case StoredRead::NotRegular: log_bad_entry(path, "not a regular file"); continue;
        case StoredRead::TooBig: log_bad_entry(path, "too big"); continue;
        }
        std::istringstream f(text);
        std::string pidText, url, name;
        // Fewer than three lines means an incomplete entry.
        if (!std::getline(f, pidText) || !std::getline(f, url) || !std::getline(f, name)) continue;
        int pid = atoi(pidText.c_str());
        // A sender that was killed leaves its entry behind: skip it.
        if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) continue;
        out.push_back({name, url});
    }
    closedir(d);
    // readdir gives no fixed order. The finder compares whole lists, so without sorting an
    // unchanged registry could look changed.
    std::sort(out.begin(), out.end(), [](const SourceEntry& a, const SourceEntry& b) {
        return a.name != b.name ? a.name < b.name : a.url < b.url;
    });
    return out;
}

std::string machine_name(const char* config) {
    // Text that does not parse, or lacks a non-empty string at this place, is no error: the host
    // name is used instead. Each level's type is tested before it is indexed.
    if (config && *config) {
        rapidjson::Document doc;
        doc.Parse(config);
        if (!doc.HasParseError() && doc.IsObject() && doc.HasMember("ndi") && doc["ndi"].IsObject()) {
            const rapidjson::Value& ndi = doc["ndi"];
            if (ndi.HasMember("machinename") && ndi["machinename"].IsString() &&
                ndi["machinename"].GetStringLength() > 0)
                return ndi["machinename"].GetString();
        }
    }
    // One byte less than the buffer is offered to gethostname, so the zeroed last byte ends the
    // text even if the name is cut.
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return "localhost";
    return host;
}

namespace {
bool planar420(uint32_t fourcc) {
    return fourcc == NDI_FOURCC('N', 'V', '1', '2') || fourcc == NDI_FOURCC('I', '4', '2', '0') ||
           fourcc == NDI_FOURCC('Y', 'V', '1', '2');
}

// The line stride a sender's raw frame of this FourCC and width has when it
// gives none: bytes a pixel x width.
int64_t default_stride(uint32_t fourcc, int xres) {
    switch (fourcc) {
    case NDI_FOURCC('B', 'G', 'R', 'A'):
    case NDI_FOURCC('B', 'G', 'R', 'X'):
    case NDI_FOURCC('R', 'G', 'B', 'A'):
    case NDI_FOURCC('R', 'G', 'B', 'X'):
    case NDI_FOURCC('P', '2', '1', '6'):
    case NDI_FOURCC('P', 'A', '1', '6'):
        return 4 * (int64_t)xres;
    default:
        return planar420(fourcc) ? xres : 2 * (int64_t)xres;  // UYVY and the rest: 2 bytes a pixel
    }
}

// What a receiver's converter reads: 4:2:2 and 4:2:0 kinds carry pixels in
// pairs, so an odd width needs its last pair whole.
int64_t min_stride(uint32_t fourcc, int xres) {
    int64_t s = default_stride(fourcc, xres);
    // A width of 101 in UYVY needs the stride of 102 pixels, 204 bytes instead of 202. Formats
    // with 4 bytes a pixel exceed twice the width and keep their own stride.
    return xres % 2 && s <= 2 * (int64_t)xres ? default_stride(fourcc, xres + 1) : s;
}

// 4:2:0 adds half as many rows again for chroma: 1080 lines become 1620.
uint64_t rows_of(uint32_t fourcc, int yres) { return planar420(fourcc) ? (uint64_t)yres * 3 / 2 : (uint64_t)yres; }
}  // namespace

size_t raw_frame_bytes(uint32_t fourcc, int xres, int yres, int stride, int* default_stride_out) {
    if (xres <= 0 || yres <= 0) return 0;
    // NV12 at 1920x1080 without a stride gives 1920 x 1620 = 3,110,400 bytes; UYVY gives 3840 x
    // 1080 = 4,147,200. The output parameter receives the stride actually used, also when the
    // caller gave one, and is left untouched when 0 is returned.
    int64_t s = stride > 0 ? stride : default_stride(fourcc, xres);
    if (s > INT32_MAX) return 0;
    if (default_stride_out) *default_stride_out = (int)s;
    return (size_t)((uint64_t)s * rows_of(fourcc, yres));
}

const char* raw_frame_fault(const WireHeader& h, size_t payload_bytes) {
    // The order matters: sizes are known to be positive before the stride is compared, and the
    // stride is then positive too, so the unsigned 64-bit product below cannot come from a
    // negative number.
    if (h.xres <= 0 || h.yres <= 0) return "no picture size";
    if (h.stride < min_stride(h.fourcc, h.xres)) return "line stride shorter than a line";
    if ((uint64_t)h.stride * rows_of(h.fourcc, h.yres) > payload_bytes) return "less data than stride x rows";
    return nullptr;
}

bool send_all(int fd, const void* p, size_t n) {
    const uint8_t* b = (const uint8_t*)p;
    while (n) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        b += w;
        n -= (size_t)w;
    }
    return true;
}

bool recv_all(int fd, void* p, size_t n) {
    uint8_t* b = (uint8_t*)p;
    while (n) {
        ssize_t r = ::recv(fd, b, n, 0);
        if (r < 0 && errno == EINTR) continue;
        // 0 means the peer closed the connection, which fails even if part of the data has
        // arrived. A length of 0 succeeds without reading, as for a message with no extra data.
        if (r <= 0) return false;
        b += r;
        n -= (size_t)r;
    }
    return true;
}

}  // namespace ndistandin

using namespace ndistandin;

struct ndi_find_s {
    std::vector<SourceEntry> current;  // what get_current_sources last returned
    // Its pointers refer to the strings in current, so the two must be replaced together.
    std::vector<NDIlib_source_t> array;
};

extern "C" {

bool NDIlib_initialize(void) {
    if (fault("NDI_STANDIN_FAIL_INIT")) return false;
    g_init_count++;
    return true;
}

void NDIlib_destroy(void) {
    int c = g_init_count.load();
    // Lowers the count but not below zero, so a destroy without a matching initialise has no
    // effect. A failed exchange reloads c, and the loop then tests the new value.
    while (c > 0 && !g_init_count.compare_exchange_weak(c, c - 1)) {
    }
}

int NDIstandin_init_count(void) { return g_init_count.load(); }
int NDIstandin_frames_outstanding(void) { return g_frames.load(); }
int NDIstandin_registry_scans(void) { return g_registry_scans.load(); }

void NDIstandin_set_send_hook(NDIstandin_send_hook_t hook, void* user) {
    std::lock_guard<std::mutex> g(g_hook_lock);
    g_hook = hook;
    g_hook_user = user;
}

NDIlib_find_instance_t NDIlib_find_create_v3(const NDIlib_find_create_t*, const char*) { return new ndi_find_s; }

bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t find, uint32_t timeout_ms) {
    if (!find) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Compares with the list last fetched, not with the state when the wait began. A new
        // finder returns at once if a source exists, and keeps doing so until
        // NDIlib_find_get_current_sources is called. The scan comes before the time test, so a
        // timeout of 0 still looks once.
        if (registry_scan() != find->current) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t find, uint32_t* count) {
    if (!find) {
        if (count) *count = 0;
        return nullptr;
    }
    // Replacing current frees the strings the previous result pointed to: the returned array is
    // valid until the next call on this finder or its destruction.
    find->current = registry_scan();
    find->array.clear();
    for (const SourceEntry& e : find->current) {
        NDIlib_source_t s;
        s.p_ndi_name = e.name.c_str();
        s.p_url_address = e.url.c_str();
        find->array.push_back(s);
    }
    if (count) *count = (uint32_t)find->array.size();
    return find->array.empty() ? nullptr : find->array.data();
}

void NDIlib_find_destroy(NDIlib_find_instance_t find) { delete find; }

}  // extern "C"
