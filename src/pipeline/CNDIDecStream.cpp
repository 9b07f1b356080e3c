// NDI receive input (see CNDIDecStream.h).
#include "CNDIDecStream.h"

#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "FrameRouter.h"
#include "Globals.h"
#include "MediaState.h"
#include "MppDecoder.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "QtCmdLink.h"
#include "QtNotify.h"
#include "RtmpState.h"
#include "Switching.h"
#include "BoundedWait.h"
#include "MonotonicClock.h"

pthread_t tid_task_ndi_dec_process;
pthread_t tid_task_ndi_dec_audio;
pthread_t tid_task_black_data_ndi_dec;
std::mutex mutexChangeDecType;

namespace {
constexpr int kH264BlockType = NDI_ENCODE_VIDEO_H264;
constexpr int kUyvyBlockType = NDI_ENCODE_VIDEO_UYVY;
// The received picture's rate, for F1/B3 (read on the command thread).
std::atomic<int> g_receivedRate{0};
// A dropped block was logged in this reception.
std::atomic<bool> g_badBlockLogged{false};
// Woken whenever slot 4's receive thread starts or ends: the black-frame
// thread sleeps on it.
WakeWord g_receivingWake;

// The flag is stored before the wake, so a black-frame thread that wakes up reads the new value.
void set_receiving(MediaState* ms, uint8_t on) {
    ms->ndiReceiving = on;
    g_receivingWake.wake();
}

// The slot's description of its pictures; written under codecLock since the
// encoder feed and the displays read it.
void describe_slot(MediaState* ms, AVCodecID codec, int width, int height, int rate) {
    VideoState* vs = ms->videoState;
    std::lock_guard<std::mutex> l(vs->codecLock);
    if (AVCodecContext* c = vs->pCodecCtx) {
        c->codec_id = codec;
        c->pix_fmt = AV_PIX_FMT_NV12;
        // A zero size or rate keeps the previous one: the fallbacks to raw pass 0, 0, 0 and so
        // change only the codec and the pixel format.
        if (width > 0 && height > 0) {
            c->width = width;
            c->height = height;
        }
        if (rate > 0) c->framerate = AVRational{rate, 1};
    }
}

// Marks the slot as raw input that needs no decoder. It leaves ndiCompressed and the encoder
// alone: each caller then describes the slot, rebuilds the encoder and clears ndiCompressed, all
// under mutexChangeDecType.
void set_raw_slot(MediaState* ms) {
    VideoState* vs = ms->videoState;
    vs->needsDecode = 0;
    vs->videoStreamIndex = 1;
    ms->started = 1;
    ms->rawInput = 1;
    vs->codecId = 0;
}

// Sets the slot up from the first block. True when the slot now decodes
// H.264 (the decoder was created here).
bool setup_from_first_block(MediaState* ms, const NDI_DECODE_VIDEO_BLOCK_T* b) {
    VideoState* vs = ms->videoState;
    // Rounds to the nearest whole rate, so 29.97 becomes 30.
    int rate = (int)(b->fps + 0.5);
    g_receivedRate = rate;
    if (b->width <= 0 || b->height <= 0 || (uint32_t)b->width > MAX_INPUT_WIDTH ||
        (uint32_t)b->height > MAX_INPUT_HEIGHT) {
        orvx_printf("ndi dec: source %dx%d larger than 1920x1080 refused\n", b->width, b->height);
        return false;
    }
    // Held to the end of the function, encoder rebuild included, so that black_attempt cannot turn
    // the slot back to raw halfway through the switch.
    std::lock_guard<std::mutex> l(mutexChangeDecType);
    if (cmdInfo.ndiDecType.load() == 1) {
        set_raw_slot(ms);
        describe_slot(ms, AV_CODEC_ID_NONE, b->width, b->height, rate);
        vs->frameRate = rate;
        ms->reInitMppEnc();
        ms->ndiCompressed = 0;
        return false;
    }
    if (b->video_type != kH264BlockType) return false;
    vs->needsDecode = 1;
    vs->videoStreamIndex = 1;
    ms->started = 1;
    ms->rawInput = 0;
    vs->codecId = AV_CODEC_ID_H264;
    describe_slot(ms, AV_CODEC_ID_H264, b->width, b->height, rate);
    vs->frameRate = rate;
    ms->reInitMppEnc();
    if (init_mpp_dec(ms, MPP_VIDEO_CodingAVC, b->width, b->height) != 0) {
        orvx_printf("ndi dec: init_mpp_dec faild\n");
        close_mpp_dec(ms);
        // Without a decoder the slot goes back to its raw placeholder.
        set_raw_slot(ms);
        describe_slot(ms, AV_CODEC_ID_NONE, 0, 0, 0);
        ms->reInitMppEnc();
        ms->ndiCompressed = 0;
        return false;
    }
    // Set only once the decoder exists. It stays 1 after the reception ends and tells
    // black_attempt that the slot still has to go back to raw.
    ms->ndiCompressed = 1;
    return true;
}

// The black picture while nothing is received (about 8 a second).
void black_attempt(MediaState* ms) {
    {
        // The first black picture after an H.264 reception returns the slot to raw and rebuilds
        // the encoder; clearing ndiCompressed makes later attempts skip this. The lock covers the
        // switch only and is released before the picture is routed.
        std::lock_guard<std::mutex> l(mutexChangeDecType);
        if (ms->ndiCompressed.load() == 1) {
            set_raw_slot(ms);
            describe_slot(ms, AV_CODEC_ID_NONE, 0, 0, 0);
            ms->reInitMppEnc();
            ms->ndiCompressed = 0;
        }
    }
    // In PiP mode the mixer alone writes the preview and the encoder queue.
    if (cmdInfo.mode.load() != 0) return;
    RouteSource s{ms->blackNv12, MAX_INPUT_WIDTH, MAX_INPUT_HEIGHT, MAX_INPUT_WIDTH, MAX_INPUT_HEIGHT};
    route_nv12_frame(ms, s, ROUTER_NV12);
}
}  // namespace

