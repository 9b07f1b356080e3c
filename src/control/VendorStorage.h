// Client of the identity store ("/dev/vendor_storage"): the serial number and
// hardware addresses kept by the platform's vendor-storage driver, and the
// name-and-value parser of the serial-number command.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Request record of the driver (little-endian), in a 100-byte buffer.
constexpr uint32_t VENDOR_REQ_TAG = 0x56524551;  // "QERV"
constexpr int VENDOR_REQ_OFF_TAG = 0;
constexpr int VENDOR_REQ_OFF_ID = 4;
constexpr int VENDOR_REQ_OFF_LEN = 6;
constexpr int VENDOR_REQ_OFF_DATA = 8;
constexpr int VENDOR_REQ_SIZE = 100;
constexpr int VENDOR_REQ_DATA_MAX = VENDOR_REQ_SIZE - VENDOR_REQ_OFF_DATA;  // 92
constexpr unsigned long VENDOR_READ_IO = 0x40047601;
constexpr unsigned long VENDOR_WRITE_IO = 0x40047602;
// Length the engine asks for on a read.
constexpr uint16_t VENDOR_READ_ASK = 50;

enum VendorItem : uint16_t {
    VENDOR_SN_ID = 1,
    VENDOR_WIFI_MAC_ID = 2,
    VENDOR_LAN_MAC_ID = 3,
    VENDOR_BT_MAC_ID = 4,
    VENDOR_IMEI_ID = 5,
};
// The item's name as printed and parsed; null for ids outside 1..5.
const char* vendor_item_name(uint16_t id);
// Length of the item's value as the command gives it (characters or hex
// digits); 0 for unknown ids.
int vendor_item_text_len(uint16_t id);
bool vendor_item_is_mac(uint16_t id);

// Record bytes: header and data (len bytes, at most 92, are copied).
void vendor_req_encode(uint8_t rec[VENDOR_REQ_SIZE], uint16_t id, uint16_t len, const uint8_t* data);
struct VendorReq {
    uint32_t tag;
    uint16_t id;
    uint16_t len;
};
VendorReq vendor_req_decode(const uint8_t rec[VENDOR_REQ_SIZE]);

// The device the client talks to. open() gives a handle >= 0 or -1;
// request() runs one ioctl on the 100-byte record (0 or -1).
class VendorStorageDevice {
public:
    virtual ~VendorStorageDevice() = default;
    virtual int open(const std::string& path) = 0;
    virtual int request(int handle, unsigned long code, uint8_t rec[VENDOR_REQ_SIZE]) = 0;
    virtual void close(int handle) = 0;
};
// The kernel driver through open/ioctl/close.
VendorStorageDevice& vendor_storage_kernel_device();

// Stand-in driver: decodes the record (tag, id, length), keeps items in
// memory and, when given a file, in that file too (so a test or `make run`
// can read what the engine wrote). Refuses a wrong tag, an id outside 1..5 or
// a length above 92; a read of an item never written fails.
class FakeVendorStorage : public VendorStorageDevice {
public:
    explicit FakeVendorStorage(std::string backingFile = "");
    int open(const std::string& path) override;
    int request(int handle, unsigned long code, uint8_t rec[VENDOR_REQ_SIZE]) override;
    void close(int handle) override;
    // What the fake holds and the headers of the requests it received.
    std::vector<uint8_t> item(uint16_t id);
    std::vector<VendorReq> requests();
    void clearRequests();
private:
    void load();
    void save();
    std::mutex lock_;
    std::string file_;
    std::map<uint16_t, std::vector<uint8_t>> items_;
    std::vector<VendorReq> requests_;
};

// The device the client uses: the kernel driver, or the file-backed fake when
// the environment variable VENDOR_STORAGE_FAKE names its file. Tests may set
// it to their own fake.
extern VendorStorageDevice* g_vendor_storage;

// Reads item id into out (at most outSize bytes and never more than the
// record's 92); 0, or -1 on open/ioctl failure or a null buffer.
int vendor_storage_read(uint16_t id, uint8_t* out, size_t outSize);
// Writes item id: 6 bytes for ids 2..4, strlen(data) for 1 and 5. 0 or -1.
int vendor_storage_write(uint16_t id, const uint8_t* data);
// Logs "NAME: " and the data (characters for ids 1 and 5, hex pairs else).
void print_vendor_data(uint16_t id, const uint8_t* data, int len);
// 0 when actual == expected, else logs "ERROR: %s must be %d bytes!!!" and -1.
int vendor_len_check(uint16_t id, int expected, int actual);
// Parses "NAME VALUE" and writes the item; 0 written, -1 refused or failed.
int vendor_storage_write_from_cmd(char* text);
