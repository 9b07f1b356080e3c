#include "FileDecode.h"
#include "LogSink.h"

#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "AudioResample.h"
#include "DevicePath.h"
#include "FileAudioCapture.h"
#include "Globals.h"
#include "MediaState.h"
#include "MppDecoder.h"
#include "ProcessServices.h"
#include "QtNotify.h"
#include "SwitchLock.h"
#include "UvcFileFeed.h"
#include "BoundedWait.h"
#include "MonotonicClock.h"

#define FD_LOG(fmt, ...) log_eprintf("[%s:%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)

namespace {

constexpr int kRingSlots = 5;

// Time stamps are signed milliseconds: negative decoding times (B-frames
// with an edit list, the AAC priming packet) are ordinary.
struct VideoSlot {
    std::atomic<uint8_t> full{0};
    std::vector<uint8_t> data;
    int64_t dtsMs = 0, ptsMs = 0;
};
struct AudioSlot {
    std::atomic<uint8_t> full{0};
    std::vector<uint8_t> pcm;
    uint32_t pcmBytes = 0;
    int64_t dtsMs = 0, ptsMs = 0;
};

constexpr uint8_t kReanchorVideo = 1, kReanchorAudio = 2;

}  // namespace

struct FileDecodeCore;
// The player whose threads may use slot 5's decoder and tell the user
// interface about playback: the one started last. A thread left to end by
// itself checks it before it touches anything outside its core.
static std::atomic<const FileDecodeCore*> g_slotOwner{nullptr};
// Held while slot 5's decoder is made or closed. Only the demux thread waits
// for it; the others close the decoder only when they get it at once (a
// demux thread that holds it closes the decoder itself when it finds its
// player stopped).
static std::mutex g_slotDecoderLock;

// Closes slot 5's decoder unless it is being made right now.
static void close_slot_decoder_if_free() {
    std::unique_lock<std::mutex> l(g_slotDecoderLock, std::try_to_lock);
    if (l.owns_lock() && media_5) close_mpp_dec(media_5);
}

// Everything the player's threads use: they hold it, so a thread left
// running by its owner never uses freed memory.
struct FileDecodeCore {
    char filePath[256] = {0};
    uint8_t loop = 0;
    std::atomic<uint8_t> status{0};
    std::mutex statusLock, playLock;
    std::atomic<uint32_t> playStatus{PLAY_STATUS_PAUSE};
    std::atomic<int32_t> duration{0}, currentTime{0}, jumpTime{0};
    // Set by a stop: a demux thread still opening its file must not start
    // running afterwards, and its blocking calls are cut.
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> demuxEnded{false};
    // What the demux thread's lookup of the path found.
    std::atomic<int> lookup{FILE_LOOKUP_FOUND};
    // Set when the owner gave up waiting for a thread of this core.
    std::atomic<bool> abandoned{false};
    // Set by each thread as the last thing it does (demux/decode, video, audio).
    std::atomic<bool> ended[3] = {};
    // When the demuxer's current blocking call is cut (monotonic us, 0 none).
    std::atomic<int64_t> ioDeadlineUs{0};

    // Each index is written by one side only; both are reset while no thread runs.
    VideoSlot video[kRingSlots];
    AudioSlot audio[kRingSlots];
    int videoWrite = 0, videoRead = 0, audioWrite = 0, audioRead = 0;
    // Bit 0 video, bit 1 audio: that pacing thread restarts its clock at its next slot.
    std::atomic<uint8_t> reanchor{kReanchorVideo | kReanchorAudio};

    bool running(uint8_t bit) const { return (status.load() & bit) != 0; }
    bool ownsSlot() const { return g_slotOwner.load() == this; }
    void setStatus(uint8_t bit, bool on) {
        std::lock_guard<std::mutex> l(statusLock);
        if (bit == 0)
            status = 0;
        else if (bit == FILE_THREAD_DECODE || bit == FILE_THREAD_VIDEO || bit == FILE_THREAD_AUDIO)
            status = on ? (uint8_t)(status.load() | bit) : (uint8_t)(status.load() & ~bit);
    }
    void initQueues() {
        for (auto& q : video) q.full = 0;
        for (auto& q : audio) q.full = 0;
        videoWrite = videoRead = audioWrite = audioRead = 0;
    }
    void freeBuffers() {
        for (auto& q : video) std::vector<uint8_t>().swap(q.data);
        for (auto& q : audio) {
            std::vector<uint8_t>().swap(q.pcm);
            q.pcmBytes = 0;
        }
        initQueues();
    }
    bool ringsEmpty() const {
        for (auto& q : video)
            if (q.full.load(std::memory_order_acquire)) return false;
        for (auto& q : audio)
            if (q.full.load(std::memory_order_acquire)) return false;
        return true;
    }
    // Bounds the demuxer's next blocking call.
    void ioWithin(int ms) { ioDeadlineUs = Deadline::in_ms_unclipped(ms).at_us(); }
};