CNDIDecStream::CNDIDecStream() { memset(sources, 0, sizeof sources); }

// The stop comes before the destroy because stopNdi does nothing once the handle is -1.
CNDIDecStream::~CNDIDecStream() {
    if (running.load()) stopNdi();
    destroyDevice();
}

bool CNDIDecStream::initNdi(uint32_t ndiDecType, uint8_t lowBandwidth) {
    info.video_type = ndiDecType != 0 ? NDI_DECODE_VIDEO_FASTEST : NDI_DECODE_VIDEO_COMPRESSED;
    info.low_bandwidth = lowBandwidth;
    orvx_printf("-------ndi dec init type:%d\n", (int)ndiDecType);
    handle = NDI_Dev_Init(NDI_MODE_DECODE, nullptr, &info);
    // Without a handle the search returns -1 at once. Its result is not used: an open device with
    // no source found still counts as success.
    ndi_search_source(1000);
    return handle.load() >= 0;
}

bool CNDIDecStream::startNdi(const char* name) {
    if (handle.load() < 0) return false;
    int r = NDI_Dev_Start((unsigned char)handle.load(), 0, const_cast<char*>(name));
    // A failed start leaves running at 0, so the destructor does not stop a reception that never
    // began.
    running = r == 1 ? 1 : 0;
    return r == 1;
}

// Ends the reception but keeps the handle, so startNdi can connect again without another initNdi.
// Only destroyDevice gives the device up.
bool CNDIDecStream::stopNdi() {
    if (handle.load() < 0) return false;
    orvx_printf("ndi dec stop begin\n");
    running = 0;
    NDI_Dev_Stop((unsigned char)handle.load());
    orvx_printf("ndi dec stop end\n");
    return true;
}

void CNDIDecStream::destroyDevice() {
    // The exchange takes the handle out in one step, so a second call finds -1 and does not
    // destroy the device twice.
    int h = handle.exchange(-1);
    if (h >= 0) NDI_Dev_Destroy((unsigned char)h);
}

