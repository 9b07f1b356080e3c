#include "RtmpSettingsHandlers.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "CRTMPStream.h"
#include "DataFromPc.h"
#include "InputParamConf.h"
#include "LogSink.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "QtCmdHandlers.h"
#include "QtCmdLink.h"
#include "RtmpPush.h"
#include "RtmpState.h"
#include "Switching.h"

std::string g_rtmp_platform_domain[3];
uint32_t g_encbitrate_bak = 0;
bool g_encbitrate_forced = false;
int (*rtmp_change_parameter_fn)() = changeRtmpParameter;

namespace {

// Read once at load time, before main.
const bool g_domainsLoaded = (load_rtmp_platform_domains(), true);

constexpr uint32_t kPlatform1Bitrate = 2500;
constexpr uint32_t kPlatform2Bitrate = 1024;
constexpr uint32_t kPlatform3Bitrate = 8000;
constexpr uint32_t kPlatform3Gop = 4;
constexpr uint32_t kDefaultGop = 30;

std::list<std::string> urls_copy() {
    pthread_rwlock_rdlock(&rtmp_mutex);
    std::list<std::string> l = cmdInfo.rtmpUrls;
    pthread_rwlock_unlock(&rtmp_mutex);
    return l;
}

bool contains(const std::string& url, const std::string& domain) {
    return !domain.empty() && url.find(domain) != std::string::npos;
}

// Forces a platform's bit rate; the user's own is kept only when no
// override is in force already, so it comes back whatever came between.
void force_bitrate(uint32_t rate) {
    if (cmdInfo.encBitrate.load() == rate) return;
    if (!g_encbitrate_forced) g_encbitrate_bak = cmdInfo.encBitrate.load();
    g_encbitrate_forced = true;
    cmdInfo.encBitrate = rate;
    rtmp_change_parameter_fn();
}

// Closes every channel slot; the reconnect threads bring them back on the
// current list. The caller holds the write side of rtmp_mutex.
void close_all_channels() {
    for (int i = 0; i < RTMP_CHANNEL_SLOTS; ++i) rtmp_Main.close_rtmp(i);
}

void store_rotation(devInfo* d, uint32_t degrees) {
    uint32_t* field = &d->rotation;  // 4-aligned: the record is 168 bytes, the field at 164
    __atomic_store_n(field, degrees, __ATOMIC_RELAXED);
}

uint32_t load_rotation(devInfo* d) {
    uint32_t* field = &d->rotation;
    return __atomic_load_n(field, __ATOMIC_RELAXED);
}

}  // namespace

void load_rtmp_platform_domains() {
    const char* names[3] = {"RTMP_PLATFORM_DOMAIN1", "RTMP_PLATFORM_DOMAIN2", "RTMP_PLATFORM_DOMAIN3"};
    for (int i = 0; i < 3; ++i) {
        const char* v = getenv(names[i]);
        g_rtmp_platform_domain[i] = v ? v : "";
    }
}

int rtmp_platform_of(const std::list<std::string>& urls) {
    int platform = 0;
    for (const std::string& u : urls) {
        if (contains(u, g_rtmp_platform_domain[0])) {
            platform = 1;
            break;
        }
        if (contains(u, g_rtmp_platform_domain[1])) {
            platform = 2;
            break;
        }
    }
    for (const std::string& u : urls)
        if (contains(u, g_rtmp_platform_domain[2])) platform = 3;
    return platform;
}

void check_if_change_bitrate() {
    int platform = rtmp_platform_of(urls_copy());
    cmdInfo.encGop = kDefaultGop;
    switch (platform) {
        case 1: force_bitrate(kPlatform1Bitrate); break;
        case 2: force_bitrate(kPlatform2Bitrate); break;
        case 3:
            // Not restored when the address goes again.
            cmdInfo.encGop = kPlatform3Gop;
            cmdInfo.encBitrate = kPlatform3Bitrate;
            g_encbitrate_forced = false;
            rtmp_change_parameter_fn();
            break;
        default:
            if (g_encbitrate_forced) {
                g_encbitrate_forced = false;
                cmdInfo.encBitrate = g_encbitrate_bak;
                rtmp_change_parameter_fn();
            }
            break;
    }
}

