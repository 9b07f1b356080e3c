// One RTMP publishing destination. The output controller keeps four of
// these slots for its whole life; the send thread hands them H.264 packets,
// the AAC dispatcher AAC frames. The channel builds every message body
// itself (FlvAmf.h) and sends it over an RtmpLink.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FlvAmf.h"

typedef struct RTMP RTMP;

// A connected, publishing RTMP session: the librtmp handle and the writable
// copy of the address that librtmp keeps pointers into (both live exactly as
// long as the link).
struct RtmpLink {
    RTMP* rtmp = nullptr;
    char* url = nullptr;
    std::string heldUrl;  // as configured: masked in the log while the link lives
    // A second descriptor of the socket, so another thread can shut the
    // connection down (unblocking a send) without racing its close.
    int shutdownFd = -1;
    // Set before the engine shuts the session down to close it: a send
    // that fails from then on failed because of that close.
    std::atomic<bool> closing{false};
    void* user = nullptr;  // test links
};

// Ends a connect in progress: at its deadline, so the whole connect (TCP
// connect, a SOCKS proxy's exchange, handshake, connect and publish) is
// bounded on the monotonic clock however slowly a server or proxy trickles
// its bytes, or at once when the controlling side gives up on it (the
// address changed, RTMP went off). The opener hands it the connect's socket
// as soon as there is one; a cut shuts that socket down, so whatever librtmp
// waits in returns with a failure.
class RtmpConnectCut {
public:
    // The deadline is timeoutMs from now. A watcher thread enforces it
    // while a socket is watched.
    explicit RtmpConnectCut(int timeoutMs);
    ~RtmpConnectCut();
    RtmpConnectCut(const RtmpConnectCut&) = delete;
    RtmpConnectCut& operator=(const RtmpConnectCut&) = delete;
    // The socket to shut down on a cut, -1 none. The opener takes it back
    // (-1) before it closes that descriptor.
    void watch(int fd);
    // Any thread; once cut, stays cut.
    void cut();
    // Cut from outside or past the deadline.
    bool isCut();
    // The deadline ran out (rather than a cut from outside).
    bool timedOut();
    // Monotonic ms (rtmp_monotonic_ms) by which the connect must be done.
    int64_t deadlineMs() const { return deadline_; }

private:
    void cutLocked(bool byDeadline);
    const int64_t deadline_;
    std::mutex lock_;
    std::condition_variable wake_;
    int fd_ = -1;         // guarded by lock_
    bool cut_ = false;    // guarded by lock_
    bool timedOut_ = false;  // guarded by lock_
    bool done_ = false;   // guarded by lock_: the watcher ends
    std::thread watcher_;
};

// How a channel reaches the network. The default is librtmp; unit tests put
// in a link of their own (scripted results, recorded messages).
struct RtmpLinkOps {
    // Connects and publishes; null on failure. Ends (failing) when cut is
    // cut, by its deadline or from outside.
    RtmpLink* (*open)(const char* url, RtmpConnectCut* cut);
    // One RTMP message; librtmp's result (non-zero sent). A send that cannot
    // go out within the send time-out fails.
    int (*send)(RtmpLink* link, uint8_t type, const uint8_t* body, uint32_t size, uint32_t timestamp);
    // Makes a send blocked on this link return at once; any thread.
    void (*interrupt)(RtmpLink* link);
    // Closes the session and frees the link.
    void (*close)(RtmpLink* link);
};
extern RtmpLinkOps rtmp_link_ops;
extern const RtmpLinkOps RTMP_LINK_OPS_LIBRTMP;

// Connect/handshake time-out and send time-out of a link, seconds. The send
// time-out bounds each message as a whole (see interruptIfOverdue), not each
// partial write.
constexpr int RTMP_LINK_TIMEOUT_S = 5;
constexpr int RTMP_SEND_TIMEOUT_S = 5;
// A whole connect, from the TCP connect to the publish answer, seconds.
constexpr int RTMP_CONNECT_TIMEOUT_S = 10;
// Monotonic milliseconds, the clock of the send bound.
int64_t rtmp_monotonic_ms();
// Chunk size a link announces (Set Chunk Size) and sends with once it is
// connected: a picture goes out in a few writes rather than one per 128
// bytes.
constexpr uint32_t RTMP_OUT_CHUNK_SIZE = 4096;
// Bytes of the buffer every message body is built in.
constexpr uint32_t RTMP_BODY_BUFFER_BYTES = 0xA00000;

