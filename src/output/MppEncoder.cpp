// H.264 encoder contexts of the input slots on the SoC's hardware encoder,
// and the per-frame encode of the programme input with its packet routing.
#include "MppEncoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

// Configures a hardware H.264 encoder for an input slot, then turns each picture waiting in its
// input buffer into a packet and hands that on. init_mpp_enc builds the MPP context, configuration
// and buffer and stores them in the EncoderContext only when every step worked; mpp_close_enc
// takes them down again. In between, process_image_enc sends the buffer through the encoder and
// route_packet picks the packet's destination. enc->lock keeps encoding, IDR requests, header
// reads and closing apart, and null handles mark a context that must not be called.
#define MODULE_TAG "mpi_dec_test"
#include "mpp.h"

#include "CNDIStream.h"
#include "Globals.h"
#include "MediaState.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "RecordState.h"
#include "RtmpPush.h"
#include "RtmpState.h"

namespace {

// The context keeps the API table as a void pointer, so the header needs no MPP types. The result
// is used without a check, so callers test enc->mpi first.
MppApi* api(const EncoderContext* enc) { return static_cast<MppApi*>(enc->mpi); }

// Adding 63 and clearing the low six bits rounds up to a multiple of 64: 720 becomes 783, then
// 768, while 1088 stays 1088.
uint32_t align64(uint32_t v) { return (v + 63) & ~63u; }

// One row of the configuration table in init_mpp_enc. u32 selects the unsigned setter for the key;
// the value is held signed and cast for that call.
struct Key {
    const char* name;
    int32_t value;
    bool u32;
};

// Where an encoded packet goes, first match wins: the start file while it is
// open, the recorder while recording, else the NDI or RTMP queue when that
// output runs.
void route_packet(RtmpState* r, const uint8_t* data, uint32_t len) {
    if (r->paramFile.load()) return;  // the start file has it; nothing else
    RecordState* rec = record_Main;
    if (rec && rec->recording.load() == 1) {
        // The key flag comes from scanning the packet itself for an IDR slice, not from the
        // encoder's state.
        rec->write_record_frame(data, (int)len, RECORD_TYPE_VIDEO, h264_packet_has_idr(data, len));
        return;
    }
    // The network outputs need both conditions: stream state 3 and an active output. Otherwise the
    // packet is dropped here.
    if (r->streamState.load() != 3 || r->outputActive.load() != 1) return;
    if (cmdInfo.pushType.load() == 4) {
        // The use object lives until the return, so it spans the write. get() can give null, hence
        // the test before running is read.
        NdiSenderUse use;
        if (use.get() && use.get()->running.load()) r->write_frame(data, (int)len);
        return;
    }
    if (rtmp_channels_in_use() > 0) r->write_frame(data, (int)len);
}

}  // namespace

// The order of the tests matters: mode 1 wins over everything, then rotation, then the source
// format. Rotation swaps the answer for H.264 and NV12 sources: unrotated they give 0, rotated 8.
// For pixFmt 0 with codecId 0 and no rotation, a scaled picture gives 0 and an unscaled one 8.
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

// YUYV takes two bytes a pixel, other formats are sized as 4:2:0 with one and a half. Strides 1280
// and 720 count as 1280 x 768 = 983040 pixels, so NV12 needs 1474560 bytes. The sum is done in 64
// bits so that a size beyond 32 bits is noticed and reported as 0 instead of wrapping.
uint32_t mpp_enc_frame_size(uint32_t horStride, uint32_t verStride, uint32_t fmt) {
    uint64_t px = (uint64_t)align64(horStride) * align64(verStride);
    uint64_t bytes = fmt == MPP_FMT_YUV422_YUYV ? px * 2 : px * 3 / 2;
    return bytes > 0xFFFFFFFFull ? 0 : (uint32_t)bytes;
}

bool codec_can_encode(uint32_t codecId) {
    return codecId == AV_CODEC_ID_NONE || codecId == AV_CODEC_ID_MJPEG || codecId == AV_CODEC_ID_RAWVIDEO ||
           codecId == AV_CODEC_ID_H264;
}

