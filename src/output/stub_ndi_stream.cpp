// Placeholder for the NDI output sender until it is built: it starts, counts
// the frames it is handed and drops them.
#include "CNDIStream.h"

#include "ProcessServices.h"

CNDIStream::CNDIStream(const char* name) {
    orvx_printf("CNDIStream %s (placeholder)\r\n", name ? name : "");
}

CNDIStream::~CNDIStream() {}

bool CNDIStream::initNdi(uint32_t width, uint32_t height, uint32_t, uint32_t ndiType, uint32_t, uint32_t,
                         uint32_t) {
    orvx_printf("initNdi %ux%u type %u (placeholder)\r\n", width, height, ndiType);
    // Kinds: 0 H.264, 1 raw UYVY, 2 raw NV12; no sender for any other.
    return width > 0 && height > 0 && ndiType <= 2;
}

bool CNDIStream::startNdi() {
    running = 1;
    return true;
}

void CNDIStream::pushVideo(const uint8_t*, uint32_t length, uint64_t, double) {
    if (!running.load()) return;
    pushedFrames.fetch_add(1);
    lastPushedLength = length;
}

uint32_t CNDIStream::getQueueSize() { return videoQueueLength.load(); }
