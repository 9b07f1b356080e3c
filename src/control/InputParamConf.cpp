#include "InputParamConf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "DevicePath.h"
#include "LogSink.h"
#include "StoredFile.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"

bool (*g_input_param_before_rename)() = nullptr;

namespace {
// Guards the record below. Held only across memory work and the hand-over
// to the stored-file writer, never across a disk call: the command thread
// and the camera capture threads both take it.
std::mutex g_patch_lock;
// Set when the settings path cannot be used this run: the engine then runs
// on the default record in memory and never touches the path.
bool g_conf_unusable = false;
// The record as the file holds it (or will, once the writer has put the
// last patch in place): patches change it and hand a copy to the writer.
uint8_t g_record[INPUT_PARAM_CONF_SIZE];
bool g_record_known = false;

const std::string& conf_path() {
    static const std::string p = device_path("/input_param.conf");
    return p;
}

// Replaces the settings file with rec the one way every stored file is
// written (the stored-file writer: exclusive temporary file, no links
// followed, fsync, rename): a power cut leaves either the old or the new
// record. The record holds stream keys: only the engine reads it.
int replace_file(const uint8_t* rec) {
    return write_stored_file(conf_path(), rec, INPUT_PARAM_CONF_SIZE, 0600, g_input_param_before_rename) ? 0 : -1;
}

// What the file holds from now on, for the next patch.
void publish_record(const uint8_t* rec) {
    std::lock_guard<std::mutex> l(g_patch_lock);
    memcpy(g_record, rec, INPUT_PARAM_CONF_SIZE);
    g_record_known = true;
}

enum ReadResult { READ_OK = 0, READ_OPEN_FAILED = -1, READ_NOT_REGULAR = -2 };

// What a non-regular settings path is, for the log.
const char* non_regular_kind(mode_t m) {
    if (S_ISDIR(m)) return "is a directory";
    if (S_ISFIFO(m)) return "is a FIFO";
    if (S_ISSOCK(m)) return "is a socket";
    if (S_ISCHR(m) || S_ISBLK(m)) return "is a device";
    return "is not a regular file";
}

// Reads up to 3181 bytes into a zero-filled record. Opens without blocking
// (a FIFO would block for ever) and reads only a regular file; *why names
// what else it is.
ReadResult read_record(uint8_t* rec, size_t* got, const char** why = nullptr) {
    memset(rec, 0, INPUT_PARAM_CONF_SIZE);
    int fd = open(conf_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return READ_OPEN_FAILED;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return READ_OPEN_FAILED;
    }
    if (!S_ISREG(st.st_mode)) {
        if (why) *why = non_regular_kind(st.st_mode);
        close(fd);
        return READ_NOT_REGULAR;
    }
    size_t n = 0;
    while (n < INPUT_PARAM_CONF_SIZE) {
        ssize_t r = read(fd, rec + n, INPUT_PARAM_CONF_SIZE - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += (size_t)r;
    }
    if (got) *got = n;
    close(fd);
    return READ_OK;
}

// The one line that says the engine runs on the defaults this time.
void give_up_on_file(const char* why) {
    {
        std::lock_guard<std::mutex> l(g_patch_lock);
        g_conf_unusable = true;
    }
    orvx_printf("input_param.conf: %s %s, running on the default settings\n", conf_path().c_str(), why);
}

bool conf_unusable() {
    std::lock_guard<std::mutex> l(g_patch_lock);
    return g_conf_unusable;
}

void fill_default_record(uint8_t* rec) {
    memset(rec, 0, INPUT_PARAM_CONF_SIZE);
    ipc_put_u32(rec, IPC_OFF_STAMP, INPUT_PARAM_CONF_SIZE);
    ipc_put_u32(rec, IPC_OFF_RTMP_BITRATE, 6000);
    ipc_put_u32(rec, IPC_OFF_NDI_BITRATE, 8000);
    rec[IPC_OFF_RESERVED_17] = 1;
    rec[IPC_OFF_SCALE_TYPE] = 0;
    rec[IPC_OFF_RTMP_ENABLE] = 0;
    ipc_put_u32(rec, IPC_OFF_AUDIO_TYPE, 1);
    ipc_put_u16(rec, IPC_OFF_HDMI1_RATE, 48000);
    ipc_put_u16(rec, IPC_OFF_HDMI2_RATE, 48000);
    ipc_put_u32(rec, IPC_OFF_MODE, 0);
    ipc_put_u32(rec, IPC_OFF_POX_TYPE, 0);
    ipc_put_u32(rec, IPC_OFF_RESERVED_43, 1);
    ipc_put_u32(rec, IPC_OFF_NDI_TYPE, 1);
    for (int i = 0; i < INPUT_SLOT_COUNT; ++i) {
        devInfo d;
        memset(&d, 0, sizeof d);
        d.index = (uint8_t)i;
        strcpy(d.format, "mjpeg");
        strcpy(d.size, "1920x1080");
        strcpy(d.fps, "30");
        memcpy(rec + IPC_OFF_DEVINFO + i * sizeof(devInfo), &d, sizeof d);
    }
    rec[IPC_OFF_MAIN_INDEX] = 0;
    rec[IPC_OFF_PVW_INDEX] = 1;
    strcpy(reinterpret_cast<char*>(rec + IPC_OFF_NDI_NAME), "Derudiri");
    ipc_put_u32(rec, IPC_OFF_DRM_MODE, 0);
    ipc_put_u32(rec, IPC_OFF_NDI_DEC_TYPE, 1);
}

void terminate_text(char* s, size_t n) { s[n - 1] = '\0'; }

// Values that would later index past a table or hang a thread fall back to
// the default file's value, with a log line.
template <typename A>
void check_range(A& field, uint32_t lo, uint32_t hi, uint32_t def, const char* name) {
    uint32_t v = field.load();
    if (v < lo || v > hi) {
        orvx_printf("input_param.conf: %s %u out of range, using %u\n", name, v, def);
        field = def;
    }
}

void sanitize_dev_info(devInfo& d, int slot) {
    // The index steers which slot's threads and queues the pipeline uses: a
    // record always describes its own slot.
    if (d.index != slot) {
        orvx_printf("input_param.conf: slot %d index %u, using %d\n", slot, d.index, slot);
        d.index = (uint8_t)slot;
    }
    // Only 0 and 1 are written by the engine: any other byte is damage and
    // falls back to the default (shown), like the other damaged values.
    if (d.noDisplay > 1) {
        orvx_printf("input_param.conf: slot %d no-display %u out of range, using 0\n", slot, d.noDisplay);
        d.noDisplay = 0;
    }
    terminate_text(d.device, sizeof d.device);
    terminate_text(d.format, sizeof d.format);
    terminate_text(d.size, sizeof d.size);
    terminate_text(d.fps, sizeof d.fps);
    if (d.rotation != 0 && d.rotation != 90 && d.rotation != 180 && d.rotation != 270) {
        orvx_printf("input_param.conf: slot %d rotation %u out of range, using 0\n", slot, d.rotation);
        d.rotation = 0;
    }
    if (d.width > 1920 || d.height > 1080) {
        orvx_printf("input_param.conf: slot %d size %ux%u above 1920x1080, using 0x0\n", slot, d.width,
                    d.height);
        d.width = 0;
        d.height = 0;
    }
}
}  // namespace

void ipc_put_u32(uint8_t* rec, uint32_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) rec[off + i] = (uint8_t)(v >> (8 * i));
}
void ipc_put_u16(uint8_t* rec, uint32_t off, uint16_t v) {
    rec[off] = (uint8_t)v;
    rec[off + 1] = (uint8_t)(v >> 8);
}
uint32_t ipc_get_u32(const uint8_t* rec, uint32_t off) {
    return (uint32_t)rec[off] | ((uint32_t)rec[off + 1] << 8) | ((uint32_t)rec[off + 2] << 16) |
           ((uint32_t)rec[off + 3] << 24);
}
uint16_t ipc_get_u16(const uint8_t* rec, uint32_t off) {
    return (uint16_t)(rec[off] | (rec[off + 1] << 8));
}