// Takes no lock and releases no earlier encoder: the handles in enc are overwritten on success and
// on failure alike. A configured context therefore has to go through mpp_close_enc first, and
// nobody else may use it meanwhile.
int init_mpp_enc(EncoderContext* enc) {
    MPP_RET ret = MPP_OK;
    MppApi* mpi = nullptr;
    MppBuffer buf = nullptr;
    MppCtx ctx = nullptr;
    MppEncCfg cfg = nullptr;
    enc->type = MPP_VIDEO_CodingAVC;
    enc->hor_stride = align16(enc->width);
    enc->ver_stride = align16(enc->height);
    orvx_printf("mpp_enc_data->fmt=%d\r\n", (int)enc->fmt);
    orvx_printf("mpp_enc_data->hor_stride=%d,mpp_enc_data->ver_stride=%d\r\n", (int)enc->hor_stride,
                (int)enc->ver_stride);
    enc->frame_size = mpp_enc_frame_size(enc->hor_stride, enc->ver_stride, enc->fmt);

    // 64-bit arithmetic: the largest rate (80 Mbit/s for NDI) times 17 still
    // fits 32 bits, a bad setting must not overflow.
    int64_t bps = enc->bps;
    // The permitted band is one sixteenth either side of the target: 8000000 bit/s gives a maximum
    // of 8500000 and a minimum of 7500000.
    int32_t bpsMax = (int32_t)std::min<int64_t>(bps * 17 / 16, 0x7FFFFFFF);
    int32_t bpsMin = (int32_t)(bps * 15 / 16);

    // The loop runs once; it exists so that a failing step can break to the shared clean-up below.
    // Until the end the new handles stay in locals, which that clean-up tests to release just what
    // was made.
    do {
        ret = mpp_buffer_get_with_tag(nullptr, &buf, enc->frame_size, MODULE_TAG, "init_mpp_enc");
        if (ret) {
            orvx_printf("failed to get buffer for input frame ret %d\n", ret);
            break;
        }
        ret = mpp_create(&ctx, &mpi);
        if (ret) {
            orvx_printf("mpp_create failed ret %d\n", ret);
            break;
        }
        ret = mpp_init(ctx, MPP_CTX_ENC, MPP_VIDEO_CodingAVC);
        if (ret) {
            orvx_printf("mpp_init failed ret %d\n", ret);
            break;
        }
        ret = mpp_enc_cfg_init(&cfg);
        if (ret) {
            mpp_err("mpp_enc_cfg_init failed ret %d\n", ret);
            break;
        }

        // These fields must be filled before the key table below is built, because the table
        // copies their values.
        enc->prep_cfg.width = (int32_t)enc->width;
        enc->prep_cfg.height = (int32_t)enc->height;
        enc->prep_cfg.hor_stride = (int32_t)enc->hor_stride;
        enc->prep_cfg.ver_stride = (int32_t)enc->ver_stride;
        enc->prep_cfg.format = (int32_t)enc->fmt;
        enc->prep_cfg.rotation = 0;  // rotation is done before the encoder
        enc->rc_cfg.mode = 1;        // CBR
        enc->rc_cfg.fps_in_flex = 0;
        // Rates are fractions, so 50 frames a second is 50 over 1. Input and output rates are
        // equal, so the encoder is not asked to convert the frame rate.
        enc->rc_cfg.fps_in_num = (int32_t)enc->fps;
        enc->rc_cfg.fps_in_denorm = 1;
        enc->rc_cfg.fps_out_flex = 0;
        enc->rc_cfg.fps_out_num = (int32_t)enc->fps;
        enc->rc_cfg.fps_out_denorm = 1;
        enc->rc_cfg.gop = (int32_t)enc->gop;
        enc->rc_cfg.bps_target = (int32_t)std::min<int64_t>(bps, 0x7FFFFFFF);
        enc->rc_cfg.bps_max = bpsMax;
        enc->rc_cfg.bps_min = bpsMin;

        const Key keys[] = {
            {"prep:width", enc->prep_cfg.width, false},
            {"prep:height", enc->prep_cfg.height, false},
            {"prep:hor_stride", enc->prep_cfg.hor_stride, false},
            {"prep:ver_stride", enc->prep_cfg.ver_stride, false},
            {"prep:format", enc->prep_cfg.format, false},
            {"prep:rotation", enc->prep_cfg.rotation, false},
            {"rc:mode", enc->rc_cfg.mode, false},
            {"rc:fps_in_flex", enc->rc_cfg.fps_in_flex, false},
            {"rc:fps_in_num", enc->rc_cfg.fps_in_num, false},
            {"rc:fps_in_denorm", enc->rc_cfg.fps_in_denorm, false},
            {"rc:fps_out_flex", enc->rc_cfg.fps_out_flex, false},
            {"rc:fps_out_num", enc->rc_cfg.fps_out_num, false},
            {"rc:fps_out_denorm", enc->rc_cfg.fps_out_denorm, false},
            {"rc:gop", enc->rc_cfg.gop, false},
            {"rc:drop_mode", 0, true},
            {"rc:drop_thd", 20, true},
            {"rc:drop_gap", 1, true},
            {"rc:bps_target", enc->rc_cfg.bps_target, false},
            {"rc:bps_max", enc->rc_cfg.bps_max, false},
            {"rc:bps_min", enc->rc_cfg.bps_min, false},
            {"rc:qp_init", 26, false},
            {"rc:qp_max", 51, false},
            {"rc:qp_min", 10, false},
            {"rc:qp_max_i", 51, false},
            {"rc:qp_min_i", 10, false},
            {"rc:qp_ip", 4, false},
            {"codec:type", MPP_VIDEO_CodingAVC, false},
            {"h264:profile", 77, false},  // Main
            {"h264:level", 42, false},
            {"h264:cabac_en", 1, false},
            {"h264:cabac_idc", 0, false},
            // A High-profile tool: under Main profile the encoder leaves it off.
            {"h264:trans8x8", 1, false},
        };
        // The first key that is refused ends the loop and leaves its error in ret.
        for (const Key& k : keys) {
            ret = k.u32 ? mpp_enc_cfg_set_u32(cfg, k.name, (RK_U32)k.value) : mpp_enc_cfg_set_s32(cfg, k.name, k.value);
            if (ret) {
                mpp_err("mpp_enc_cfg_set %s failed ret %d\n", k.name, ret);
                break;
            }
        }
        // The break inside the loop leaves only the for, so ret is tested again here to reach the
        // clean-up.
        if (ret) break;

        enc->split_mode = 0;
        enc->split_arg = 0;
        // The split settings come from the environment and default to 0; the split keys are set
        // only when a mode was given.
        mpp_env_get_u32("split_mode", &enc->split_mode, 0);
        mpp_env_get_u32("split_arg", &enc->split_arg, 0);
        if (enc->split_mode) {
            mpp_log("%p split_mode %d split_arg %d\n", ctx, (int)enc->split_mode, (int)enc->split_arg);
            mpp_enc_cfg_set_s32(cfg, "split:mode", (RK_S32)enc->split_mode);
            mpp_enc_cfg_set_s32(cfg, "split:arg", (RK_S32)enc->split_arg);
        }

        // The keys so far only changed cfg; this call hands them to the encoder.
        ret = mpi->control(ctx, MPP_ENC_SET_CFG, cfg);
        if (ret) {
            mpp_err("mpi control enc set cfg failed ret %d\n", ret);
            break;
        }
        enc->sei_mode = MPP_ENC_SEI_MODE_ONE_FRAME;
        RK_S32 sei = enc->sei_mode;
        ret = mpi->control(ctx, MPP_ENC_SET_SEI_CFG, &sei);
        if (ret) {
            orvx_printf("mpi control enc set sei cfg failed ret %d\n", ret);
            break;
        }
        // SPS and PPS are repeated at each IDR picture, so a receiver or file that begins at a
        // later IDR still finds them in the stream.
        enc->header_mode = MPP_ENC_HEADER_MODE_EACH_IDR;
        RK_S32 header = enc->header_mode;
        ret = mpi->control(ctx, MPP_ENC_SET_HEADER_MODE, &header);
        if (ret) {
            mpp_err("mpi control enc set header mode failed ret %d\n", ret);
            break;
        }
        // Reached only when every step succeeded. From here enc owns the handles, and
        // mpp_close_enc releases them.
        enc->ctx = ctx;
        enc->mpi = mpi;
        enc->cfg = cfg;
        enc->frm_buf = buf;
        enc->frm_ptr = mpp_buffer_get_ptr_with_caller(buf, "get_mpp_buffer_get_ptr_enc");
        return 0;
    } while (0);

    // Nothing is left half-made: no context, buffer or configuration.
    if (ctx) mpp_destroy(ctx);
    if (buf) mpp_buffer_put_with_caller(buf, "init_mpp_enc");
    if (cfg) mpp_enc_cfg_deinit(cfg);
    // Null handles are what the other functions test, so after a failure they treat this context
    // as unconfigured.
    enc->ctx = nullptr;
    enc->mpi = nullptr;
    enc->cfg = nullptr;
    enc->frm_buf = nullptr;
    enc->frm_ptr = nullptr;
    orvx_printf("init mpp failed!\n");
    return -1;
}