namespace {


constexpr useconds_t kStepUs = 5000;  // longest sleep between looks at the status bits
// A looping pass that read no packet waits this long before the next.
constexpr int kEmptyPassWaitMs = 1000;
// Bounds of the demuxer's blocking calls (the interrupt callback cuts them
// once the call returns to FFmpeg): opening and probing, one read or seek.
constexpr int kOpenIoMs = 10000;
constexpr int kReadIoMs = 5000;

// A read that ended with r: true (and why) when it is not the end of the
// file but an error: a failed read, or a file that has become shorter than
// it was at open (cut while playing: the reads then say "end of file").
bool read_failed(AVFormatContext* fc, int r, int64_t openSize, std::string* why) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    if (r != AVERROR_EOF || (fc->pb && fc->pb->error < 0)) {
        av_strerror(r != AVERROR_EOF ? r : fc->pb->error, text, sizeof text);
        *why = text;
        return true;
    }
    int64_t now = fc->pb ? avio_size(fc->pb) : -1;
    if (openSize > 0 && now < openSize) {
        *why = "the file is now " + std::to_string(now < 0 ? 0 : now) + " of " + std::to_string(openSize) + " bytes";
        return true;
    }
    return false;
}

// The packet's decoding time (its presentation time when it has none; the
// previous value when it has neither) in ms.
int64_t packet_ms(const AVPacket* p, AVRational tb, int64_t& last) {
    int64_t ts = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
    if (ts != AV_NOPTS_VALUE) last = av_rescale_q(ts, tb, AVRational{1, 1000});
    return last;
}

int openCodecContext(AVFormatContext* fc, int* index, AVMediaType type, AVCodecContext** out) {
    int si = av_find_best_stream(fc, type, -1, -1, nullptr, 0);
    if (si < 0) {
        FD_LOG("find video stream failed!\n");
        // The line above is the same for either stream: say which.
        FD_LOG("[ERROR] The file has no %s stream: only files with video and audio are played\n",
               av_get_media_type_string(type));
        return -1;
    }
    AVStream* st = fc->streams[si];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) {
        FD_LOG("avcode find decoder failed!\n");
        return -1;
    }
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c || avcodec_parameters_to_context(c, st->codecpar) < 0 || avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        FD_LOG("avcode open failed!\n");
        return -1;
    }
    c->pkt_timebase = st->time_base;
    *index = si;
    *out = c;
    return 0;
}

// Everything the demux thread opens, freed once when it ends.
struct Demux {
    AVFormatContext* fc = nullptr;
    AVCodecContext* video = nullptr;
    AVCodecContext* audio = nullptr;
    AVBSFContext* bsf = nullptr;
    AVPacket* pkt = nullptr;
    AVPacket* filtered = nullptr;
    AVFrame* frame = nullptr;
    AudioResample* resample = nullptr;
    std::vector<uint8_t> pcm;  // one frame's converted samples
    int vi = -1, ai = -1;
    AVRational vtb{1, 1000}, atb{1, 1000};
    int64_t lastVideoMs = 0, lastAudioMs = 0;
    ~Demux() {
        delete resample;
        av_frame_free(&frame);
        av_packet_free(&pkt);
        av_packet_free(&filtered);
        av_bsf_free(&bsf);
        avcodec_free_context(&video);
        avcodec_free_context(&audio);
        avformat_close_input(&fc);
    }
    void flush() {
        if (bsf) av_bsf_flush(bsf);
        if (audio) avcodec_flush_buffers(audio);
    }
};

