// The NDI device: exported lifecycle calls, the device object, format tables.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <string>

#include "BoundedWait.h"
#include "DevicePath.h"
#include "ndi_dev_internal.h"

// The one device of the library, null when there is none. Code that ends a device first takes it
// out of here atomically, so two callers cannot both destroy it.
std::atomic<NDI_Dev*> g_ndi_dev{nullptr};
// Ring positions for the whole process, not one set per device; decode setup and Release_Sdk put
// them back to 0.
std::atomic<uint8_t> g_video_write{0}, g_audio_write{0}, g_video_read{0}, g_audio_read{0};
std::mutex g_cpu_choice_mutex;
std::mutex g_ring_lock;
std::condition_variable g_ring_cv;
std::condition_variable g_stop_cv;

void ndi_dev_log(const char* func, int line, const char* fmt, ...) {
    char head[160];
    snprintf(head, sizeof head, "[NDI-Dev][%s:%d] ", func, line);
    va_list ap, again;
    va_start(ap, fmt);
    // The argument list is walked twice, once to measure the text and once to write it. A va_list
    // cannot be reused after vsnprintf, hence the copy.
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text(head);
    if (n > 0) {
        // One byte more than the measured length, for the NUL that vsnprintf writes; the resize
        // below takes it off again.
        std::string body((size_t)n + 1, '\0');
        vsnprintf(&body[0], body.size(), fmt, again);
        body.resize((size_t)n);
        text += body;
    }
    va_end(again);
    if (orvx_log_stderr_text)
        orvx_log_stderr_text(text.c_str());
    else
        fputs(text.c_str(), stderr);
}