// The result is that of the mutex unlock, so it does not tell whether the encoder accepted the
// request or was even configured.
int setIdrNext(EncoderContext* enc) {
    pthread_mutex_lock(&enc->lock);
    if (enc->ctx && enc->mpi) api(enc)->control(enc->ctx, MPP_ENC_SET_IDR_FRAME, nullptr);
    return pthread_mutex_unlock(&enc->lock);
}

void mpp_close_enc(EncoderContext* enc) {
    pthread_mutex_lock(&enc->lock);
    // mpi marks a configured context. Clearing it below makes a second close do nothing.
    if (enc->mpi) {
        if (api(enc)->reset(enc->ctx)) orvx_printf("mpi->reset failed\n");
        if (enc->cfg) mpp_enc_cfg_deinit(enc->cfg);
        enc->cfg = nullptr;
        mpp_destroy(enc->ctx);
        enc->ctx = nullptr;
        enc->mpi = nullptr;
        // The buffer is given back after the context is destroyed, so the encoder is gone before
        // its input memory is.
        if (enc->frm_buf) mpp_buffer_put_with_caller(enc->frm_buf, "mpp_close_enc");
        enc->frm_buf = nullptr;
        enc->frm_ptr = nullptr;
    }
    pthread_mutex_unlock(&enc->lock);
}