// One look of a pacing thread at its ring: true when slot s is due now;
// otherwise it has slept (paused, slot empty, or not yet its time) and the
// thread looks again. start is the thread's clock anchor; a pause asks for a
// new one (the demux thread may be waiting on a full ring: the clock
// restarts at the next slot after the pause).
template <class Slot>
bool slot_due(FileDecodeCore& c, Slot& s, uint8_t reanchorBit, int64_t& start) {
    if (c.playStatus.load() == PLAY_STATUS_PAUSE) {
        c.reanchor |= reanchorBit;
        usleep(kStepUs);
        return false;
    }
    if (!s.full.load(std::memory_order_acquire)) {
        usleep(kStepUs);
        return false;
    }
    int64_t now = monotonic_ms();
    if (c.reanchor.load() & reanchorBit) {
        start = now - s.dtsMs;
        c.reanchor &= (uint8_t)~reanchorBit;
    }
    int64_t elapsed = now - start;
    if (elapsed < s.dtsMs) {
        usleep((useconds_t)std::min<int64_t>((s.dtsMs - elapsed) * 1000, kStepUs));
        return false;
    }
    return true;
}

// The demuxer's interrupt callback: its blocking calls end at a stop or
// once their bound has passed.
int demux_interrupted(void* p) {
    auto* c = static_cast<FileDecodeCore*>(p);
    if (c->stopRequested.load()) return 1;
    int64_t d = c->ioDeadlineUs.load();
    return d != 0 && monotonic_us() > d;
}

struct ThreadStart {
    std::shared_ptr<FileDecodeCore> core;
    int index;
    void (*body)(FileDecodeCore&);
};

void* thread_entry(void* p) {
    std::unique_ptr<ThreadStart> t(static_cast<ThreadStart*>(p));
    t->body(*t->core);
    t->core->ended[t->index].store(true, std::memory_order_release);
    return nullptr;
}

// Starts thread index of the core; it holds the core for as long as it runs.
bool start_thread(pthread_t& t, const std::shared_ptr<FileDecodeCore>& c, int index, void (*body)(FileDecodeCore&)) {
    c->ended[index] = false;
    auto* arg = new ThreadStart{c, index, body};
    if (pthread_create(&t, nullptr, thread_entry, arg) == 0) return true;
    delete arg;
    return false;
}

// Joins thread index of the core, at most until d: it is joined only once it
// has said it ended, so the join itself never waits (and the thread
// sanitizer sees an ordinary join).
bool join_thread(pthread_t t, const FileDecodeCore& c, int index, const Deadline& d) {
    if (!wait_until(d, [&]() { return c.ended[index].load(std::memory_order_acquire); }, (int)kStepUs))
        return false;
    pthread_join(t, nullptr);
    return true;
}

void decode_thread(FileDecodeCore& c);
void video_thread(FileDecodeCore& c);
void audio_thread(FileDecodeCore& c);

// A core for what the player does next, after one was given up.
std::shared_ptr<FileDecodeCore> fresh_core(const FileDecodeCore& old) {
    auto c = std::make_shared<FileDecodeCore>();
    memcpy(c->filePath, old.filePath, sizeof c->filePath);
    c->loop = old.loop;
    c->duration = old.duration.load();
    c->playStatus = old.playStatus.load();
    return c;
}

}  // namespace

const char* file_video_refusal(const AVCodecParameters* par) {
    if (!par || par->codec_id != AV_CODEC_ID_H264) return "its video is not H.264";
    if (par->width <= 0 || par->height <= 0) return "its picture size is unknown";
    if ((uint32_t)par->width > MAX_INPUT_WIDTH || (uint32_t)par->height > MAX_INPUT_HEIGHT)
        return "its pictures are larger than 1920x1080";
    return nullptr;
}

bool file_decode_join(const char* name, std::string& out) {
    return name && join_user_path(device_path("/media/usb0"), name, out);
}

bool file_decode_path(const char* name, std::string& out) {
    std::string joined;
    return file_decode_join(name, joined) && file_decode_resolve(joined, out);
}

bool file_decode_resolve(const std::string& joined, std::string& out) {
    const std::string disk = device_path("/media/usb0");
    // A link on the disk may point anywhere: what it leads to must be on the
    // disk too. A name that leads nowhere (yet) stays as joined.
    char* real = realpath(joined.c_str(), nullptr);
    if (!real) {
        out = joined;
        return true;
    }
    std::string resolved = real;
    free(real);
    char* realDisk = realpath(disk.c_str(), nullptr);
    bool inside = realDisk && resolved.compare(0, strlen(realDisk), realDisk) == 0 &&
                  resolved.size() > strlen(realDisk) && resolved[strlen(realDisk)] == '/';
    free(realDisk);
    if (!inside) return false;
    out = resolved;
    return true;
}