namespace {

const char* const kVersion = "V-2.17 2022.07.12";

// One row per encode type. A row with a low code has two wire codes, and the bandwidth flag
// chooses between them.
struct FormatRow {
    const char* fourcc;  // upper case: high bandwidth
    const char* low;     // lower case, compressed types only
    const char* name;
    int bytes_per_pixel;  // line stride = this x width; 0 for none
};

// Indexed directly by NDI_ENCODE_VIDEO_TYPE_T, so the rows must stay in the order of the enum
// values.
const FormatRow kFormats[NDI_ENCODE_VIDEO_NONE] = {
    {"UYVY", nullptr, "UYVY", 2}, {"UYVA", nullptr, "UYVA", 2}, {"P216", nullptr, "P216", 4},
    {"PA16", nullptr, "PA16", 4}, {"YV12", nullptr, "YV12", 0}, {"I420", nullptr, "I420", 0},
    {"NV12", nullptr, "NV12", 0}, {"BGRA", nullptr, "BGRA", 4}, {"BGRX", nullptr, "BGRX", 4},
    {"RGBA", nullptr, "RGBA", 4}, {"RGBX", nullptr, "RGBX", 4}, {"SHQ0", "shq0", "SHQ0", 0},
    {"SHQ2", "shq2", "SHQ2", 0},  {"SHQ7", "shq7", "SHQ7", 0},  {"H264", "h264", "H264", 0},
    {"HEVC", "hevc", "HEVC", 0},  {"A264", "a264", "A264", 0},  {"AEVC", "aevc", "AEVC", 0},
};

uint32_t fourcc_of(const char* s) { return NDI_FOURCC(s[0], s[1], s[2], s[3]); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Any existing path counts, a directory too; a path that cannot be reached reads as missing.
bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

extern "C" const uint8_t H264_NALU_Head_Type[12] = {0x67, 0x68, 0x65, 0x61, 0x47, 0x48,
                                                    0x45, 0x41, 0x27, 0x28, 0x25, 0x21};

extern "C" {

// An out-of-range type gives 0x7FFFFFFF. Types without a low code ignore the flag: UYVY stays
// "UYVY" either way, while H264 without high bandwidth gives "h264".
uint32_t NDI_Get_Encode_Video_Type(NDI_ENCODE_VIDEO_TYPE_T type, bool high_bandwidth) {
    if ((int)type < 0 || type >= NDI_ENCODE_VIDEO_NONE) return 0x7FFFFFFF;
    const FormatRow& r = kFormats[type];
    return fourcc_of(r.low && !high_bandwidth ? r.low : r.fourcc);
}

// Writes the flag only for types with two codes, so the caller must preset it for the others. An
// unknown code returns NDI_ENCODE_VIDEO_NONE and leaves the flag untouched.
NDI_ENCODE_VIDEO_TYPE_T NDI_Get_Encode_Video_Type_Reverse(uint32_t fourcc, bool* high_bandwidth) {
    for (int t = 0; t < NDI_ENCODE_VIDEO_NONE; t++) {
        const FormatRow& r = kFormats[t];
        if (fourcc == fourcc_of(r.fourcc)) {
            if (r.low && high_bandwidth) *high_bandwidth = true;
            return (NDI_ENCODE_VIDEO_TYPE_T)t;
        }
        if (r.low && fourcc == fourcc_of(r.low)) {
            if (high_bandwidth) *high_bandwidth = false;
            return (NDI_ENCODE_VIDEO_TYPE_T)t;
        }
    }
    return NDI_ENCODE_VIDEO_NONE;
}

int NDI_Get_Decode_Video_Type(NDI_DECODE_VIDEO_TYPE_T type) {
    switch ((int)type) {
    case 1: return NDIlib_recv_color_fastest;
    case 2: return NDIlib_recv_color_RGBX_RGBA;
    case 3: return NDIlib_recv_color_BGRX_BGRA;
    case 4: return NDIlib_recv_color_best;
    case 5: return NDIlib_recv_color_compressed;
    default: return NDIlib_recv_color_max;
    }
}

const char* NDI_Dev_Video_Format_Info(NDI_ENCODE_VIDEO_TYPE_T type, bool high_bandwidth) {
    // One buffer serves all callers and the next call overwrites it, so the text must be used or
    // copied before then and not freed.
    static char info[64];
    if ((int)type < 0 || type >= NDI_ENCODE_VIDEO_NONE) {
        snprintf(info, sizeof info, "unknow");
    } else {
        const FormatRow& r = kFormats[type];
        if (r.low)
            snprintf(info, sizeof info, "%s %s bandwidth", r.name, high_bandwidth ? "High" : "Low");
        else
            snprintf(info, sizeof info, "%s", r.name);
    }
    return info;
}

// For packed formats a width of 1920 gives 3840 bytes in UYVY and 7680 in P216. Planar and
// compressed types have no single stride and give 0, as does a bad type.
int NDI_Dev_Video_Line_Stride(NDI_ENCODE_VIDEO_TYPE_T type, unsigned short width) {
    if ((int)type < 0 || type >= NDI_ENCODE_VIDEO_NONE) return 0;
    return kFormats[type].bytes_per_pixel * (int)width;
}

int64_t NDI_Dev_Min_Line_Bytes(NDI_ENCODE_VIDEO_TYPE_T type, int width) {
    if (width <= 0) return 0;
    if ((int)type < 0 || type >= NDI_ENCODE_VIDEO_NONE) return width;
    // Chroma is shared by two pixels, so an odd width is rounded up to whole pairs: 1919 gives 960
    // pairs, which is 1920 bytes for NV12 and 3840 for UYVY. The 64-bit sum keeps the largest int
    // width from overflowing.
    const int64_t pairs = ((int64_t)width + 1) / 2;
    switch (type) {
        case NDI_ENCODE_VIDEO_YV12:
        case NDI_ENCODE_VIDEO_I420:
        case NDI_ENCODE_VIDEO_NV12: return 2 * pairs;  // the luma line; NV12's chroma line is as long
        case NDI_ENCODE_VIDEO_UYVY:
        case NDI_ENCODE_VIDEO_UYVA: return 4 * pairs;
        default: return (int64_t)kFormats[type].bytes_per_pixel * width;
    }
}

// Euclid's algorithm: 1920 and 1080 pass through 840, 240 and 120 and end at 120. Zero or negative
// input gives 1, so callers can always divide by the result.
int Get_Max_Divisor(int a, int b) {
    if (a <= 0 || b <= 0) return 1;
    while (b) {
        int t = a % b;
        a = b;
        b = t;
    }
    return a;
}

}  // extern "C"

// ---- The device ----

NDI_Dev::NDI_Dev() { profile_text = new char[NDI_PROFILE_TEXT](); }

NDI_Dev::~NDI_Dev() {
    // The stop comes before the arrays are deleted, because Release_Sdk walks them to hand frames
    // back to the SDK.
    if (running || Started()) NDI_Dev_Exit();
    delete[] profile_text;
    delete[] sdk_video_frames;
    delete[] sdk_audio_frames;
    delete[] video_blocks;
    delete[] audio_blocks;
    source_list = nullptr;
    source_count = 0;
    if (finder) NDIlib_find_destroy(finder);
}

namespace {
// Allocated on the heap because the new thread may read it after Start_Worker has returned;
// run_worker copies and deletes it.
struct WorkerStart {
    void* (*fn)(void*);
    NDI_Dev* dev;
};

void* run_worker(void* arg) {
    WorkerStart start = *(WorkerStart*)arg;
    delete (WorkerStart*)arg;
    start.fn(start.dev);
    // The last use of a device that was given up while this worker was held.
    if (start.dev->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // NDI_Dev_Exit returned without releasing the SDK objects when it gave up waiting, so the
        // last holder does it here before the delete.
        start.dev->Release_Sdk();
        delete start.dev;
    }
    return nullptr;
}
}  // namespace

bool NDI_Dev::Start_Worker(NDI_Worker& w, void* (*fn)(void*), const char* name) {
    // Counted before the thread exists, so a worker that ends at once cannot drop a share that was
    // not yet added. A failed create takes the share back.
    holders.fetch_add(1, std::memory_order_relaxed);
    WorkerStart* start = new WorkerStart{fn, this};
    if (pthread_create(&w.id, nullptr, run_worker, start) != 0) {
        delete start;
        holders.fetch_sub(1, std::memory_order_relaxed);
        NDI_LOG("[Error] The worker %s did not start.\n", name);
        return false;
    }
    w.live = true;
    // Linux accepts names of up to 15 characters; the four used here have 14.
    pthread_setname_np(w.id, name);
    return true;
}

// Stays true after Self_Stop has cleared running, since threads and SDK handles are still there to
// collect. That is why callers test both.
bool NDI_Dev::Started() const {
    return video_thread.joinable() || audio_thread.joinable() || sender || receiver || framesync;
}

int NDI_Dev::Creat_NDI_Dev(NDI_MODE_T m, NDI_ENCODE_INFO_T* enc, const char* path, NDI_DECODE_INFO_T* dec) {
    // A null or overlong path leaves the stored profile path as it was.
    if (path && strlen(path) < sizeof profile_path) snprintf(profile_path, sizeof profile_path, "%s", path);
    if (!profile_path[0] || !file_exists(device_path(profile_path))) return 0;
    if (!NDI_Read_Profile_File(device_path(profile_path), profile_text)) return 0;
    mode = m;
    if (m == NDI_MODE_ENCODE) {
        snprintf(channel_name, sizeof channel_name, "%s", enc->name[0] ? enc->name : "NDI Default");
        video_type = enc->video_type;
        send_metadata = enc->send_metadata;
        // Rows from 11 (SHQ0) on have a low-bandwidth code; for the raw formats before them the
        // flag has no meaning and is not taken over.
        if (video_type > 10) bandwidth = enc->high_bandwidth;
        clock_video = enc->clock_video;
        clock_audio = enc->clock_audio;
        if (enc->video_callback) {
            compressed_video = video_type > 11;
            width = (uint32_t)enc->width;
            height = (uint32_t)enc->height;
            // The rate becomes a fraction with three decimals kept and the rest cut off: 25 gives
            // 25000/1000, reduced to 25/1, and 59.5 gives 59500/1000, reduced by 500 to 119/2.
            int n = (int)(enc->fps * 1000), d = 1000;
            int g = Get_Max_Divisor(n, d);
            frame_rate_N = (uint32_t)(n / g);
            frame_rate_D = (uint32_t)(d / g);
            g = Get_Max_Divisor(enc->width, enc->height);
            aspect_N = (uint32_t)(enc->width / g);
            aspect_D = (uint32_t)(enc->height / g);
            video_callback = enc->video_callback;
            // Bit 1 stands for video and bit 2 for audio; a start in encode mode with neither set
            // returns 0.
            callbacks |= 1;
        }
        if (enc->audio_callback) {
            compressed_audio = video_type > 11;
            sample_rate = (uint32_t)enc->sample_rate;
            channels = (uint32_t)enc->channels;
            samples = (uint32_t)enc->samples;
            audio_callback = enc->audio_callback;
            callbacks |= 2;
        }
        ready = 1;
        NDI_LOG("NDI-Dev encode init done\n");
        return 1;
    }
    if (m == NDI_MODE_DECODE) {
        decode_video_type = dec ? dec->video_type : NDI_DECODE_VIDEO_FASTEST;
        // Opposite sense to encode mode, which stores the high-bandwidth flag in this field; here
        // a nonzero value asks for the lowest bandwidth.
        bandwidth = dec ? dec->low_bandwidth : 0;
        // Allocated once and kept across stops. The trailing parentheses zero the blocks, so the
        // full flags start clear and Release_Sdk can scan rings that were never filled.
        if (!sdk_video_frames) {
            sdk_video_frames = new NDIlib_video_frame_v2_t[NDI_VIDEO_RING]();
            video_blocks = new NDI_DECODE_VIDEO_BLOCK_T[NDI_VIDEO_RING]();
            sdk_audio_frames = new NDIlib_audio_frame_v3_t[NDI_AUDIO_RING]();
            audio_blocks = new NDI_DECODE_AUDIO_BLOCK_T[NDI_AUDIO_RING]();
        }
        g_video_write = g_audio_write = g_video_read = g_audio_read = 0;
        ready = 1;
        NDI_LOG("NDI-Dev decode init done\n");
        return 1;
    }
    ready = 0;
    return 0;
}

int NDI_Dev::NDI_Dev_StartUp(unsigned int limit, const char* source) {
    // A start after a worker ended the device itself begins from a clean,
    // joined device.
    std::string text = source ? source : "";
    // Noted separately because the copy turns null into an empty text, and decode mode refuses a
    // null source.
    bool have_text = source != nullptr;
    if (Started() && !NDI_Dev_Exit()) {
        NDI_LOG("Error: a worker of the last start has not ended.\n");
        return -1;
    }
    // Set after the possible stop above, since NDI_Dev_Exit clears the limit.
    frame_limit = limit;
    // A device that is not ready never reaches NDIlib_initialize. Once it has succeeded, the error
    // returns inside both modes pair it with NDIlib_destroy.
    if (!ready || !NDIlib_initialize()) {
        NDI_LOG("Error: The NDI-Dev not ready.\n");
        return -1;
    }
    if (mode == NDI_MODE_ENCODE) {
        if (finder) {
            NDIlib_find_destroy(finder);
            finder = nullptr;
        }
        // The list belongs to the finder, so it must not outlive it.
        source_list = nullptr;
        source_count = 0;
        if (!callbacks) {
            NDIlib_destroy();
            return 0;
        }
        NDI_LOG("[%s] clock:%d, %d, NDI_Send_Metadata:%d\r\n", channel_name, clock_video, clock_audio, send_metadata);
        NDIlib_send_create_t create;
        create.p_ndi_name = channel_name;
        create.p_groups = nullptr;
        create.clock_video = clock_video;
        create.clock_audio = clock_audio;
        // Uses the channel name as it is now, so a changed name reaches the network only with the
        // next start.
        sender = NDIlib_send_create_v2(&create, profile_text);
        if (!sender) {
            NDIlib_destroy();
            NDI_LOG("[Error] The NDI send create is fault.\n");
            return 0;
        }
        if (send_metadata) {
            static char capabilities[] = "<ndi_capabilities web_control=\"http://127.0.0.1/\" ntk_exposure_v2=\"true\"/>";
            NDIlib_metadata_frame_t meta;
            // Zero makes the SDK measure the text up to its NUL.
            meta.length = 0;
            meta.timecode = NDIlib_send_timecode_synthesize;
            meta.p_data = capabilities;
            NDIlib_send_add_connection_metadata(sender, &meta);
            NDI_LOG("NDI-Dev init metadata\n");
        }
        // Raised once, before any worker starts: a worker that stops the
        // device at once (a bad length) must not be undone by the next start.
        if (audio_callback || video_callback) running = 1;
        if (audio_callback) {
            NDI_LOG("[Audio] %d HZ, Channel:%d, Samples:%d\n", sample_rate, channels, samples);
            Start_Worker(audio_thread, NDI_Dev_Send_Audio, "NDI_Send_Audio");
        }
        if (video_callback) {
            NDI_LOG("[Video] %s %dx%d @ %.2lf fps\n",
                    NDI_Dev_Video_Format_Info((NDI_ENCODE_VIDEO_TYPE_T)video_type, bandwidth), width, height,
                    frame_rate_D ? (double)frame_rate_N / frame_rate_D : 0.0);
            Start_Worker(video_thread, NDI_Dev_Send_Video, "NDI_Send_Video");
        }
        NDI_LOG("NDI-Dev <%s> Working... \n", channel_name);
        return 1;
    }
    if (mode == NDI_MODE_DECODE) {
        if (!have_text) {
            NDIlib_destroy();
            NDI_LOG("[Error] Please check the parameters!\n");
            return -1;
        }
        // A decode start picks from the list of an earlier source search, so a search has to come
        // first.
        if (!source_count || !source_list) {
            NDIlib_destroy();
            NDI_LOG("[Error] Please re-search source of video\n");
            return -1;
        }
        const NDIlib_source_t* chosen = nullptr;
        for (uint32_t i = 0; i < source_count; i++) {
            const char* name = source_list[i].p_ndi_name;
            // A substring match, and the first hit wins: a short text may select an earlier source
            // than the one meant, so the full name is the exact choice.
            if (name && strstr(name, text.c_str())) {
                chosen = &source_list[i];
                break;
            }
            if (!name || !name[0]) break;
        }
        if (!chosen) {
            NDIlib_destroy();
            NDI_LOG("[Error] The specified video source was not found!\n");
            return -1;
        }
        NDIlib_recv_create_v3_t create;
        create.color_format = NDI_Get_Decode_Video_Type((NDI_DECODE_VIDEO_TYPE_T)decode_video_type);
        create.bandwidth = bandwidth ? NDIlib_recv_bandwidth_lowest : NDIlib_recv_bandwidth_highest;
        create.allow_video_fields = true;
        create.p_ndi_recv_name = nullptr;
        receiver = NDIlib_recv_create_v4(&create, profile_text);
        if (!receiver) {
            NDIlib_destroy();
            NDI_LOG("[Error] The NDI recv create is fault.\n");
            return -1;
        }
        NDIlib_recv_connect(receiver, chosen);
        NDI_LOG("NDI connecting to %s\n", text.c_str());
        // The frame synchroniser sits on top of the receiver, so it is created after it and
        // Release_Sdk destroys it first.
        framesync = NDIlib_framesync_create(receiver);
        if (!framesync) {
            NDI_LOG("[Error] The NDI recv create is fault.\r\n");
            NDIlib_recv_destroy(receiver);
            receiver = nullptr;
            NDIlib_destroy();
            return -1;
        }
        running = 1;
        Start_Worker(audio_thread, NDI_Dev_Recv_Audio, "NDI_Recv_Audio");
        Start_Worker(video_thread, NDI_Dev_Recv_Video, "NDI_Recv_Video");
        // Remembered so that NDI_Dev_Reset can connect to the same source again.
        snprintf(source_name, sizeof source_name, "%s", text.c_str());
        return 1;
    }
    return 0;
}

// Only signals the stop and joins nothing, so a worker can call it on its own device. Threads and
// SDK objects stay until the next start, stop or delete collects them.
void NDI_Dev::Self_Stop() {
    running = 0;
    frame_limit = 0;
    NDI_Stop_Changed();
}

// Returns true once no worker is left to wait for and the SDK objects are released. On false they
// are kept, because the held worker may still be using them, and that worker stays marked live so
// the call can be repeated or followed by Give_Up.
bool NDI_Dev::NDI_Dev_Exit() {
    running = 0;
    frame_limit = 0;
    NDI_Stop_Changed();  // workers waiting on a ring or a due time see the stop at once
    // One bound for both joins: a worker held in an SDK call costs the
    // caller this long, not for ever.
    const Deadline joined = Deadline::in_ms(NDI_WORKER_JOIN_MS);
    bool held = false;
    for (NDI_Worker* t : {&video_thread, &audio_thread}) {
        if (!t->live) continue;
        // A thread cannot join itself, so a worker that ends the device is detached instead.
        if (pthread_equal(t->id, pthread_self())) {
            pthread_detach(t->id);
            t->live = false;
        } else if (join_within(t->id, joined)) {
            t->live = false;
        } else {
            held = true;
        }
    }
    if (held) {
        NDI_LOG("[NDI-Dev] a worker did not end within %d ms\n", (int)NDI_WORKER_JOIN_MS);
        return false;
    }
    Release_Sdk();
    return true;
}

// For a device whose stop timed out. It must already be out of g_ndi_dev, and the caller may not
// touch it afterwards, since it may be deleted before this returns.
void NDI_Dev::Give_Up() {
    for (NDI_Worker* t : {&video_thread, &audio_thread}) {
        if (!t->live) continue;
        pthread_detach(t->id);
        t->live = false;
    }
    NDI_LOG("[NDI-Dev] given up: its last worker ends it\n");
    // Drops the owner's share. If the held worker has ended meanwhile, this is the last one and
    // the cleanup happens here; otherwise run_worker does it.
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Release_Sdk();
        delete this;
    }
}

// Handles are set to null as they are destroyed, so a second call finds nothing to release. Only
// the branch of the current mode runs.
void NDI_Dev::Release_Sdk() {
    if (mode == NDI_MODE_ENCODE && sender) {
        // Waits only as long as the command that stops it may.
        std::this_thread::sleep_for(std::chrono::microseconds(Deadline::in_ms(NDI_SENDER_LINGER_MS).left_us()));
        NDIlib_send_destroy(sender);
        NDIlib_destroy();
        sender = nullptr;
    }
    if (mode == NDI_MODE_DECODE && receiver) {
        if (video_blocks && sdk_video_frames) {
            for (int i = 0; i < NDI_VIDEO_RING; i++) {
                // Only slots marked full hold an SDK frame. Clearing the mark after the free keeps
                // a frame from being returned twice.
                if (!__atomic_load_n(&video_blocks[i].full, __ATOMIC_ACQUIRE)) continue;
                std::lock_guard<std::mutex> g(video_mutex);
                NDIlib_framesync_free_video(framesync, &sdk_video_frames[i]);
                __atomic_store_n(&video_blocks[i].full, 0, __ATOMIC_RELEASE);
            }
        }
        if (audio_blocks && sdk_audio_frames) {
            for (int i = 0; i < NDI_AUDIO_RING; i++) {
                if (!__atomic_load_n(&audio_blocks[i].full, __ATOMIC_ACQUIRE)) continue;
                std::lock_guard<std::mutex> g(audio_mutex);
                NDIlib_framesync_free_audio_v2(framesync, &sdk_audio_frames[i]);
                __atomic_store_n(&audio_blocks[i].full, 0, __ATOMIC_RELEASE);
            }
        }
        g_video_write = g_audio_write = g_video_read = g_audio_read = 0;
        // Torn down in the reverse order of creation, after the frames above went back to the
        // synchroniser they came from.
        NDIlib_framesync_destroy(framesync);
        framesync = nullptr;
        NDIlib_recv_destroy(receiver);
        NDIlib_destroy();
        receiver = nullptr;
    }
    NDI_LOG("[NDI-Dev] Exit\n");
}

// ---- Exported lifecycle calls ----

namespace {
// Null without a device, after a stop and in encode mode, so the frame calls below then return
// null or do nothing.
NDI_Dev* receiving_device() {
    NDI_Dev* d = g_ndi_dev.load();
    return d && d->running && d->mode == NDI_MODE_DECODE ? d : nullptr;
}

void delete_device() {
    // The exchange gives the pointer to one caller only; a concurrent second call gets null and
    // returns.
    NDI_Dev* d = g_ndi_dev.exchange(nullptr);
    if (!d) return;
    if ((d->running || d->Started()) && !d->NDI_Dev_Exit()) {
        d->Give_Up();
        return;
    }
    delete d;
}

// Stops d; a device whose worker did not end in time is given up, and the
// library has no device any more. False then.
bool stop_device(NDI_Dev* d) {
    if (d->NDI_Dev_Exit()) return true;
    NDI_Dev* self = d;
    // Only the caller that removes d from the global gives it up; if another thread took it out
    // first, that one ends it. The exchange overwrites its expected value on failure, hence the
    // copy in self.
    if (g_ndi_dev.compare_exchange_strong(self, nullptr)) d->Give_Up();
    return false;
}
}  // namespace

extern "C" {

int NDI_Dev_Init(NDI_MODE_T mode, NDI_ENCODE_INFO_T* enc, NDI_DECODE_INFO_T* dec) {
    NDI_LOG("Vesion:%s\n", kVersion);
    // The unsigned cast turns a negative mode into a large number, so one comparison covers both
    // ends.
    if ((unsigned)mode > NDI_MODE_DECODE) {
        NDI_LOG("Error: The operate of NDI-Dev is fault!\n");
        return -1;
    }
    if (mode == NDI_MODE_ENCODE) {
        if (!enc) {
            NDI_LOG("Error: The info of NDI-Dev is fault!\n");
            return -1;
        }
        if (enc->video_type < 0 || enc->video_type > NDI_ENCODE_VIDEO_AEVC) {
            NDI_LOG("Error: Please confirm the video format!\n");
            return -1;
        }
        if (!enc->video_callback || !enc->audio_callback) {
            NDI_LOG("Error: Unable to get data of video and audio!\n");
            return -1;
        }
    }
    if (!NDI_Dev_Profile_Init()) return -1;
    // Reached only after the arguments and the profile were accepted, so a refused call leaves the
    // present device running.
    delete_device();
    NDI_Dev* d = new NDI_Dev;
    g_ndi_dev = d;
    d->Creat_NDI_Dev(mode, enc, NDI_PROFILE_PATH, dec);
    return 1;
}

int NDI_Dev_Start(unsigned char, unsigned int frame_limit, char* source) {
    NDI_Dev* d = g_ndi_dev.load();
    // 0 without a device; otherwise the result of NDI_Dev_StartUp, where 1 means started and 0 or
    // -1 means it did not.
    if (!d) return 0;
    NDI_Dev_Check_Profile(d);
    return d->NDI_Dev_StartUp(frame_limit, source);
}

void NDI_Dev_Stop(unsigned char) {
    NDI_Dev* d = g_ndi_dev.load();
    // Started() also catches a device that a worker stopped itself and that still has threads and
    // handles to collect. A clean stop keeps the device for a later start.
    if (d && (d->running || d->Started())) stop_device(d);
}

void NDI_Dev_Destroy(unsigned char) { delete_device(); }

void NDI_Dev_Reset(unsigned char) {
    NDI_Dev* d = g_ndi_dev.load();
    if (!d) return;
    NDI_Dev_Check_Profile(d);
    // A copy, because the start writes source_name again while it still works with this text.
    std::string source = d->source_name;
    char* text = d->mode == NDI_MODE_DECODE ? &source[0] : nullptr;
    if (d->running) {
        // After a false return the device may already be deleted, so d must not be used again.
        if (!stop_device(d)) return;
        sleep_ms(100);
        d->NDI_Dev_StartUp(d->frame_limit, text);
    } else if (d->ready) {
        d->NDI_Dev_StartUp(d->frame_limit, text);
    }
}

int NDI_Dev_Set_ChannelName(char* name) {
    NDI_Dev* d = g_ndi_dev.load();
    // A name that would not fit with its NUL is refused, not cut.
    if (!name || !name[0] || !d || strlen(name) > sizeof d->channel_name - 1) return 0;
    memset(d->channel_name, 0, sizeof d->channel_name);
    memcpy(d->channel_name, name, strlen(name));
    return 1;
}

int NDI_Dev_Get_ChannelName(char* buffer, unsigned short length) {
    NDI_Dev* d = g_ndi_dev.load();
    // The length must cover the NUL as well: a name of 5 characters needs a length of at least 6.
    if (!buffer || !d || strlen(d->channel_name) >= length) return 0;
    memcpy(buffer, d->channel_name, strlen(d->channel_name) + 1);
    return 1;
}

int NDI_Dev_Search_Source(unsigned char, NDI_FIND_CHANNEL_T* entries, unsigned char maximum, unsigned int timeout_ms) {
    NDI_Dev* d = g_ndi_dev.load();
    if (!d || !entries || !maximum) return 0;
    return d->NDI_Dev_Find(timeout_ms, entries, maximum);
}

NDI_DECODE_VIDEO_BLOCK_T* NDI_Dev_Decode_Get_Video_Frame(unsigned char, unsigned int timeout_ms) {
    NDI_Dev* d = receiving_device();
    return d ? d->NDI_Dev_Video_Pull(timeout_ms) : nullptr;
}

NDI_DECODE_AUDIO_BLOCK_T* NDI_Dev_Decode_Get_Audio_Frame(unsigned char, unsigned int timeout_ms) {
    NDI_Dev* d = receiving_device();
    return d ? d->NDI_Dev_Audio_Pull(timeout_ms) : nullptr;
}

void NDI_Dev_Decode_Free_Video_Frame(unsigned char) {
    if (NDI_Dev* d = receiving_device()) d->NDI_Dev_Video_Free();
}

void NDI_Dev_Decode_Free_Audio_Frame(unsigned char) {
    if (NDI_Dev* d = receiving_device()) d->NDI_Dev_Audio_Free();
}

}  // extern "C"
