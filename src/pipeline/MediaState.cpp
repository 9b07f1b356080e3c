#include "MediaState.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/pixdesc.h>
}

#include "AudioState.h"
#include "BoundedWait.h"
#include "CNDIDecStream.h"
#include "CsiMipi.h"
#include "DevicePath.h"
#include "Globals.h"
#include "InputParamConf.h"
#include "MppDecoder.h"
#include "OrvxUvcControl.h"
#include "PixelFormatConversions.h"
#include "ProcessServices.h"
#include "RecordState.h"
#include "RtmpState.h"
#include "UvcFileFeed.h"
#include "SwitchLock.h"
#include "UvcModeCamera.h"
#include "V4l2Io.h"

namespace {
constexpr int64_t kDrainWaitMs = 500;
constexpr int kDrainPollUs = 50000;
constexpr int64_t kDecodePauseWaitMs = 2000;
// A camera open (and its first pictures) may take this long, then it fails.
constexpr int64_t kCameraOpenBoundMs = 8000;
// The re-open's wait for the switching lock, between two log lines.
constexpr int64_t kReopenLockStepMs = 3000;

// FFmpeg's interrupt callback: opaque is the open's deadline (0: none).
int open_interrupted(void* opaque) {
    int64_t at = static_cast<std::atomic<int64_t>*>(opaque)->load();
    return at > 0 && monotonic_us() >= at ? 1 : 0;
}

bool any_full(const FrameQueue& q) { return q.getUserFlag(0) || q.getUserFlag(1) || q.getUserFlag(2); }
bool any_full(const PacketQueue& q) { return q.getUserFlag(0) || q.getUserFlag(1) || q.getUserFlag(2); }
void log_flags(const char* name, const FrameQueue& q) {
    orvx_printf("%s index[0]=%d,index[1]=%d,index[2]=%d\r\n", name, q.getUserFlag(0), q.getUserFlag(1),
                q.getUserFlag(2));
}
// Whether the pictures of a camera stream can be shown and encoded: the
// decoders and the picture conversions take full-range MJPEG in 4:2:0 or
// 4:2:2 (what cameras send), H.264 in 4:2:0 and uncompressed YUYV; anything
// else is decoded and then dropped.
bool camera_format_taken(AVCodecID codec, AVPixelFormat fmt) {
    switch (codec) {
    case AV_CODEC_ID_MJPEG:
        return fmt == AV_PIX_FMT_YUVJ420P || fmt == AV_PIX_FMT_YUVJ422P;
    case AV_CODEC_ID_H264:
        return fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P;
    case AV_CODEC_ID_RAWVIDEO:
        return fmt == AV_PIX_FMT_YUYV422;
    default:
        return false;
    }
}
}  // namespace

uint32_t black_frame_interval_us(MediaState* ms) {
    bool pipPgm = cmdInfo.mode.load() == 1 && takeDev.mainChIndex.load() == ms->info->index;
    return !pipPgm && rtmp_Main.streamState.load() == 3 ? 200000 : 33333;
}

bool input_is_audio_source(const MediaState* ms) {
    uint32_t type = cmdInfo.audioType.load();
    return (strcmp(ms->info->device, "/dev/video5") == 0 && type == 1) ||
           (strcmp(ms->info->device, "/dev/video0") == 0 && type == 2);
}