int MPP_Decode_Init(MediaState* ms, int codecId, int pixFmt, int width, int height, int frameRate) {
    if (!ms) return 0;
    VideoState* vs = ms->videoState;
    vs->needsDecode = 1;
    if (vs->videoStreamIndex != 1) vs->videoStreamIndex = 1;
    ms->started = 1;
    ms->rawInput = 0;
    ms->setPlaceholderCodec(width, height, (AVCodecID)codecId, (AVPixelFormat)pixFmt, frameRate);
    vs->codecId = (uint32_t)codecId;
    if (vs->frameRate != frameRate) vs->frameRate = frameRate;
    // An encoder rebuild must not overlap a switching operation that
    // rebuilds the same encoder.
    if (!switch_lock_take_within(Deadline::in_ms(3000))) {
        FD_LOG("switching lock busy, encoder not rebuilt\n");
        return 0;
    }
    int encoded = ms->reInitMppEnc();
    switch_lock_release();
    if (!encoded) FD_LOG("reInitMppEnc failed\n");
    init_mpp_dec(ms, 7, width, height);
    return 1;
}

FileDecode::FileDecode(const char* name, uint8_t loop) : core_(std::make_shared<FileDecodeCore>()) {
    FileDecodeCore& c = *core_;
    size_t len = name ? strnlen(name, 129) : 0;
    if (len == 0 || len >= 129) {
        FD_LOG("[ERROR] The filepath cannot be empty, or length too long!\n");
        return;
    }
    // The disk is not asked here: the demux thread looks the file up, so a
    // stick that stops answering holds the player's thread, never its owner.
    std::string path;
    if (!file_decode_join(name, path) || path.size() >= sizeof c.filePath) {
        FD_LOG("[ERROR] The filepath(%s) is refused!\n", name);
        return;
    }
    memcpy(c.filePath, path.c_str(), path.size() + 1);
    c.loop = loop;
    lastStart_ = StartThread();
}

FileDecode::~FileDecode() {
    StopThread();
    FD_LOG("End of file decoding\n");
}

uint8_t FileDecode::GetThread_Status() const { return core_->status.load(); }
void FileDecode::SetThread_Status(uint8_t bit, bool on) { core_->setStatus(bit, on); }
uint32_t FileDecode::GetPlayStatus() const { return core_->playStatus.load(); }
int32_t FileDecode::GetDuration() const { return core_->duration.load(); }
int32_t FileDecode::GetCurrentTime() const { return core_->currentTime.load(); }
uint8_t FileDecode::GetIsLoopPlay() const { return core_->loop; }
const char* FileDecode::GetFilePath() const { return core_->filePath; }
int FileDecode::FileLookup() const { return core_->lookup.load(); }
int32_t FileDecode::GetJumpTime() const { return core_->jumpTime.load(); }

void FileDecode::abandon(int i, std::shared_ptr<FileDecodeCore> c) {
    pthread_detach(threads_[i]);
    started_[i] = false;
    c->abandoned = true;
    c->stopRequested = true;
    c->setStatus(0, false);
    // Its core stays with it; the player goes on with a fresh one.
    const FileDecodeCore* old = c.get();
    g_slotOwner.compare_exchange_strong(old, nullptr);
    if (core_ == c) core_ = fresh_core(*c);
}

