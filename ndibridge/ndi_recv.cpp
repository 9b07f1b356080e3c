// Receive side: source discovery, the two receive workers and the
// decoded-frame rings the engine takes blocks from.
#include <time.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>

#include "MonotonicClock.h"
#include "ndi_dev_internal.h"

namespace {

// The whole byte is compared, not just its type bits, so a header counts only when that exact
// value is in the table.
bool is_nal_head(uint8_t b) {
    for (uint8_t h : H264_NALU_Head_Type)
        if (h == b) return true;
    return false;
}

// The acquire load pairs with the release store in set_full: a thread that sees the flag change
// also sees the block fields written before it.
bool is_full(const uint8_t& flag) { return __atomic_load_n(&flag, __ATOMIC_ACQUIRE) != 0; }
// Publishes a slot in either direction, 1 to the consumer and 0 back to the worker, then wakes the
// threads in NDI_Ring_Wait so that they test their condition again. Whatever the other side may
// read has to be written before this call.
void set_full(uint8_t& flag, uint8_t v) {
    __atomic_store_n(&flag, v, __ATOMIC_RELEASE);
    NDI_Ring_Changed();
}

// The block at the read index once it is full, waiting at most the time-out.
template <class Block>
Block* pull(Block* blocks, uint8_t read, unsigned int timeout_ms) {
    if (!blocks) return nullptr;
    Block* b = &blocks[read];
    // The read index does not move here, so repeated pulls return the same block until the
    // matching free call advances it.
    bool got = NDI_Ring_Wait([&] { return is_full(b->full); }, std::chrono::milliseconds(timeout_ms));
    return got ? b : nullptr;
}

// Waits while the worker's slot is full (until the consumer frees it) or
// until the device stops.
bool slot_freed(NDI_Dev* d, const uint8_t& full) {
    while (is_full(full) && d->running) NDI_Ring_Wait([&] { return !is_full(full) || !d->running; }, std::chrono::seconds(1));
    // False even when the slot came free but the device stopped meanwhile, so the workers leave
    // their loop instead of capturing once more.
    return d->running;
}

}  // namespace

// A zero byte always counts as a zero, also right after a mark, so
// 00 00 00 01 00 00 00 01 67 finds the second start code (offset 4).
int NDI_H264_Start_Offset(const uint8_t* data, int size) {
    if (!data) return 0;
    int zeros = 0;
    // True only while the previous byte was the 1 that ends a start code, so the next byte is
    // tested as a NAL header.
    bool mark = false;
    for (int i = 0; i < size; i++) {
        uint8_t b = data[i];
        if (b == 0) {
            zeros++;
            mark = false;
        } else if (mark) {
            // Here i is the header byte, four past the first byte of the code: for 00 00 00 01 67
            // it is 4 and the result 0. With one more leading zero i is 5 and the result 1, which
            // skips the surplus zero.
            if (is_nal_head(b)) return i - 4;
            zeros = 0;
            mark = false;
        } else if (zeros >= 3 && b == 1) {
            mark = true;
        } else {
            zeros = 0;
        }
    }
    // No match gives the same 0 as a code at the very start, so the caller then keeps the data
    // unshifted.
    return 0;
}

// Returns the reason to drop a frame, or null to let it pass. The receive worker asks before
// NDI_Dev_Video_Push, which multiplies stride by height as plain int and relies on the limit
// checked here.
const char* NDI_Video_Frame_Fault(int decode_video_type, const NDIlib_video_frame_v2_t* f) {
    NDI_ENCODE_VIDEO_TYPE_T type = NDI_Get_Encode_Video_Type_Reverse(f->FourCC, nullptr);
    // The test rests on the order of the enum: the compressed types lie strictly between RGBX and
    // NONE.
    bool compressed = type > NDI_ENCODE_VIDEO_RGBX && type < NDI_ENCODE_VIDEO_NONE;
    if (decode_video_type == NDI_DECODE_VIDEO_COMPRESSED || compressed) return nullptr;  // the size is the data's
    if (f->xres <= 0 || f->yres <= 0) return "no picture size";
    if (f->line_stride_in_bytes < NDI_Dev_Min_Line_Bytes(type, f->xres)) return "line stride shorter than a line";
    // Widened to 64 bits before multiplying, since the product of two ints could overflow before
    // it was compared.
    if ((int64_t)f->line_stride_in_bytes * f->yres > INT32_MAX) return "stride x height too large";
    return nullptr;
}