EncoderConfig encoder_config_rule(const EncoderRuleInput& in) {
    EncoderConfig c{};
    uint32_t W, H;
    output_size_for_scale(in.scaleType, &W, &H);
    c.fps = (in.frameRate >= 1 && in.frameRate <= 29) ? (uint32_t)in.frameRate : 30;
    if (in.mode == 1) {
        c.create = true;
        c.width = W;
        c.height = H;
        c.format = 0;  // the PiP composite is always NV12
        c.gop = (in.reinit && in.encGop != 0) ? in.encGop : c.fps;
    } else if (in.mode == 0) {
        if (in.codecId < 0 || !codec_can_encode((uint32_t)in.codecId)) return c;
        c.create = true;
        bool same = in.inWidth == W && in.inHeight == H;
        c.scaled = !same;
        c.width = same ? in.inWidth : W;
        c.height = same ? in.inHeight : H;
        if (in.rotation == 90 || in.rotation == 270) std::swap(c.width, c.height);
        if (in.rotation != 0) {
            c.width = align16(c.width);
            c.height = align16(c.height);
        }
        c.format = getMppEncodeFormat(in.pixFmt, in.codecId, (int32_t)in.rotation, c.scaled ? 1 : 0);
        // A GOP of 0 would make every key-frame test divide by zero.
        c.gop = in.encGop >= 1 ? in.encGop : 30;
    } else {
        return c;
    }
    uint64_t bps = in.encBitrate ? (uint64_t)in.encBitrate * 1000 : (uint64_t)c.width * c.height / 8 * c.fps;
    if (in.mode == 0 && in.pushType == 4) {
        c.gop = 1;
        bps = 80000000;
    }
    c.bps = bps > 0x7FFFFFFF ? 0x7FFFFFFF : (uint32_t)bps;
    return c;
}

VideoState::VideoState()
    : packetQueue(new PacketQueue()), decodePacket(av_packet_alloc()), decodeFrame(av_frame_alloc()) {
    sem_init(&decodeSem, 0, 0);
}

VideoState::CodecShape VideoState::codecShape() const {
    std::lock_guard<std::mutex> l(codecLock);
    CodecShape s;
    if (AVCodecContext* c = pCodecCtx) {
        s.present = true;
        s.width = c->width;
        s.height = c->height;
        s.pixFmt = c->pix_fmt;
        s.codecId = c->codec_id;
    }
    return s;
}

void VideoState::setCodecSize(int width, int height) {
    std::lock_guard<std::mutex> l(codecLock);
    AVCodecContext* c = pCodecCtx;
    if (!c || (c->width == width && c->height == height)) return;
    c->width = width;
    c->height = height;
}

VideoState::~VideoState() {
    delete packetQueue;
    avcodec_free_context(&pCodecCtx);
    av_packet_free(&decodePacket);
    av_frame_free(&decodeFrame);
    sem_destroy(&decodeSem);
}

MediaState::MediaState(const char* path, devInfo* inf, INPUT_DEVICE_TYPE_T k)
    : videoState(new VideoState()), info(inf), kind(k) {
    memset(&mppEncData, 0, sizeof mppEncData);
    devicePath = path ? strdup(path) : nullptr;
    blackYuyv = static_cast<uint8_t*>(malloc(BLACK_YUYV_BYTES));
    blackNv12 = static_cast<uint8_t*>(malloc(BLACK_NV12_BYTES));
}

MediaState::~MediaState() {
    // The file player is deleted by the code that starts it, when it stops it.
    delete ndiDec.exchange(nullptr);
    if (encoderReady_) closeEncoder();
    close_mpp_dec(mppDec);
    delete mppDec;
    delete csiDev;
    avformat_close_input(&pFormatCtx);
    free(blackYuyv);
    free(blackNv12);
    free(devicePath);
    delete videoState;
}

void MediaState::initBlackData() {
    VideoState::CodecShape c = videoState->codecShape();
    uint32_t w = c.width > 0 ? (uint32_t)c.width : 1920;
    uint32_t h = c.height > 0 ? (uint32_t)c.height : 1080;
    // The black buffers hold at most 1920x1080; a larger size never reaches them.
    if (w > MAX_INPUT_WIDTH || h > MAX_INPUT_HEIGHT) {
        w = MAX_INPUT_WIDTH;
        h = MAX_INPUT_HEIGHT;
    }
    blackYuyvSize = w * h * 2;
    for (uint32_t i = 0; i + 1 < blackYuyvSize; i += 2) {
        blackYuyv[i] = 0x00;
        blackYuyv[i + 1] = 0x80;
    }
    blackNv12Size = w * h * 3 / 2;
    memset(blackNv12, 0, (size_t)w * h);
    memset(blackNv12 + (size_t)w * h, 128, blackNv12Size - (size_t)w * h);
}