// Audio timestamps snap to 1024-sample steps (23.22 ms at 44.1 kHz) after
// the first eight messages; a jump of more than 999 ms re-bases.
struct AudioTsSmoothing {
    uint32_t startCount = 0;
    uint32_t base = 0;
    uint32_t frames = 0;
};
uint32_t rtmp_smooth_audio_ts(AudioTsSmoothing* s, uint32_t timestamp);

// The FLV video tag body of an Annex-B packet (4-byte start code first), as
// every channel sends it; empty when the packet cannot be sent.
std::vector<uint8_t> rtmp_video_tag_of(const uint8_t* packet, uint32_t length);

class CRTMPStream {
public:
    CRTMPStream();
    ~CRTMPStream();
    CRTMPStream(const CRTMPStream&) = delete;
    CRTMPStream& operator=(const CRTMPStream&) = delete;

    // The connect of this slot under way (null: none); cutConnect cuts it.
    // The connecting thread sets it back to null before the cut goes.
    void setConnectCut(RtmpConnectCut* cut);
    void cutConnect();
    // Installs an opened link; false (link untouched) when the channel has
    // one already.
    bool installLink(RtmpLink* link);
    bool hasLink();
    // Closes the link (a send blocked on it returns first) and clears
    // enabled; error, good-send and connected bytes are the caller's.
    int CRTMPStreamClose();
    // Publishes the stream header (the programme encoder's current SPS/PPS,
    // else the last pair that went through the send queue, else those of
    // "./output.h264"): 0 sent and enabled, -1.
    int InitCRTMPStream();
    // One Annex-B packet (4-byte start code first); 1 sent, 0 failed. tag:
    // the packet's FLV video tag body when the caller built it already (once
    // for every destination), else it is built here.
    uint8_t CRTMPVideoStreamSend(const uint8_t* packet, uint32_t length, uint64_t timestampMs,
                                 const std::vector<uint8_t>* tag = nullptr);
    uint8_t CRTMPAudioStreamSend(const uint8_t* frame, uint32_t length, uint64_t timestampMs);
    uint8_t CRTMPSilentAudioStreamSend(uint64_t timestampMs);

    // Message builders and senders; the caller holds the channel lock (the
    // public sends above take it).
    int SendMetadata(RTMPMetadata* meta);
    bool rtmp_sendh264_spec(RTMPMetadata* meta);
    bool rtmp_sendaac_spec();
    bool SendH264Packet(const uint8_t* data, uint32_t size, bool keyFrame, uint32_t timestamp);
    uint8_t SendAACPacket(const uint8_t* data, uint32_t size, uint32_t timestamp);
    int SendPacket(uint32_t type, const uint8_t* body, uint32_t size, uint32_t timestamp);
    // Compare the packet's first NAL unit with the stored SPS / PPS and store
    // it when it differs; true when changed.
    bool compareSpsInfo(const uint8_t* data, uint32_t length);
    bool comparePpsInfo(const uint8_t* data, uint32_t length);

    // The programme's frame rate, set by the controller before connecting
    // and at every take.
    std::atomic<uint32_t> frameRate{0};
    // 1 after InitCRTMPStream succeeded: the send thread sends only then.
    std::atomic<uint8_t> enabled{0};
    std::atomic<uint8_t> errorCount{0};
    std::atomic<uint8_t> goodCount{0};
    std::atomic<uint8_t> connected{0};
    // ms; the last real audio frame sent.
    std::atomic<uint64_t> lastAudioTimestamp{0};

    const RTMPMetadata& metadata() const { return meta_; }

    // Any thread: when a message has been on its way longer than the send
    // time-out, shuts the connection down so the send fails now; true when
    // it did (once per message).
    bool interruptIfOverdue(int64_t nowMs);

private:
    int publishHeader(const uint8_t* header, uint32_t length);
    int sendMessage(uint32_t type, const uint8_t* body, uint32_t size, uint32_t timestamp);

    std::mutex lock_;      // sends, closing
    std::mutex sockLock_;  // link_ and connectCut_ changes, interrupts and cuts
    RtmpLink* link_ = nullptr;
    RtmpConnectCut* connectCut_ = nullptr;  // guarded by sockLock_
    // When the message being sent must be out by (rtmp_monotonic_ms), 0 idle.
    std::atomic<int64_t> sendDeadline_{0};
    uint8_t* body_;
    RTMPMetadata meta_{};
    AudioTsSmoothing audioTs_;
};