// The picture encoded is the one in enc->frm_buf. The lock is held from the handle check to the
// return, so the encoder cannot be closed halfway and the packet's bytes stay valid while routed.
// Errors also return 1, so one bad frame does not end the caller's loop; 0 means only that the
// frame limit was reached.
int process_image_enc(const uint8_t*, uint32_t, RtmpState* r) {
    MediaState* src = r->source.load();
    if (!src) return 1;
    EncoderContext* enc = &src->mppEncData;
    pthread_mutex_lock(&enc->lock);
    // An encoder whose set-up failed is never called.
    if (!enc->ctx || !enc->mpi || !enc->frm_buf) {
        pthread_mutex_unlock(&enc->lock);
        return 1;
    }
    MppApi* mpi = api(enc);
    MppFrame frame = nullptr;
    if (mpp_frame_init(&frame)) {
        orvx_printf("mpp_frame_init failed\n");
        pthread_mutex_unlock(&enc->lock);
        return 1;
    }
    mpp_frame_set_width(frame, enc->width);
    mpp_frame_set_height(frame, enc->height);
    mpp_frame_set_hor_stride(frame, enc->hor_stride);
    mpp_frame_set_ver_stride(frame, enc->ver_stride);
    mpp_frame_set_fmt(frame, (MppFrameFormat)enc->fmt);
    mpp_frame_set_buffer(frame, enc->frm_buf);
    mpp_frame_set_eos(frame, enc->frm_eos);
    MPP_RET ret = mpi->encode_put_frame(enc->ctx, frame);
    // Releases the frame descriptor whether or not the put worked. The picture buffer stays with
    // enc for the next frame.
    mpp_frame_deinit(&frame);
    if (ret) {
        orvx_printf("mpp encode put frame failed\n");
        pthread_mutex_unlock(&enc->lock);
        return 1;
    }
    MppPacket packet = nullptr;
    ret = mpi->encode_get_packet(enc->ctx, &packet);
    if (ret) {
        orvx_printf("mpp encode get packet failed\n");
        pthread_mutex_unlock(&enc->lock);
        return 1;
    }
    // Success without a packet is possible; such a frame is logged and not counted.
    if (!packet) {
        orvx_printf("enc packet faild,goto start encode\r\n");
    } else {
        const uint8_t* data = static_cast<const uint8_t*>(mpp_packet_get_pos(packet));
        uint32_t len = (uint32_t)mpp_packet_get_length(packet);
        FILE* f = r->paramFile.load();
        if (f && len) fwrite(data, 1, len, f);
        // data points into the packet, so writing and routing must come before the packet is
        // released.
        route_packet(r, data, len);
        mpp_packet_deinit(&packet);
        r->frameCount.fetch_add(1);
    }
    uint32_t limit = r->firstPhaseLimit.load();
    uint32_t count = r->frameCount.load();
    // A limit of 0 means no limit, and stream state 3 ignores it. With a limit of 30, the call
    // that brings the count to 30 returns 0, as do later ones until the count, limit or state
    // changes.
    if (limit != 0 && count >= limit && r->streamState.load() != 3) {
        orvx_printf("encode max %d frames\n", (int)count);
        pthread_mutex_unlock(&enc->lock);
        return 0;
    }
    pthread_mutex_unlock(&enc->lock);
    return 1;
}