int build_default_input_param_conf() {
    uint8_t rec[INPUT_PARAM_CONF_SIZE];
    fill_default_record(rec);
    if (replace_file(rec) != 0) {
        orvx_printf("fopen error\n");
        return -1;
    }
    publish_record(rec);
    return 0;
}

int remove_input_param_conf_leftovers() { return remove_stored_file_leftovers(conf_path()); }

int check_input_param_conf() {
    {
        std::lock_guard<std::mutex> l(g_patch_lock);
        g_conf_unusable = false;
        g_record_known = false;
    }
    struct stat st;
    if (stat(conf_path().c_str(), &st) != 0) {
        orvx_printf("---------there is no input_param.conf, build one\n");
        build_default_input_param_conf();
        return 0;
    }
    uint8_t rec[INPUT_PARAM_CONF_SIZE];
    size_t got = 0;
    const char* why = "";
    ReadResult r = read_record(rec, &got, &why);
    if (r == READ_NOT_REGULAR) {
        give_up_on_file(why);
        return -1;
    }
    if (r != READ_OK) {
        orvx_printf("fopen error\n");
        return -1;
    }
    // A short (or long) file is rewritten as exactly 3181 bytes, zero-padded.
    if (got != INPUT_PARAM_CONF_SIZE || st.st_size != (off_t)INPUT_PARAM_CONF_SIZE) replace_file(rec);
    if (ipc_get_u32(rec, IPC_OFF_STAMP) != INPUT_PARAM_CONF_SIZE) {
        orvx_printf("---------input_param.conf is not correct, rebuild one\n");
        // A stale record that cannot be replaced must not be loaded as valid.
        if (build_default_input_param_conf() != 0) {
            give_up_on_file("has a wrong stamp and cannot be rewritten");
            return -1;
        }
        return 0;
    }
    publish_record(rec);
    return 0;
}