int FileDecode::StartThread() {
    FD_LOG("Startup FileDecode pthread!\n");
    core_->playStatus = PLAY_STATUS_PAUSE;
    if (!core_->filePath[0]) {
        FD_LOG("[ERROR] The filepath cannot exist!\n");
        return -1;
    }
    // Threads that ended on their own are joined here, by their owner; one
    // still ending after the bound is left to end by itself.
    if (core_->status.load() == 0) {
        std::shared_ptr<FileDecodeCore> ended = core_;
        Deadline d = Deadline::in_ms(FILE_STOP_WAIT_MS);
        for (int i = 0; i < 3; ++i) {
            if (!started_[i]) continue;
            if (join_thread(threads_[i], *ended, i, d))
                started_[i] = false;
            else
                abandon(i, ended);
        }
        core_->playStatus = PLAY_STATUS_PAUSE;
    }
    std::shared_ptr<FileDecodeCore> c = core_;
    c->stopRequested = false;
    if (!started_[0]) {
        c->demuxEnded = false;
        c->lookup = FILE_LOOKUP_FOUND;
        c->initQueues();
        c->reanchor |= kReanchorVideo | kReanchorAudio;
        g_slotOwner = c.get();
        if (!start_thread(threads_[0], c, 0, decode_thread)) {
            FD_LOG("[ERROR] The process is error!\n");
            c->setStatus(0, false);
            return -1;
        }
        started_[0] = true;
    }
    wait_until(Deadline::in_ms(FILE_START_WAIT_MS),
               [&c]() { return c->running(FILE_THREAD_DECODE) || c->demuxEnded.load(); }, (int)kStepUs);
    if (!c->running(FILE_THREAD_DECODE)) {
        c->stopRequested = true;
        c->setStatus(0, false);
        if (c->demuxEnded.load()) return -1;
        FD_LOG("[ERROR] The process timeout!\n");
        abandon(0, c);
        return FILE_START_TIMED_OUT;
    }
    // The bits are set before the threads start, so a stop that comes at
    // once is never lost.
    void (*const bodies[3])(FileDecodeCore&) = {decode_thread, video_thread, audio_thread};
    const uint8_t bits[3] = {FILE_THREAD_DECODE, FILE_THREAD_VIDEO, FILE_THREAD_AUDIO};
    for (int i = 1; i < 3; ++i) {
        if (started_[i]) continue;
        c->setStatus(bits[i], true);
        if (!start_thread(threads_[i], c, i, bodies[i])) {
            FD_LOG("[ERROR] The process is error!\n");
            c->setStatus(0, false);
            return -1;
        }
        started_[i] = true;
    }
    std::lock_guard<std::mutex> l(c->playLock);
    c->playStatus = PLAY_STATUS_PLAY;
    return 0;
}

bool FileDecode::StopThread() {
    FD_LOG("Stop FileDecode pthread!\n");
    std::shared_ptr<FileDecodeCore> c = core_;
    const bool owned = c->ownsSlot();
    c->stopRequested = true;
    const uint8_t bits[3] = {FILE_THREAD_DECODE, FILE_THREAD_VIDEO, FILE_THREAD_AUDIO};
    Deadline d = Deadline::in_ms(FILE_STOP_WAIT_MS);
    bool ended = true, videoEnded = true;
    // All asked at once, so that the pacing threads end while the demux
    // thread is waited for.
    for (uint8_t bit : bits) c->setStatus(bit, false);
    for (int i = 0; i < 3; ++i) {
        if (!started_[i]) continue;
        if (join_thread(threads_[i], *c, i, d)) {
            started_[i] = false;
            continue;
        }
        FD_LOG("[ERROR] The file playback thread %d did not stop within %d ms: left to end by itself\n", i,
               FILE_STOP_WAIT_MS);
        ended = false;
        if (i == 1) videoEnded = false;
        abandon(i, c);
    }
    // Buffers that a thread left running may still use stay with its core.
    if (ended) c->freeBuffers();
    c->setStatus(0, false);
    const FileDecodeCore* owner = c.get();
    g_slotOwner.compare_exchange_strong(owner, nullptr);
    // The decoder is fed by the video thread alone: closed once it ended.
    if (owned && videoEnded) close_slot_decoder_if_free();
    return ended;
}

bool FileDecode::SetPlayStatus(uint32_t status) {
    if (status > PLAY_STATUS_STOP) return true;
    FileDecodeCore& c = *core_;
    std::unique_lock<std::mutex> l(c.playLock);
    if (c.playStatus.load() == PLAY_STATUS_STOP) {
        if (status != PLAY_STATUS_PLAY) return true;
        l.unlock();
        return StartThread() != FILE_START_TIMED_OUT;
    }
    c.playStatus = status;
    l.unlock();
    if (status == PLAY_STATUS_STOP) return StopThread();
    return true;
}

void FileDecode::SetDuration(int32_t seconds) {
    if (seconds >= 0) core_->duration = seconds;
}

void FileDecode::SetCurrentTime(int32_t seconds) {
    if (seconds >= 0 && seconds <= core_->duration.load()) core_->currentTime = seconds;
}

void FileDecode::SetJumpPlay(int32_t seconds) {
    if (seconds < 0 || seconds > core_->duration.load()) return;
    core_->jumpTime = seconds;
    SetPlayStatus(PLAY_STATUS_JUMP);
}

