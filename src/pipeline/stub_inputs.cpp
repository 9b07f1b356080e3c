// Placeholders for the UVC camera input and the MPP decoder until they are
// built. With no cameras the results are those of the real code: a missing
// camera counts as opened and shows black.
#include <unistd.h>

#include "Globals.h"
#include "MediaState.h"
#include "ProcessServices.h"
#include "StartupCalls.h"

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

int change_uvc_input_param(devInfo* info) { return info ? 0 : -1; }

int init_mpp_dec(MediaState*, int codingType, int width, int height) {
    orvx_printf("init_mpp_dec type %d %dx%d (placeholder)\r\n", codingType, width, height);
    return 0;
}
void close_mpp_dec(MediaState*) {}