uint32_t parse_size_component(const char* s, uint8_t which) {
    const char* x = s ? strpbrk(s, "xX") : nullptr;
    if (!x) return which == 0 ? 1920 : 1080;
    return which == 0 ? (uint32_t)strtoul(s, nullptr, 10) : (uint32_t)strtoul(x + 1, nullptr, 10);
}

int get_uvc_card_name(MediaState* ms) {
    const char* dev = ms->devicePath ? ms->devicePath : ms->info->device;
    std::string path = device_path(dev);
    V4l2Io& io = uvc_v4l2_io(dev);
    int fd = io.open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) return -1;
    struct v4l2_capability cap;
    memset(&cap, 0, sizeof cap);
    if (xioctl(io, fd, VIDIOC_QUERYCAP, &cap) == -1) {
        orvx_printf("ioctl (fd, VIDIOC_QUERYCAP, &cap) error\n");
        io.close(fd);
        return -1;
    }
    orvx_printf("Driver Name:%s\nCard Name:%s\nBus info:%s\nDriver Version:%u.%u.%u\n", cap.driver, cap.card,
                cap.bus_info, (cap.version >> 16) & 0xFF, (cap.version >> 8) & 0xFF, cap.version & 0xFF);
    static_assert(sizeof cap.card == sizeof ms->uvcCardName, "card name is 32 bytes");
    memcpy(ms->uvcCardName, cap.card, sizeof ms->uvcCardName);
    ms->uvcCardName[sizeof ms->uvcCardName - 1] = '\0';
    io.close(fd);
    return 0;
}

// Installs a new decoder context. Other threads read the context only under
// codecLock and the decode threads are paused during a re-open, so once the
// pointer is swapped no thread can hold the old one: it is freed at once.
void MediaState::installCodecCtx(AVCodecContext* c) {
    AVCodecContext* old;
    {
        std::lock_guard<std::mutex> l(videoState->codecLock);
        old = videoState->pCodecCtx;
        if (old == c) return;
        videoState->pCodecCtx = c;
    }
    avcodec_free_context(&old);
}

void MediaState::setPlaceholderCodec(int width, int height, AVCodecID codec, AVPixelFormat fmt, int rate) {
    AVCodecContext* c = avcodec_alloc_context3(nullptr);
    if (!c) return;
    c->width = width;
    c->height = height;
    c->codec_id = codec;
    c->pix_fmt = fmt;
    c->framerate = AVRational{rate, 1};
    installCodecCtx(c);
}