void get_url_from_str_to_cmdinfo() {
    char* text = st_data_get_from_pc.rtmpText;
    text[STAGED_RTMP_TEXT_LEN - 1] = '\0';
    char* lastQuote = strrchr(text, '"');
    if (lastQuote) lastQuote[1] = '\0';
    size_t n = strnlen(text, STAGED_RTMP_TEXT_LEN);
    orvx_printf("url_len:%d\n", (int)n);
    pthread_rwlock_wrlock(&rtmp_mutex);
    if (n <= 2) {
        orvx_printf("------buffer:%s\n", text);
        orvx_printf("there is no url\n");
        pthread_rwlock_unlock(&rtmp_mutex);
        return;
    }
    // The addresses carry stream keys: the text is logged address by
    // address, each without its key.
    std::string body(text + 1, n - 2);
    std::list<std::string> pieces;
    for (size_t from = 0;;) {
        size_t comma = body.find(',', from);
        pieces.push_back(body.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    // Known to the log sink before any line can name them: every part of
    // them that a log may not show is masked in every line from now on.
    log_sink_set_addresses(std::vector<std::string>(pieces.begin(), pieces.end()));
    std::string logged;
    for (const std::string& p : pieces) logged += (logged.empty() ? "" : ",") + rtmp_url_for_log(p.c_str());
    orvx_printf("------buffer:\"%s\"\n", logged.c_str());
    cmdInfo.rtmpUrls.clear();
    for (const std::string& p : pieces) {
        if (cmdInfo.rtmpUrls.size() >= (size_t)RTMP_CHANNEL_SLOTS) break;
        cmdInfo.rtmpUrls.push_back(p);
        orvx_printf("url:%s\n", rtmp_url_for_log(p.c_str()).c_str());
    }
    pthread_rwlock_unlock(&rtmp_mutex);
}

bool set_rtmp_url_and_enable() {
    uint8_t oldEnable = cmdInfo.rtmpEnable.load();
    uint8_t newEnable = st_data_get_from_pc.rtmpEnable;
    enum { NONE, ENABLE, DISABLE, CHANGE } how = NONE;
    if (!oldEnable && newEnable) how = ENABLE;
    if (oldEnable && !newEnable) how = DISABLE;
    if (oldEnable && newEnable) how = CHANGE;
    cmdInfo.rtmpEnable = newEnable;

    std::list<std::string> before = urls_copy();
    if (newEnable) {
        get_url_from_str_to_cmdinfo();
    } else {
        // The old addresses stay masked for a while (a connect may still log).
        log_sink_set_addresses({});
        pthread_rwlock_wrlock(&rtmp_mutex);
        cmdInfo.rtmpUrls.clear();
        pthread_rwlock_unlock(&rtmp_mutex);
    }
    std::list<std::string> urls = urls_copy();

    int patched = patch_input_param_conf([&](uint8_t* rec) {
        rec[IPC_OFF_RTMP_ENABLE] = cmdInfo.rtmpEnable.load();
        int i = 0;
        for (auto it = urls.begin(); it != urls.end() && i < RTMP_CHANNEL_SLOTS; ++it, ++i) {
            char* slot = (char*)rec + IPC_OFF_RTMP_URLS + IPC_RTMP_URL_LEN * i;
            memset(slot, 0, IPC_RTMP_URL_LEN);
            memcpy(slot, it->data(), std::min<size_t>(it->size(), IPC_RTMP_URL_LEN - 1));
        }
    });

    bool changed = urls != rtmp_queue_url_bak;
    pthread_rwlock_wrlock(&rtmp_mutex);
    const uint32_t generation = rtmp_Main.urlGeneration.load();
    if (urls != before) rtmp_Main.urlGeneration.fetch_add(1);
    switch (how) {
        case ENABLE:
            rtmp_Main.pushMode = 1;
            for (CRTMPStream* c : rtmp_Main.channels) c->frameRate = rtmp_Main.fps.load();
            break;
        case DISABLE:
            rtmp_Main.urlGeneration.fetch_add(1);
            close_all_channels();
            break;
        case CHANGE:
            if (changed) {
                rtmp_Main.urlGeneration.fetch_add(1);
                close_all_channels();
            }
            break;
        case NONE: break;
    }
    // A connect under way is for an address that is gone: it ends now, so
    // the slot's thread is free for the new one.
    if (rtmp_Main.urlGeneration.load() != generation)
        for (CRTMPStream* c : rtmp_Main.channels) c->cutConnect();
    rtmp_queue_url_bak = cmdInfo.rtmpUrls;
    pthread_rwlock_unlock(&rtmp_mutex);
    rtmp_recompute_output_active();
    // Encoder rebuilds wait for the switching lock: not under rtmp_mutex.
    if (how == ENABLE || how == CHANGE) check_if_change_bitrate();
    return patched == 0;
}

bool change_rtmp_param_handle() {
    const DataFromPc& st = st_data_get_from_pc;
    bool changed = st.rotation != load_rotation(&cmdInfo.devInfos[0]) || st.resolutionIndex != cmdInfo.scaleType.load() ||
                   st.bitrate != cmdInfo.encBitrate.load();
    for (devInfo& d : cmdInfo.devInfos) store_rotation(&d, st.rotation);
    cmdInfo.scaleType = st.resolutionIndex;
    cmdInfo.rtmpBitrate = st.bitrate;
    cmdInfo.encBitrate = cmdInfo.rtmpBitrate.load();
    // The user's own choice: no platform override is in force any more.
    g_encbitrate_forced = false;
    int patched = patch_input_param_conf([&](uint8_t* rec) {
        for (int i = 0; i < INPUT_SLOT_COUNT; ++i)
            ipc_put_u32(rec, IPC_OFF_DEVINFO + sizeof(devInfo) * i + offsetof(devInfo, rotation), st.rotation);
        rec[IPC_OFF_SCALE_TYPE] = st.resolutionIndex;
        ipc_put_u32(rec, IPC_OFF_RTMP_BITRATE, st.bitrate);
    });
    // A rebuild that cannot have the switching lock in time is refused: the
    // new values are stored and take effect at the next rebuild.
    bool rebuilt = !changed || rtmp_change_parameter_fn() != 0;
    return patched == 0 && rebuilt;
}

void rtmp_url_block_handle() {
    int n = block_payload_length();
    bool saved = true;
    if (n >= 1) {
        st_data_get_from_pc.rtmpEnable = data_block_from_pc[0];
        memset(st_data_get_from_pc.rtmpText, 0, STAGED_RTMP_TEXT_LEN);
        memcpy(st_data_get_from_pc.rtmpText, data_block_from_pc + 1,
               (size_t)std::min(n - 1, STAGED_RTMP_TEXT_LEN - 1));
        saved = set_rtmp_url_and_enable();
    }
    // A change that is not in the file is gone at the next start: not a success.
    SendAckOrNack(saved ? 6 : 21);
}

void rtmp_param_block_handle() {
    DataFromPc& st = st_data_get_from_pc;
    // Staged values start from the settings in use, so an unknown code in
    // the first block after a restart keeps what is in use.
    static bool seeded = false;
    if (!seeded) {
        st.rotation = load_rotation(&cmdInfo.devInfos[0]);
        st.resolutionIndex = cmdInfo.scaleType.load();
        seeded = true;
    }
    bool saved = true;
    if (block_payload_length() >= 4) {
        const uint8_t* b = data_block_from_pc;
        if (b[0] <= 3) st.rotation = b[0] * 90u;
        switch (b[1]) {
            case 10: case 13: st.resolutionIndex = 0; break;
            case 2: case 5: st.resolutionIndex = 1; break;
            case 23: case 24: st.resolutionIndex = 2; break;
            default: break;
        }
        st.bitrate = (uint32_t)(b[2] | (b[3] << 8));
        saved = change_rtmp_param_handle();
    }
    SendAckOrNack(saved ? 6 : 21);
}