int CNDIDecStream::ndi_search_source(uint32_t timeoutMs) {
    if (handle.load() < 0) return -1;
    // Cleared first, so a shorter result leaves no names from the previous search behind.
    memset(sources, 0, sizeof sources);
    int n = NDI_Dev_Search_Source((unsigned char)handle.load(), sources, NDI_DEC_MAX_SOURCES, timeoutMs);
    // Keeps the count within the table: a negative result becomes 0 and 40 would become 32, while
    // the log line shows the number as the bridge gave it.
    sourceCount = n < 0 ? 0 : (n > NDI_DEC_MAX_SOURCES ? NDI_DEC_MAX_SOURCES : n);
    orvx_printf("--ndiNum:%d\n", n);
    return 0;
}

// Null without a handle; the receive loop also takes null as no block within the timeout. A block
// it does get is given back with freeDecVideo after its data has been used.
NDI_DECODE_VIDEO_BLOCK_T* CNDIDecStream::getDecVideo(uint32_t timeoutMs) {
    if (handle.load() < 0) return nullptr;
    return NDI_Dev_Decode_Get_Video_Frame((unsigned char)handle.load(), timeoutMs);
}

NDI_DECODE_AUDIO_BLOCK_T* CNDIDecStream::getDecAudio(uint32_t timeoutMs) {
    if (handle.load() < 0) return nullptr;
    return NDI_Dev_Decode_Get_Audio_Frame((unsigned char)handle.load(), timeoutMs);
}

void CNDIDecStream::freeDecVideo() {
    if (handle.load() >= 0) NDI_Dev_Decode_Free_Video_Frame((unsigned char)handle.load());
}

void CNDIDecStream::freeDecAudio() {
    if (handle.load() >= 0) NDI_Dev_Decode_Free_Audio_Frame((unsigned char)handle.load());
}

int ndi_uyvy_block_stride(const NDI_DECODE_VIDEO_BLOCK_T* b) {
    if (b->width <= 0 || b->height <= 0 || (uint32_t)b->width > MAX_INPUT_WIDTH ||
        (uint32_t)b->height > MAX_INPUT_HEIGHT || b->size <= 0 || b->size % b->height != 0)
        return -1;
    // A 1920x1080 block of 4147200 bytes gives 3840, two bytes for each pixel. Longer, padded
    // lines pass as well, which is why the stride is handed on instead of being worked out from
    // the width.
    int stride = b->size / b->height;
    return stride >= NDI_Dev_Min_Line_Bytes(NDI_ENCODE_VIDEO_UYVY, b->width) ? stride : -1;
}

namespace {
// Once per reception: a source of the other kind would otherwise show
// nothing without a word in the log.
void log_kind_mismatch_once(bool raw, int blockType, bool* logged) {
    if (*logged) return;
    if (!raw && blockType == kUyvyBlockType) {
        orvx_printf("ndi dec: raw UYVY blocks dropped: the receive kind is H.264 (C6 06 01 receives raw)\n");
    } else if (raw && blockType == kH264BlockType) {
        orvx_printf("ndi dec: H.264 blocks dropped: the receive kind is raw (C6 06 00 receives H.264)\n");
    } else {
        // Other blocks, such as H.264 ones that arrive while no decoder was set up, leave the flag
        // alone, so a later mismatch can still be logged.
        return;
    }
    *logged = true;
}
}  // namespace

int process_ndi_dec_data(MediaState* ms, NDI_DECODE_VIDEO_BLOCK_T* b, uint8_t* work) {
    if (!ms || !b || !b->data) {
        orvx_printf("[ %s ] : %d error\n", "process_ndi_dec_data", __LINE__);
        return -1;
    }
    int stride = ndi_uyvy_block_stride(b);
    if (stride < 0) {
        // Once per reception: a bad source would send such blocks at its frame rate.
        if (!g_badBlockLogged.exchange(true))
            orvx_printf("ndi dec: block %dx%d with %d bytes dropped\n", b->width, b->height, b->size);
        return -1;
    }
    return Orvex_UYVY_TransCode_NV12_To_Quene(ms, (uint32_t)b->width, (uint32_t)b->height, b->data, work,
                                              (uint32_t)stride);
}