uint8_t MediaState::openUvc() {
    VideoState* vs = videoState;
    // Ranges and current values of the camera's controls, at every (re-)open.
    // A camera whose node does not answer within the bound is opened as a
    // missing one (black): nothing else of it is touched, so it holds up
    // neither the start-up nor this thread.
    OrvxUvcControl* ctl = uvc_control_for_device(info->device);
    bool silent = ctl && ctl->queryControls() == UVC_NOT_IN_TIME;
    cameraSilent = silent;
    std::string node = device_path(info->device);
    if (silent) {
        orvx_printf("%s: the camera did not answer within %d ms: black until it does\r\n", info->device,
                    UVC_OPEN_BOUND_MS);
    } else {
        get_uvc_card_name(this);
        if (access(node.c_str(), F_OK) == 0) {
            change_uvc_input_param(info);
            report_changed_message_to_qt(info);
        }
    }
    rawInput = 0;
    avdevice_register_all();
    const AVInputFormat* ifmt = av_find_input_format("video4linux2");
    if (!ifmt) orvx_printf("find av_find_input_format faild %s\r\n", "video4linux2");
    const char* file = uvc_file_override(info->device);
    uvc_file_feed_restart(this);
    std::string url = file ? std::string(file) : node;
    orvx_printf("devName:%s,format:%s,size:%s,rate:%s\r\n", info->device, info->format, info->size, info->fps);
    uint32_t W, H;
    output_size_for_scale(cmdInfo.scaleType.load(), &W, &H);
    orvx_printf("output width:%d,height:%d\r\n", (int)W, (int)H);

    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "fflags", "nobuffer", 0);
    av_dict_set(&opts, "max_delay", "100000", 0);
    if (!file) {
        av_dict_set(&opts, "framerate", info->fps, 0);
        av_dict_set(&opts, "input_format", info->format, 0);
        av_dict_set(&opts, "video_size", info->size, 0);
    }
    bool failed = false;
    AVCodecContext* c = nullptr;
    double rate = 0;
    int streamIndex = -1;
    pFormatCtx = avformat_alloc_context();
    if (pFormatCtx) {
        // FFmpeg polls this between its reads; a blocked read of a device
        // holds only this capture thread, never a lock.
        openDeadlineUs_ = monotonic_us() + kCameraOpenBoundMs * 1000;
        pFormatCtx->interrupt_callback.callback = open_interrupted;
        pFormatCtx->interrupt_callback.opaque = &openDeadlineUs_;
    }
    if (silent) {
        failed = true;
    } else if (!pFormatCtx || avformat_open_input(&pFormatCtx, url.c_str(), file ? nullptr : ifmt, &opts) != 0) {
        orvx_printf("avformat_open_input false\r\n");
        failed = true;
    } else if (avformat_find_stream_info(pFormatCtx, nullptr) < 0) {
        orvx_printf("avformat_find_stream_info false\r\n");
        failed = true;
    }
    int64_t openDeadline = openDeadlineUs_.exchange(0);
    if (failed && openDeadline > 0 && monotonic_us() >= openDeadline)
        orvx_printf("%s: open gave up after %lld ms\r\n", info->device, (long long)kCameraOpenBoundMs);
    av_dict_free(&opts);
    if (!failed) {
        for (unsigned i = 0; i < pFormatCtx->nb_streams; ++i) {
            if (pFormatCtx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                streamIndex = (int)i;
                break;
            }
        }
        if (streamIndex < 0) {
            orvx_printf("%s", "can't find video stream\r\n");
            failed = true;
        }
    }
    if (!failed) {
        AVStream* st = pFormatCtx->streams[streamIndex];
        c = avcodec_alloc_context3(nullptr);
        if (!c || avcodec_parameters_to_context(c, st->codecpar) < 0) {
            orvx_printf("can't alloc pCodecCtx\r\n");
            failed = true;
        } else {
            const AVCodec* dec = avcodec_find_decoder(c->codec_id);
            if (!dec || avcodec_open2(c, dec, nullptr) < 0) {
                failed = true;
            } else {
                vs->videoStream = st;
                if (st->avg_frame_rate.num && st->avg_frame_rate.den)
                    rate = (double)st->avg_frame_rate.num / st->avg_frame_rate.den;
            }
        }
    }
    if (failed) {
        // A missing camera still counts as opened: a black 1920x1080 YUYV input
        // whose capture thread can re-open it later.
        avcodec_free_context(&c);
        avformat_close_input(&pFormatCtx);
        vs->videoStream = nullptr;
        noSignal = 1;
        setPlaceholderCodec(1920, 1080, AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_YUYV422, 30);
        vs->videoStreamIndex = 0;
        rate = 30;
    } else {
        const AVCodecDescriptor* d = avcodec_descriptor_get(c->codec_id);
        orvx_printf("codec id:%d\r\n", (int)c->codec_id);
        orvx_printf("format name:%s\r\n", pFormatCtx->iformat ? pFormatCtx->iformat->name : "");
        orvx_printf("duration:%lld\r\n", (long long)pFormatCtx->duration);
        orvx_printf("video sizeX=%d,sizeY=%d\r\n", c->width, c->height);
        orvx_printf("video fps=%4.2f\r\n", rate);
        orvx_printf("codec name:%s\r\n", d ? d->name : "");
        orvx_printf("pix fmt:%s\r\n", av_get_pix_fmt_name(c->pix_fmt) ? av_get_pix_fmt_name(c->pix_fmt) : "");
        // Said once per open: otherwise every picture is dropped without a word.
        if (c->pix_fmt != AV_PIX_FMT_NONE && !camera_format_taken(c->codec_id, c->pix_fmt))
            orvx_printf("%s: camera format %s %s is not one the engine takes (MJPEG 4:2:0 or 4:2:2 full range, "
                        "H.264 4:2:0, YUYV): no picture\r\n",
                        info->device, d ? d->name : "?",
                        av_get_pix_fmt_name(c->pix_fmt) ? av_get_pix_fmt_name(c->pix_fmt) : "unknown");
        installCodecCtx(c);
        vs->videoStreamIndex = streamIndex;
    }
    AVCodecContext* cur = vs->pCodecCtx;
    vs->frameRate = (int32_t)rate;
    vs->codecId = (uint32_t)cur->codec_id;
    vs->needsDecode = (cur->codec_id == AV_CODEC_ID_RAWVIDEO && cur->pix_fmt == AV_PIX_FMT_YUYV422) ? 0 : 1;
    if (cur->codec_id == AV_CODEC_ID_H264) init_mpp_dec(this, 7, cur->width, cur->height);
    return 1;
}

