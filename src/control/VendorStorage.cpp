#include "VendorStorage.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "DevicePath.h"
#include "ProcessServices.h"
#include "StoredFile.h"

namespace {
// textLen counts characters of the command's value, not stored bytes: a MAC item has 12 hex digits
// but is stored as 6 bytes.
struct ItemDef {
    const char* name;
    int textLen;
    bool mac;
};
// Order matters: the entry for id n sits at index n - 1, so VENDOR_LAN_MAC_ID (3) is kItems[2].
const ItemDef kItems[] = {
    {"VENDOR_SN_ID", 20, false},       {"VENDOR_WIFI_MAC_ID", 12, true}, {"VENDOR_LAN_MAC_ID", 12, true},
    {"VENDOR_BT_MAC_ID", 12, true},    {"VENDOR_IMEI_ID", 14, false},
};
constexpr int kMacBytes = 6;

// The range check comes before the subtraction, so id 0 gives null instead of an index of -1. The
// 5 must match the number of entries in kItems.
const ItemDef* item_def(uint16_t id) { return id >= 1 && id <= 5 ? &kItems[id - 1] : nullptr; }

void put_le16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// Holds no state of its own; the handle is the file descriptor itself, so the caller must close
// each one it opens.
class KernelVendorStorage : public VendorStorageDevice {
public:
    int open(const std::string& path) override { return ::open(path.c_str(), O_RDWR, 0); }
    int request(int handle, unsigned long code, uint8_t rec[VENDOR_REQ_SIZE]) override {
        return ::ioctl(handle, code, rec) < 0 ? -1 : 0;
    }
    void close(int handle) override { ::close(handle); }
};

// An unset or empty variable selects the kernel driver. The fake is a function static, so its
// backing file is loaded only when it is chosen, and the returned pointer stays valid after the
// call.
VendorStorageDevice* choose_device() {
    const char* fake = getenv("VENDOR_STORAGE_FAKE");
    if (fake && *fake) {
        static FakeVendorStorage store(fake);
        return &store;
    }
    return &vendor_storage_kernel_device();
}

// Gives -1 for a character that is no hex digit, so callers must test the sign before combining
// two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int form_error() {
    orvx_printf("ERROR: form_error, check cmd with -h\n");
    return -1;
}
}  // namespace

const char* vendor_item_name(uint16_t id) {
    const ItemDef* d = item_def(id);
    return d ? d->name : nullptr;
}
int vendor_item_text_len(uint16_t id) {
    const ItemDef* d = item_def(id);
    return d ? d->textLen : 0;
}
bool vendor_item_is_mac(uint16_t id) {
    const ItemDef* d = item_def(id);
    return d && d->mac;
}

// The whole record is cleared first, so bytes after the data reach the driver as zero rather than
// as leftover stack content. A null data, as in a read, leaves the data area zero.
void vendor_req_encode(uint8_t rec[VENDOR_REQ_SIZE], uint16_t id, uint16_t len, const uint8_t* data) {
    memset(rec, 0, VENDOR_REQ_SIZE);
    uint32_t tag = VENDOR_REQ_TAG;
    // Lowest byte first whatever the host's byte order: 0x56524551 is stored as 51 45 52 56.
    for (int i = 0; i < 4; ++i) rec[VENDOR_REQ_OFF_TAG + i] = (uint8_t)(tag >> (8 * i));
    put_le16(rec + VENDOR_REQ_OFF_ID, id);
    put_le16(rec + VENDOR_REQ_OFF_LEN, len);
    if (data) memcpy(rec + VENDOR_REQ_OFF_DATA, data, len < VENDOR_REQ_DATA_MAX ? len : VENDOR_REQ_DATA_MAX);
}

// Reads the header only; the data stays in the record, and neither the tag nor the length is
// checked here, so callers must do that.
VendorReq vendor_req_decode(const uint8_t rec[VENDOR_REQ_SIZE]) {
    VendorReq r;
    r.tag = (uint32_t)rec[0] | (uint32_t)rec[1] << 8 | (uint32_t)rec[2] << 16 | (uint32_t)rec[3] << 24;
    r.id = (uint16_t)(rec[VENDOR_REQ_OFF_ID] | rec[VENDOR_REQ_OFF_ID + 1] << 8);
    r.len = (uint16_t)(rec[VENDOR_REQ_OFF_LEN] | rec[VENDOR_REQ_OFF_LEN + 1] << 8);
    return r;
}

VendorStorageDevice& vendor_storage_kernel_device() {
    static KernelVendorStorage dev;
    return dev;
}

