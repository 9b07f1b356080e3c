#include "FileDecode.h"
#include "LogSink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <system_error>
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

// Each index is written by one side only; both are reset while no thread runs.
VideoSlot g_video[kRingSlots];
AudioSlot g_audio[kRingSlots];
int g_videoWrite = 0, g_videoRead = 0, g_audioWrite = 0, g_audioRead = 0;
// Bit 0 video, bit 1 audio: that pacing thread restarts its clock at its next slot.
std::atomic<uint8_t> g_reanchor{0};

constexpr uint8_t kReanchorVideo = 1, kReanchorAudio = 2;

void init_play_queues() {
    for (auto& s : g_video) s.full = 0;
    for (auto& s : g_audio) s.full = 0;
    g_videoWrite = g_videoRead = g_audioWrite = g_audioRead = 0;
}

void free_play_buffers() {
    for (auto& s : g_video) std::vector<uint8_t>().swap(s.data);
    for (auto& s : g_audio) {
        std::vector<uint8_t>().swap(s.pcm);
        s.pcmBytes = 0;
    }
    init_play_queues();
}

bool rings_empty() {
    for (auto& s : g_video)
        if (s.full.load(std::memory_order_acquire)) return false;
    for (auto& s : g_audio)
        if (s.full.load(std::memory_order_acquire)) return false;
    return true;
}

constexpr useconds_t kStepUs = 5000;  // longest sleep between looks at the status bits
// A looping pass that read no packet waits this long before the next.
constexpr int kEmptyPassWaitMs = 1000;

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

// Takes the switching lock unless it stays busy; an encoder rebuild must not
// overlap a switching operation that rebuilds the same encoder.
bool switch_lock_try_take(int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; ++waited) {
        {
            std::lock_guard<std::mutex> l(mutexStatus);
            if (!waitFlag.load()) {
                waitFlag = 1;
                return true;
            }
        }
        usleep(1000);
    }
    return false;
}

// One look of a pacing thread at its ring: true when slot s is due now;
// otherwise it has slept (paused, slot empty, or not yet its time) and the
// thread looks again. start is the thread's clock anchor; a pause asks for a
// new one (the demux thread may be waiting on a full ring: the clock
// restarts at the next slot after the pause).
template <class Slot>
bool slot_due(const std::atomic<uint32_t>& playStatus, Slot& s, uint8_t reanchorBit, int64_t& start) {
    if (playStatus.load() == PLAY_STATUS_PAUSE) {
        g_reanchor |= reanchorBit;
        usleep(kStepUs);
        return false;
    }
    if (!s.full.load(std::memory_order_acquire)) {
        usleep(kStepUs);
        return false;
    }
    int64_t now = monotonic_ms();
    if (g_reanchor.load() & reanchorBit) {
        start = now - s.dtsMs;
        g_reanchor &= (uint8_t)~reanchorBit;
    }
    int64_t elapsed = now - start;
    if (elapsed < s.dtsMs) {
        usleep((useconds_t)std::min<int64_t>((s.dtsMs - elapsed) * 1000, kStepUs));
        return false;
    }
    return true;
}

}  // namespace

const char* file_video_refusal(const AVCodecParameters* par) {
    if (!par || par->codec_id != AV_CODEC_ID_H264) return "its video is not H.264";
    if (par->width <= 0 || par->height <= 0) return "its picture size is unknown";
    if ((uint32_t)par->width > MAX_INPUT_WIDTH || (uint32_t)par->height > MAX_INPUT_HEIGHT)
        return "its pictures are larger than 1920x1080";
    return nullptr;
}