uint8_t MediaState::openHdmi() {
    VideoState* vs = videoState;
    rawInput = 1;
    if (!csiDev) csiDev = new CsiMipi(this);
    CsiMipi* dev = csiDev;
    size_t n = strnlen(info->device, sizeof dev->dev_name - 1);
    memcpy(dev->dev_name, info->device, n);
    dev->dev_name[n] = '\0';
    uint32_t w = parse_size_component(info->size, 0);
    uint32_t h = parse_size_component(info->size, 1);
    int fps = atoi(info->fps);
    orvx_printf("csi_dev->width = %d,csi_dev->height = %d,csi_dev->fps = %d\r\n", (int)w, (int)h, fps);

    AVCodecContext* c = vs->pCodecCtx;
    if (!c) {
        c = avcodec_alloc_context3(nullptr);
        installCodecCtx(c);
    }
    {
        std::lock_guard<std::mutex> l(vs->codecLock);
        c->codec_id = AV_CODEC_ID_NONE;
        c->pix_fmt = AV_PIX_FMT_NV12;
    }
    vs->codecId = 0;
    vs->needsDecode = 0;
    vs->frameRate = fps;

    if (w == 0 || h == 0 || w > MAX_INPUT_WIDTH || h > MAX_INPUT_HEIGHT) {
        // Fixed 1920x1080 buffers downstream: treat a larger size as no signal.
        orvx_printf("open csi size %s refused: larger than 1920x1080\r\n", info->size);
        noSignal = 1;
        dev->width = MAX_INPUT_WIDTH;
        dev->height = MAX_INPUT_HEIGHT;
        vs->setCodecSize((int)dev->width, (int)dev->height);
        initBlackData();
        return 0;
    }
    dev->width = w;
    dev->height = h;
    dev->fps = fps;
    dev->setMediaCtrl(reopenRequest.load(), strcmp(info->device, "/dev/video5") == 0 ? 1 : 0);
    vs->setCodecSize((int)w, (int)h);
    dev->captureState = 1;
    // Black frames of the capture size also while this open fails.
    initBlackData();

    if (reopenRequest.load()) {
        uint8_t rec[6];
        uint32_t len = 0;
        const char* timing = kind == INPUT_DEVICE_HDMI_YUYV ? "/dev/orvex2" : "/dev/orvex";
        if (get_info_str_hdmi(timing, rec, &len, nullptr) != 0) {
            noSignal = 1;
            return 0;
        }
        char current[32];
        snprintf(current, sizeof current, "%ux%u", (unsigned)(rec[1] | rec[2] << 8), (unsigned)(rec[3] | rec[4] << 8));
        if (strcmp(current, info->size) != 0) {
            noSignal = 1;
            orvx_printf("open csi check format faild: current %s,cmd %s\r\n", current, info->size);
            return 0;
        }
    }
    if (!dev->open_device()) {
        noSignal = 1;
        orvx_printf("open csi device faild\r\n");
        return 0;
    }
    orvx_printf("open csi device succeed\r\n");
    if (!dev->init_device()) {
        noSignal = 1;
        orvx_printf("init device failed\r\n");
        dev->close_device();  // no descriptor or mapping is left behind
        return 0;
    }
    orvx_printf("init csi device succeed\r\n");
    return 1;
}