namespace {

void demux_and_decode(FileDecodeCore& c);

void decode_thread(FileDecodeCore& c) {
    name_this_thread("file decode");
    demux_and_decode(c);
    if (c.abandoned.load()) FD_LOG("A file decode thread given up by its owner has ended\n");
}

void demux_and_decode(FileDecodeCore& c) {
    Demux d;
    auto leave = [&c]() {
        c.setStatus(0, false);
        c.demuxEnded = true;
    };
    // The file is looked up here, on the player's own thread: a disk that
    // stops answering holds this thread, and whoever waits for its start
    // gives up at its own bound.
    std::string path;
    struct stat st;
    if (!file_decode_resolve(c.filePath, path)) {
        FD_LOG("[ERROR] The filepath(%s) is refused!\n", c.filePath);
        c.lookup = FILE_LOOKUP_REFUSED;
        return leave();
    }
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        FD_LOG("[ERROR] The filepath cannot exist!\n");
        c.lookup = FILE_LOOKUP_MISSING;
        return leave();
    }
    FD_LOG("FileDecode init done\n");
    // Every blocking call of the demuxer is cut at a stop or after its bound
    // (once it comes back into FFmpeg: a read stuck in the kernel is not).
    d.fc = avformat_alloc_context();
    if (!d.fc) return leave();
    d.fc->interrupt_callback.callback = demux_interrupted;
    d.fc->interrupt_callback.opaque = &c;
    c.ioWithin(kOpenIoMs);
    if (avformat_open_input(&d.fc, path.c_str(), nullptr, nullptr) < 0) {
        FD_LOG("[Error] %s\n", "无法打开输入视频文件");
        return leave();
    }
    if (d.fc->duration != AV_NOPTS_VALUE && d.fc->duration >= 0) c.duration = (int32_t)(d.fc->duration / 1000000);
    const int64_t openSize = d.fc->pb ? avio_size(d.fc->pb) : -1;
    if (c.stopRequested.load()) return leave();
    if (avformat_find_stream_info(d.fc, nullptr) < 0) {
        FD_LOG("[Error] %s\n", "无法获取视频文件信息");
        return leave();
    }
    // A file without video or without audio is not played, nor one whose
    // pictures the player cannot show.
    if (openCodecContext(d.fc, &d.vi, AVMEDIA_TYPE_VIDEO, &d.video) < 0 ||
        openCodecContext(d.fc, &d.ai, AVMEDIA_TYPE_AUDIO, &d.audio) < 0)
        return leave();
    if (const char* why = file_video_refusal(d.fc->streams[d.vi]->codecpar)) {
        FD_LOG("[ERROR] The file cannot be played: %s\n", why);
        return leave();
    }
    AVStream* vst = d.fc->streams[d.vi];
    d.vtb = vst->time_base;
    d.atb = d.fc->streams[d.ai]->time_base;
    AVRational fr = vst->r_frame_rate;
    int frameRate = fr.num > 0 && fr.den > 0 ? fr.num / fr.den : 30;
    d.bsf = h264_annexb_filter(vst);
    d.pkt = av_packet_alloc();
    d.filtered = av_packet_alloc();
    d.frame = av_frame_alloc();
    if (!d.pkt || !d.filtered || !d.frame) return leave();
    FD_LOG("Start decoding file(%s), duration:%d\n", c.filePath, (int)c.duration.load());
    {
        std::lock_guard<std::mutex> l(c.statusLock);
        if (c.stopRequested.load()) {
            c.status = 0;
            c.demuxEnded = true;
            return;
        }
        c.status = (uint8_t)(c.status.load() | FILE_THREAD_DECODE);
    }