// Chosen once during static initialisation, so changing the environment variable later has no
// effect.
VendorStorageDevice* g_vendor_storage = choose_device();

// ---- the stand-in driver ----

FakeVendorStorage::FakeVendorStorage(std::string backingFile) : file_(std::move(backingFile)) { load(); }

int FakeVendorStorage::open(const std::string&) { return 3; }
void FakeVendorStorage::close(int) {}

// Works on the record in place, as the ioctl does: a read's answer overwrites the request. The
// lock is held through save(), so the file is written from a map that no other request is
// changing.
int FakeVendorStorage::request(int, unsigned long code, uint8_t rec[VENDOR_REQ_SIZE]) {
    std::lock_guard<std::mutex> g(lock_);
    VendorReq r = vendor_req_decode(rec);
    // Recorded before the checks, so refused requests show up in requests() too.
    requests_.push_back(r);
    if (r.tag != VENDOR_REQ_TAG || !item_def(r.id) || r.len > VENDOR_REQ_DATA_MAX) return -1;
    if (code == VENDOR_WRITE_IO) {
        items_[r.id].assign(rec + VENDOR_REQ_OFF_DATA, rec + VENDOR_REQ_OFF_DATA + r.len);
        save();
        return 0;
    }
    if (code != VENDOR_READ_IO) return -1;
    auto it = items_.find(r.id);
    if (it == items_.end()) return -1;
    // The shorter of the stored and the requested length: a 20-byte serial number asked for with
    // 50 gives 20.
    size_t n = it->second.size() < r.len ? it->second.size() : r.len;
    memset(rec + VENDOR_REQ_OFF_DATA, 0, VENDOR_REQ_DATA_MAX);
    memcpy(rec + VENDOR_REQ_OFF_DATA, it->second.data(), n);
    // The length field now carries the bytes returned instead of the bytes asked for;
    // vendor_storage_read() relies on this.
    put_le16(rec + VENDOR_REQ_OFF_LEN, (uint16_t)n);
    return 0;
}

std::vector<uint8_t> FakeVendorStorage::item(uint16_t id) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = items_.find(id);
    return it == items_.end() ? std::vector<uint8_t>() : it->second;
}
std::vector<VendorReq> FakeVendorStorage::requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}
void FakeVendorStorage::clearRequests() {
    std::lock_guard<std::mutex> g(lock_);
    requests_.clear();
}

// File form: one item a line, "<id> <hex bytes>".
void FakeVendorStorage::load() {
    if (file_.empty()) return;
    std::ifstream f(file_);
    unsigned id;
    std::string hex;
    while (f >> id >> hex) {
        if (!item_def((uint16_t)id)) continue;
        std::vector<uint8_t> bytes;
        // Takes two digits at a time; an odd last digit is ignored, and the first bad pair ends
        // the item with the bytes before it kept.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
            if (hi < 0 || lo < 0) break;
            bytes.push_back((uint8_t)(hi << 4 | lo));
        }
        items_[(uint16_t)id] = bytes;
    }
}
// Written as every stored file is: a kill while writing must not lose the
// serial number, and a link planted at the temporary name is not followed.
void FakeVendorStorage::save() {
    if (file_.empty()) return;
    std::string text;
    for (const auto& kv : items_) {
        // Item 2 holding a0 b1 c2 d3 e4 f5 becomes the line "2 a0b1c2d3e4f5".
        text += std::to_string(kv.first) + ' ';
        for (uint8_t b : kv.second) {
            char h[3];
            snprintf(h, sizeof h, "%02x", b);
            text += h;
        }
        text += '\n';
    }
    if (!write_stored_file(file_, text.data(), text.size(), 0600))
        orvx_printf("vendor storage: %s not written\n", file_.c_str());
}

// ---- the client ----

void print_vendor_data(uint16_t id, const uint8_t* data, int len) {
    const char* name = vendor_item_name(id);
    std::string line = std::string(name ? name : "?") + ": ";
    bool text = id == VENDOR_SN_ID || id == VENDOR_IMEI_ID;
    for (int i = 0; i < len; ++i) {
        char h[4];
        if (text)
            snprintf(h, sizeof h, "%c", data[i]);
        else
            snprintf(h, sizeof h, "%02x", data[i]);
        line += h;
    }
    orvx_printf("%s\n", line.c_str());
}