bool MediaState::openDevice() {
    noSignal = 0;
    bool uvc = strlen(info->device) > 11;
    if (!(uvc ? openUvc() : openHdmi())) return false;
    initBlackData();
    return true;
}

uint8_t MediaState::openInput() {
    if (!openDevice()) return 0;
    configureEncoder(false);
    return 1;
}

void MediaState::closeEncoder() {
    encoder_rebuild_begin(&mppEncData);  // the encoder feed lets go first
    mpp_close_enc(&mppEncData);
    pthread_mutex_destroy(&mppEncData.lock);
    memset(&mppEncData, 0, sizeof mppEncData);
    encoderReady_ = false;
    encoder_rebuild_end();
}

bool MediaState::configureEncoder(bool reinit) {
    VideoState::CodecShape c = videoState->codecShape();
    EncoderRuleInput in{};
    in.mode = cmdInfo.mode.load();
    in.scaleType = cmdInfo.scaleType.load();
    in.rotation = info->rotation;
    in.inWidth = c.present ? (uint32_t)c.width : 1920;
    in.inHeight = c.present ? (uint32_t)c.height : 1080;
    in.codecId = (int32_t)videoState->codecId.load();
    in.pixFmt = c.present ? (int32_t)c.pixFmt : (int32_t)AV_PIX_FMT_NV12;
    in.pushType = cmdInfo.pushType.load();
    in.encBitrate = cmdInfo.encBitrate.load();
    in.encGop = cmdInfo.encGop.load();
    in.frameRate = videoState->frameRate;
    in.reinit = reinit;
    EncoderConfig cfg = encoder_config_rule(in);
    if (!cfg.create) return true;  // this input has no encoder
    if (cfg.scaled && !reinit && in.mode == 0) orvx_printf("Enable Scale Encode!!!!\n");
    encoder_rebuild_begin(&mppEncData);
    memset(&mppEncData, 0, sizeof mppEncData);
    mppEncData.width = cfg.width;
    mppEncData.height = cfg.height;
    mppEncData.fmt = cfg.format;
    mppEncData.gop = cfg.gop;
    mppEncData.fps = cfg.fps;
    mppEncData.bps = cfg.bps;
    mppEncData.rtmp = &rtmp_Main;
    pthread_mutex_init(&mppEncData.lock, nullptr);
    encoderReady_ = true;
    int ret = init_mpp_enc(&mppEncData);
    encoder_rebuild_end();
    return ret == 0;
}

int MediaState::reInitMppEnc() {
    if (encoderReady_) closeEncoder();
    return configureEncoder(true) ? 1 : 0;
}

void MediaState::closeDevice() {
    if (videoState->codecId.load() == AV_CODEC_ID_H264) close_mpp_dec(this);
    if (rawInput.load() && !noSignal.load() && csiDev) csiDev->close_device();
    // The decoder context stays readable until the next open replaces it.
    avformat_close_input(&pFormatCtx);
    videoState->videoStream = nullptr;
}

int MediaState::closeInput() {
    if (encoderReady_) closeEncoder();
    closeDevice();
    return 1;
}

int MediaState::changeFormats() {
    if (rawInput.load()) return 0;
    hotCloseRequest = 1;
    return 1;
}