// Runs beside the video loop on the same receiver, and is started by it after the bridge has
// connected. It needs no flag of its own: the video thread joins it before stopping the receiver.
void* task_ndi_dec_audio(void*) {
    name_this_thread("task_ndi_dec_audio");
    MediaState* ms = media_by_slot(4);
    CNDIDecStream* dec = ms ? ms->ndiDec.load() : nullptr;
    if (!dec || !dec->running.load()) return nullptr;
    while (ms->ndiRun.load() == 1) {
        // The short timeout lets the loop notice a cleared ndiRun even when the source sends no
        // audio.
        NDI_DECODE_AUDIO_BLOCK_T* a = dec->getDecAudio(200);
        if (!a) continue;
        ndi_audio_receive(a->data, a->channels, a->samples, a->channel_stride, a->sample_rate);
        dec->freeDecAudio();
    }
    return nullptr;
}

// No block from the source this long counts as a lost source.
constexpr int64_t kNdiSilenceMs = 2000;

// One reception from connect to stop: it waits for a first block, sets the slot up from it, starts
// the audio thread and then routes or decodes blocks until ndiRun is cleared. Every way out with a
// slot clears ndiReceiving, since ndi_dec_stop_receiving and the black-frame thread wait for that.
void* task_ndi_dec_process(void*) {
    thread_start_log_and_pin("task_ndi_dec_process", 16);
    MediaState* ms = media_by_slot(4);
    CNDIDecStream* dec = ms ? ms->ndiDec.load() : nullptr;
    if (!dec || dec->handle.load() < 0 || !dec->startNdi(ms->ndiName)) {
        if (ms) set_receiving(ms, 0);
        return nullptr;
    }
    VideoState* vs = ms->videoState;
    g_badBlockLogged = false;
    orvx_printf("Start decode video....\n");
    NDI_DECODE_VIDEO_BLOCK_T* first = nullptr;
    // Waits in steps of 500 ms for as long as ndiRun is 1; first stays null only when the
    // reception was stopped before a block came.
    while (ms->ndiRun.load() == 1 && !(first = dec->getDecVideo(500))) {
    }
    bool decoding = false;
    if (first) {
        orvx_printf("width:%d,height:%d,fps:%f\n", first->width, first->height, first->fps);
        decoding = setup_from_first_block(ms, first);
        dec->freeDecVideo();
    }
    SendErrorStatus(PILOT_ERR_NDI_RECEIVE_STARTED);
    // Remembered because only a thread that was really created may be joined at the end.
    bool audio = pthread_create(&tid_task_ndi_dec_audio, nullptr, task_ndi_dec_audio, nullptr) == 0;
    std::vector<uint8_t> work(0x900000);
    // Read once, so a change of ndiDecType takes effect in this loop only with the next reception.
    const bool raw = cmdInfo.ndiDecType.load() == 1;
    bool kindLogged = false;
    // A source that stops sending leaves its last picture on screen: said
    // once per silence, and again when pictures come back.
    int64_t lastBlockMs = monotonic_ms();
    bool silenceLogged = false;
    while (ms->ndiRun.load() == 1) {
        NDI_DECODE_VIDEO_BLOCK_T* b = dec->getDecVideo(200);
        if (!b) {
            // The loop polls every 200 ms, so the line comes roughly 2000 to 2200 ms after the
            // last block. The reception itself goes on waiting and is not restarted.
            if (!silenceLogged && monotonic_ms() - lastBlockMs >= kNdiSilenceMs) {
                orvx_printf("ndi dec: no picture from %s for %d ms: the source stopped or is gone; the last picture stays\n",
                            ms->ndiName, (int)kNdiSilenceMs);
                silenceLogged = true;
            }
            continue;
        }
        lastBlockMs = monotonic_ms();
        if (silenceLogged) {
            orvx_printf("ndi dec: pictures from %s again\n", ms->ndiName);
            silenceLogged = false;
        }
        if (raw && b->video_type == kUyvyBlockType) {
            process_ndi_dec_data(ms, b, work.data());
        } else if (!raw && decoding && b->video_type == kH264BlockType && b->size > 0) {
            decode_simple(ms->mppDec, b->data, (uint32_t)b->size, ms->mppDec);
        } else {
            log_kind_mismatch_once(raw, b->video_type, &kindLogged);
            // Slows the loop to about ten passes a second while the blocks cannot be used.
            usleep(100 * 1000);
        }
        dec->freeDecVideo();
    }
    // The audio thread still calls the receiver, so it has to end before the bridge is stopped.
    if (audio) pthread_join(tid_task_ndi_dec_audio, nullptr);
    dec->stopNdi();
    if (decoding) close_mpp_dec(ms);
    (void)vs;
    // Must stay after the last use of dec and the decoder: once the flag is clear, another thread
    // may delete the receiver or start a new reception, and the black-frame thread may switch the
    // slot.
    set_receiving(ms, 0);
    orvx_printf("%s normal stop!\r\n", "task_ndi_dec_process");
    return nullptr;
}

