// Send workers: pull frames from the engine through the callbacks and hand
// them to the SDK sender; and the choice of the working CPU.
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>

#include "DevicePath.h"
#include "ndi_dev_internal.h"

namespace {

constexpr uint32_t kFourccH264 = NDI_FOURCC('H', '2', '6', '4');
constexpr uint32_t kFourccHEVC = NDI_FOURCC('H', 'E', 'V', 'C');

int g_cpu_count = 0;  // last count read, for the log line

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// "/etc/cpu_core_num" when it exists (as the device keeps it), else the
// processor lines of "/proc/cpuinfo". 0 when neither can be read.
int read_cpu_count() {
    std::string countFile = device_path("/etc/cpu_core_num");
    struct stat st;
    if (stat(countFile.c_str(), &st) == 0) {
        FILE* f = fopen(countFile.c_str(), "r");
        if (!f) return 0;
        int n = 0;
        // A file without a leading number counts as 0, which leaves the CPU choice alone.
        if (fscanf(f, "%d", &n) != 1) n = 0;
        fclose(f);
        return n;
    }
    std::ifstream in(device_path("/proc/cpuinfo"));
    // A set, so identical lines count once; the processor lines differ by their number and each
    // add one.
    std::set<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.find("process") != std::string::npos) lines.insert(line);
    return (int)lines.size();
}

// Reads the counters of one CPU, which run since boot, so one sample says little and NDI_Cpu_Busy
// works on the difference of two.
NDI_CPU_SAMPLE_T read_cpu_sample(int cpu) {
    NDI_CPU_SAMPLE_T s{};
    std::ifstream in(device_path("/proc/stat"));
    std::string key = "cpu" + std::to_string(cpu);
    for (std::string line; std::getline(in, line);) {
        if (line.find(key) == std::string::npos) continue;
        char name[32];
        // ok needs the name and all four counters; a shorter line makes the sample unusable. The
        // width 31 leaves room for the terminator in name.
        s.ok = sscanf(line.c_str(), "%31s  %u %u %u %u", name, &s.user, &s.nice, &s.system, &s.idle) == 5;
        break;
    }
    return s;
}

}  // namespace

// Percentage of time spent in user and system between samples a and b, or -1 when it cannot be
// told. With user +30, system +10 and idle +60 the result is 40. Nice time counts in the total but
// not as busy.
int NDI_Cpu_Busy(const NDI_CPU_SAMPLE_T& a, const NDI_CPU_SAMPLE_T& b) {
    if (!a.ok || !b.ok) return -1;
    uint32_t ta = a.user + a.nice + a.system + a.idle;
    uint32_t tb = b.user + b.nice + b.system + b.idle;
    // No tick passed between the samples, and the division below would be by zero.
    if (ta == tb) return -1;
    // The product is formed in 64 bits so that the factor 100 cannot overflow it.
    return (int)((uint64_t)((b.user - a.user) + (b.system - a.system)) * 100 / (tb - ta));
}

// Returns 4 or 5, whichever was less busy, or -1 for no change. A CPU without a usable reading
// loses to the other one.
int NDI_Choose_Cpu(int count, const NDI_CPU_SAMPLE_T cpu4[2], const NDI_CPU_SAMPLE_T cpu5[2]) {
    // Only the six-CPU device names its candidates; any other count stays put.
    if (count != 6) return -1;
    int b4 = NDI_Cpu_Busy(cpu4[0], cpu4[1]);
    int b5 = NDI_Cpu_Busy(cpu5[0], cpu5[1]);
    if (b4 < 0 && b5 < 0) return -1;
    if (b4 < 0) return 5;
    if (b5 < 0) return 4;
    // With 40 on CPU 4 and 25 on CPU 5 the choice is 5; a tie goes to 4.
    return b5 < b4 ? 5 : 4;
}