// A re-open never holds the switching lock across a device call: under the
// lock the input lets go of its queues, its decode threads and its encoder;
// then the device is closed and opened again without it (an open may wait on
// a camera that sends nothing); then the lock is taken again to give the
// input its new encoder.
int MediaState::hotCloseInput() {
    if (!take_switch_lock_for_reopen()) return 0;
    orvx_printf("enter hotCloseInput\n");
    VideoState* vs = videoState;
    uint32_t mode = cmdInfo.mode.load();
    bool feeding = output_feeding();
    bool withRtmp = feeding && takeDev.mainChIndex.load() == info->index;
    FrameQueue* modeQueues[3] = {nullptr, nullptr, nullptr};
    const char* modeNames[3] = {nullptr, nullptr, nullptr};
    if (mode == 1) {
        modeQueues[0] = &vs->pipMainQueue; modeNames[0] = "pipMainQueue";
        modeQueues[1] = &vs->pipSubQueue; modeNames[1] = "pipSubQueue";
    } else if (mode == 0) {
        modeQueues[0] = &vs->frameQueue; modeNames[0] = "frameQueue";
    }
    // Wait for the consumers to take what is queued; bounded for every mode,
    // so a stuck consumer or an unknown mode never holds the lock for long.
    bool drained = wait_until(Deadline::in_ms_unclipped(kDrainWaitMs), [&] {
        bool busy = any_full(*vs->packetQueue) || (withRtmp && any_full(vs->rtmpQueue));
        for (FrameQueue* q : modeQueues)
            if (q && any_full(*q)) busy = true;
        return !busy;
    }, kDrainPollUs);
    if (!drained) {
        PacketQueue* pq = vs->packetQueue;
        orvx_printf("packet index[0]=%d,index[1]=%d,index[2]=%d\r\n", pq->getUserFlag(0), pq->getUserFlag(1),
                    pq->getUserFlag(2));
        for (int i = 0; i < 3; ++i)
            if (modeQueues[i]) log_flags(modeNames[i], *modeQueues[i]);
        log_flags("rtmpQueue", vs->rtmpQueue);
    }

    reopenRequest = 1;
    FrameQueue* aborted[3] = {&vs->frameQueue, &vs->rtmpQueue, nullptr};
    if (mode == 1) {
        aborted[0] = &vs->rtmpQueue;
        aborted[1] = &vs->pipMainQueue;
        aborted[2] = &vs->pipSubQueue;
    }
    for (FrameQueue* q : aborted)
        if (q) {
            q->abortRequest = 1;
            q->cleanAllUserFlag();
        }
    vs->packetQueue->cleanAllUserFlag();

    // The packet and decode threads use the decoders that the close frees:
    // they must have stopped before it.
    bool paused = true;
    if (vs->workersRunning.load()) {
        vs->pauseAck = 0;
        vs->pauseRequest = 1;
        vs->packetQueue->wakeConsumer();
        paused = wait_until(Deadline::in_ms_unclipped(kDecodePauseWaitMs), [&] { return vs->pauseAck.load() == 1; });
    }
    usleep(200000);
    for (FrameQueue* q : aborted)
        if (q) q->abortRequest = 0;
    if (paused && encoderReady_) closeEncoder();
    switch_lock_release();

    if (paused) {
        closeDevice();
        bool opened = openDevice();
        // A switch meanwhile may have built an encoder from the old shape:
        // it is rebuilt for the new one.
        if (opened && take_switch_lock_for_reopen()) {
            if (encoderReady_) closeEncoder();
            configureEncoder(false);
            switch_lock_release();
        }
        uint32_t audioType = cmdInfo.audioType.load();
        AudioState* audio = audio_Main;
        if (audio && input_is_audio_source(this)) audio->AudioInit(audioType, get_voice_sample_rate());
    } else {
        orvx_printf("hotCloseInput: decode threads did not pause, re-open skipped\r\n");
    }
    vs->pauseRequest = 0;
    reopenRequest = 0;
    orvx_printf("leave hotCloseInput\n");
    return 1;
}

bool MediaState::take_switch_lock_for_reopen() {
    // Only this input's own threads wait for its re-open: it waits for the
    // lock as long as a switch holds it, in bounded steps that say so.
    while (!switch_lock_take_within(Deadline::in_ms_unclipped(kReopenLockStepMs))) {
        if (task_quit.load()) return false;
        orvx_printf("%s: re-open waits for the switching lock\r\n", info->device);
    }
    return true;
}
