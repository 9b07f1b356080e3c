// Receiver side of the NDI stand-in: a reader thread per receiver that keeps
// the newest video frame and a sample FIFO per audio channel, and the frame
// synchroniser that hands out copies the caller owns until it frees them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <libyuv.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "ndi_internal.h"
#include "../standin_log.h"

using namespace ndistandin;

namespace {

// At most two seconds of audio wait for a capture; older samples are lost.
constexpr size_t kMaxFifoSamples = 2 * 48000;
// Compressed frames waiting for a capture.
constexpr size_t kMaxCompressedQueued = 60;
// One connect to a source, as a whole.
constexpr int kConnectBoundMs = 2000;

// One picture as it is handed to captures. stride_or_size is the line stride for raw video and the
// number of bytes in data for compressed video. Once published it is shared as const between the
// receiver and the captures, so it is not changed again.
struct VFrame {
    uint32_t fourcc = 0;
    int xres = 0, yres = 0, N = 0, D = 0;
    float aspect = 0;
    int frame_format = NDIlib_frame_format_progressive;
    int stride_or_size = 0;
    int64_t timecode = 0, timestamp = 0;
    std::vector<uint8_t> data;
};

// Frame buffers of one receiver, used again once their frame is let go: a
// fresh 4 MB buffer a frame costs its page faults and its zeroing.
struct BufferPool {
    // Needed because the reader thread takes buffers, while they come back on whichever thread
    // lets go of a frame last.
    std::mutex lock;
    std::vector<std::vector<uint8_t>> spare;
    // The buffer comes with its old size and contents, so the caller has to resize and fill it.
    // With no spare it is an empty vector, which allocates on that resize.
    std::vector<uint8_t> take() {
        std::lock_guard<std::mutex> g(lock);
        if (spare.empty()) return {};
        std::vector<uint8_t> b = std::move(spare.back());
        spare.pop_back();
        return b;
    }
    void give(std::vector<uint8_t>&& b) {
        std::lock_guard<std::mutex> g(lock);
        // Keeps at most four; further ones are simply freed. A buffer without capacity, such as
        // that of a frame dropped before it got data, would save nothing.
        if (spare.size() < 4 && b.capacity()) spare.push_back(std::move(b));
    }
};

bool parse_url(const std::string& url, sockaddr_in& a) {
    size_t colon = url.rfind(':');
    if (colon == std::string::npos) return false;
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    int port = atoi(url.c_str() + colon + 1);
    if (port <= 0 || port > 65535) return false;
    a.sin_port = htons((uint16_t)port);
    // Loopback only.
    if (inet_pton(AF_INET, url.substr(0, colon).c_str(), &a.sin_addr) != 1) return false;
    // The first byte of the address must be 127, so the whole 127.x.x.x range passes and other
    // hosts are refused.
    return ntohl(a.sin_addr.s_addr) >> 24 == 127;
}

bool is_planar420(uint32_t f) {
    return f == NDI_FOURCC('N', 'V', '1', '2') || f == NDI_FOURCC('I', '4', '2', '0') || f == NDI_FOURCC('Y', 'V', '1', '2');
}

// Converts a 4:2:0 frame to UYVY; false when the sizes do not fit.
bool to_uyvy(const WireHeader& h, const std::vector<uint8_t>& in, VFrame& out) {
    int w = h.xres, ht = h.yres, s = h.stride;
    // Odd sizes are refused because chroma planes hold half the width and half the height. The
    // size test covers luma plus half as much chroma at the frame's own stride.
    if (w <= 0 || ht <= 0 || (w & 1) || (ht & 1) || s < w || in.size() < (size_t)s * ht * 3 / 2) return false;
    // UYVY takes two bytes a pixel and is written without line padding: 1920x1080 gives a stride
    // of 3840 and 4,147,200 bytes.
    out.data.resize((size_t)w * 2 * ht);
    out.stride_or_size = w * 2;
    out.fourcc = NDI_FOURCC('U', 'Y', 'V', 'Y');
    const uint8_t* y = in.data();
    if (h.fourcc == NDI_FOURCC('N', 'V', '1', '2')) {
        // NV12 interleaves its chroma, so it is first split into a tightly packed I420 copy. At
        // 1920x1080, U begins at byte 2,073,600 and V another 518,400 bytes later.
        std::vector<uint8_t> i420((size_t)w * ht * 3 / 2);
        uint8_t* u = i420.data() + (size_t)w * ht;
        uint8_t* v = u + (size_t)w * ht / 4;
        libyuv::NV12ToI420(y, s, y + (size_t)s * ht, s, i420.data(), w, u, w / 2, v, w / 2, w, ht);
        libyuv::I420ToUYVY(i420.data(), w, u, w / 2, v, w / 2, out.data.data(), w * 2, w, ht);
    } else {
        const uint8_t* p1 = y + (size_t)s * ht;
        // Chroma lines have half the luma stride and there are half as many of them, so the second
        // plane starts (s / 2) x (ht / 2) bytes after the first.
        const uint8_t* p2 = p1 + (size_t)(s / 2) * (ht / 2);
        bool yv12 = h.fourcc == NDI_FOURCC('Y', 'V', '1', '2');
        // YV12 stores V before U, the reverse of I420, so the plane pointers are swapped for it.
        libyuv::I420ToUYVY(y, s, yv12 ? p2 : p1, s / 2, yv12 ? p1 : p2, s / 2, out.data.data(), w * 2, w, ht);
    }
    return true;
}

}  // namespace