void* black_data_ndi_dec_process(void*) {
    thread_start_log_and_pin("black_data_ndi_dec_process", 16);
    // One attempt every 120 ms while no receive thread runs, the first 120 ms
    // after it ended; asleep while one runs.
    constexpr int kBlackPeriodMs = 120;
    constexpr int kReceivingBoundMs = 1000;
    int64_t due = 0;
    while (!task_quit.load()) {
        // Taken before ndiReceiving is read, so that a change between the check and the wait is
        // not slept through.
        uint32_t ticket = g_receivingWake.ticket();
        MediaState* ms = media_by_slot(4);
        if (!ms || ms->ndiReceiving.load()) {
            due = 0;
            // The bound makes the loop look at task_quit about once a second even when nobody
            // wakes it.
            g_receivingWake.wait(ticket, kReceivingBoundMs);
            continue;
        }
        int64_t now = monotonic_ms();
        // A due of 0 means nothing is planned yet. If the flag clears at 5000 ms, the first
        // picture is due at 5120 and the next about 5240; a reception that starts in between sets
        // due back to 0.
        if (due == 0) due = now + kBlackPeriodMs;
        if (now < due) {
            g_receivingWake.wait(ticket, (int)(due - now));
            continue;
        }
        // Counted from now and not from the old due time, so a late attempt is not followed by a
        // burst to catch up.
        due = now + kBlackPeriodMs;
        black_attempt(ms);
    }
    orvx_printf("%s normal stop!\r\n", "black_data_ndi_dec_process");
    return nullptr;
}

// The caller makes sure that no receive thread runs. Both flags are set before the thread exists:
// it finds ndiRun at 1, and a stop request right afterwards already sees a thread to wait for.
// Being detached, the thread is never joined; ndiReceiving alone tells when it has ended.
void ndi_dec_start_thread(MediaState* ms) {
    ms->ndiRun = 1;
    set_receiving(ms, 1);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&tid_task_ndi_dec_process, &attr, task_ndi_dec_process, nullptr) != 0) {
        orvx_printf("task_ndi_dec_process create faild\n");
        // No thread will clear the flag, so it is taken back here.
        set_receiving(ms, 0);
    }
    pthread_attr_destroy(&attr);
}

// Returns true at once when no thread runs. After false the thread may still be using the
// receiver, which must then be neither deleted nor given a second thread.
bool ndi_dec_stop_receiving(MediaState* ms, int boundMs) {
    ms->ndiRun = 0;
    if (wait_until(Deadline::in_ms(boundMs), [ms] { return ms->ndiReceiving.load() == 0; }, 2000)) return true;
    orvx_printf("ndi dec: the receive thread did not end within %d ms\n", boundMs);
    return false;
}

void ndi_dec_delete_receiver(MediaState* ms) {
    if (ms->ndiReceiving.load() != 0) return;
    // The pointer is taken out of the slot before the object dies, so later readers of ndiDec find
    // null.
    delete ms->ndiDec.exchange(nullptr);
}

// An open device is kept as it is, whatever kind it was opened for. The object is returned even
// when opening failed, so callers look at its handle.
CNDIDecStream* ndi_dec_open_receiver(MediaState* ms) {
    CNDIDecStream* d = ms->ndiDec.load();
    if (!d) {
        d = new CNDIDecStream;
        ms->ndiDec = d;
    }
    if (d->handle.load() < 0) d->initNdi(cmdInfo.ndiDecType.load(), 0);
    return d;
}