int vendor_storage_read(uint16_t id, uint8_t* out, size_t outSize) {
    if (!out) {
        orvx_printf("param null\n");
        return -1;
    }
    int fd = g_vendor_storage->open(device_path("/dev/vendor_storage"));
    if (fd < 0) {
        orvx_printf("vendor_storage open fail\n");
        return -1;
    }
    uint8_t rec[VENDOR_REQ_SIZE];
    vendor_req_encode(rec, id, VENDOR_READ_ASK, nullptr);
    int rc = g_vendor_storage->request(fd, VENDOR_READ_IO, rec);
    // Closed before the result is tested, so the failure path does not leak the handle.
    g_vendor_storage->close(fd);
    if (rc < 0) {
        orvx_printf("vendor read error %d\n", rc);
        return -1;
    }
    // The driver's length is not trusted: never past the record nor the caller's buffer.
    size_t n = vendor_req_decode(rec).len;
    if (n > VENDOR_REQ_DATA_MAX) n = VENDOR_REQ_DATA_MAX;
    if (n > outSize) n = outSize;
    print_vendor_data(id, rec + VENDOR_REQ_OFF_DATA, (int)n);
    memcpy(out, rec + VENDOR_REQ_OFF_DATA, n);
    return 0;
}

int vendor_storage_write(uint16_t id, const uint8_t* data) {
    if (!data || !item_def(id)) {
        orvx_printf("param null\n");
        return -1;
    }
    // A MAC has a fixed length because one of its bytes may be zero, which would end a string
    // count early. Text items end at their first NUL, or at 92 bytes when there is none.
    size_t len = vendor_item_is_mac(id) ? kMacBytes : strnlen((const char*)data, VENDOR_REQ_DATA_MAX);
    int fd = g_vendor_storage->open(device_path("/dev/vendor_storage"));
    if (fd < 0) {
        orvx_printf("vendor_storage open fail\n");
        return -1;
    }
    uint8_t rec[VENDOR_REQ_SIZE];
    vendor_req_encode(rec, id, (uint16_t)len, data);
    int rc = g_vendor_storage->request(fd, VENDOR_WRITE_IO, rec);
    g_vendor_storage->close(fd);
    if (rc < 0) {
        orvx_printf("vendor write error\n");
        return -1;
    }
    print_vendor_data(id, data, (int)len);
    return 0;
}

int vendor_len_check(uint16_t id, int expected, int actual) {
    if (expected == actual) return 0;
    orvx_printf("ERROR: %s must be %d bytes!!!\n", vendor_item_name(id), expected);
    return -1;
}

// Trims outer spaces, then splits at the first run of spaces, so "  VENDOR_IMEI_ID
// 12345678901234 " gives the name and a 14-character value. A further space inside the value is a
// form error. The caller's text is copied, not changed.
int vendor_storage_write_from_cmd(char* text) {
    if (!text) return form_error();
    std::string s(text);
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return form_error();
    s = s.substr(b, s.find_last_not_of(' ') - b + 1);
    size_t sp = s.find(' ');
    if (sp == std::string::npos) return form_error();
    std::string name = s.substr(0, sp);
    size_t v = s.find_first_not_of(' ', sp);
    if (v == std::string::npos) return form_error();
    std::string value = s.substr(v);
    if (value.find(' ') != std::string::npos) return form_error();
    uint16_t id = 0;
    for (uint16_t i = 1; i <= 5; ++i)
        if (name.compare(0, strlen(kItems[i - 1].name), kItems[i - 1].name) == 0) {
            id = i;
            break;
        }
    if (id == 0) return form_error();
    // Must come before the conversion below: it guarantees the 12 characters that the MAC loop
    // indexes without a check, and that a text value fits in data.
    if (vendor_len_check(id, vendor_item_text_len(id), (int)value.size()) < 0) return -1;
    // One byte more than the record's data area and all zero, so a copied text value is
    // NUL-terminated for the length count in vendor_storage_write().
    uint8_t data[VENDOR_REQ_DATA_MAX + 1] = {0};
    if (vendor_item_is_mac(id)) {
        for (int i = 0; i < kMacBytes; ++i) {
            int hi = hex_value(value[2 * i]), lo = hex_value(value[2 * i + 1]);
            if (hi < 0 || lo < 0) {
                orvx_printf("%s must be HEX input\n", vendor_item_name(id));
                return -1;
            }
            // The first digit is the high half: "A0" gives hi 10 and lo 0, so 0xa0.
            data[i] = (uint8_t)(hi << 4 | lo);
        }
    } else {
        memcpy(data, value.data(), value.size());
    }
    if (vendor_storage_write(id, data) < 0) return -1;
    orvx_printf("vendor write successful!\n");
    return 0;
}
