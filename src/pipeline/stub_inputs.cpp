// Placeholders for opening and capturing the device inputs until they are
// built. With no devices the results are those of the real code: a missing
// UVC camera counts as opened (black frames), a missing HDMI input does not.
#include <unistd.h>

#include <cstring>

#include "Globals.h"
#include "MediaState.h"
#include "ProcessServices.h"
#include "StartupCalls.h"

uint8_t MediaState::openInput() {
    noSignal = 1;
    bool uvc = strlen(info->device) > 11;
    orvx_printf("openInput %s (placeholder): no device\r\n", info->device);
    if (!videoState->pCodecCtx) {
        AVCodecContext* c = avcodec_alloc_context3(nullptr);
        c->width = 1920;
        c->height = 1080;
        c->codec_id = uvc ? AV_CODEC_ID_RAWVIDEO : AV_CODEC_ID_NONE;
        c->pix_fmt = uvc ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_NV12;
        videoState->pCodecCtx = c;
    }
    videoState->frameRate = 30;
    if (!uvc) {
        rawInput = 1;
        return 0;
    }
    videoState->videoStreamIndex = 0;
    videoState->codecId = AV_CODEC_ID_RAWVIDEO;
    initBlackData();
    return 1;
}

int MediaState::closeInput() { return 1; }
int MediaState::hotCloseInput() { return 1; }
int MediaState::changeFormats() { return rawInput ? 0 : (hotCloseRequest = 1, 1); }
int MediaState::reInitMppEnc() {
    orvx_printf("reInitMppEnc (placeholder)\r\n");
    return 1;
}

void VideoState::video_play(MediaState* ms) {
    usleep(200 * 1000);
    ms->started = 1;
}

static void* capture_placeholder(const char* name) {
    orvx_printf("%s (placeholder)\r\n", name);
    return nullptr;
}
void* capture_thread_0(void*) { return capture_placeholder("capture_thread_0"); }
void* capture_thread_1(void*) { return capture_placeholder("capture_thread_1"); }
void* capture_thread_2(void*) { return capture_placeholder("capture_thread_2"); }
void* capture_thread_3(void*) { return capture_placeholder("capture_thread_3"); }