bool file_decode_path(const char* name, std::string& out) {
    const std::string disk = device_path("/media/usb0");
    std::string joined;
    if (!name || !join_user_path(disk, name, joined)) return false;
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

bool file_decode_exists(const char* name) {
    std::string path;
    struct stat st;
    return file_decode_path(name, path) && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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
    if (!switch_lock_try_take(3000)) {
        FD_LOG("switching lock busy, encoder not rebuilt\n");
        return 0;
    }
    int encoded = ms->reInitMppEnc();
    switch_lock_release();
    if (!encoded) FD_LOG("reInitMppEnc failed\n");
    init_mpp_dec(ms, 7, width, height);
    return 1;
}

FileDecode::FileDecode(const char* name, uint8_t loop) {
    g_reanchor |= kReanchorVideo | kReanchorAudio;
    init_play_queues();
    size_t len = name ? strnlen(name, 129) : 0;
    if (len == 0 || len >= 129) {
        FD_LOG("[ERROR] The filepath cannot be empty, or length too long!\n");
        return;
    }
    std::string path;
    if (!file_decode_path(name, path) || path.size() >= sizeof filePath_) {
        FD_LOG("[ERROR] The filepath(%s) is refused!\n", name);
        return;
    }
    memcpy(filePath_, path.c_str(), path.size() + 1);
    loop_ = loop;
    struct stat st;
    if (stat(filePath_, &st) == 0) {
        FD_LOG("FileDecode init done\n");
        StartThread();
    } else {
        FD_LOG("[ERROR] The filepath cannot exist!\n");
    }
}

FileDecode::~FileDecode() {
    StopThread();
    FD_LOG("End of file decoding\n");
}

void FileDecode::SetThread_Status(uint8_t bit, bool on) {
    std::lock_guard<std::mutex> l(statusLock_);
    if (bit == 0)
        status_ = 0;
    else if (bit == FILE_THREAD_DECODE || bit == FILE_THREAD_VIDEO || bit == FILE_THREAD_AUDIO)
        status_ = on ? (uint8_t)(status_.load() | bit) : (uint8_t)(status_.load() & ~bit);
}

void FileDecode::joinAll() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

int FileDecode::StartThread() {
    FD_LOG("Startup FileDecode pthread!\n");
    playStatus_ = PLAY_STATUS_PAUSE;
    struct stat st;
    if (!filePath_[0] || stat(filePath_, &st) != 0) {
        FD_LOG("[ERROR] The filepath cannot exist!\n");
        return -1;
    }
    // Threads that ended on their own are joined here, by their owner.
    if (status_.load() == 0) joinAll();
    stopRequested_ = false;
    try {
        if (!threads_[0].joinable()) {
            demuxEnded_ = false;
            threads_[0] = std::thread(&FileDecode::decodeThread, this);
        }
    } catch (const std::system_error&) {
        FD_LOG("[ERROR] The process is error!\n");
        SetThread_Status(0, false);
        return -1;
    }
    for (int i = 0; i < 51 * 20 && !running(FILE_THREAD_DECODE) && !demuxEnded_.load(); ++i) usleep(kStepUs);
    if (!running(FILE_THREAD_DECODE)) {
        stopRequested_ = true;
        SetThread_Status(0, false);
        if (!demuxEnded_.load()) FD_LOG("[ERROR] The process timeout!\n");
        return -1;
    }
    try {
        // The bits are set before the threads start, so a stop that comes
        // at once is never lost.
        if (!threads_[1].joinable()) {
            SetThread_Status(FILE_THREAD_VIDEO, true);
            threads_[1] = std::thread(&FileDecode::videoThread, this);
        }
        if (!threads_[2].joinable()) {
            SetThread_Status(FILE_THREAD_AUDIO, true);
            threads_[2] = std::thread(&FileDecode::audioThread, this);
        }
    } catch (const std::system_error&) {
        FD_LOG("[ERROR] The process is error!\n");
        SetThread_Status(0, false);
        return -1;
    }
    std::lock_guard<std::mutex> l(playLock_);
    playStatus_ = PLAY_STATUS_PLAY;
    return 0;
}

void FileDecode::StopThread() {
    FD_LOG("Stop FileDecode pthread!\n");
    stopRequested_ = true;
    const uint8_t bits[3] = {FILE_THREAD_DECODE, FILE_THREAD_VIDEO, FILE_THREAD_AUDIO};
    for (int i = 0; i < 3; ++i) {
        SetThread_Status(bits[i], false);
        if (threads_[i].joinable()) threads_[i].join();
    }
    free_play_buffers();
    SetThread_Status(0, false);
    if (media_5) close_mpp_dec(media_5);
}

void FileDecode::SetPlayStatus(uint32_t status) {
    if (status > PLAY_STATUS_STOP) return;
    std::unique_lock<std::mutex> l(playLock_);
    if (playStatus_.load() == PLAY_STATUS_STOP) {
        if (status != PLAY_STATUS_PLAY) return;
        l.unlock();
        StartThread();
        return;
    }
    playStatus_ = status;
    l.unlock();
    if (status == PLAY_STATUS_STOP) StopThread();
}

void FileDecode::SetDuration(int32_t seconds) {
    if (seconds >= 0) duration_ = seconds;
}

void FileDecode::SetCurrentTime(int32_t seconds) {
    if (seconds >= 0 && seconds <= duration_.load()) currentTime_ = seconds;
}

void FileDecode::SetJumpPlay(int32_t seconds) {
    if (seconds < 0 || seconds > duration_.load()) return;
    jumpTime_ = seconds;
    SetPlayStatus(PLAY_STATUS_JUMP);
}

void FileDecode::decodeThread() {
    name_this_thread("file decode");
    Demux d;
    auto leave = [this]() {
        SetThread_Status(0, false);
        demuxEnded_ = true;
    };
    if (avformat_open_input(&d.fc, filePath_, nullptr, nullptr) < 0) {
        FD_LOG("[Error] %s\n", "无法打开输入视频文件");
        return leave();
    }
    if (d.fc->duration != AV_NOPTS_VALUE) SetDuration((int32_t)(d.fc->duration / 1000000));
    const int64_t openSize = d.fc->pb ? avio_size(d.fc->pb) : -1;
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
    FD_LOG("Start decoding file(%s), duration:%d\n", filePath_, (int)GetDuration());
    {
        std::lock_guard<std::mutex> l(statusLock_);
        if (stopRequested_.load()) {
            status_ = 0;
            demuxEnded_ = true;
            return;
        }
        status_ = (uint8_t)(status_.load() | FILE_THREAD_DECODE);
    }

    // Waits while the slot is full; false when the player stops meanwhile.
    auto wait_free = [this](std::atomic<uint8_t>& full) {
        while (full.load(std::memory_order_acquire)) {
            if (!running(FILE_THREAD_DECODE)) return false;
            usleep(kStepUs);
        }
        return true;
    };
    auto store_video = [&](const AVPacket* p) {
        VideoSlot& s = g_video[g_videoWrite];
        if (!wait_free(s.full)) return false;
        s.data.assign(p->data, p->data + p->size);
        s.dtsMs = packet_ms(p, d.vtb, d.lastVideoMs);
        s.ptsMs = p->pts != AV_NOPTS_VALUE ? av_rescale_q(p->pts, d.vtb, AVRational{1, 1000}) : s.dtsMs;
        s.full.store(1, std::memory_order_release);
        g_videoWrite = (g_videoWrite + 1) % kRingSlots;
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
        AudioSlot& s = g_audio[g_audioWrite];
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
        g_audioWrite = (g_audioWrite + 1) % kRingSlots;
    };
    auto drain = [this]() {
        while (!rings_empty() && GetThread_Status() != 0) usleep(50 * 1000);
    };

    bool videoReady = false;
    bool packetThisPass = false;
    while (running(FILE_THREAD_DECODE)) {
        uint32_t ps = playStatus_.load();
        if (ps == PLAY_STATUS_PAUSE) {
            g_reanchor |= kReanchorVideo | kReanchorAudio;
            for (int i = 0; i < 20 && running(FILE_THREAD_DECODE); ++i) usleep(kStepUs);
            continue;
        }
        if (ps == PLAY_STATUS_STOP) break;
        if (ps == PLAY_STATUS_JUMP) {
            drain();
            int32_t target = GetJumpTime();
            FD_LOG("The video will jump to the position ofy %d seconds for playback!\n", (int)target);
            // Back to the key frame at or before the target: pictures after
            // any other frame would decode from missing references.
            av_seek_frame(d.fc, -1, jump_target_us(target), AVSEEK_FLAG_BACKWARD);
            d.flush();
            g_reanchor |= kReanchorVideo | kReanchorAudio;
            std::lock_guard<std::mutex> l(playLock_);
            if (playStatus_.load() == PLAY_STATUS_JUMP) playStatus_ = PLAY_STATUS_PLAY;
        }
        int r = av_read_frame(d.fc, d.pkt);
        if (r < 0) {
            std::string why;
            if (read_failed(d.fc, r, openSize, &why)) {
                // Not the end of the file: it was cut, pulled or damaged.
                // Played again it would fail again at once.
                FD_LOG("[ERROR] The file cannot be read (%s), playback stops\n", why.c_str());
                break;
            }
            if (!loop_) {
                drain();
                Send_FileDec_Close();
                FD_LOG("File playback is complete and will exit\n");
                break;
            }
            drain();
            if (!running(FILE_THREAD_DECODE)) break;
            // A pass that gave nothing would otherwise loop at full speed.
            if (!packetThisPass)
                for (int i = 0; i < kEmptyPassWaitMs * 1000 / (int)kStepUs && running(FILE_THREAD_DECODE); ++i)
                    usleep(kStepUs);
            packetThisPass = false;
            FD_LOG("The file playback is complete and will be replayed soon\n");
            av_seek_frame(d.fc, d.vi, 0, AVSEEK_FLAG_BACKWARD);
            av_seek_frame(d.fc, d.ai, 0, AVSEEK_FLAG_BACKWARD);
            d.flush();
            g_reanchor |= kReanchorVideo | kReanchorAudio;
            continue;
        }
        packetThisPass = true;
        bool keepGoing = true;
        if (d.pkt->stream_index == d.vi) {
            if (!videoReady) {
                // The stream's parameters give the picture size.
                videoReady = MPP_Decode_Init(media_5, AV_CODEC_ID_H264, AV_PIX_FMT_NV12, d.video->width,
                                             d.video->height, frameRate) != 0;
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

void FileDecode::videoThread() {
    name_this_thread("file video");
    FD_LOG("Start playing video!\n");
    int64_t start = 0;
    int32_t lastReported = 0;
    MediaState* ms = media_5;
    while (running(FILE_THREAD_VIDEO)) {
        VideoSlot& s = g_video[g_videoRead];
        // A pause holds the picture: nothing is released until play.
        if (!slot_due(playStatus_, s, kReanchorVideo, start)) continue;
        int32_t second = (int32_t)std::max<int64_t>(0, s.dtsMs / 1000);
        if (second != currentTime_.load()) SetCurrentTime(second);
        if (ms && ms->mppDec) decode_simple(ms->mppDec, s.data.data(), (uint32_t)s.data.size(), ms->mppDec);
        s.full.store(0, std::memory_order_release);
        if (second != lastReported) {
            Send_FileDec_Play_Position((uint16_t)second);
            lastReported = second;
        }
        g_videoRead = (g_videoRead + 1) % kRingSlots;
    }
    // This thread alone feeds the decoder: once it ends the decoder is closed.
    if (ms) close_mpp_dec(ms);
}

void FileDecode::audioThread() {
    name_this_thread("file audio");
    FD_LOG("Start playing audio!\n");
    int64_t start = 0;
    while (running(FILE_THREAD_AUDIO)) {
        AudioSlot& s = g_audio[g_audioRead];
        if (!slot_due(playStatus_, s, kReanchorAudio, start)) continue;
        FileAudioCapture::offer(s.pcm.data(), s.pcmBytes);
        s.full.store(0, std::memory_order_release);
        g_audioRead = (g_audioRead + 1) % kRingSlots;
    }
}
