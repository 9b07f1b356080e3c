// Command handlers that report device facts (identification, network
// addresses, USB disk, battery, Type-C, version), the factory reset, GPIO 42
// and the serial number in the identity store.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DeviceMonitors.h"
#include "DevicePath.h"
#include "ProcessServices.h"
#include "QtCmdHandlers.h"
#include "QtCmdLink.h"
#include "QtNotify.h"
#include "ShellCommand.h"
#include "ShellRelayClient.h"
#include "StoredFile.h"
#include "VendorStorage.h"

namespace {
const char* const kWiredIf = "eth0";
// Bytes asked of the identity store; the reply block is one byte longer.
constexpr int kSerialLen = 20;

// Fills the reply's data fields in order and sends it. With n below 4 the remaining fields go out
// as they already stand in st_cmd_to_pc.
void reply_bytes(const uint8_t* b, int n) {
    uint8_t* d[4] = {&st_cmd_to_pc.data1, &st_cmd_to_pc.data2, &st_cmd_to_pc.data3, &st_cmd_to_pc.data4};
    for (int i = 0; i < n && i < 4; ++i) *d[i] = b[i];
    send_reply_command();
}

// An interface-address query (SIOCGIFADDR or SIOCGIFNETMASK) as dotted bytes.
int if_addr_query(const char* ifname, unsigned long req, uint8_t* out, int count, const char* sockErr,
                  const char* ioctlErr) {
    if (!ifname || !out) {
        orvx_printf("param null\n");
        return -1;
    }
    // The socket only gives the ioctl a descriptor to work on; it is not connected and carries no
    // data.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        orvx_printf("%s", sockErr);
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    // One byte less than the field is copied into a zeroed structure, so a name that is too long
    // is cut but still terminated.
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    ifr.ifr_addr.sa_family = AF_INET;
    int rc = ioctl(fd, req, &ifr);
    // Closed before the result is looked at, so the failure path does not leak the descriptor.
    close(fd);
    if (rc < 0) {
        if (ioctlErr) orvx_printf("%s", ioctlErr);
        return -1;
    }
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &((struct sockaddr_in*)&ifr.ifr_addr)->sin_addr, text, sizeof text);
    split_dotted(text, out, count);
    return 0;
}
}  // namespace

// Each number ends at its dot, and the next one starts behind it. At most count bytes are written:
// "3.92.1" with count 2 gives 3 and 92. Where the text has fewer numbers the remaining bytes are
// left untouched, so callers zero the array first.
void split_dotted(const char* text, uint8_t* out, int count) {
    const char* p = text;
    for (int i = 0; i < count && p && *p; ++i) {
        out[i] = (uint8_t)strtoul(p, nullptr, 10);
        p = strchr(p, '.');
        if (p) ++p;
    }
}

int get_local_ip(const char* ifname, uint8_t* out, int count) {
    // The null last argument keeps a failed address query out of the log; the netmask query passes
    // a text and is logged.
    return if_addr_query(ifname, SIOCGIFADDR, out, count, "socket create fail\n", nullptr);
}
int get_local_netmask(const char* ifname, uint8_t* out, int count) {
    return if_addr_query(ifname, SIOCGIFNETMASK, out, count, "create socket fail\n", "mac ioctl error\n");
}