// One receiver. Its reader thread runs run(): connect, read messages, reconnect. It publishes
// frames and samples under lock, where the frame synchroniser picks them up. fd_lock is separate,
// so stopping does not wait for frame handling. Members used only by the reader, such as the
// decoder and the drop counter, need no lock.
struct ndi_recv_s {
    int color_format = NDIlib_recv_color_fastest;
    std::string name, url;  // the source followed, and its address now (reader thread's once it runs)
    std::thread reader;
    std::mutex fd_lock;  // guards fd and stop against destroy
    int fd = -1;
    bool stop = false;

    std::mutex lock;  // guards the frames and the audio FIFOs
    // Raw video: only the newest frame counts. Compressed video: every access
    // unit in order (a lost one spoils the pictures up to the next key frame),
    // the newest kept when nothing new has come.
    std::shared_ptr<const VFrame> latest;
    std::deque<std::shared_ptr<const VFrame>> compressed;
    std::vector<std::deque<float>> fifo;
    int audio_rate = 0;

    std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();

    // AAC decoding: used by the reader thread only.
    AVCodecContext* aac = nullptr;
    std::vector<uint8_t> aac_config;
    bool aac_warned = false;

    // The reader must have been joined before this runs, since it uses the decoder without a lock.
    // A decoder that was never opened is null, which FFmpeg accepts here.
    ~ndi_recv_s() { avcodec_free_context(&aac); }

    bool stopping() {
        std::lock_guard<std::mutex> g(fd_lock);
        return stop;
    }

    // Takes the address the registry now gives the source's name: a sender
    // that came back (restarted, new port) is received again. The registry
    // is read at most once a second: with many entries a read is costly,
    // and the connect is retried far more often.
    std::chrono::steady_clock::time_point next_follow{};
    void follow_name(sockaddr_in& a) {
        // A source given without a name cannot be looked up and stays at its first address.
        if (name.empty()) return;
        auto now = std::chrono::steady_clock::now();
        if (now < next_follow) return;
        next_follow = now + std::chrono::seconds(1);
        for (const SourceEntry& e : registry_scan()) {
            // Parsed into a separate variable, so an entry with a bad address leaves the one in
            // use as it was.
            sockaddr_in b;
            // Only an address different from the current one counts. If the entry is unchanged,
            // the caller just retries the same address.
            if (e.name == name && e.url != url && parse_url(e.url, b)) {
                url = e.url;
                a = b;
                return;
            }
        }
    }

