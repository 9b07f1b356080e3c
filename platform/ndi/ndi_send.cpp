// Sender side of the NDI stand-in: a TCP listener on 127.0.0.1, one queue
// and writer thread per connected receiver, and the registry entry.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "ndi_internal.h"

using namespace ndistandin;

namespace {

// Per connection at most this many queued messages, of which at most
// kMaxVideo raw or kMaxCompressed compressed video frames: a slow receiver
// loses its oldest video first.
constexpr size_t kMaxQueued = 128;
constexpr size_t kMaxVideo = 4;
constexpr size_t kMaxCompressed = 60;

// One connected receiver and the thread that writes to it. The lock guards queue and stop. dead is
// atomic because the writer sets it without that lock, while publish, reap and the connection
// count read it. The object must stay at one address while its writer runs, as the thread holds a
// plain pointer to it.
struct Connection {
    int fd = -1;
    std::mutex lock;
    std::condition_variable cv;
    std::deque<std::shared_ptr<const Message>> queue;
    bool stop = false;
    std::atomic<bool> dead{false};
    std::thread writer;

    // Queues without waiting for the socket. The writer takes a message out of the queue before
    // sending it, so the frame being sent no longer counts towards the limits and can't be
    // dropped.
    void push(const std::shared_ptr<const Message>& m) {
        std::lock_guard<std::mutex> g(lock);
        bool video = m->h.kind == kRawVideo || m->h.kind == kCompressedVideo;
        if (video) {
            size_t videos = 0;
            for (auto& q : queue)
                if (q->h.kind == kRawVideo || q->h.kind == kCompressedVideo) videos++;
            // The limit depends on the new frame's kind, but the count covers both video kinds.
            // With 4 raw frames queued, a fifth removes the oldest, leaving 3, and the push brings
            // it back to 4. Audio in between keeps its place.
            if (videos >= (m->h.kind == kCompressedVideo ? kMaxCompressed : kMaxVideo)) {
                for (auto it = queue.begin(); it != queue.end(); ++it)
                    if ((*it)->h.kind == kRawVideo || (*it)->h.kind == kCompressedVideo) {
                        queue.erase(it);
                        break;
                    }
            }
        }
        // The overall cap also covers audio, and here the oldest message goes whatever its kind.
        if (queue.size() >= kMaxQueued) queue.pop_front();
        queue.push_back(m);
        cv.notify_one();
    }

    void run() {
        for (;;) {
            std::shared_ptr<const Message> m;
            {
                std::unique_lock<std::mutex> g(lock);
                cv.wait(g, [&] { return stop || !queue.empty(); });
                // Tested before the queue is looked at, so closing discards what is still queued.
                if (stop) return;
                m = queue.front();
                queue.pop_front();
            }
            // Sent with the lock released, so a receiver that reads slowly holds up only this
            // thread and not the callers of push. The wire order is header, payload, extra data,
            // with the lengths set in publish.
            if (!send_all(fd, &m->h, sizeof m->h) || !send_all(fd, m->payload.data(), m->payload.size()) ||
                !send_all(fd, m->extra.data(), m->extra.size())) {
                // Only marks the connection: a thread can't join itself, so reap or the sender's
                // destroy does the joining and closes the socket.
                dead = true;
                return;
            }
        }
    }

    // Stops the writer wherever it is. The flag and notify end a wait for messages, and the
    // shutdown ends a send that is blocked on a full socket. Without the shutdown the join could
    // wait on a receiver that has stopped reading.
    void close() {
        {
            std::lock_guard<std::mutex> g(lock);
            stop = true;
            cv.notify_one();
        }
        ::shutdown(fd, SHUT_RDWR);
        // The descriptor is closed only after the join; otherwise its number could be reused while
        // the writer still sends on it.
        if (writer.joinable()) writer.join();
        ::close(fd);
    }
};

}  // namespace