// Reads SPS+PPS of the programme input's encoder into out (feed thread).
static bool fetch_header(RtmpState* r, std::vector<uint8_t>* out, bool* controlFailed) {
    *controlFailed = false;
    MediaState* src = r->source.load();
    if (!src) return false;
    EncoderContext* enc = &src->mppEncData;
    bool ok = false;
    pthread_mutex_lock(&enc->lock);
    // type is set before set-up can fail, so it alone does not show a working encoder; the handles
    // are tested too.
    if (enc->type == MPP_VIDEO_CodingAVC && enc->ctx && enc->mpi) {
        MppPacket packet = nullptr;
        if (api(enc)->control(enc->ctx, MPP_ENC_GET_EXTRA_INFO, &packet)) {
            *controlFailed = true;
        } else if (packet) {
            const uint8_t* d = static_cast<const uint8_t*>(mpp_packet_get_pos(packet));
            // Copied while the lock is held, so the caller's bytes do not depend on the encoder
            // staying open. An empty packet clears out and gives false.
            out->assign(d, d + mpp_packet_get_length(packet));
            ok = !out->empty();
        }
    }
    pthread_mutex_unlock(&enc->lock);
    return ok;
}

// A failed control call and a missing encoder both come back as a plain false here.
bool programme_encoder_header(std::vector<uint8_t>* out) {
    bool failed = false;
    return fetch_header(&rtmp_Main, out, &failed);
}

// Returns 0 once the header was passed to the start file, and 1 when flag is 0, no header was
// available or no file is open. The write happens after fetch_header released the encoder lock, so
// a slow disk does not hold up encoding through it.
int RtmpState::write_header(RtmpState* r, char flag) {
    if (!flag) return 1;
    std::vector<uint8_t> header;
    bool failed = false;
    if (!fetch_header(r, &header, &failed)) {
        if (failed) orvx_printf("mpi control enc get extra info failed\n");
        return 1;
    }
    FILE* f = r->paramFile.load();
    if (!f) return 1;
    fwrite(header.data(), 1, header.size(), f);
    return 0;
}