    // A connect has a bound as a whole and ends early for a stop: a process
    // that listens and never accepts would otherwise hold the reader (and
    // whoever destroys the receiver) for the kernel's SYN retries, minutes.
    bool connect_bounded(int s, const sockaddr_in& a) {
        int flags = fcntl(s, F_GETFL);
        if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return false;
        if (connect(s, (const sockaddr*)&a, sizeof a) != 0) {
            // On a non-blocking socket EINPROGRESS means the connect goes on in the background;
            // other errors are final.
            if (errno != EINPROGRESS) return false;
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectBoundMs);
            for (;;) {
                if (stopping() || std::chrono::steady_clock::now() >= end) return false;
                pollfd p{s, POLLOUT, 0};
                // Waits in slices of 50 ms so that a stop request is noticed soon and not only
                // after the full bound. A slice that ends without an event, or is interrupted by a
                // signal, goes round again.
                int r = poll(&p, 1, 50);
                if (r < 0 && errno != EINTR) return false;
                if (r > 0) break;
            }
            // Writable only says that the connect has finished, not that it worked. SO_ERROR holds
            // the outcome, for instance a refused connection.
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
        }
        // Back to blocking mode: recv_all would take the EAGAIN of a non-blocking socket for a
        // lost connection.
        return fcntl(s, F_SETFL, flags) == 0;
    }

    void run() {
        sockaddr_in a;
        // An address that cannot be used ends the thread at once; the receiver then stays without
        // frames, and destroying it still works.
        if (!parse_url(url, a)) return;
        while (!stopping()) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s < 0 || !connect_bounded(s, a)) {
                if (s >= 0) close(s);
                // The registry is consulted only after a failed connect. When a connection breaks,
                // the old address is tried once more first.
                follow_name(a);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            {
                std::lock_guard<std::mutex> g(fd_lock);
                // Destroy may have set stop after the connect finished but before fd was stored.
                // It then found no socket to shut down, so without this test the reader would
                // block in recv and the join would wait for it.
                if (stop) {
                    close(s);
                    return;
                }
                fd = s;
            }
            read_messages(s);
            {
                std::lock_guard<std::mutex> g(fd_lock);
                // Cleared before the close, because the system may give the same number to another
                // socket, which a late shutdown would then hit.
                fd = -1;
            }
            close(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // A raw frame whose header does not describe its data is dropped, and so
    // is audio larger than a receiver takes. The first one of a connection is
    // logged, the rest counted.
    int dropped = 0;
    void drop(const WireHeader& h, const char* why) {
        // The counter starts at 0 for each connection, so a sender that keeps sending bad frames
        // costs one detailed line and one total, not a line per frame.
        if (dropped++ == 0) {
            if (h.kind == kFloatAudio)
                standin_logf(stderr, "ndi stand-in: audio of %d channels x %d samples with %u bytes from %s dropped: %s\n",
                        h.channels, h.samples, h.payload_len, url.c_str(), why);
            else
                standin_logf(stderr, "ndi stand-in: raw frame %dx%d stride %d with %u bytes from %s dropped: %s\n",
                        h.xres, h.yres, h.stride, h.payload_len, url.c_str(), why);
        }
    }

    void read_messages(int s) {
        dropped = 0;
        read_loop(s);
        // A single drop has already been logged in full, so the total is worth a line only from
        // the second on.
        if (dropped > 1) standin_logf(stderr, "ndi stand-in: %d bad frames from %s dropped\n", dropped, url.c_str());
    }

    // Returns on the first read error or implausible header. The stream has no marker to search
    // for, so after a bad header the next message cannot be found; run() closes the connection and
    // starts a new one.
    void read_loop(int s) {
        for (;;) {
            Message m;
            m.payload = pool->take();
            if (!recv_all(s, &m.h, sizeof m.h)) return;
            // The lengths are checked before they are used for allocation, which limits one
            // message to 64 MiB of payload and 1 MiB of extra data.
            if (m.h.magic != kWireMagic || m.h.payload_len > kMaxPayload || m.h.extra_len > kMaxExtra) return;
            // Resizing a spare buffer that already has this size writes nothing, which is the gain
            // of the pool when frames are equally large.
            m.payload.resize(m.h.payload_len);
            m.extra.resize(m.h.extra_len);
            if (!recv_all(s, m.payload.data(), m.payload.size()) || !recv_all(s, m.extra.data(), m.extra.size())) return;
            handle(m);
        }
    }

    void handle(Message& m) {
        switch (m.h.kind) {
        case kRawVideo:
        case kCompressedVideo: {
            // The deleter holds its own reference to the pool, so a frame that a capture still
            // owns can be released after the receiver is gone.
            std::shared_ptr<BufferPool> keep = pool;
            std::shared_ptr<VFrame> f(new VFrame, [keep](VFrame* v) {
                keep->give(std::move(v->data));
                delete v;
            });
            f->xres = m.h.xres;
            f->yres = m.h.yres;
            f->N = m.h.frame_rate_N;
            f->D = m.h.frame_rate_D;
            f->aspect = m.h.aspect;
            f->frame_format = m.h.frame_format;
            f->timecode = m.h.timecode;
            f->timestamp = m.h.timestamp;
            if (m.h.kind == kCompressedVideo) {
                // Extra data (key frames only) then the data; no packet header.
                f->fourcc = m.h.fourcc;
                // With 40 bytes of extra data and a payload of 5000, a key frame is delivered as
                // 5040 bytes; other frames carry the payload alone.
                if ((m.h.flags & NDIlib_compressed_packet_flags_keyframe) && !m.extra.empty()) f->data = m.extra;
                f->data.insert(f->data.end(), m.payload.begin(), m.payload.end());
                f->stride_or_size = (int)f->data.size();
            } else if (const char* why = raw_frame_fault(m.h, m.payload.size())) {
                drop(m.h, why);
                return;
            } else if (is_planar420(m.h.fourcc) &&
                       (color_format == NDIlib_recv_color_fastest || color_format == NDIlib_recv_color_best)) {
                // raw_frame_fault has already checked stride and data size, so an odd width or
                // height is what can still fail here.
                if (!to_uyvy(m.h, m.payload, *f)) return drop(m.h, "4:2:0 sizes not even");
            } else {
                f->fourcc = m.h.fourcc;
                f->stride_or_size = m.h.stride;
                // Moved, not copied; the frame's deleter later returns this buffer to the pool for
                // the next payload.
                f->data = std::move(m.payload);
            }
            // Taken only after conversion and copying, so a capture waits for no more than the
            // hand-over.
            std::lock_guard<std::mutex> g(lock);
            if (m.h.kind == kCompressedVideo) {
                compressed.push_back(std::move(f));
                while (compressed.size() > kMaxCompressedQueued) compressed.pop_front();
            } else {
                // Raw video replaces a compressed stream. Compressed units left waiting would be
                // captured first and take the place of this newer picture.
                compressed.clear();
                latest = std::move(f);
            }
            break;
        }
        case kFloatAudio: {
            int ch = m.h.channels, n = m.h.samples;
            // Bounds both factors before they are multiplied and before a channel count sizes the
            // FIFOs.
            if (ch <= 0 || n <= 0 || ch > kMaxAudioChannels || n > kMaxAudioSamples)
                return drop(m.h, "channels or samples out of range");
            // Four bytes a sample: 2 channels x 1024 samples need 8192 bytes.
            if (m.payload.size() < (size_t)ch * (size_t)n * 4) return drop(m.h, "less data than channels x samples");
            const float* p = (const float*)m.payload.data();
            std::lock_guard<std::mutex> g(lock);
            // The planes are taken as lying directly behind each other, n samples apart; the
            // stride field of the header is not used.
            append(p, n, ch, (size_t)n, m.h.sample_rate);
            break;
        }
        case kAacAudio:
            decode_aac(m);
            break;
        }
    }

    // Appends planar samples (plane i at p + i*plane) to the FIFOs. Under lock.
    void append(const float* p, int n, int ch, size_t plane, int rate) {
        // A change in channel count throws away what is waiting, because old and new samples
        // cannot be matched by channel.
        if ((int)fifo.size() != ch) fifo.assign((size_t)ch, std::deque<float>());
        audio_rate = rate;
        for (int c = 0; c < ch; c++) {
            std::deque<float>& q = fifo[(size_t)c];
            // Channel c begins c planes into the block: with 1024 samples a plane, channel 1
            // starts at sample 1024.
            q.insert(q.end(), p + (size_t)c * plane, p + (size_t)c * plane + n);
            while (q.size() > kMaxFifoSamples) q.pop_front();
        }
    }

    void decode_aac(const Message& m) {
        // The decoder is opened again only when the configuration differs. A message without extra
        // data goes on with the current decoder.
        if (!m.extra.empty() && m.extra != aac_config) {
            avcodec_free_context(&aac);
            // Remembered before the decoder is opened, so a configuration that fails is not tried
            // again with each message.
            aac_config = m.extra;
            const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
            aac = codec ? avcodec_alloc_context3(codec) : nullptr;
            if (aac) {
                // FFmpeg wants zeroed padding behind the extra data, and memory from its own
                // allocator, because avcodec_free_context frees it.
                aac->extradata = (uint8_t*)av_mallocz(aac_config.size() + AV_INPUT_BUFFER_PADDING_SIZE);
                memcpy(aac->extradata, aac_config.data(), aac_config.size());
                aac->extradata_size = (int)aac_config.size();
                if (avcodec_open2(aac, codec, nullptr) != 0) avcodec_free_context(&aac);
            }
        }
        // Without a decoder nothing is added to the FIFOs, so captures keep returning zeros. The
        // log line appears once per receiver.
        if (!aac) {
            if (!aac_warned) standin_logf(stderr, "ndi stand-in: AAC without its AudioSpecificConfig, received as silence\n");
            aac_warned = true;
            return;
        }
        AVPacket* pkt = av_packet_alloc();
        AVFrame* fr = av_frame_alloc();
        if (pkt && fr && av_new_packet(pkt, (int)m.payload.size()) == 0) {
            memcpy(pkt->data, m.payload.data(), m.payload.size());
            if (avcodec_send_packet(aac, pkt) == 0) {
                // A packet may yield no frame yet or several, so the decoder is drained until it
                // has no more to give.
                while (avcodec_receive_frame(aac, fr) == 0) {
                    int ch = fr->ch_layout.nb_channels;
                    if (fr->format == AV_SAMPLE_FMT_FLTP && ch > 0) {
                        // Held while one decoded frame is stored, not while decoding, so captures
                        // are not kept waiting for the codec.
                        std::lock_guard<std::mutex> g(lock);
                        if ((int)fifo.size() != ch) fifo.assign((size_t)ch, std::deque<float>());
                        audio_rate = fr->sample_rate;
                        for (int c = 0; c < ch; c++) {
                            // Each channel has its own plane pointer here, unlike the single block
                            // append() expects, so the same steps are repeated: reset on a new
                            // channel count, add, then trim.
                            const float* p = (const float*)fr->extended_data[c];
                            std::deque<float>& q = fifo[(size_t)c];
                            q.insert(q.end(), p, p + fr->nb_samples);
                            while (q.size() > kMaxFifoSamples) q.pop_front();
                        }
                    }
                    av_frame_unref(fr);
                }
            }
        }
        av_frame_free(&fr);
        av_packet_free(&pkt);
    }
};

// Hands out frames from a receiver and remembers them by data address until the caller frees them.
// The maps keep the memory alive, so a captured picture stays valid although the receiver has
// moved on to newer ones.
struct ndi_framesync_s {
    // Not owned: destroying the synchroniser leaves the receiver alone, and the receiver must
    // exist for as long as captures are made.
    ndi_recv_s* recv = nullptr;
    std::mutex lock;  // guards the two maps
    // A multimap because the same picture can be captured repeatedly while nothing new arrives.
    // Each capture adds an entry with the same address and needs its own free.
    std::multimap<const uint8_t*, std::shared_ptr<const VFrame>> video;
    // Audio blocks are allocated anew for each capture, so an address occurs once.
    std::map<const uint8_t*, std::unique_ptr<float[]>> audio;
};

extern "C" {

NDIlib_recv_instance_t NDIlib_recv_create_v4(const NDIlib_recv_create_v3_t* create, const char*) {
    if (fault("NDI_STANDIN_FAIL_RECV_CREATE")) return nullptr;
    auto* r = new ndi_recv_s;
    if (create) r->color_format = create->color_format;
    return r;
}

void NDIlib_recv_connect(NDIlib_recv_instance_t r, const NDIlib_source_t* source) {
    // A receiver follows one source for its lifetime: once the reader exists, further connects are
    // ignored, as is a source without an address.
    if (!r || !source || !source->p_url_address || r->reader.joinable()) return;
    r->url = source->p_url_address;
    r->name = source->p_ndi_name ? source->p_ndi_name : "";
    // Started last, because the reader uses url and name without a lock.
    r->reader = std::thread([r] { r->run(); });
}

void NDIlib_recv_destroy(NDIlib_recv_instance_t r) {
    if (!r) return;
    {
        std::lock_guard<std::mutex> g(r->fd_lock);
        r->stop = true;
        // Wakes a reader blocked in recv, which then sees the end of the stream. The descriptor
        // itself is closed by the reader, which still uses it.
        if (r->fd >= 0) shutdown(r->fd, SHUT_RDWR);
    }
    // The reader works on this object, so it has to end before the delete. A receiver that was
    // never connected has no thread to join.
    if (r->reader.joinable()) r->reader.join();
    delete r;
}

NDIlib_framesync_instance_t NDIlib_framesync_create(NDIlib_recv_instance_t r) {
    if (!r || fault("NDI_STANDIN_FAIL_FRAMESYNC")) return nullptr;
    auto* fs = new ndi_framesync_s;
    fs->recv = r;
    return fs;
}

void NDIlib_framesync_destroy(NDIlib_framesync_instance_t fs) {
    if (!fs) return;
    // Frames the caller did not free go with the maps, so they are taken off the outstanding count
    // here; their data pointers are invalid afterwards.
    count_frames(-(int)(fs->video.size() + fs->audio.size()));
    delete fs;
}

// Does not wait for a frame: it gives the next compressed unit or the newest raw picture, repeats
// the last one if nothing new came, and returns an empty frame before the first.
void NDIlib_framesync_capture_video(NDIlib_framesync_instance_t fs, NDIlib_video_frame_v2_t* frame, int) {
    if (!frame) return;
    *frame = NDIlib_video_frame_v2_t{};
    frame->FourCC = 0;
    frame->frame_rate_N = frame->frame_rate_D = 0;
    frame->timecode = 0;
    if (!fs) return;
    std::shared_ptr<const VFrame> f;
    {
        ndi_recv_s* r = fs->recv;
        std::lock_guard<std::mutex> g(r->lock);
        // One unit per capture, oldest first. It also becomes latest, which is what later captures
        // repeat once the queue is empty.
        if (!r->compressed.empty()) {
            r->latest = r->compressed.front();
            r->compressed.pop_front();
        }
        f = r->latest;
    }
    if (!f || f->data.empty()) return;  // nothing yet: an empty frame
    frame->xres = f->xres;
    frame->yres = f->yres;
    frame->FourCC = f->fourcc;
    frame->frame_rate_N = f->N;
    frame->frame_rate_D = f->D;
    frame->picture_aspect_ratio = f->aspect;
    frame->frame_format_type = f->frame_format;
    frame->timecode = f->timecode;
    frame->timestamp = f->timestamp;
    frame->line_stride_in_bytes = f->stride_or_size;
    // The pixels are shared with the receiver and with other captures of the same frame, so the
    // caller must only read them despite the non-const pointer.
    frame->p_data = const_cast<uint8_t*>(f->data.data());
    std::lock_guard<std::mutex> g(fs->lock);
    // Moving the shared pointer does not move the pixels, so p_data remains valid and serves as
    // the key for the free.
    fs->video.emplace(frame->p_data, std::move(f));
    count_frames(1);
}

void NDIlib_framesync_free_video(NDIlib_framesync_instance_t fs, NDIlib_video_frame_v2_t* frame) {
    if (!fs || !frame) return;
    if (frame->p_data) {
        std::lock_guard<std::mutex> g(fs->lock);
        // Removes one entry, even if the picture was captured several times; the others keep it
        // alive. An unknown address changes nothing in the count.
        auto it = fs->video.find(frame->p_data);
        if (it != fs->video.end()) {
            fs->video.erase(it);
            count_frames(-1);
        }
    }
    // A second free of the same frame structure then finds null and does nothing.
    frame->p_data = nullptr;
    frame->line_stride_in_bytes = 0;
}

void NDIlib_framesync_capture_audio_v2(NDIlib_framesync_instance_t fs, NDIlib_audio_frame_v3_t* frame,
                                       int sample_rate, int channels, int samples) {
    if (!frame) return;
    *frame = NDIlib_audio_frame_v3_t{};
    // A request without channels or samples gives an empty frame that is neither stored nor
    // counted, so it needs no free.
    if (!fs || channels <= 0 || samples <= 0) return;
    // The trailing parentheses zero the block. Samples that have not arrived, and channels the
    // source lacks, are therefore silent.
    std::unique_ptr<float[]> buf(new float[(size_t)channels * samples]());
    int rate = sample_rate;
    {
        ndi_recv_s* r = fs->recv;
        std::lock_guard<std::mutex> g(r->lock);
        // With no rate asked for, the frame takes that of the audio last received, or 48000 before
        // any has come.
        if (rate <= 0) rate = r->audio_rate > 0 ? r->audio_rate : 48000;
        // Exactly the samples asked for: zeros until that many have arrived.
        if (!r->fifo.empty() && r->fifo[0].size() >= (size_t)samples) {
            // Samples are removed from each source channel, also from those beyond the number
            // asked for, so the channels stay in step. Two source channels captured as four fill
            // the first two planes and leave the others silent.
            for (size_t c = 0; c < r->fifo.size(); c++) {
                std::deque<float>& q = r->fifo[c];
                size_t n = std::min(q.size(), (size_t)samples);
                if ((int)c < channels) std::copy(q.begin(), q.begin() + (long)n, buf.get() + c * samples);
                q.erase(q.begin(), q.begin() + (long)n);
            }
        }
    }
    frame->sample_rate = rate;
    frame->no_channels = channels;
    frame->no_samples = samples;
    frame->timecode = now_100ns();
    frame->timestamp = frame->timecode;
    frame->FourCC = NDIlib_FourCC_audio_FLTp;
    frame->p_data = (uint8_t*)buf.get();
    // Planes lie one after another, four bytes a sample: 1024 samples give a stride of 4096 bytes.
    frame->channel_stride_in_bytes = samples * 4;
    std::lock_guard<std::mutex> g(fs->lock);
    // The map takes over ownership of the array, whose address does not change, until
    // NDIlib_framesync_free_audio_v2 or the destruction of the synchroniser.
    fs->audio.emplace(frame->p_data, std::move(buf));
    count_frames(1);
}

void NDIlib_framesync_free_audio_v2(NDIlib_framesync_instance_t fs, NDIlib_audio_frame_v3_t* frame) {
    if (!fs || !frame) return;
    if (frame->p_data) {
        std::lock_guard<std::mutex> g(fs->lock);
        // erase returns how many entries went, so the outstanding count drops only for a block
        // this synchroniser really handed out.
        if (fs->audio.erase(frame->p_data)) count_frames(-1);
    }
    frame->p_data = nullptr;
    frame->channel_stride_in_bytes = 0;
}

}  // extern "C"
