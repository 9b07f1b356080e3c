/*
 * Answers Bluetooth calls from a few globals and a script file, without touching a radio. Each
 * exported call takes g_lock first and logs while holding it, so log lines follow the order of the
 * state changes. Calls whose outcome can vary parse the script into a fresh Script, and nothing of
 * it is kept for the next call. Device lists go from there through fill_record into one of two
 * byte records, whose raw pointers callers receive. The scan record is refilled only by a start
 * followed by a stop, the paired record at each request.
 */
#include "btremote.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>
#include "../standin_log.h"

namespace {

struct Device {
    uint8_t addr[6];
    int status;
    std::string name;
};

// The initial values are the outcomes when the file is missing or lacks a directive.
struct Script {
    std::vector<Device> scan, paired;
    bool connectOk = true;
    bool connectHangs = false;
    int status = -1;  // -1: follow the connection
    bool reconnectOk = true;
};

std::mutex g_lock;
std::string g_name;
int g_initCount = 0;
bool g_connected = false;
bool g_scanning = false;
// Sized once and never resized, because callers keep the pointer from data(). The zero fill makes
// a record read before the first scan show a count of 0.
std::vector<uint8_t> g_scanRecord(BTREMOTE_RECORD_SIZE, 0);
std::vector<uint8_t> g_pairedRecord(BTREMOTE_RECORD_SIZE, 0);

std::string script_path() {
    const char* p = getenv("BTREMOTE_SCRIPT");
    if (p && *p) return p;
    const char* root = getenv("DEVICE_ROOT");
    return std::string(root ? root : "") + "/btremote.script";
}

// Reads up to two characters per field, so single digits such as "A:B:C:1:2:3" pass too. On
// failure out is left untouched.
bool parse_addr(const std::string& s, uint8_t out[6]) {
    unsigned v[6];
    if (sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
    for (int i = 0; i < 6; ++i) out[i] = (uint8_t)v[i];
    return true;
}

std::string rest_of(std::istringstream& in) {
    std::string r;
    std::getline(in, r);
    size_t b = r.find_first_not_of(" \t");
    return b == std::string::npos ? "" : r.substr(b);
}

// Scan and paired lines add up in file order, while for the other directives the last line wins.
// Unknown words and device lines that don't parse are skipped.
Script read_script() {
    Script s;
    std::ifstream f(script_path());
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string word, arg;
        if (!(in >> word) || word[0] == '#') continue;
        if (word == "scan" || word == "paired") {
            // The braces zero the status, which a paired line never sets.
            Device d{};
            if (!(in >> arg) || !parse_addr(arg, d.addr)) continue;
            if (word == "scan" && !(in >> d.status)) continue;
            d.name = rest_of(in);
            (word == "scan" ? s.scan : s.paired).push_back(d);
        } else if (word == "connect" && in >> arg) {
            s.connectOk = arg == "ok";
            // "hang" also leaves connectOk false, but orvx_setBTConnect tests connectHangs first.
            s.connectHangs = arg == "hang";
        } else if (word == "status") {
            in >> s.status;
        } else if (word == "reconnect" && in >> arg) {
            s.reconnectOk = arg == "ok";
        }
    }
    return s;
}

// Expects rec to hold BTREMOTE_RECORD_SIZE bytes. The tables lie back to back: for i = 2 the
// address is at 268 + 12 = 280, the name at 1804 + 512 = 2316 and the status at 67340 + 2 = 67342.
void fill_record(std::vector<uint8_t>& rec, const std::vector<Device>& devs) {
    // Without this, a shorter list would leave old devices behind the new count.
    std::fill(rec.begin(), rec.end(), 0);
    // Devices past the 256th are dropped, as their entries would run into the next table.
    uint32_t n = (uint32_t)std::min<size_t>(devs.size(), BTREMOTE_MAX_DEVICES);
    memcpy(&rec[BTREMOTE_OFF_COUNT], &n, 4);
    for (uint32_t i = 0; i < n; ++i) {
        memcpy(&rec[BTREMOTE_OFF_ADDR + 6 * i], devs[i].addr, 6);
        // Cuts a long name to 255 bytes plus the NUL.
        snprintf((char*)&rec[BTREMOTE_OFF_NAME + BTREMOTE_NAME_LEN * i], BTREMOTE_NAME_LEN, "%s",
                 devs[i].name.c_str());
        // Only the low byte fits, so a scripted 300 is stored as 44.
        rec[BTREMOTE_OFF_STATUS + i] = (uint8_t)devs[i].status;
    }
}

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments against fmt.
void log_call(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_call(const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 511 characters is cut; the newline is added afterwards, so a cut line still ends
    // properly.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::string line = std::string("[btremote] ") + text + "\n";
    standin_log(stderr, line.c_str());
}

const char* text_or_empty(const char* s) { return s ? s : ""; }

}  // namespace

extern "C" int orvx_setBTName(const char* name) {
    std::lock_guard<std::mutex> l(g_lock);
    g_name = text_or_empty(name);
    log_call("setBTName %s", g_name.c_str());
    return 0;
}

// Counts repeated calls too. No other call here checks that it has run.
extern "C" int orvx_btInit(void) {
    std::lock_guard<std::mutex> l(g_lock);
    ++g_initCount;
    log_call("btInit");
    return 0;
}

extern "C" int orvx_setBTStartScan(void) {
    std::lock_guard<std::mutex> l(g_lock);
    g_scanning = true;
    log_call("setBTStartScan");
    return 0;
}

// A stop without a start leaves the previous results in place. The script is read now, not at the
// start, so edits made during the scan count.
extern "C" int orvx_setBTStopScan(void) {
    std::lock_guard<std::mutex> l(g_lock);
    // Discovery ends: what it found becomes the scan record.
    if (g_scanning) fill_record(g_scanRecord, read_script().scan);
    g_scanning = false;
    log_call("setBTStopScan");
    return 0;
}

// The lock covers only this call, not later reads through the pointer, so a caller should copy
// what it needs before the next scan stops.
extern "C" unsigned char* orvx_getBTDevMsg(void) {
    std::lock_guard<std::mutex> l(g_lock);
    log_call("getBTDevMsg");
    return g_scanRecord.data();
}

extern "C" unsigned char* orvx_getBTPairedDevMsg(void) {
    std::lock_guard<std::mutex> l(g_lock);
    fill_record(g_pairedRecord, read_script().paired);
    log_call("getBTPairedDevMsg");
    return g_pairedRecord.data();
}

// The address is only logged and never matched against the scripted devices. A failed connect
// leaves g_connected as it was, so an earlier connection still counts.
extern "C" int orvx_setBTConnect(const char* address) {
    std::unique_lock<std::mutex> l(g_lock);
    Script script = read_script();
    if (script.connectHangs) {
        // A radio that never completes the connect; the other calls go on.
        log_call("setBTConnect %s: hangs", text_or_empty(address));
        // Sleeping with the lock held would block the other calls. The script was read before the
        // loop, so editing the file doesn't release this thread.
        l.unlock();
        for (;;) sleep(1);
    }
    bool ok = script.connectOk;
    if (ok) g_connected = true;
    log_call("setBTConnect %s -> %d", text_or_empty(address), ok ? 1 : 0);
    return ok ? 1 : 0;
}

extern "C" int orvx_setBTDisConnect(const char* address) {
    std::lock_guard<std::mutex> l(g_lock);
    g_connected = false;
    log_call("setBTDisConnect %s", text_or_empty(address));
    return 0;
}

extern "C" int orvx_GetBTDevConnStatus(const char* address) {
    std::lock_guard<std::mutex> l(g_lock);
    int scripted = read_script().status;
    // A scripted value wins even over a live connection: "status 0" answers 0 while g_connected is
    // true. A negative one falls back to the flag.
    int st = scripted >= 0 ? scripted : (g_connected ? 2 : 0);
    log_call("GetBTDevConnStatus %s -> %d", text_or_empty(address), st);
    return st;
}

// Follows the reconnect directive alone, so it can succeed while "connect fail" is set.
extern "C" int orvx_ReConnect_BTDev(const char* address) {
    std::lock_guard<std::mutex> l(g_lock);
    bool ok = read_script().reconnectOk;
    if (ok) g_connected = true;
    log_call("ReConnect_BTDev %s -> %d", text_or_empty(address), ok ? 1 : 0);
    return ok ? 1 : 0;
}

// Leaves g_connected alone; a null address is logged as zeros.
extern "C" int orvx_setBTConnectSPP(const unsigned char address[6]) {
    std::lock_guard<std::mutex> l(g_lock);
    const unsigned char z[6] = {0};
    const unsigned char* a = address ? address : z;
    log_call("setBTConnectSPP %02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return 0;
}

extern "C" int orvx_setBTDisconnectSPP(void) {
    std::lock_guard<std::mutex> l(g_lock);
    log_call("setBTDisconnectSPP");
    return 0;
}

extern "C" int orvx_setBTEnableAdvertise(void) {
    std::lock_guard<std::mutex> l(g_lock);
    log_call("setBTEnableAdvertise");
    return 0;
}

extern "C" int orvx_setBTDisableAdvertise(void) {
    std::lock_guard<std::mutex> l(g_lock);
    log_call("setBTDisableAdvertise");
    return 0;
}

namespace btremote {
// Returns a copy made under the lock, so a later orvx_setBTName can't change it.
std::string currentName() {
    std::lock_guard<std::mutex> l(g_lock);
    return g_name;
}
int initCount() {
    std::lock_guard<std::mutex> l(g_lock);
    return g_initCount;
}
bool connected() {
    std::lock_guard<std::mutex> l(g_lock);
    return g_connected;
}
}  // namespace btremote
