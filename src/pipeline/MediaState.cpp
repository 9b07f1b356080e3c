#include "MediaState.h"

#include <cstdlib>
#include <cstring>

VideoState::VideoState() : packetQueue(new PacketQueue()) {}

VideoState::~VideoState() {
    delete packetQueue;
    avcodec_free_context(&pCodecCtx);
}

MediaState::MediaState(const char* path, devInfo* inf, INPUT_DEVICE_TYPE_T k)
    : videoState(new VideoState()), info(inf), kind(k) {
    devicePath = path ? strdup(path) : nullptr;
    blackYuyv = static_cast<uint8_t*>(malloc(BLACK_YUYV_BYTES));
    blackNv12 = static_cast<uint8_t*>(malloc(BLACK_NV12_BYTES));
}

MediaState::~MediaState() {
    free(blackYuyv);
    free(blackNv12);
    free(devicePath);
    delete videoState;
}

void MediaState::initBlackData() {
    AVCodecContext* c = videoState->pCodecCtx;
    uint32_t w = c ? (uint32_t)c->width : 1920;
    uint32_t h = c ? (uint32_t)c->height : 1080;
    // The black buffers hold at most 1920x1080; a larger size never reaches them.
    if (w > 1920 || h > 1080) {
        w = 1920;
        h = 1080;
    }
    blackYuyvSize = w * h * 2;
    for (uint32_t i = 0; i < blackYuyvSize; i += 2) {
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