// Called by each worker at the start of its own thread, since the affinity is set for the calling
// thread. The mutex keeps workers that start together from mixing their use of g_cpu_count, which
// the log line reads later.
void NDI_Choose_Working_Cpu() {
    std::lock_guard<std::mutex> g(g_cpu_choice_mutex);
    g_cpu_count = read_cpu_count();
    if (g_cpu_count != 6) return;
    // Braced initialisers run from left to right, so element 0 is the earlier sample, as
    // NDI_Cpu_Busy expects.
    NDI_CPU_SAMPLE_T s4[2] = {read_cpu_sample(4), read_cpu_sample(4)};
    NDI_CPU_SAMPLE_T s5[2] = {read_cpu_sample(5), read_cpu_sample(5)};
    // A choice of -1 passes through and is ignored by the callee, leaving the affinity as it was.
    NDI_Set_Working_CpuCore((int8_t)NDI_Choose_Cpu(g_cpu_count, s4, s5));
}

// Binds the calling thread, not the process, to one CPU; a negative number changes nothing.
extern "C" void NDI_Set_Working_CpuCore(int8_t cpu) {
    if (cpu < 0) return;
    NDI_LOG("Change cpu%d(0~%d) working\n", cpu, g_cpu_count - 1);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Starts as planar float; the audio worker sets the AAC code when the stream is compressed.
NDI_AUDIO_DATA_T::NDI_AUDIO_DATA_T() {
    compressed.FourCC = NDIlib_FourCC_audio_FLTp;
}

namespace {

// (int)(fps x 1000) over 1000, reduced.
void frame_rate_of(double fps, int& n, int& d) {
    // The cast drops anything finer than a thousandth of a frame per second.
    n = (int)(fps * 1000);
    d = 1000;
    // A rate of 12.5 gives 12500/1000, the divisor 500 and so 25/2; 25 gives 25/1.
    int g = Get_Max_Divisor(n, d);
    n /= g;
    d /= g;
}

void fill_header(NDIlib_compressed_packet_t& h, uint32_t fourcc, int64_t pts, int64_t dts, uint32_t flags,
                 uint32_t size, uint32_t extra) {
    // Clears the fields that are not set below, so nothing from the set's previous packet is sent
    // along.
    memset(&h, 0, sizeof h);
    // The SDK recognises the header layout by its size.
    h.version = sizeof(NDIlib_compressed_packet_t);
    h.fourCC = fourcc;
    h.pts = pts;
    h.dts = dts;
    h.flags = flags;
    h.data_size = size;
    h.extra_data_size = extra;
}

// The scatter list of one packet: header, data, extra data when given, and
// the terminator.
template <class Set>
NDIlib_frame_scatter_t fill_scatter(Set* set, const void* data, uint32_t length, const void* extra,
                                    uint32_t extra_length) {
    // Clearing keeps the vectors' memory, so after the first packets a set is refilled without new
    // allocations.
    set->scatter_data.clear();
    set->scatter_size.clear();
    set->scatter_data.push_back((const uint8_t*)&set->header);
    set->scatter_size.push_back((int)sizeof set->header);
    set->scatter_data.push_back((const uint8_t*)data);
    set->scatter_size.push_back((int)length);
    // Without extra data no entry is added, so the list goes straight from the data to the
    // terminator.
    if (extra_length) {
        set->scatter_data.push_back((const uint8_t*)extra);
        set->scatter_size.push_back((int)extra_length);
    }
    set->scatter_data.push_back(nullptr);
    set->scatter_size.push_back(0);
    NDIlib_frame_scatter_t sc;
    // Taken after the last push_back, which may move the storage. The result points into the set,
    // so it holds only until the same set is filled again.
    sc.p_data_blocks = set->scatter_data.data();
    sc.p_data_blocks_size = set->scatter_size.data();
    return sc;
}

}  // namespace

extern "C" {

// Wraps one encoded frame as header, data and optional extra data and queues it. The set owns the
// header and the lists, so it has to outlive the call along with the data.
void NDI_Dev_Send_Compress_Video(NDIlib_send_instance_t sender, NDI_VIDEO_DATA_T* set, NDI_VIDEO_FRAME_T* rec,
                                 uint32_t fourcc) {
    if (!sender || !set || !rec) return;
    set->frame.timecode = rec->dts;
    set->frame.p_data = (uint8_t*)rec->data;
    set->frame.data_size_in_bytes = (int)rec->data_length;
    fill_header(set->header, fourcc, rec->pts, rec->dts, rec->keyframe ? NDIlib_compressed_packet_flags_keyframe : 0,
                rec->data_length, rec->extra_length);
    // Extra data only with a key frame.
    NDIlib_frame_scatter_t sc =
        fill_scatter(set, rec->data, rec->data_length, rec->extra, rec->keyframe ? rec->extra_length : 0);
    // The asynchronous send returns while the SDK may still read the buffers, up to the next video
    // send. The worker therefore alternates between two sets.
    NDIlib_send_send_video_scatter_async(sender, &set->frame, &sc);
}

// Sends from the set's own buffers and takes only lengths and times from rec, so the callback must
// have written into the memory it was lent.
void NDI_Dev_Send_Compress_Audio(NDIlib_send_instance_t sender, NDI_AUDIO_DATA_T* set, NDI_AUDIO_FRAME_T* rec) {
    if (!sender || !set || !rec) return;
    set->compressed.timecode = rec->dts;
    set->compressed.p_data = set->aac;
    set->compressed.data_size_in_bytes = (int)rec->data_length;
    // Each audio packet is marked as a key frame, and its extra data goes along whenever there is
    // some.
    fill_header(set->header, NDIlib_FourCC_audio_AAC, rec->pts, rec->dts, NDIlib_compressed_packet_flags_keyframe,
                rec->data_length, rec->extra_length);
    NDIlib_frame_scatter_t sc = fill_scatter(set, set->aac, rec->data_length, set->extra, rec->extra_length);
    // Unlike the video scatter call this one is synchronous, so the set is free again on return.
    NDIlib_send_send_audio_scatter(sender, &set->compressed, &sc);
}

// Thread body of the video sender. Each pass lends one set's zeroed buffer to the callback, checks
// the lengths it reports, takes over size and rate, sends and switches to the other set. An
// oversized frame or a reached frame limit ends the loop from inside.
void* NDI_Dev_Send_Video(void* arg) {
    NDI_Dev* d = (NDI_Dev*)arg;
    NDI_VIDEO_DATA_T sets[2];
    NDI_Choose_Working_Cpu();
    // Left before anything is allocated, so there is nothing to clean up.
    if (!d->video_callback || !d->running) return nullptr;
    // Both HEVC and AEVC travel under the HEVC packet code; any other type gets H264. It is used
    // only when the stream is compressed.
    const uint32_t packetFourcc =
        d->video_type == NDI_ENCODE_VIDEO_HEVC || d->video_type == NDI_ENCODE_VIDEO_AEVC ? kFourccHEVC : kFourccH264;
    // Read once, so allocation, sending and deletion agree for the whole run.
    const bool compressed = d->compressed_video;
    const NDI_ENCODE_VIDEO_TYPE_T type = (NDI_ENCODE_VIDEO_TYPE_T)d->video_type;
    for (NDI_VIDEO_DATA_T& s : sets) {
        s.frame.FourCC = NDI_Get_Encode_Video_Type(type, d->bandwidth);
        s.frame.xres = (int)d->width;
        s.frame.yres = (int)d->height;
        s.frame.frame_rate_N = (int)d->frame_rate_N;
        s.frame.frame_rate_D = (int)d->frame_rate_D;
        s.frame.frame_format_type = NDIlib_frame_format_progressive;
        // An aspect ratio of 0 tells the SDK to assume square pixels.
        s.frame.picture_aspect_ratio = d->aspect_D ? (float)d->aspect_N / (float)d->aspect_D : 0.0f;
        if (compressed) {
            // The trailing parentheses zero the buffer, which the partial clearing in the loop
            // depends on.
            s.data = new uint8_t[NDI_VIDEO_DATA_CAPACITY]();
            s.extra = new uint8_t[NDI_VIDEO_EXTRA_CAPACITY]();
        } else {
            s.frame.line_stride_in_bytes = NDI_Dev_Video_Line_Stride(type, (unsigned short)d->width);
            s.frame.p_data = new uint8_t[NDI_VIDEO_DATA_CAPACITY]();
        }
    }
    NDI_LOG("[Video] -- Working  --\n");
    // The last known rate: a frame that reports fps 0 goes out with the rate of the frames before
    // it, or at first with the device's.
    int rateN = (int)d->frame_rate_N, rateD = (int)d->frame_rate_D;
    uint32_t count = 0;
    int cur = 0;
    while (d->running) {
        NDI_VIDEO_DATA_T& s = sets[cur];
        uint8_t* buffer = compressed ? s.data : s.frame.p_data;
        // The lent buffers are handed over zeroed. Only what the last filled
        // pass wrote is cleared: the rest is still zero, and wiping 10 MiB
        // a frame cost more than the frame itself.
        if (s.dirty_data) memset(buffer, 0, s.dirty_data);
        if (compressed && s.dirty_extra) memset(s.extra, 0, s.dirty_extra);
        s.dirty_data = s.dirty_extra = 0;
        NDI_VIDEO_FRAME_T rec;
        memset(&rec, 0, sizeof rec);
        rec.data = buffer;
        rec.data_capacity = NDI_VIDEO_DATA_CAPACITY;
        if (compressed) {
            rec.extra = s.extra;
            rec.extra_capacity = NDI_VIDEO_EXTRA_CAPACITY;
        }
        // Zero or less means no frame yet. The short sleep keeps the loop from spinning, and the
        // same set is offered again.
        if (d->video_callback(&rec) <= 0) {
            sleep_ms(2);
            continue;
        }
        // Recorded for the next use of this set and capped at the capacity, so the memset above
        // stays within the buffer.
        s.dirty_data = rec.data_length < NDI_VIDEO_DATA_CAPACITY ? rec.data_length : NDI_VIDEO_DATA_CAPACITY;
        s.dirty_extra = rec.extra_length < NDI_VIDEO_EXTRA_CAPACITY ? rec.extra_length : NDI_VIDEO_EXTRA_CAPACITY;
        // Extra length matters only for compressed video; a raw frame is lent no extra buffer.
        if (rec.data_length > NDI_VIDEO_DATA_CAPACITY || (compressed && rec.extra_length > NDI_VIDEO_EXTRA_CAPACITY)) {
            NDI_LOG("[Error] The datalen of video than buffer(data:%d, extra:%d)\n", NDI_VIDEO_DATA_CAPACITY,
                    NDI_VIDEO_EXTRA_CAPACITY);
            break;
        }
        count++;
        s.frame.xres = rec.width;
        s.frame.yres = rec.height;
        if (rec.fps != 0) frame_rate_of(rec.fps, rateN, rateD);
        s.frame.frame_rate_N = rateN;
        s.frame.frame_rate_D = rateD;
        if (compressed) {
            NDI_Dev_Send_Compress_Video(d->sender, &s, &rec, packetFourcc);
        } else {
            // The stride follows the width just reported, which may differ from the one the device
            // was set up with.
            s.frame.line_stride_in_bytes = NDI_Dev_Video_Line_Stride(type, (unsigned short)rec.width);
            // This call is synchronous and reads the lent buffer, so a raw callback has to fill
            // that buffer in place.
            NDIlib_send_send_video_v2(d->sender, &s.frame);
        }
        // Read anew for each frame; 0 means no limit, and a limit of 1 stops after the first frame
        // sent.
        uint32_t limit = d->frame_limit;
        if (limit && count >= limit) break;
        // Switches between 0 and 1 after a send only, so the buffer just handed to the SDK is not
        // the next one to be cleared and filled.
        cur ^= 1;
    }
    for (NDI_VIDEO_DATA_T& s : sets) {
        delete[] s.data;
        delete[] s.extra;
        if (!compressed) delete[] s.frame.p_data;
    }
    // Still running means the loop ended by itself, so the device has to be told; after a stop
    // from elsewhere this is skipped.
    if (d->running) d->Self_Stop();
    NDI_LOG("[Video] -- END --\n");
    return nullptr;
}

// Thread body of the audio sender, built like the video one: lend a buffer, check the lengths,
// send, switch sets. There is no frame limit, and both send calls are synchronous.
void* NDI_Dev_Send_Audio(void* arg) {
    NDI_Dev* d = (NDI_Dev*)arg;
    NDI_AUDIO_DATA_T sets[2];
    NDI_Choose_Working_Cpu();
    if (!d->audio_callback || !d->running) return nullptr;
    const bool aac = d->compressed_audio;
    // Four bytes per float sample: 2 channels of 1024 samples take 8192 bytes.
    const uint32_t floatBytes = d->channels * d->samples * 4;
    const uint32_t dataCap = aac ? NDI_AAC_DATA_CAPACITY : floatBytes;
    // With raw audio the capacity is 0, so a callback that reports any extra data ends the worker
    // at the length check.
    const uint32_t extraCap = aac ? NDI_AAC_EXTRA_CAPACITY : 0;
    for (NDI_AUDIO_DATA_T& s : sets) {
        if (aac) {
            s.compressed.sample_rate = (int)d->sample_rate;
            s.compressed.no_channels = (int)d->channels;
            s.compressed.no_samples = (int)d->samples;
            s.compressed.FourCC = NDIlib_FourCC_audio_AAC;
            s.aac = new uint8_t[NDI_AAC_DATA_CAPACITY]();
            s.extra = new uint8_t[NDI_AAC_EXTRA_CAPACITY]();
        } else {
            s.raw.sample_rate = (int)d->sample_rate;
            s.raw.no_channels = (int)d->channels;
            s.raw.no_samples = (int)d->samples;
            // Planar layout: each channel's samples lie together, and the next channel starts
            // samples * 4 bytes further on.
            s.raw.channel_stride_in_bytes = (int)d->samples * 4;
            s.raw.p_data = new float[(size_t)d->channels * d->samples]();
        }
    }
    NDI_LOG("[Audio] -- working --\n");
    int cur = 0;
    while (d->running) {
        NDI_AUDIO_DATA_T& s = sets[cur];
        NDI_AUDIO_FRAME_T rec;
        memset(&rec, 0, sizeof rec);
        if (aac) {
            memset(s.aac, 0, NDI_AAC_DATA_CAPACITY);
            memset(s.extra, 0, NDI_AAC_EXTRA_CAPACITY);
            rec.data = s.aac;
            rec.extra = s.extra;
        } else {
            // The frame is sent at its full configured length, so whatever the callback leaves
            // unwritten goes out as silence.
            memset(s.raw.p_data, 0, floatBytes);
            rec.data = s.raw.p_data;
        }
        rec.data_capacity = dataCap;
        rec.extra_capacity = extraCap;
        // Nothing to send: the same set is cleared and offered again.
        if (d->audio_callback(&rec) <= 0) continue;
        if (rec.data_length > dataCap || rec.extra_length > extraCap) {
            NDI_LOG("[Error] The datalen of audio than buffer(data:%d, extra:%d)\n", dataCap, extraCap);
            break;
        }
        if (aac) {
            if (s.compressed.sample_rate != rec.sample_rate)
                NDI_LOG("[Audio] sample_rate:%d -> %d\n", s.compressed.sample_rate, rec.sample_rate);
            s.compressed.sample_rate = rec.sample_rate;
            NDI_Dev_Send_Compress_Audio(d->sender, &s, &rec);
        } else {
            // Only the sample rate follows the callback; channels and samples per frame stay as
            // configured, as the buffer was sized for them.
            s.raw.sample_rate = rec.sample_rate;
            NDIlib_send_send_audio_v2(d->sender, &s.raw);
        }
        cur ^= 1;
    }
    for (NDI_AUDIO_DATA_T& s : sets) {
        delete[] s.aac;
        delete[] s.extra;
        delete[] s.raw.p_data;
    }
    // As for video, only a loop that ended by itself, here after an oversized packet, has to stop
    // the device.
    if (d->running) d->Self_Stop();
    NDI_LOG("[Audio] -- END --\n");
    return nullptr;
}

}  // extern "C"