// A sender, owned by its handle until NDIlib_send_destroy. Only the acceptor thread adds or
// removes connections while it runs. Where both locks are needed, the order is this lock first,
// then a connection's own; writers never take this one, so joining them under it can't deadlock.
struct ndi_send_s {
    int listen_fd = -1;
    std::string registry_path;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    std::mutex lock;  // guards conns
    std::vector<std::unique_ptr<Connection>> conns;
    int64_t last_timestamp = 0;
    std::mutex stamp_lock;

    void accept_loop() {
        while (!stop) {
            pollfd p{listen_fd, POLLIN, 0};
            // The 50 ms timeout bounds how long destroy waits for this loop to see the stop flag.
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) continue;
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            Connection* raw = c.get();
            // The writer may start before the connection is in the list; it finds an empty queue
            // and waits. Moving the unique_ptr later doesn't move the Connection, so the raw
            // pointer stays good.
            c->writer = std::thread([raw] { raw->run(); });
            std::lock_guard<std::mutex> g(lock);
            // Dead connections are cleared when a new receiver arrives, so until then they keep
            // their socket and finished thread and publish skips them.
            reap();
            conns.push_back(std::move(c));
        }
    }

    // Closes connections whose receiver went away. Called under lock.
    void reap() {
        for (auto it = conns.begin(); it != conns.end();) {
            if ((*it)->dead) {
                (*it)->close();
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    }

    // A strictly increasing send time, so every frame has its own timestamp.
    int64_t stamp() {
        std::lock_guard<std::mutex> g(stamp_lock);
        int64_t t = now_100ns();
        // Covers two frames in one clock tick and a clock that steps back: with 1000 as the last
        // stamp, a reading of 1000 or 990 both give 1001.
        if (t <= last_timestamp) t = last_timestamp + 1;
        last_timestamp = t;
        return t;
    }

    // Completes the header and gives every live connection the same message. It is shared as const
    // from here on, so nothing may change it after the first push.
    void publish(std::shared_ptr<Message> m) {
        m->h.magic = kWireMagic;
        m->h.timestamp = stamp();
        m->h.payload_len = (uint32_t)m->payload.size();
        m->h.extra_len = (uint32_t)m->extra.size();
        std::shared_ptr<const Message> cm = std::move(m);
        std::lock_guard<std::mutex> g(lock);
        for (auto& c : conns)
            if (!c->dead) c->push(cm);
    }
};

namespace {

// Reads a scatter list; false when it does not start with a 44-byte header.
bool read_scatter(const NDIlib_frame_scatter_t* sc, NDIlib_compressed_packet_t& hdr,
                  std::vector<std::pair<const uint8_t*, int>>& blocks) {
    if (!sc || !sc->p_data_blocks || !sc->p_data_blocks_size) return false;
    // The walk ends at the first null pointer, so the list must have one; the size beside it isn't
    // read.
    for (int i = 0; sc->p_data_blocks[i]; i++) blocks.emplace_back(sc->p_data_blocks[i], sc->p_data_blocks_size[i]);
    if (blocks.empty() || blocks[0].second < (int)sizeof hdr) return false;
    memcpy(&hdr, blocks[0].first, sizeof hdr);
    return true;
}

void fill_sent(NDIstandin_sent_t& s, const Message& m, int entries, const NDIlib_compressed_packet_t* hdr) {
    s = NDIstandin_sent_t{};
    s.kind = (int)m.h.kind;
    s.fourcc = m.h.fourcc;
    s.scatter_entries = entries ? entries + 1 : 0;  // with the terminator
    if (hdr) s.header = *hdr;
    s.xres = m.h.xres;
    s.yres = m.h.yres;
    s.frame_rate_N = m.h.frame_rate_N;
    s.frame_rate_D = m.h.frame_rate_D;
    s.line_stride = m.h.stride;
    s.sample_rate = m.h.sample_rate;
    s.channels = m.h.channels;
    s.samples = m.h.samples;
    s.timecode = m.h.timecode;
    // Taken from the vector because payload_len is filled in only by publish, which runs after the
    // hook.
    s.payload_bytes = (uint32_t)m.payload.size();
}

void set_video_header(WireHeader& h, const NDIlib_video_frame_v2_t* f) {
    h.fourcc = f->FourCC;
    h.xres = f->xres;
    h.yres = f->yres;
    h.frame_rate_N = f->frame_rate_N;
    h.frame_rate_D = f->frame_rate_D;
    h.aspect = f->picture_aspect_ratio;
    h.frame_format = f->frame_format_type;
    h.timecode = f->timecode == NDIlib_send_timecode_synthesize ? now_100ns() : f->timecode;
}

// A message of this kind from a scatter list (header, data, optional extra);
// null when the list is not one.
std::shared_ptr<Message> message_from_scatter(const NDIlib_frame_scatter_t* sc, MsgKind kind,
                                              NDIlib_compressed_packet_t& hdr, int& entries) {
    std::vector<std::pair<const uint8_t*, int>> blocks;
    if (!read_scatter(sc, hdr, blocks) || blocks.size() < 2) return nullptr;
    // The header's sizes decide how much is copied, so a data size larger than its block refuses
    // the whole message.
    if (hdr.data_size > kMaxPayload || hdr.extra_data_size > kMaxExtra || (int)hdr.data_size > blocks[1].second)
        return nullptr;
    auto m = std::make_shared<Message>();
    m->h.kind = kind;
    m->h.flags = hdr.flags;
    m->h.pts = hdr.pts;
    m->h.dts = hdr.dts;
    m->payload.assign(blocks[1].first, blocks[1].first + hdr.data_size);
    // Extra data is left out, and the message still goes, when there is no third block or it is
    // shorter than the header says.
    if (blocks.size() > 2 && hdr.extra_data_size && (int)hdr.extra_data_size <= blocks[2].second)
        m->extra.assign(blocks[2].first, blocks[2].first + hdr.extra_data_size);
    entries = (int)blocks.size();
    return m;
}

// Shows the message to the test hook, then queues it for every receiver.
void hand_over(NDIlib_send_instance_t s, std::shared_ptr<Message> m, int entries,
               const NDIlib_compressed_packet_t* hdr, int given_stride = -1) {
    NDIstandin_sent_t sent;
    fill_sent(sent, *m, entries, hdr);
    // Raw video passes the caller's own value, which may be 0. The default of -1 leaves the stride
    // from the message header.
    if (given_stride >= 0) sent.line_stride = given_stride;
    notify_sent(sent);
    s->publish(std::move(m));
}

}  // namespace

extern "C" {

NDIlib_send_instance_t NDIlib_send_create_v2(const NDIlib_send_create_t* create, const char* config) {
    if (!create || fault("NDI_STANDIN_FAIL_SEND_CREATE")) return nullptr;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below reads it back for the registry
    // address.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, 8) != 0 || getsockname(fd, (sockaddr*)&a, &len) != 0) {
        close(fd);
        return nullptr;
    }
    std::string channel = create->p_ndi_name && *create->p_ndi_name ? create->p_ndi_name : "NDI";
    std::string name = machine_name(config) + " (" + channel + ")";
    std::string url = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    auto* s = new ndi_send_s;
    s->listen_fd = fd;
    // Registered only once the socket listens, so a receiver that finds the entry can connect at
    // once. The acceptor starts last, which leaves no thread to join on the failure paths.
    s->registry_path = registry_add(name, url);
    if (s->registry_path.empty()) {
        close(fd);
        delete s;
        return nullptr;
    }
    s->acceptor = std::thread([s] { s->accept_loop(); });
    return s;
}

void NDIlib_send_add_connection_metadata(NDIlib_send_instance_t, const NDIlib_metadata_frame_t*) {}

void NDIlib_send_send_video_v2(NDIlib_send_instance_t s, const NDIlib_video_frame_v2_t* f) {
    if (!s || !f || !f->p_data) return;
    auto m = std::make_shared<Message>();
    m->h.kind = kRawVideo;
    set_video_header(m->h, f);
    int stride = 0;
    size_t bytes = raw_frame_bytes(f->FourCC, f->xres, f->yres, f->line_stride_in_bytes, &stride);
    // A size of 0 means no usable layout; such a frame is dropped without a word to the caller or
    // the hook.
    if (bytes == 0 || bytes > kMaxPayload) return;
    m->h.stride = stride;
    m->payload.assign(f->p_data, f->p_data + bytes);
    // The hook sees the stride as given, before the default is applied.
    hand_over(s, std::move(m), 0, nullptr, f->line_stride_in_bytes);
}

void NDIlib_send_send_video_scatter_async(NDIlib_send_instance_t s, const NDIlib_video_frame_v2_t* f,
                                          const NDIlib_frame_scatter_t* sc) {
    if (!s || !f) return;
    NDIlib_compressed_packet_t hdr;
    int entries = 0;
    auto m = message_from_scatter(sc, kCompressedVideo, hdr, entries);
    if (!m) return;
    // The FourCC on the wire comes from the video frame, not from the packet header, while the
    // data size comes from the packet header alone.
    set_video_header(m->h, f);
    hand_over(s, std::move(m), entries, &hdr);
}

void NDIlib_send_send_audio_v2(NDIlib_send_instance_t s, const NDIlib_audio_frame_v2_t* f) {
    if (!s || !f || !f->p_data || f->no_channels <= 0 || f->no_samples <= 0) return;
    int stride = f->channel_stride_in_bytes > 0 ? f->channel_stride_in_bytes : f->no_samples * 4;
    if (stride < f->no_samples * 4 || (size_t)stride * f->no_channels > kMaxPayload) return;
    auto m = std::make_shared<Message>();
    m->h.kind = kFloatAudio;
    m->h.fourcc = NDIlib_FourCC_audio_FLTp;
    m->h.sample_rate = f->sample_rate;
    m->h.channels = f->no_channels;
    m->h.samples = f->no_samples;
    // The copy below removes padding between channels, so the stride sent is the packed one. For 2
    // channels of 1024 samples at a stride of 8192, it takes 4096 bytes from offsets 0 and 8192
    // and sends 8192 bytes with stride 4096.
    m->h.stride = f->no_samples * 4;
    m->h.timecode = f->timecode == NDIlib_send_timecode_synthesize ? now_100ns() : f->timecode;
    const uint8_t* base = (const uint8_t*)f->p_data;
    for (int c = 0; c < f->no_channels; c++)
        m->payload.insert(m->payload.end(), base + (size_t)c * stride, base + (size_t)c * stride + f->no_samples * 4);
    hand_over(s, std::move(m), 0, nullptr);
}

void NDIlib_send_send_audio_scatter(NDIlib_send_instance_t s, const NDIlib_audio_frame_v3_t* f,
                                    const NDIlib_frame_scatter_t* sc) {
    if (!s || !f) return;
    NDIlib_compressed_packet_t hdr;
    int entries = 0;
    auto m = message_from_scatter(sc, kAacAudio, hdr, entries);
    if (!m) return;
    m->h.fourcc = NDIlib_FourCC_audio_AAC;
    m->h.sample_rate = f->sample_rate;
    m->h.channels = f->no_channels;
    m->h.samples = f->no_samples;
    m->h.timecode = f->timecode == NDIlib_send_timecode_synthesize ? now_100ns() : f->timecode;
    hand_over(s, std::move(m), entries, &hdr);
}

int NDIstandin_connections(NDIlib_send_instance_t s) {
    if (!s) return 0;
    std::lock_guard<std::mutex> g(s->lock);
    int n = 0;
    // A receiver that has gone still counts until a write to it fails, so the number can lag while
    // nothing is sent.
    for (auto& c : s->conns) n += c->dead ? 0 : 1;
    return n;
}

// The registry entry goes first, so no new receiver is pointed here during the teardown. No other
// call on this sender may be running or follow, since the object is deleted at the end.
void NDIlib_send_destroy(NDIlib_send_instance_t s) {
    if (!s) return;
    registry_remove(s->registry_path);
    s->stop = true;
    if (s->acceptor.joinable()) s->acceptor.join();
    close(s->listen_fd);
    // Needs no lock: the acceptor, the only other thread that changes the list, has been joined.
    for (auto& c : s->conns) c->close();
    delete s;
}

}  // extern "C"
