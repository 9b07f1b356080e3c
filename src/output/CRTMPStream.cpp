// One RTMP destination: librtmp connection, message bodies, audio timestamp
// smoothing and silent audio.
#include "CRTMPStream.h"

#include <librtmp/amf.h>
#include <librtmp/log.h>
#include <librtmp/rtmp.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "H264Parse.h"
#include "LogSink.h"
#include "MonotonicClock.h"
#include "MppEncoder.h"
#include "ProcessServices.h"
#include "RtmpState.h"
#include "StreamHeader.h"

namespace {

// The session this thread is sending on or closing. The engine shuts a
// session down before it closes it, so a send error on a session it is
// closing (librtmp's goodbye messages, or a picture under way) is the
// engine's own doing, not the destination's.
thread_local const RtmpLink* t_session = nullptr;

bool own_close_in_progress() { return t_session && t_session->closing.load(); }

// Set while librtmp reads an address whose options it has refused before:
// its option list is logged once per address, not at every attempt.
thread_local bool t_quiet_setup = false;

// The address this thread is connecting to, while it does.
thread_local const std::string* t_connecting = nullptr;

// The address librtmp's message may be about, if one.
const char* address_in_use() {
    if (t_connecting) return t_connecting->c_str();
    if (t_session) return t_session->heldUrl.c_str();
    return nullptr;
}

// librtmp's own messages go to the engine log: only warnings and errors,
// with any address or user information in them cut like every address
// (and masked by the log sink, as every line is).
void librtmp_log(int level, const char* fmt, va_list args) {
    if (level > RTMP_LOGWARNING || t_quiet_setup) return;
    // Formatted whole: a line is masked before it is cut.
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, fmt, args);
    std::string line(n > 0 ? (size_t)n + 1 : 1, '\0');
    if (n > 0) vsnprintf(&line[0], line.size(), fmt, again);
    va_end(again);
    line.resize(n > 0 ? (size_t)n : 0);
    if (own_close_in_progress() && line.compare(0, 23, "WriteN, RTMP send error") == 0) return;
    const char* url = address_in_use();
    orvx_printf("librtmp: %s\r\n", (url ? rtmp_text_for_log(line, url) : rtmp_text_for_log(line)).c_str());
}

// Before any librtmp call can log: nothing of librtmp reaches standard
// error past the sink.
const bool g_librtmpLogSet = [] {
    RTMP_LogSetLevel(RTMP_LOGWARNING);
    RTMP_LogSetCallback(librtmp_log);
    return true;
}();

// Addresses librtmp refused to read (their option list was logged), newest
// last. Never destroyed: connects may run until the process ends.
struct RefusedAddresses {
    std::mutex lock;
    std::deque<std::string> urls;  // guarded by lock
};
RefusedAddresses& refused() {
    static RefusedAddresses* r = new RefusedAddresses;
    return *r;
}
constexpr size_t kRefusedKept = 16;

bool refused_before(const std::string& url) {
    RefusedAddresses& r = refused();
    std::lock_guard<std::mutex> l(r.lock);
    return std::find(r.urls.begin(), r.urls.end(), url) != r.urls.end();
}

void note_refused(const std::string& url) {
    RefusedAddresses& r = refused();
    std::lock_guard<std::mutex> l(r.lock);
    if (std::find(r.urls.begin(), r.urls.end(), url) != r.urls.end()) return;
    r.urls.push_back(url);
    if (r.urls.size() > kRefusedKept) r.urls.pop_front();
}

void free_link(RtmpLink* link) {
    if (link->rtmp) {
        link->closing = true;
        t_session = link;
        RTMP_Close(link->rtmp);
        t_session = nullptr;
        RTMP_Free(link->rtmp);
    }
    if (link->shutdownFd >= 0) close(link->shutdownFd);
    free(link->url);
    log_sink_release_address(link->heldUrl);
    delete link;
}