    // Waits while the slot is full; false when the player stops meanwhile.
    auto wait_free = [&c](std::atomic<uint8_t>& full) {
        while (full.load(std::memory_order_acquire)) {
            if (!c.running(FILE_THREAD_DECODE)) return false;
            usleep(kStepUs);
        }
        return true;
    };
    auto store_video = [&](const AVPacket* p) {
        VideoSlot& s = c.video[c.videoWrite];
        if (!wait_free(s.full)) return false;
        s.data.assign(p->data, p->data + p->size);
        s.dtsMs = packet_ms(p, d.vtb, d.lastVideoMs);
        s.ptsMs = p->pts != AV_NOPTS_VALUE ? av_rescale_q(p->pts, d.vtb, AVRational{1, 1000}) : s.dtsMs;
        s.full.store(1, std::memory_order_release);
        c.videoWrite = (c.videoWrite + 1) % kRingSlots;
        return true;
    };
    auto push_video = [&](AVPacket* p) {
        if (!d.bsf) return store_video(p);
        if (av_bsf_send_packet(d.bsf, p) < 0) return true;
        while (av_bsf_receive_packet(d.bsf, d.filtered) == 0) {
            bool ok = store_video(d.filtered);
            av_packet_unref(d.filtered);
            if (!ok) return false;
        }
        return true;
    };
    // Each audio packet is decoded once; every frame it gives is converted
    // whole, into a buffer sized for it.
    auto push_audio = [&](AVPacket* p) {
        AudioSlot& s = c.audio[c.audioWrite];
        if (!wait_free(s.full)) return;
        s.pcmBytes = 0;
        bool got = false;
        if (avcodec_send_packet(d.audio, p) == 0) {
            while (avcodec_receive_frame(d.audio, d.frame) == 0) {
                got = true;
                // A stream may change its rate, layout or sample format
                // partway (a broadcast recording): the converter follows.
                if (!d.resample || !d.resample->takes(d.frame)) {
                    if (d.resample) {
                        const char* fmt = av_get_sample_fmt_name((AVSampleFormat)d.frame->format);
                        FD_LOG("audio now %d Hz, %d channels, %s: resampler rebuilt\n", d.frame->sample_rate,
                               d.frame->ch_layout.nb_channels, fmt ? fmt : "?");
                    }
                    delete d.resample;
                    audioInfo dst;  // 16-bit stereo, 44,100 Hz
                    d.resample = new AudioResample(d.frame->ch_layout, (AVSampleFormat)d.frame->format,
                                                   d.frame->sample_rate, dst);
                }
                uint32_t n = 0;
                if (d.resample->resampleFrame(d.frame, d.pcm, &n) && n) {
                    s.pcm.resize(s.pcmBytes + n);
                    memcpy(s.pcm.data() + s.pcmBytes, d.pcm.data(), n);
                    s.pcmBytes += n;
                }
                av_frame_unref(d.frame);
            }
        }
        if (!got) {
            FD_LOG("audio decodec error!\n");
            return;
        }
        if (s.pcmBytes == 0) {
            FD_LOG("resample is error\n");
            return;
        }
        s.dtsMs = packet_ms(p, d.atb, d.lastAudioMs);
        s.ptsMs = p->pts != AV_NOPTS_VALUE ? av_rescale_q(p->pts, d.atb, AVRational{1, 1000}) : s.dtsMs;
        s.full.store(1, std::memory_order_release);
        c.audioWrite = (c.audioWrite + 1) % kRingSlots;
    };
    auto drain = [&c]() {
        while (!c.ringsEmpty() && c.status.load() != 0) usleep(50 * 1000);
    };