int ndi_receive_input_idle() {
    MediaState* ms = media_by_slot(4);
    // Idle begins when ndiRun is cleared, which can be a little before the thread has ended.
    return ms && ms->ndiDec && ms->ndiRun.load() != 1 ? 1 : 0;
}

bool ndi_output_close_for_receiver() {
    if (!rtmp_Main.ndiStream.load()) return true;
    if (closeNDIpush() < 0) return false;
    // Only a closed sender gives the bit rate back. With encBitrate 8000 and rtmpBitrate 4000 the
    // encoder setting becomes 4000 and is applied; equal values need no change.
    if (!rtmp_Main.ndiStream.load() && cmdInfo.encBitrate.load() != cmdInfo.rtmpBitrate.load()) {
        cmdInfo.encBitrate = cmdInfo.rtmpBitrate.load();
        changeRtmpParameter();
    }
    return rtmp_Main.ndiStream.load() == nullptr;
}

// Enable 1 or 2 starts receiving from the named source, and 0 stops receiving and refreshes the
// source list. Any other value only stores the name.
void set_nid_dec_enable_chnl() {
    MediaState* ms = media_by_slot(4);
    uint8_t enable = data_block_from_pc[0];
    if (ms) {
        // At most 127 bytes of name: it is matched and printed as a C string.
        memset(ms->ndiName, 0, sizeof ms->ndiName);
        memcpy(ms->ndiName, data_block_from_pc + 1, sizeof ms->ndiName - 1);
    }
    orvx_printf("-------[ %s ]:%d, enable:%d\n", "set_nid_dec_enable_chnl", __LINE__, (int)enable);
    orvx_printf("--------ndi_dec_chanl_name:%s\n", ms ? ms->ndiName : "");
    if (ms && (enable == 1 || enable == 2)) {
        // A running reception has to end first, as two threads would share one receiver and one
        // flag. No device is opened on this path: the new thread ends at once if the receiver has
        // no handle.
        if (ms->ndiReceiving.load() == 0 || ndi_dec_stop_receiving(ms, 1000)) ndi_dec_start_thread(ms);
    } else if (ms && enable == 0) {
        // Made before the slow steps, so the time they take is deducted from the search.
        NdiSearchBudget budget;
        // One bridge device: a running NDI output goes before the receiver
        // opens, and one that cannot be closed keeps it.
        if (!ndi_output_close_for_receiver()) {
            orvx_printf("ndi receiver refused: the NDI output could not be closed\n");
            SendNack();
            return;
        }
        ndi_dec_stop_receiving(ms, 1000);
        CNDIDecStream* dec = ndi_dec_open_receiver(ms);
        if (dec && dec->handle.load() >= 0) dec->ndi_search_source(budget.searchMs(1000));
    }
    SendAckOrNack(6);
}

NdiSearchBudget::NdiSearchBudget() : end_(Deadline::in_ms(NDI_SEARCH_ANSWER_BUDGET_MS)) {}

// After 4000 ms of the 4500 a wish for 1000 gives 500. A spent budget still gives 1, never 0 or a
// negative value turned into a huge unsigned one.
uint32_t NdiSearchBudget::searchMs(uint32_t wantMs) const {
    int64_t left = end_.left_ms();
    if (left < 1) return 1;
    return left < (int64_t)wantMs ? (uint32_t)left : wantMs;
}

// Writes nothing when it returns 0. For 1920x1080 at 30 the bytes are 1, 128, 7, 56, 4, 30, since
// 1920 is 7 * 256 + 128 and 1080 is 4 * 256 + 56.
uint32_t ndi_receive_format_record(uint8_t* buf, uint32_t capacity) {
    MediaState* ms = media_by_slot(4);
    if (!ms || !buf || capacity < 6 || ms->ndiReceiving.load() == 0) return 0;
    VideoState::CodecShape c = ms->videoState->codecShape();
    if (!c.present) return 0;
    buf[0] = 1;
    buf[1] = (uint8_t)(c.width & 0xFF);
    buf[2] = (uint8_t)((c.width >> 8) & 0xFF);
    buf[3] = (uint8_t)(c.height & 0xFF);
    buf[4] = (uint8_t)((c.height >> 8) & 0xFF);
    buf[5] = (uint8_t)g_receivedRate.load();
    return 6;
}