// The IPv4 address of host (librtmp's own lookup takes IPv4 only too).
// The log names the host only when the address shows it: a host that is a
// piece of a malformed address may be a short secret no mask covers.
bool resolve_ipv4(const std::string& host, struct in_addr* out, const std::string& url) {
    if (inet_pton(AF_INET, host.c_str(), out) == 1) return true;
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
        std::vector<std::string> shown = rtmp_url_shown_parts(url.c_str());
        bool named = std::find(shown.begin(), shown.end(), host) != shown.end();
        orvx_printf("RTMP host not found: %s\r\n", (named ? host : rtmp_url_for_log(url.c_str())).c_str());
        return false;
    }
    *out = ((struct sockaddr_in*)res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// Waits until fd is ready for events, looking at the cut every 100 ms (a
// cut from outside does not wake a poll on a socket that is not connected
// yet). False when cut or on an error.
bool wait_ready(int fd, short events, RtmpConnectCut* cut) {
    while (!cut->isCut()) {
        struct pollfd p = {fd, events, 0};
        int ready = poll(&p, 1, 100);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        return ready > 0;
    }
    return false;
}

// A non-blocking TCP connect to host:port that ends at the cut: the
// connected socket (still non-blocking), or -1.
int tcp_open(const std::string& host, int port, const std::string& url, RtmpConnectCut* cut) {
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    if (!resolve_ipv4(host, &sa.sin_addr, url)) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -1;
    bool ok = connect(fd, (struct sockaddr*)&sa, sizeof sa) == 0;
    if (!ok && errno == EINPROGRESS && wait_ready(fd, POLLOUT, cut)) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        if (!ok) orvx_printf("RTMP failed to connect socket. %d (%s)\r\n", err, strerror(err));
    }
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

// n bytes out (sending) or in on a non-blocking socket, ending at the cut.
bool transfer(int fd, uint8_t* buf, size_t n, bool sending, RtmpConnectCut* cut) {
    size_t done = 0;
    while (done < n) {
        if (!wait_ready(fd, sending ? POLLOUT : POLLIN, cut)) return false;
        ssize_t k = sending ? send(fd, buf + done, n - done, MSG_NOSIGNAL) : recv(fd, buf + done, n - done, 0);
        if (k > 0) {
            done += (size_t)k;
        } else if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return false;
        }
    }
    return true;
}

// The SOCKS 4 request librtmp would make through its proxy (CONNECT to the
// server's IPv4 address, no user id), on the session's own socket so that
// a proxy that accepts and stays silent holds the connect no longer than
// its bound and is cut by an address change or RTMP off.
bool socks4_connect(int fd, RTMP* r, const std::string& url, RtmpConnectCut* cut) {
    struct in_addr target;
    if (!resolve_ipv4(std::string(r->Link.hostname.av_val, (size_t)r->Link.hostname.av_len), &target, url))
        return false;
    uint16_t port = (uint16_t)(r->Link.port ? r->Link.port : 1935);
    uint8_t req[9] = {4, 1, (uint8_t)(port >> 8), (uint8_t)port, 0, 0, 0, 0, 0};
    memcpy(req + 4, &target.s_addr, 4);  // network order already
    uint8_t reply[8];
    if (!transfer(fd, req, sizeof req, true, cut) || !transfer(fd, reply, sizeof reply, false, cut)) {
        if (!cut->isCut()) orvx_printf("RTMP SOCKS proxy closed the connection\r\n");
        return false;
    }
    if (reply[0] != 0 || reply[1] != 90) {
        orvx_printf("RTMP SOCKS proxy refused the connection: %d\r\n", reply[1]);
        return false;
    }
    return true;
}