int read_input_param_from_conf() {
    uint8_t rec[INPUT_PARAM_CONF_SIZE];
    int result = 0;
    const char* why = "";
    const bool unusable = conf_unusable();
    ReadResult r = unusable ? READ_NOT_REGULAR : read_record(rec, nullptr, &why);
    if (r == READ_NOT_REGULAR) {
        if (!unusable) give_up_on_file(why);
        fill_default_record(rec);
        result = -1;
    } else if (r != READ_OK) {
        orvx_printf("fopen error\n");
        return -1;
    } else {
        publish_record(rec);
    }
    // The stored addresses are not used until the UI sends its list, but
    // they are this device's: known to the log sink from the start.
    std::vector<std::string> stored;
    for (int i = 0; i < 4; ++i) {
        const char* slot = (const char*)rec + IPC_OFF_RTMP_URLS + IPC_RTMP_URL_LEN * i;
        size_t len = strnlen(slot, IPC_RTMP_URL_LEN);
        if (len) stored.emplace_back(slot, len);
    }
    log_sink_set_addresses(stored);
    memcpy(cmdInfo.devInfos, rec + IPC_OFF_DEVINFO, sizeof cmdInfo.devInfos);
    for (int i = 0; i < INPUT_SLOT_COUNT; ++i) sanitize_dev_info(cmdInfo.devInfos[i], i);
    cmdInfo.audioType = ipc_get_u32(rec, IPC_OFF_AUDIO_TYPE);
    cmdInfo.mode = ipc_get_u32(rec, IPC_OFF_MODE);
    cmdInfo.poxType = ipc_get_u32(rec, IPC_OFF_POX_TYPE);
    cmdInfo.mainIndex = rec[IPC_OFF_MAIN_INDEX];
    cmdInfo.pvwIndex = rec[IPC_OFF_PVW_INDEX];
    check_range(cmdInfo.audioType, 0, 7, 1, "audioType");
    check_range(cmdInfo.mode, 0, 1, 0, "mode");
    check_range(cmdInfo.poxType, 0, 3, 0, "poxType");
    cmdInfo.ndiType = 0;
    cmdInfo.hdmiAudioRate[0] = ipc_get_u16(rec, IPC_OFF_HDMI1_RATE);
    cmdInfo.hdmiAudioRate[1] = ipc_get_u16(rec, IPC_OFF_HDMI2_RATE);
    cmdInfo.drmMode = ipc_get_u32(rec, IPC_OFF_DRM_MODE);
    cmdInfo.scaleType = rec[IPC_OFF_SCALE_TYPE];
    cmdInfo.rtmpBitrate = ipc_get_u32(rec, IPC_OFF_RTMP_BITRATE);
    cmdInfo.ndiBitrate = ipc_get_u32(rec, IPC_OFF_NDI_BITRATE);
    if (cmdInfo.pushType == 1)
        cmdInfo.encBitrate = cmdInfo.rtmpBitrate.load();
    else if (cmdInfo.pushType == 4)
        cmdInfo.encBitrate = cmdInfo.ndiBitrate.load();
    memcpy(cmdInfo.ndiName, rec + IPC_OFF_NDI_NAME, IPC_NDI_NAME_LEN);
    terminate_text(cmdInfo.ndiName, sizeof cmdInfo.ndiName);
    cmdInfo.ndiDecType = 0;
    pthread_rwlock_rdlock(&rtmp_mutex);
    rtmp_queue_url_bak = cmdInfo.rtmpUrls;
    pthread_rwlock_unlock(&rtmp_mutex);
    return result;
}

uint16_t get_voice_sample_rate() {
    uint32_t t = cmdInfo.audioType;
    if (t == 1) return cmdInfo.hdmiAudioRate[0];
    if (t == 2) return cmdInfo.hdmiAudioRate[1];
    return 44100;
}

int patch_input_param_conf(const std::function<void(uint8_t* record)>& patch, int waitMs) {
    StoredTicket ticket;
    {
        std::lock_guard<std::mutex> l(g_patch_lock);
        // A patch never creates the file, nor replaces what is not a regular one.
        if (g_conf_unusable || !g_record_known) {
            orvx_printf("fopen error\n");
            return PATCH_FAILED;
        }
        patch(g_record);
        // Handed over under the lock, so the writer gets the records in the
        // order they were patched and the last one stays.
        ticket = submit_stored_file(conf_path(), g_record, INPUT_PARAM_CONF_SIZE, 0600, STORED_ONLY_REPLACE,
                                    g_input_param_before_rename);
    }
    switch (wait_stored_file(ticket, Deadline::in_ms(waitMs))) {
        case StoredWrite::Written:
            return PATCH_SAVED;
        case StoredWrite::Late:
            if (waitMs > 0) orvx_printf("input_param.conf: the disk has not taken the save yet, it follows later\n");
            return PATCH_LATE;
        case StoredWrite::Failed:
            break;
    }
    orvx_printf("fopen error\n");
    return PATCH_FAILED;
}