// Returns the number of entries filled, 0 when no source is known and -1 when the mode, the state
// or the parameters do not allow a search. A time-out of 0 means one second.
int NDI_Dev::NDI_Dev_Find(unsigned int timeout_ms, NDI_FIND_CHANNEL_T* entries, unsigned char maximum) {
    if (timeout_ms == 0) timeout_ms = 1000;
    if (mode != NDI_MODE_DECODE) {
        NDI_LOG("[Error] The current mode(%d) is not decoding mode. Please switch to decoding mode before operation!\n",
                mode);
        return -1;
    }
    if (!ready) {
        NDI_LOG("[Error] Decoding is not ready, please init!\n");
        return -1;
    }
    if (!entries || !maximum) {
        NDI_LOG("[Error] Please check the parameters!\n");
        return -1;
    }
    // The finder is made on the first search and kept, so later calls go on with the sources it
    // has already discovered.
    if (!finder) finder = NDIlib_find_create_v3(nullptr, nullptr);
    if (!finder) return 0;
    // False means that nothing changed within the time-out, not that there are no sources. The
    // list and count of an earlier call then stay in use.
    if (NDIlib_find_wait_for_sources(finder, timeout_ms)) {
        uint32_t count = 0;
        source_list = NDIlib_find_get_current_sources(finder, &count);
        source_count = count;
    }
    if (!source_count || !source_list) return 0;
    uint32_t n = source_count < maximum ? source_count : maximum;
    for (uint32_t i = 0; i < n; i++) {
        // A null pointer must not reach the %s below, so it becomes an empty string.
        const char* name = source_list[i].p_ndi_name ? source_list[i].p_ndi_name : "";
        const char* url = source_list[i].p_url_address ? source_list[i].p_url_address : "";
        // snprintf cuts a name that is too long to the size of the field and still terminates it.
        snprintf(entries[i].name, sizeof entries[i].name, "%s", name);
        snprintf(entries[i].url, sizeof entries[i].url, "%s", url);
    }
    return (int)n;
}

NDI_DECODE_VIDEO_BLOCK_T* NDI_Dev::NDI_Dev_Video_Pull(unsigned int timeout_ms) {
    return pull(video_blocks, g_video_read, timeout_ms);
}

NDI_DECODE_AUDIO_BLOCK_T* NDI_Dev::NDI_Dev_Audio_Pull(unsigned int timeout_ms) {
    return pull(audio_blocks, g_audio_read, timeout_ms);
}

// Gives the block from NDI_Dev_Video_Pull back to the worker. Pointers taken from the block must
// not be used afterwards, because the SDK frees the memory behind them.
void NDI_Dev::NDI_Dev_Video_Free() {
    if (!video_blocks) return;
    uint8_t i = g_video_read;
    NDI_DECODE_VIDEO_BLOCK_T* b = &video_blocks[i];
    // A free without a taken block does nothing.
    if (!is_full(b->full)) return;
    b->data = nullptr;
    b->size = b->length = 0;
    {
        std::lock_guard<std::mutex> g(video_mutex);
        // The SDK gets its own frame record, not block->data, which the push may have moved past
        // leading bytes.
        NDIlib_framesync_free_video(framesync, &sdk_video_frames[i]);
    }
    // Only after the SDK frame is released: once the flag is 0 the worker may capture into the
    // same record.
    set_full(b->full, 0);
    g_video_read = (uint8_t)((i + 1) % NDI_VIDEO_RING);
}

void NDI_Dev::NDI_Dev_Audio_Free() {
    if (!audio_blocks) return;
    uint8_t i = g_audio_read;
    NDI_DECODE_AUDIO_BLOCK_T* b = &audio_blocks[i];
    // As with video, a free without a full block must not release an SDK frame twice or move the
    // read index past the worker.
    if (!is_full(b->full)) return;
    b->data = nullptr;
    b->channel_stride = b->stride = 0;
    {
        std::lock_guard<std::mutex> g(audio_mutex);
        NDIlib_framesync_free_audio_v2(framesync, &sdk_audio_frames[i]);
    }
    set_full(b->full, 0);
    g_audio_read = (uint8_t)((i + 1) % NDI_AUDIO_RING);
}

