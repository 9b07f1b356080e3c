// PC runs and tests: a camera slot fed from a media file instead of its
// device. The file is read at its own frame rate and started again at its
// end; H.264 in MP4 or Matroska form becomes the start-code byte stream a
// camera sends.
#include "UvcFileFeed.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "Globals.h"
#include "MediaState.h"
#include "MonotonicClock.h"

namespace {

// Per input: pacing and the byte-stream filter of its file feed. Only the
// input's capture thread reads it; an open of the input asks for a restart.
struct FileFeed {
    std::atomic<bool> restart{true};
    AVBSFContext* bsf = nullptr;
    int64_t baseUs = 0;  // monotonic
    int64_t packets = 0;
    int64_t frameUs = 33333;
    void reset(MediaState* ms) {
        av_bsf_free(&bsf);
        AVFormatContext* fc = ms->pFormatCtx;
        packets = 0;
        baseUs = monotonic_us();
        frameUs = 33333;
        int si = ms->videoState->videoStreamIndex;
        if (!fc || si < 0 || si >= (int)fc->nb_streams) return;
        AVStream* st = fc->streams[si];
        AVRational fr = st->avg_frame_rate.num ? st->avg_frame_rate : st->r_frame_rate;
        if (fr.num > 0 && fr.den > 0) frameUs = std::max<int64_t>(1000, 1000000LL * fr.den / fr.num);
        // Length-prefixed H.264 (MP4, Matroska) becomes the start-code byte
        // stream a camera sends.
        bsf = h264_annexb_filter(st);
    }
};

int read_file_packet(MediaState* ms, FileFeed& feed, AVPacket* pkt) {
    AVFormatContext* fc = ms->pFormatCtx;
    int si = ms->videoState->videoStreamIndex;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int r;
        for (;;) {
            if (feed.bsf) {
                r = av_bsf_receive_packet(feed.bsf, pkt);
                if (r == 0) return 0;
                if (r != AVERROR(EAGAIN)) break;
            }
            r = av_read_frame(fc, pkt);
            if (r < 0) break;
            if (!feed.bsf || pkt->stream_index != si) return 0;
            r = av_bsf_send_packet(feed.bsf, pkt);
            av_packet_unref(pkt);
            if (r < 0) break;
        }
        if (r != AVERROR_EOF || attempt == 1) return r;
        // The end of the file: start it again.
        if (avformat_seek_file(fc, -1, INT64_MIN, 0, INT64_MAX, 0) < 0 &&
            av_seek_frame(fc, si, 0, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_BYTE) < 0)
            return r;
        if (feed.bsf) av_bsf_flush(feed.bsf);
    }
    return AVERROR_EOF;
}

// Never destroyed: capture threads may still read when the process ends.
FileFeed* const g_feeds = new FileFeed[INPUT_SLOT_COUNT];

FileFeed& feed_of(const MediaState* ms) { return g_feeds[ms->info->index % INPUT_SLOT_COUNT]; }

}  // namespace

AVBSFContext* h264_annexb_filter(const AVStream* st) {
    const AVCodecParameters* par = st->codecpar;
    if (par->codec_id != AV_CODEC_ID_H264 || par->extradata_size <= 0 || par->extradata[0] != 1) return nullptr;
    const AVBitStreamFilter* f = av_bsf_get_by_name("h264_mp4toannexb");
    AVBSFContext* bsf = nullptr;
    if (!f || av_bsf_alloc(f, &bsf) != 0) return nullptr;
    avcodec_parameters_copy(bsf->par_in, par);
    bsf->time_base_in = st->time_base;
    if (av_bsf_init(bsf) < 0) av_bsf_free(&bsf);
    return bsf;
}

const char* uvc_file_override(const char* device) {
    const char* base = strrchr(device, '/');
    std::string var = "UVC_FILE_";
    for (const char* p = base ? base + 1 : device; *p; ++p) var += (char)toupper((unsigned char)*p);
    const char* v = getenv(var.c_str());
    return v && *v ? v : nullptr;
}

void uvc_file_feed_restart(const MediaState* ms) { feed_of(ms).restart = true; }

int uvc_file_feed_read(MediaState* ms, AVPacket* pkt) {
    FileFeed& feed = feed_of(ms);
    if (feed.restart.exchange(false)) feed.reset(ms);
    int r = read_file_packet(ms, feed, pkt);
    if (r < 0 || pkt->stream_index != ms->videoState->videoStreamIndex) return r;
    // At the file's frame rate, as a camera delivers.
    feed.packets++;
    int64_t now = monotonic_us();
    int64_t ahead = feed.packets * feed.frameUs - (now - feed.baseUs);
    if (ahead > 0) {
        usleep((useconds_t)ahead);
    } else if (ahead < -1000000) {
        feed.baseUs = now;  // far behind (a pause): no burst to catch up
        feed.packets = 0;
    }
    return r;
}