    bool videoReady = false;
    bool packetThisPass = false;
    while (c.running(FILE_THREAD_DECODE)) {
        uint32_t ps = c.playStatus.load();
        if (ps == PLAY_STATUS_PAUSE) {
            c.reanchor |= kReanchorVideo | kReanchorAudio;
            for (int i = 0; i < 20 && c.running(FILE_THREAD_DECODE); ++i) usleep(kStepUs);
            continue;
        }
        if (ps == PLAY_STATUS_STOP) break;
        if (ps == PLAY_STATUS_JUMP) {
            drain();
            int32_t target = c.jumpTime.load();
            FD_LOG("The video will jump to the position ofy %d seconds for playback!\n", (int)target);
            // Back to the key frame at or before the target: pictures after
            // any other frame would decode from missing references.
            c.ioWithin(kReadIoMs);
            av_seek_frame(d.fc, -1, FileDecode::jump_target_us(target), AVSEEK_FLAG_BACKWARD);
            d.flush();
            c.reanchor |= kReanchorVideo | kReanchorAudio;
            std::lock_guard<std::mutex> l(c.playLock);
            if (c.playStatus.load() == PLAY_STATUS_JUMP) c.playStatus = PLAY_STATUS_PLAY;
        }
        c.ioWithin(kReadIoMs);
        int r = av_read_frame(d.fc, d.pkt);
        // A read that returns after the owner stopped or gave up this
        // player touches nothing outside its core.
        if (!c.running(FILE_THREAD_DECODE)) {
            av_packet_unref(d.pkt);
            break;
        }
        if (r < 0) {
            std::string why;
            if (read_failed(d.fc, r, openSize, &why)) {
                // Not the end of the file: it was cut, pulled or damaged.
                // Played again it would fail again at once.
                FD_LOG("[ERROR] The file cannot be read (%s), playback stops\n", why.c_str());
                break;
            }
            if (!c.loop) {
                drain();
                if (c.ownsSlot()) Send_FileDec_Close();
                FD_LOG("File playback is complete and will exit\n");
                break;
            }
            drain();
            if (!c.running(FILE_THREAD_DECODE)) break;
            // A pass that gave nothing would otherwise loop at full speed.
            if (!packetThisPass)
                for (int i = 0; i < kEmptyPassWaitMs * 1000 / (int)kStepUs && c.running(FILE_THREAD_DECODE); ++i)
                    usleep(kStepUs);
            packetThisPass = false;
            FD_LOG("The file playback is complete and will be replayed soon\n");
            c.ioWithin(kReadIoMs);
            av_seek_frame(d.fc, d.vi, 0, AVSEEK_FLAG_BACKWARD);
            av_seek_frame(d.fc, d.ai, 0, AVSEEK_FLAG_BACKWARD);
            d.flush();
            c.reanchor |= kReanchorVideo | kReanchorAudio;
            continue;
        }
        packetThisPass = true;
        bool keepGoing = true;
        if (d.pkt->stream_index == d.vi) {
            if (!videoReady) {
                // Only the player that has the slot makes its decoder; one
                // stopped meanwhile closes what it made.
                std::lock_guard<std::mutex> l(g_slotDecoderLock);
                if (c.ownsSlot() && c.running(FILE_THREAD_DECODE)) {
                    // The stream's parameters give the picture size.
                    videoReady = MPP_Decode_Init(media_5, AV_CODEC_ID_H264, AV_PIX_FMT_NV12, d.video->width,
                                                 d.video->height, frameRate) != 0;
                    if (!c.running(FILE_THREAD_DECODE) && media_5) close_mpp_dec(media_5);
                }
                keepGoing = videoReady;
            }
            if (keepGoing) keepGoing = push_video(d.pkt);
        } else if (d.pkt->stream_index == d.ai) {
            push_audio(d.pkt);
        }
        av_packet_unref(d.pkt);
        if (!keepGoing) break;
    }
    leave();
}

void video_thread(FileDecodeCore& c) {
    name_this_thread("file video");
    FD_LOG("Start playing video!\n");
    int64_t start = 0;
    int32_t lastReported = 0;
    MediaState* ms = media_5;
    while (c.running(FILE_THREAD_VIDEO)) {
        VideoSlot& s = c.video[c.videoRead];
        // A pause holds the picture: nothing is released until play.
        if (!slot_due(c, s, kReanchorVideo, start)) continue;
        int32_t second = (int32_t)std::max<int64_t>(0, s.dtsMs / 1000);
        if (second != c.currentTime.load() && second <= c.duration.load()) c.currentTime = second;
        if (ms && ms->mppDec && c.ownsSlot()) decode_simple(ms->mppDec, s.data.data(), (uint32_t)s.data.size(), ms->mppDec);
        s.full.store(0, std::memory_order_release);
        if (second != lastReported && c.ownsSlot()) {
            Send_FileDec_Play_Position((uint16_t)second);
            lastReported = second;
        }
        c.videoRead = (c.videoRead + 1) % kRingSlots;
    }
    // This thread alone feeds the decoder: once it ends the decoder is closed
    // (unless another player has the slot by now).
    if (ms && c.ownsSlot()) close_slot_decoder_if_free();
}

void audio_thread(FileDecodeCore& c) {
    name_this_thread("file audio");
    FD_LOG("Start playing audio!\n");
    int64_t start = 0;
    while (c.running(FILE_THREAD_AUDIO)) {
        AudioSlot& s = c.audio[c.audioRead];
        if (!slot_due(c, s, kReanchorAudio, start)) continue;
        FileAudioCapture::offer(s.pcm.data(), s.pcmBytes);
        s.full.store(0, std::memory_order_release);
        c.audioRead = (c.audioRead + 1) % kRingSlots;
    }
}

}  // namespace
