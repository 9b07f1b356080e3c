// Placeholder for the RTMP channel until it is built: it "connects" to any
// rtmp:// address, needs the encoder start file for its header like the real
// channel, and counts the packets it is given.
#include <unistd.h>

#include <cstring>

#include "CRTMPStream.h"
#include "ProcessServices.h"
#include "RtmpState.h"

CRTMPStream::CRTMPStream() {}
CRTMPStream::~CRTMPStream() {}

uint8_t CRTMPStream::CRTMPStreamConnect(const char* url) {
    std::lock_guard<std::mutex> l(lock_);
    open_ = url && strncmp(url, "rtmp://", 7) == 0 && url[7] != '\0' && url[7] != '/';
    orvx_printf("CRTMPStreamConnect %s (placeholder)\r\n", rtmp_url_for_log(url).c_str());
    return open_ ? 1 : 0;
}

int CRTMPStream::CRTMPStreamClose() {
    std::lock_guard<std::mutex> l(lock_);
    open_ = false;
    enabled = 0;
    return 0;
}

int CRTMPStream::InitCRTMPStream() {
    std::lock_guard<std::mutex> l(lock_);
    if (!open_ || access(H264_PARAM_FILE, R_OK) != 0) return -1;
    enabled = 1;
    return 0;
}

uint8_t CRTMPStream::CRTMPVideoStreamSend(const uint8_t*, uint32_t length, uint64_t) {
    std::lock_guard<std::mutex> l(lock_);
    if (!open_ || length == 0) return 0;
    sentPackets.fetch_add(1);
    return 1;
}