extern "C" {

// Describes a captured frame in its ring block without copying the picture: data points into SDK
// memory that stays held until NDI_Dev_Video_Free. The block has to be the one at g_video_write,
// because that index moves on at the end.
void NDI_Dev_Video_Push(int decode_video_type, NDI_DECODE_VIDEO_BLOCK_T* block, NDIlib_video_frame_v2_t* frame) {
    if (!block || !frame) return;
    NDI_ENCODE_VIDEO_TYPE_T type = NDI_Get_Encode_Video_Type_Reverse(frame->FourCC, nullptr);
    block->video_type = type;
    block->width = frame->xres;
    block->height = frame->yres;
    // A rate of 30000/1001 gives about 29.97; a zero denominator gives 0 instead of a division by
    // zero.
    block->fps = frame->frame_rate_D ? (double)frame->frame_rate_N / frame->frame_rate_D : 0.0;
    // A compressed frame's field is its data size, whatever was asked for.
    bool compressed = type > NDI_ENCODE_VIDEO_RGBX && type < NDI_ENCODE_VIDEO_NONE;
    int size = decode_video_type == NDI_DECODE_VIDEO_COMPRESSED || compressed
                   ? frame->data_size_in_bytes
                   : frame->line_stride_in_bytes * frame->yres;
    block->timecode = frame->timecode;
    block->timestamp = frame->timestamp;
    // Bytes before the first recognised H.264 start code are skipped: with size 1000 and offset 4,
    // data moves on by 4 and the length becomes 996.
    int k = type == NDI_ENCODE_VIDEO_H264 ? NDI_H264_Start_Offset(frame->p_data, size) : 0;
    block->size = block->length = size - k;
    block->data = frame->p_data + k;
    // Last of the block writes, since the consumer may read the block as soon as the flag is set.
    set_full(block->full, 1);
    g_video_write = (uint8_t)((g_video_write + 1) % NDI_VIDEO_RING);
}

// The audio counterpart of the video push: the samples stay in SDK memory until
// NDI_Dev_Audio_Free, and the flag is set after all fields.
void NDI_Dev_Audio_Push(NDI_DECODE_AUDIO_BLOCK_T* block, NDIlib_audio_frame_v3_t* frame) {
    if (!block || !frame) return;
    block->fourcc = (int32_t)frame->FourCC;
    block->sample_rate = frame->sample_rate;
    block->channels = frame->no_channels;
    block->samples = frame->no_samples;
    block->channel_stride = block->stride = frame->channel_stride_in_bytes;
    block->timecode = frame->timecode;
    block->timestamp = frame->timestamp;
    block->data = (float*)frame->p_data;
    set_full(block->full, 1);
    g_audio_write = (uint8_t)((g_audio_write + 1) % NDI_AUDIO_RING);
}

// Thread body of the video worker. Each pass waits for a free slot, then until a capture is due,
// and captures into the slot's SDK record. A frame is either pushed or freed at once; a freed one
// leaves g_video_write alone, so the next pass uses the same slot again.
void* NDI_Dev_Recv_Video(void* arg) {
    NDI_Dev* d = (NDI_Dev*)arg;
    NDI_Choose_Working_Cpu();
    int64_t lastTimestamp = -1;
    uint32_t lastFourcc = 0;
    // Milliseconds per frame, 33 for about 30 fps until a frame brings its own rate; 25 fps gives
    // 40.
    uint8_t period = 33;
    uint64_t lastCapture = 0;
    bool first = true;
    bool faultLogged = false;
    while (d->running) {
        if (!d->video_blocks || !d->sdk_video_frames) {
            d->Self_Stop();
            break;
        }
        uint8_t i = g_video_write;
        NDI_DECODE_VIDEO_BLOCK_T* block = &d->video_blocks[i];
        // The wait comes before the capture because a full slot's SDK record is still needed by
        // the consumer's free call.
        if (!slot_freed(d, block->full)) break;
        // Microseconds: a due time in whole milliseconds woke the thread a
        // second time for the fraction left over.
        uint64_t now = (uint64_t)monotonic_us();
        // Captures are spaced by 70% of the frame period: 33 ms gives 23100 us, so 10000 us after
        // the last capture 13100 remain. Asking somewhat faster than the source sends keeps frames
        // from being missed.
        double early = 700.0 * period - (double)(now - lastCapture);  // microseconds
        if (!first && early > 0) {
            // Until the capture is due; a stop ends the wait.
            NDI_Pace_Wait([&] { return !d->running; }, std::chrono::microseconds((int64_t)early + 1));
            continue;
        }
        if (!d->running) break;
        NDIlib_video_frame_v2_t* frame = &d->sdk_video_frames[i];
        {
            std::lock_guard<std::mutex> g(d->video_mutex);
            NDIlib_framesync_capture_video(d->framesync, frame, NDIlib_frame_format_progressive);
        }
        // Set before the frame is examined, so repeats and dropped frames are paced like good
        // ones.
        lastCapture = (uint64_t)monotonic_us();
        first = false;
        // Logs the format only when the FourCC changes, not for each frame.
        if (frame->FourCC != lastFourcc) {
            bool high = false;
            NDI_ENCODE_VIDEO_TYPE_T t = NDI_Get_Encode_Video_Type_Reverse(frame->FourCC, &high);
            NDI_LOG("Video Decode | %s, %dx%d, %.2lf fps\r\n", NDI_Dev_Video_Format_Info(t, high), frame->xres,
                    frame->yres, frame->frame_rate_D ? (double)frame->frame_rate_N / frame->frame_rate_D : 0.0);
            lastFourcc = frame->FourCC;
        }
        if (frame->timestamp == lastTimestamp || frame->line_stride_in_bytes < 1 || !frame->p_data) {
            // A repeat of the last frame, or nothing yet.
            std::lock_guard<std::mutex> g(d->video_mutex);
            NDIlib_framesync_free_video(d->framesync, frame);
            continue;
        }
        // The period only from a frame with data and a usable rate.
        if (frame->frame_rate_N > 0 && frame->frame_rate_D > 0)
            period = (uint8_t)(unsigned)(1000.0 / ((double)frame->frame_rate_N / frame->frame_rate_D));
        // Remembered before the fault check, so a repeat of a faulty frame is dropped by the
        // timestamp test above.
        lastTimestamp = frame->timestamp;
        if (const char* why = NDI_Video_Frame_Fault(d->decode_video_type, frame)) {
            // Logged once per start: a bad source would flood the log.
            if (!faultLogged)
                NDI_LOG("[Error] Video frame %dx%d, line stride %d dropped: %s\n", frame->xres, frame->yres,
                        frame->line_stride_in_bytes, why);
            faultLogged = true;
            std::lock_guard<std::mutex> g(d->video_mutex);
            NDIlib_framesync_free_video(d->framesync, frame);
            continue;
        }
        NDI_Dev_Video_Push(d->decode_video_type, block, frame);
    }
    return nullptr;
}

// Thread body of the audio worker, with the same slot and free rules as video. The frame sync
// delivers the fixed format asked for here, whatever the source sends.
void* NDI_Dev_Recv_Audio(void* arg) {
    NDI_Dev* d = (NDI_Dev*)arg;
    const int rate = 44100, channels = 2, samples = 1024;
    // Integer steps: 1024 * 1000 / 44100 is 23, times 7 / 10 is 16, times 1000 is 16000. That is
    // about 70% of the time one block lasts.
    const uint64_t threshold = (uint64_t)samples * 1000 / rate * 7 / 10 * 1000;  // 16 ms, in microseconds
    NDI_Choose_Working_Cpu();
    uint64_t lastCapture = 0;
    while (d->running) {
        if (!d->audio_blocks || !d->sdk_audio_frames) {
            d->Self_Stop();
            break;
        }
        uint8_t i = g_audio_write;
        NDI_DECODE_AUDIO_BLOCK_T* block = &d->audio_blocks[i];
        if (!slot_freed(d, block->full)) break;
        uint64_t now;
        // The loop waits again after an early wake-up. The remainder cannot go below zero, because
        // the condition has just found the elapsed time under the threshold: after 4000 us it is
        // 12000.
        while ((now = (uint64_t)monotonic_us()) - lastCapture < threshold && d->running)
            NDI_Pace_Wait([&] { return !d->running; },
                          std::chrono::microseconds(threshold - (now - lastCapture)));
        if (!d->running) break;
        NDIlib_audio_frame_v3_t* frame = &d->sdk_audio_frames[i];
        {
            std::lock_guard<std::mutex> g(d->audio_mutex);
            NDIlib_framesync_capture_audio_v2(d->framesync, frame, rate, channels, samples);
        }
        lastCapture = (uint64_t)monotonic_us();
        bool silent = true;
        if (frame->channel_stride_in_bytes >= 1 && frame->p_data) {
            const float* first = (const float*)frame->p_data;
            // Never reads more samples than the frame holds; with none, silent stays true and the
            // frame is freed.
            int n = frame->no_samples < samples ? frame->no_samples : samples;
            for (int s = 0; s < n && silent; s++) silent = first[s] == 0.0f;
        }
        if (silent) {
            // Nothing, or silence in the first channel: not queued.
            std::lock_guard<std::mutex> g(d->audio_mutex);
            NDIlib_framesync_free_audio_v2(d->framesync, frame);
            continue;
        }
        NDI_Dev_Audio_Push(block, frame);
    }
    return nullptr;
}

}  // extern "C"