// Connects: the TCP connection, to the server or to its SOCKS proxy, is
// made here rather than inside librtmp, so that its socket is the cut's
// from the start and every step (TCP connect, SOCKS exchange, handshake,
// connect) ends at the cut; then librtmp's handshake and connect on it.
bool librtmp_connect(RtmpLink* link, RtmpConnectCut* cut) {
    RTMP* r = link->rtmp;
    const bool socks = r->Link.socksport != 0;
    const AVal& host = socks ? r->Link.sockshost : r->Link.hostname;
    int port = socks ? r->Link.socksport : (r->Link.port ? r->Link.port : 1935);
    int fd = tcp_open(std::string(host.av_val, (size_t)host.av_len), port, link->heldUrl, cut);
    if (fd < 0) return false;
    link->shutdownFd = dup(fd);
    cut->watch(link->shutdownFd);
    if (socks && !socks4_connect(fd, r, link->heldUrl, cut)) {
        close(fd);
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // What librtmp's own connect sets: its read time-out, no Nagle.
    struct timeval tv = {r->Link.timeout, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    r->m_sb.sb_socket = fd;
    r->m_bSendCounter = 1;
    return RTMP_Connect1(r, nullptr);
}

RtmpLink* librtmp_open(const char* url, RtmpConnectCut* cut) {
    if (!url || !cut) return nullptr;
    RTMP* r = RTMP_Alloc();
    if (!r) {
        orvx_printf("RTMP_Alloc faild\r\n");
        return nullptr;
    }
    RTMP_Init(r);
    RtmpLink* link = new RtmpLink;
    link->rtmp = r;
    // Its secrets stay masked while the link lives, however often the
    // addresses change meanwhile.
    link->heldUrl = url;
    log_sink_hold_address(link->heldUrl);
    t_connecting = &link->heldUrl;
    // librtmp writes into the text and keeps pointers into it. User
    // information is no part of an RTMP address librtmp reads: it would
    // take the user for the host.
    link->url = strdup(rtmp_url_without_user(url).c_str());
    bool ok = false;
    if (link->url) {
        t_quiet_setup = refused_before(url);
        ok = RTMP_SetupURL(r, link->url);
        t_quiet_setup = false;
        if (!ok) note_refused(url);
    }
    if (ok) {
        r->Link.timeout = RTMP_LINK_TIMEOUT_S;
        RTMP_EnableWrite(r);
        ok = librtmp_connect(link, cut);
    }
    if (ok) {
        struct timeval tv = {RTMP_SEND_TIMEOUT_S, 0};
        setsockopt(RTMP_Socket(r), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ok = RTMP_ConnectStream(r, 0);
    }
    if (ok) {
        // Sent with the chunk size in force so far; used from the next
        // message on.
        RTMPPacket pkt;
        RTMPPacket_Reset(&pkt);
        ok = RTMPPacket_Alloc(&pkt, 4);
        if (ok) {
            pkt.m_headerType = RTMP_PACKET_SIZE_LARGE;
            pkt.m_packetType = RTMP_PACKET_TYPE_CHUNK_SIZE;
            pkt.m_nChannel = 0x02;
            pkt.m_nBodySize = 4;
            AMF_EncodeInt32(pkt.m_body, pkt.m_body + 4, RTMP_OUT_CHUNK_SIZE);
            ok = RTMP_SendPacket(r, &pkt, 0);
            RTMPPacket_Free(&pkt);
        }
        if (ok) r->m_outChunkSize = RTMP_OUT_CHUNK_SIZE;
    }
    // A cut that came after the last step still fails the connect: the
    // socket may be shut down already.
    cut->watch(-1);
    t_connecting = nullptr;
    if (ok && !cut->isCut()) return link;
    free_link(link);
    return nullptr;
}

int librtmp_send(RtmpLink* link, uint8_t type, const uint8_t* body, uint32_t size, uint32_t timestamp) {
    RTMP* r = link->rtmp;
    RTMPPacket pkt;
    RTMPPacket_Reset(&pkt);
    if (!RTMPPacket_Alloc(&pkt, size)) return 0;
    pkt.m_headerType = RTMP_PACKET_SIZE_LARGE;
    pkt.m_packetType = type;
    pkt.m_nChannel = 0x04;
    pkt.m_nTimeStamp = timestamp;
    pkt.m_nInfoField2 = r->m_stream_id;
    pkt.m_nBodySize = size;
    pkt.m_hasAbsTimestamp = 0;
    memcpy(pkt.m_body, body, size);
    t_session = link;
    int ret = RTMP_SendPacket(r, &pkt, 1);
    t_session = nullptr;
    RTMPPacket_Free(&pkt);
    return ret;
}

void librtmp_interrupt(RtmpLink* link) {
    if (link->shutdownFd >= 0) shutdown(link->shutdownFd, SHUT_RDWR);
}

}  // namespace

const RtmpLinkOps RTMP_LINK_OPS_LIBRTMP = {librtmp_open, librtmp_send, librtmp_interrupt, free_link};
RtmpLinkOps rtmp_link_ops = RTMP_LINK_OPS_LIBRTMP;

uint32_t rtmp_smooth_audio_ts(AudioTsSmoothing* s, uint32_t ts) {
    if (s->startCount <= 7) {
        ++s->startCount;
        s->base = ts;
        s->frames = 1;
        return ts;
    }
    uint32_t expected = (uint32_t)((double)s->base + (double)s->frames * 23.22);
    int64_t diff = (int64_t)ts - (int64_t)expected;
    uint32_t out = expected;
    if (diff > 999 || diff < -999) {
        s->base = ts;
        s->frames = 0;
        out = ts;
    }
    ++s->frames;
    return out;
}

CRTMPStream::CRTMPStream() : body_(new uint8_t[RTMP_BODY_BUFFER_BYTES]) {}

CRTMPStream::~CRTMPStream() {
    CRTMPStreamClose();
    enabled = 0;
    errorCount = 0;
    goodCount = 0;
    connected = 0;
    delete[] body_;
}

RtmpConnectCut::RtmpConnectCut(int timeoutMs) : deadline_(rtmp_monotonic_ms() + timeoutMs) {}

RtmpConnectCut::~RtmpConnectCut() {
    {
        std::lock_guard<std::mutex> l(lock_);
        done_ = true;
    }
    wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
}

void RtmpConnectCut::cutLocked(bool byDeadline) {
    if (!cut_) timedOut_ = byDeadline;
    cut_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

void RtmpConnectCut::watch(int fd) {
    std::lock_guard<std::mutex> l(lock_);
    fd_ = fd;
    if (cut_ && fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    // Only a socket needs a watcher: until there is one the opener looks at
    // the deadline itself (isCut).
    if (fd_ >= 0 && !watcher_.joinable())
        watcher_ = std::thread([this] {
            std::unique_lock<std::mutex> w(lock_);
            auto until = std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline_));
            if (!wake_.wait_until(w, until, [this] { return done_; })) cutLocked(true);
        });
}

void RtmpConnectCut::cut() {
    std::lock_guard<std::mutex> l(lock_);
    cutLocked(false);
}

bool RtmpConnectCut::isCut() {
    std::lock_guard<std::mutex> l(lock_);
    if (!cut_ && rtmp_monotonic_ms() >= deadline_) cutLocked(true);
    return cut_;
}

bool RtmpConnectCut::timedOut() {
    std::lock_guard<std::mutex> l(lock_);
    return timedOut_;
}

void CRTMPStream::setConnectCut(RtmpConnectCut* cut) {
    std::lock_guard<std::mutex> s(sockLock_);
    connectCut_ = cut;
}

void CRTMPStream::cutConnect() {
    std::lock_guard<std::mutex> s(sockLock_);
    if (connectCut_) connectCut_->cut();
}

bool CRTMPStream::installLink(RtmpLink* link) {
    std::lock_guard<std::mutex> l(lock_);
    std::lock_guard<std::mutex> s(sockLock_);
    if (link_) return false;
    link_ = link;
    audioTs_ = AudioTsSmoothing();
    return true;
}

bool CRTMPStream::hasLink() {
    std::lock_guard<std::mutex> s(sockLock_);
    return link_ != nullptr;
}

int CRTMPStream::CRTMPStreamClose() {
    {
        std::lock_guard<std::mutex> s(sockLock_);
        if (link_) {
            link_->closing = true;
            rtmp_link_ops.interrupt(link_);
        }
    }
    std::lock_guard<std::mutex> l(lock_);
    RtmpLink* link;
    {
        std::lock_guard<std::mutex> s(sockLock_);
        link = link_;
        link_ = nullptr;
    }
    if (link) rtmp_link_ops.close(link);
    enabled = 0;
    return 0;
}

int64_t rtmp_monotonic_ms() { return monotonic_ms(); }

int CRTMPStream::sendMessage(uint32_t type, const uint8_t* body, uint32_t size, uint32_t timestamp) {
    if (!link_) return 0;
    sendDeadline_ = rtmp_monotonic_ms() + RTMP_SEND_TIMEOUT_S * 1000;
    int r = rtmp_link_ops.send(link_, (uint8_t)type, body, size, timestamp);
    sendDeadline_ = 0;
    return r;
}

bool CRTMPStream::interruptIfOverdue(int64_t nowMs) {
    int64_t deadline = sendDeadline_.load();
    if (deadline == 0 || nowMs <= deadline || !sendDeadline_.compare_exchange_strong(deadline, 0)) return false;
    std::lock_guard<std::mutex> s(sockLock_);
    if (!link_) return false;
    rtmp_link_ops.interrupt(link_);
    return true;
}

int CRTMPStream::SendPacket(uint32_t type, const uint8_t* body, uint32_t size, uint32_t timestamp) {
    if (!link_) return 0;
    if (type == RTMP_MSG_AUDIO) timestamp = rtmp_smooth_audio_ts(&audioTs_, timestamp);
    return sendMessage(type, body, size, timestamp);
}

int CRTMPStream::SendMetadata(RTMPMetadata* meta) {
    if (!meta) return 0;
    size_t n = build_metadata_body(body_, *meta);
    SendPacket(RTMP_MSG_DATA_AMF0, body_, (uint32_t)n, 0);
    rtmp_sendh264_spec(meta);
    rtmp_sendaac_spec();
    return 1;
}

bool CRTMPStream::rtmp_sendh264_spec(RTMPMetadata* meta) {
    size_t n = build_avc_sequence_header(body_, meta->Sps, meta->nSpsLen, meta->Pps, meta->nPpsLen);
    return SendPacket(RTMP_MSG_VIDEO, body_, (uint32_t)n, 0) != 0;
}

bool CRTMPStream::rtmp_sendaac_spec() {
    size_t n = build_aac_sequence_header(body_);
    return SendPacket(RTMP_MSG_AUDIO, body_, (uint32_t)n, 0) != 0;
}

bool CRTMPStream::SendH264Packet(const uint8_t* data, uint32_t size, bool keyFrame, uint32_t timestamp) {
    if (!data || size <= 10) return false;
    size_t n = build_video_tag_body(body_, RTMP_BODY_BUFFER_BYTES, data, size, keyFrame);
    if (n == 0) return false;
    return SendPacket(RTMP_MSG_VIDEO, body_, (uint32_t)n, timestamp) != 0;
}

uint8_t CRTMPStream::SendAACPacket(const uint8_t* data, uint32_t size, uint32_t timestamp) {
    if (!link_) return 0;
    if (size == 0 || !data) return 1;
    if (size > RTMP_BODY_BUFFER_BYTES - 2) return 0;
    size_t n = build_audio_tag_body(body_, data, size);
    SendPacket(RTMP_MSG_AUDIO, body_, (uint32_t)n, timestamp);
    return 1;
}

namespace {
// Stores unit into a parameter-set store when it differs; the log names
// which way it changed.
bool store_if_changed(const uint8_t* unit, uint32_t n, uint8_t* store, uint32_t* storeLen, const char* lenLog,
                      const char* bytesLog) {
    if (n > H264_PARAM_SET_MAX) return false;
    if (n != *storeLen) {
        memcpy(store, unit, n);
        *storeLen = n;
        orvx_printf("%s", lenLog);
        return true;
    }
    if (memcmp(store, unit, n) != 0) {
        memcpy(store, unit, n);
        orvx_printf("%s", bytesLog);
        return true;
    }
    return false;
}

// The first NAL unit of the data when it has the type; end offset in *end.
const uint8_t* first_unit(const uint8_t* data, uint32_t length, int type, uint32_t* n, uint32_t* end) {
    uint32_t s = 0, e = 0;
    int len = find_nal_unit(data, (int)length, &s, &e);
    if (len <= 0 || (data[s] & 0x1F) != type) return nullptr;
    *n = (uint32_t)len;
    *end = e;
    return data + s;
}
}  // namespace

bool CRTMPStream::compareSpsInfo(const uint8_t* data, uint32_t length) {
    uint32_t n = 0, end = 0;
    const uint8_t* sps = first_unit(data, length, 7, &n, &end);
    if (!sps) return false;
    bool changed = store_if_changed(sps, n, meta_.Sps, &meta_.nSpsLen, "1.change sps info len\r\n",
                                    "2.change sps info\r\n");
    const uint8_t* rest = data + end;
    uint32_t left = length - end;
    if (left >= 5 && rest[0] == 0 && rest[1] == 0 && rest[2] == 0 && rest[3] == 1 && (rest[4] & 0x1F) == 8)
        changed = comparePpsInfo(rest, left) || changed;
    return changed;
}

bool CRTMPStream::comparePpsInfo(const uint8_t* data, uint32_t length) {
    uint32_t n = 0, end = 0;
    const uint8_t* pps = first_unit(data, length, 8, &n, &end);
    if (!pps) return false;
    return store_if_changed(pps, n, meta_.Pps, &meta_.nPpsLen, "1.change pps info len\r\n", "2.change pps info\r\n");
}

namespace {
// A packet that starts with an SPS, a PPS or an IDR slice is a key frame.
bool packet_is_key(const uint8_t* packet) {
    int type = packet[4] & 0x1F;
    return type == 7 || type == 8 || type == 5;
}
}  // namespace

std::vector<uint8_t> rtmp_video_tag_of(const uint8_t* packet, uint32_t length) {
    std::vector<uint8_t> tag;
    if (!packet || length < 5 || length - 4 <= 10) return tag;
    tag.resize(video_tag_body_bound(length - 4));
    tag.resize(build_video_tag_body(tag.data(), tag.size(), packet + 4, length - 4, packet_is_key(packet)));
    return tag;
}

uint8_t CRTMPStream::CRTMPVideoStreamSend(const uint8_t* packet, uint32_t length, uint64_t timestampMs,
                                          const std::vector<uint8_t>* tag) {
    if (!packet || length < 5) return 0;
    bool ok;
    {
        std::lock_guard<std::mutex> l(lock_);
        int type = packet[4] & 0x1F;
        bool changed = false, key = packet_is_key(packet);
        if (type == 7)
            changed = compareSpsInfo(packet, length);
        else if (type == 8)
            changed = comparePpsInfo(packet, length);
        if (changed && meta_.nSpsLen && meta_.nPpsLen) {
            int w = (int)meta_.nWidth, h = (int)meta_.nHeight;
            h264_decode_sps(meta_.Sps, meta_.nSpsLen, &w, &h);
            meta_.nWidth = (uint32_t)w;
            meta_.nHeight = (uint32_t)h;
            meta_.nFrameRate = frameRate.load();
            SendMetadata(&meta_);
            orvx_printf("change Init Metadata info\r\n");
        }
        if (tag)
            ok = !tag->empty() && SendPacket(RTMP_MSG_VIDEO, tag->data(), (uint32_t)tag->size(),
                                             (uint32_t)timestampMs) != 0;
        else
            ok = SendH264Packet(packet + 4, length - 4, key, (uint32_t)timestampMs);
    }
    if (timestampMs > lastAudioTimestamp.load() + 2000) CRTMPSilentAudioStreamSend(timestampMs);
    return ok ? 1 : 0;
}

uint8_t CRTMPStream::CRTMPAudioStreamSend(const uint8_t* frame, uint32_t length, uint64_t timestampMs) {
    std::lock_guard<std::mutex> l(lock_);
    uint8_t r = SendAACPacket(frame, length, (uint32_t)timestampMs);
    lastAudioTimestamp = timestampMs;
    return r;
}

uint8_t CRTMPStream::CRTMPSilentAudioStreamSend(uint64_t timestampMs) {
    std::lock_guard<std::mutex> l(lock_);
    return SendAACPacket(SILENT_AAC_FRAME, sizeof SILENT_AAC_FRAME, (uint32_t)timestampMs);
}

int CRTMPStream::publishHeader(const uint8_t* header, uint32_t length) {
    uint8_t sps[H264_PARAM_SET_MAX], pps[H264_PARAM_SET_MAX];
    uint32_t spsLen = 0, ppsLen = 0;
    get_sps_pps_from_h264(header, length, sps, &spsLen, pps, &ppsLen);
    if (spsLen == 0 || ppsLen == 0) return -1;
    memcpy(meta_.Sps, sps, spsLen);
    meta_.nSpsLen = spsLen;
    memcpy(meta_.Pps, pps, ppsLen);
    meta_.nPpsLen = ppsLen;
    int w = 0, h = 0;
    h264_decode_sps(sps, spsLen, &w, &h);
    meta_.nWidth = (uint32_t)w;
    meta_.nHeight = (uint32_t)h;
    meta_.nFrameRate = frameRate.load();
    meta_.nAudioSampleRate = 44100;
    meta_.nAudioSampleSize = 16;
    meta_.nAudioCodecId = 10;
    meta_.bStereo = 2;
    SendMetadata(&meta_);
    orvx_printf("get sps pps succeed\r\n");
    enabled = 1;
    return 0;
}

int CRTMPStream::InitCRTMPStream() {
    // The programme encoder's own header, else the last one that went
    // through the send queue; "./output.h264" is written once per run and
    // may announce an older picture.
    std::vector<uint8_t> latest;
    bool fromEncoder = programme_encoder_header(&latest) || rtmp_stream_header_get(&latest);
    std::lock_guard<std::mutex> l(lock_);
    memset(&meta_, 0, sizeof meta_);
    if (fromEncoder && publishHeader(latest.data(), (uint32_t)latest.size()) == 0) return 0;
    FILE* f = fopen(H264_PARAM_FILE, "rb");
    if (f) {
        std::vector<uint8_t> buf;
        int c;
        while (buf.size() < RTMP_BODY_BUFFER_BYTES && (c = fgetc(f)) != EOF) {
            buf.push_back((uint8_t)c);
            size_t n = buf.size();
            if (n < 6) continue;
            const uint8_t* t = buf.data() + n - 5;
            int type = t[4] & 0x1F;
            if (t[0] == 0 && t[1] == 0 && t[2] == 0 && t[3] == 1 && (type == 5 || type == 1) &&
                publishHeader(buf.data(), (uint32_t)(n - 5)) == 0) {
                fclose(f);
                return 0;
            }
        }
        fclose(f);
    }
    orvx_printf("fread output.h264 info faild\r\n");
    return -1;
}
