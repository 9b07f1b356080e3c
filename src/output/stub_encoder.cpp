// Placeholder for the H.264 encoder until it is built: init_mpp_enc and
// mpp_close_enc only log, so an input slot's configuration can be seen.
// getMppEncodeFormat is the encoder's input-format choice, which the input
// slots need for their configuration rule.
#include "MppEncoder.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"

uint32_t getMppEncodeFormat(int32_t pixFmt, int32_t codecId, int32_t rotation, int32_t scaled) {
    const int32_t kH264 = 27, kNv12 = 23;
    if (cmdInfo.mode.load() == 1) return 0;
    if (rotation != 0) {
        if (codecId == kH264 || pixFmt == kNv12) return 8;
        return 0;
    }
    if (codecId == kH264 || pixFmt == kNv12) return 0;
    switch (pixFmt) {
        case 0: case 1: case 4: case 12: case 13:
            return scaled ? 0 : 8;
        default:
            return 8;
    }
}

void init_mpp_enc(EncoderContext* enc) {
    orvx_printf("init_mpp_enc %ux%u fmt %u gop %u fps %u bps %u (placeholder)\r\n", enc->width, enc->height,
                enc->fmt, enc->gop, enc->fps, enc->bps);
}

void mpp_close_enc(EncoderContext* enc) {
    pthread_mutex_lock(&enc->lock);
    pthread_mutex_unlock(&enc->lock);
}