int get_local_mac(const char* ifname, uint8_t* out, int count) {
    if (!ifname || !out) {
        orvx_printf("param null\n");
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        orvx_printf("create socket fali\n");
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    int rc = ioctl(fd, SIOCGIFHWADDR, &ifr);
    close(fd);
    if (rc < 0) {
        orvx_printf("mac ioctl error\n");
        return -1;
    }
    // A hardware address has six bytes; a larger count leaves the rest of out as it was.
    memcpy(out, ifr.ifr_hwaddr.sa_data, count < 6 ? count : 6);
    return 0;
}

int get_default_route(uint8_t* out, int count) {
    std::string line;
    ShellRun run = run_shell_within("ip route | grep default | awk '{print $3}'", Deadline::in_ms(SHELL_COMMAND_MS),
                                    &line, 100);
    if (run.ranOut) return -1;
    if (run.status == -1) {
        orvx_printf("popen error !\n");
        return -1;
    }
    // With several default routes the first line counts. Without a newline find returns npos and
    // the whole text is kept.
    line = line.substr(0, line.find('\n'));
    if (line.empty()) return -1;
    split_dotted(line.c_str(), out, count);
    return 0;
}

// Maps a raw reading to the levels 0 to 5. The upper limits of levels 0, 3 and 4 are inclusive,
// those of 1 and 2 are not: 999 gives 0, 1000 gives 1, 1267 gives 2, 1333 and 1408 give 3, 1409
// gives 4 and 1485 gives 5.
uint8_t battery_level(long v) {
    if (v <= 999) return 0;
    if (v < 1267) return 1;
    if (v < 1333) return 2;
    if (v <= 1408) return 3;
    if (v <= 1484) return 4;
    return 5;
}

void reply_identification() {
    st_cmd_to_pc.data1 = 0x01;
    st_cmd_to_pc.data2 = 0x21;
    st_cmd_to_pc.data3 = 0x00;
    st_cmd_to_pc.data4 = 0x01;
    send_reply_command();
}

// Only the two files go: the running engine keeps its settings; the next
// start writes a default settings file and has no RTMP addresses.
void factory_reset_handle() {
    // Through the writer, in line with the files' saves: a frozen disk holds
    // it, not the command thread. Removals the disk has not taken in time
    // are answered NACK and still happen.
    StoredTicket ini = submit_stored_removal(device_path("/rtmp.ini"));
    StoredTicket conf = submit_stored_removal(device_path("/input_param.conf"));
    // Both waits share this deadline, so together they take no longer than one would.
    const Deadline d = Deadline::in_ms(STORED_FILE_WAIT_MS);
    bool late = wait_stored_file(ini, d) == StoredWrite::Late;
    // The wait stands left of the ||, so the second file is waited for even when the first was
    // late.
    late = wait_stored_file(conf, d) == StoredWrite::Late || late;
    if (late) {
        orvx_printf("factory reset: the disk has not taken the removal yet, it follows later\n");
        SendNack();
        return;
    }
    orvx_printf("factory reset: settings and rtmp address files removed\n");
    SendWriteRs232Command();
}

void set_gpio42_handle() {
    if (st_cmd_from_pc.data2 != 0) return;
    std::string cmd = "echo 0 > " + shell_quote(device_path("/sys/class/gpio/gpio42/value"));
    // A line that cannot be written in time is a failure, not an echo.
    if (rk_system(cmd.c_str()) == -1) {
        SendNack();
        return;
    }
    SendWriteRs232Command();
}

void reply_usb_disk_present() {
    struct stat st;
    // Presence means that the device's sysfs directory exists; whether a file system is mounted
    // plays no part.
    st_cmd_to_pc.data2 = stat(device_path("/sys/bus/usb/devices/1-1/").c_str(), &st) == 0 ? 1 : 0;
    send_reply_command();
}

void reply_battery_level() {
    // Stays 0 for a selector other than 1 or 2, which is then answered as level 0.
    long v = 0;
    if (st_cmd_from_pc.data2 == 1) v = relay_read_number(RELAY_BATTERY1);
    else if (st_cmd_from_pc.data2 == 2) v = relay_read_number(RELAY_BATTERY2);
    st_cmd_to_pc.data3 = battery_level(v);
    send_reply_command();
}

void reply_version() {
    // These zeros are the answer when the version file cannot be read or data1 is neither 0 nor 1.
    uint8_t v[2] = {0, 0};
    if (st_cmd_from_pc.data1 == 0) {
        v[0] = 3;
        v[1] = 92;
    } else if (st_cmd_from_pc.data1 == 1) {
        char text[RELAY_VERSION.answerSize];
        if (relay_read_file(RELAY_VERSION, text, sizeof text) == 0) split_dotted(text, v, 2);
    }
    st_cmd_to_pc.data2 = v[0];
    st_cmd_to_pc.data3 = v[1];
    send_reply_command();
}

void reply_local_netmask() {
    // The query's result is not looked at: on failure the zeros set here go out, so the UI gets
    // 0.0.0.0. The IP and route replies below work the same way.
    uint8_t b[4] = {0};
    get_local_netmask(kWiredIf, b, 4);
    reply_bytes(b, 4);
}
void reply_local_ip() {
    uint8_t b[4] = {0};
    get_local_ip(kWiredIf, b, 4);
    reply_bytes(b, 4);
}
void reply_default_route() {
    uint8_t b[4] = {0};
    get_default_route(b, 4);
    reply_bytes(b, 4);
}
void reply_local_mac() {
    uint8_t mac[6] = {0};
    // The address goes out in two halves of three bytes, selected by data1: for 00:11:22:33:44:55,
    // 0x21 fetches 00 11 22 and 0x23 fetches 33 44 55.
    uint8_t which = st_cmd_from_pc.data1;
    if (which != 0x21 && which != 0x23) {
        SendNack();
        return;
    }
    get_local_mac(kWiredIf, mac, 6);
    st_cmd_to_pc.data2 = mac[which == 0x21 ? 0 : 3];
    st_cmd_to_pc.data3 = mac[which == 0x21 ? 1 : 4];
    st_cmd_to_pc.data4 = mac[which == 0x21 ? 2 : 5];
    send_reply_command();
}

void reply_gpio39_state() {
    // Inverted on the way out: a reading of 1 is reported as 0, and another number as 1.
    st_cmd_to_pc.data1 = relay_read_number(RELAY_TYPEC_CMD_GPIO) != 1 ? 1 : 0;
    st_cmd_to_pc.data2 = st_cmd_to_pc.data3 = st_cmd_to_pc.data4 = 0;
    send_reply_command();
}

void vendor_sn_write_handle() {
    // Bounded: a block that does not fit is refused as a whole rather than
    // cut into something that might parse.
    char text[128];
    int n = snprintf(text, sizeof text, "VENDOR_SN_ID %s", (const char*)data_block_from_pc);
    // snprintf returns the length the whole text needs, so a value of 128 or more means it was
    // cut. The prefix takes 13 characters and the terminator one, which leaves 114 for the block.
    if (n < 0 || n >= (int)sizeof text)
        orvx_printf("ERROR: form_error, check cmd with -h\n");
    else
        vendor_storage_write_from_cmd(text);
    SendWriteRs232Command();
}

void vendor_sn_read_handle() {
    // The store is asked for 20 bytes and the zeroed byte behind them is sent along, so the serial
    // number reaches the UI terminated.
    uint8_t block[kSerialLen + 1] = {0};
    vendor_storage_read(VENDOR_SN_ID, block, kSerialLen);
    SendAckDataBlock(block, kSerialLen + 1);
    // The wired link's state follows the serial number as a separate status message.
    if (Get_Net_Access_Status())
        SendRightStatus(7);
    else
        SendErrorStatus(8);
}
