// H.264 decoding through the hardware decoder, and the router of its pictures.
#define MODULE_TAG "mpi_dec_test"
#include "MppDecoder.h"

#include <unistd.h>

#include "FrameRouter.h"
#include "Globals.h"
#include "MediaState.h"
#include "MonotonicClock.h"
#include "ProcessServices.h"

namespace {
// Unlike the retry count, which paces the wait for pictures, this value and the packet size are
// only copied into the creation command. The packet size then becomes the starting value of a
// high-water mark, and no buffer of that size is allocated here.
constexpr uint32_t kOutputNoConversion = 0x1000f;
constexpr uint32_t kPacketSize = 4096;
constexpr int kBufferGroupLimit = 24;
constexpr int kGetFrameTimeoutRetries = 5;

// Releases whatever the creation steps made so far; the context is left
// "not created".
void release_decoder(MpiDecLoopData_Dec* d) {
    // Each handle is tested before it is freed, so this works after a failure at any creation step
    // and does nothing on a context that is already empty. The buffer group goes after the
    // decoder, because the decoder was handed that group for its output pictures.
    if (d->packet) mpp_packet_deinit(&d->packet);
    if (d->frame) mpp_frame_deinit(&d->frame);
    if (d->ctx) mpp_destroy(d->ctx);
    d->ctx = nullptr;
    d->mpi = nullptr;
    if (d->frm_grp) mpp_buffer_group_put(d->frm_grp);
    d->frm_grp = nullptr;
    d->created = false;
}

// A stream-format change: give the decoder a buffer group of 24 buffers of
// the announced size (or empty the one it has) and confirm. False ends the
// taking of frames.
bool handle_info_change(MpiDecLoopData_Dec* d, MppFrame frame) {
    MppCtx ctx = d->ctx;
    MppApi* mpi = d->mpi;
    RK_U32 width = mpp_frame_get_width(frame);
    RK_U32 height = mpp_frame_get_height(frame);
    RK_U32 hor = mpp_frame_get_hor_stride(frame);
    RK_U32 ver = mpp_frame_get_ver_stride(frame);
    size_t bufSize = mpp_frame_get_buf_size(frame);
    mpp_log("%p decode_get_frame get info changed found\n", ctx);
    mpp_log("%p decoder require buffer w:h [%d:%d] stride [%d:%d] buf_size %d", ctx, (int)width, (int)height,
            (int)hor, (int)ver, (int)bufSize);
    MPP_RET ret;
    // The group is created and attached to the decoder at the first format change only. Later
    // changes keep the same handle and just empty it, so the decoder needs no second attach.
    if (!d->frm_grp) {
        ret = mpp_buffer_group_get_internal(&d->frm_grp, MPP_BUFFER_TYPE_ION);
        if (ret) {
            mpp_err("%p get mpp buffer group failed ret %d\n", ctx, ret);
            return false;
        }
        ret = mpi->control(ctx, MPP_DEC_SET_EXT_BUF_GROUP, d->frm_grp);
        if (ret) {
            mpp_err("%p set buffer group failed ret %d\n", ctx, ret);
            return false;
        }
    } else {
        ret = mpp_buffer_group_clear(d->frm_grp);
        if (ret) {
            mpp_err("%p clear buffer group failed ret %d\n", ctx, ret);
            return false;
        }
    }
    // Runs for a new group and an emptied one alike, since the announced buffer size may differ
    // from the previous one.
    ret = mpp_buffer_group_limit_config(d->frm_grp, bufSize, kBufferGroupLimit);
    if (ret) {
        mpp_err("%p limit buffer group failed ret %d\n", ctx, ret);
        return false;
    }
    // The decoder holds back further pictures until this confirmation, so it must come after the
    // group is attached and limited.
    ret = mpi->control(ctx, MPP_DEC_SET_INFO_CHANGE_READY, nullptr);
    if (ret) {
        mpp_err("%p info change ready failed ret %d\n", ctx, ret);
        return false;
    }
    return true;
}
}  // namespace

// Closes, wipes and refills the slot's context, then leaves creation to mpi_dec_decode. The
// context is allocated once and reused, so a pointer to it stays valid across re-opens. An
// unsupported type returns with created still false, which turns later decode and close calls into
// no-ops.
int init_mpp_dec(MediaState* ms, int codingType, int width, int height) {
    if (!ms) return MPP_ERR_NULL_PTR;
    if (!ms->mppDec) ms->mppDec = new MpiDecLoopData_Dec;
    MpiDecLoopData_Dec* d = ms->mppDec;
    close_mpp_dec(d);  // a decoder left from before is never leaked
    *d = MpiDecLoopData_Dec{};
    d->ms = ms;
    if (codingType != MPP_VIDEO_CodingAVC && codingType != MPP_VIDEO_CodingMJPEG) {
        mpp_err("coding type %d not supported\n", codingType);
        return MPP_NOK;
    }
    MpiDecTestCmd& cmd = d->cmd;
    cmd.format = kOutputNoConversion;
    cmd.pkt_size = kPacketSize;
    cmd.width = (uint32_t)width;
    cmd.height = (uint32_t)height;
    cmd.type = (MppCodingType)codingType;
    cmd.debug = 0;
    // H.264 gets 1. MJPEG passes the type check above but gets 0 here, and mpi_dec_decode then
    // rejects it with MPP_NOK.
    cmd.simple = codingType != MPP_VIDEO_CodingMJPEG ? 1 : 0;
    mpp_log("cmd parse result:\n");
    mpp_log("width      : %4d\n", (int)cmd.width);
    mpp_log("height     : %4d\n", (int)cmd.height);
    mpp_log("type       : %d\n", (int)cmd.type);
    mpp_log("debug flag : %x\n", cmd.debug);
    mpp_log("max frames : %d\n", (int)cmd.frame_num);
    mpp_env_set_u32("mpi_debug", cmd.debug);
    return mpi_dec_decode(d);
}

// Creation. Stops at the first failing step: a later step would use what the
// failed one did not make (the API table after a failed create).
int mpi_dec_decode(MpiDecLoopData_Dec* d) {
    if (!d) return MPP_ERR_NULL_PTR;
    mpp_log("mpi_dec start\n");
    // The command and the owner are saved first because the reset below wipes the whole context,
    // and both are put back afterwards.
    MpiDecTestCmd cmd = d->cmd;
    MediaState* ms = d->ms;
    release_decoder(d);
    *d = MpiDecLoopData_Dec{};
    d->cmd = cmd;
    d->ms = ms;
    if (!cmd.simple) {
        // Only H.264 is decoded here; MJPEG goes through libavcodec.
        mpp_err("coding type %d needs the frame mode, not supported\n", (int)cmd.type);
        return MPP_NOK;
    }
    MPP_RET ret = mpp_packet_init(&d->packet, nullptr, 0);
    if (ret) {
        mpp_err("mpp_packet_init failed\n");
        release_decoder(d);
        return ret;
    }
    ret = mpp_create(&d->ctx, &d->mpi);
    if (ret || !d->ctx || !d->mpi) {
        mpp_err("mpp_create failed\n");
        d->ctx = nullptr;
        release_decoder(d);
        // A create call that reports success without giving both handles must still return
        // non-zero, because callers take 0 as a usable decoder.
        return ret ? ret : MPP_ERR_NULL_PTR;
    }
    mpp_log("%p mpi_dec_test decoder test start w %d h %d type %d\n", d->ctx, (int)cmd.width, (int)cmd.height,
            (int)cmd.type);
    // Split mode lets the decoder's own parser find the picture boundaries, so packets may be cut
    // anywhere in the stream. It has to be set between create and init.
    RK_U32 split = 1;
    ret = d->mpi->control(d->ctx, MPP_DEC_SET_PARSER_SPLIT_MODE, &split);
    if (ret) {
        mpp_err("%p mpi->control failed\n", d->ctx);
        release_decoder(d);
        return ret;
    }
    // (An output time-out would be set here; none is configured.)
    ret = mpp_init(d->ctx, MPP_CTX_DEC, cmd.type);
    if (ret) {
        mpp_err("%p mpp_init failed\n", d->ctx);
        release_decoder(d);
        return ret;
    }
    d->packet_size = cmd.pkt_size;
    d->frame_num = cmd.frame_num;
    // Set last, once nothing can fail any more, because decode_simple and close_mpp_dec use the
    // handles on the strength of this flag alone.
    d->created = true;
    return MPP_OK;
}

// Alternates between offering the packet and draining finished pictures until the packet is
// accepted, so taking pictures out can make room for input. Pictures go to the owner of the
// routing context, while the counters and the buffer group belong to d. The result is that of the
// last put; errors while fetching pictures are only logged.
int decode_simple(MpiDecLoopData_Dec* d, const uint8_t* buf, uint32_t size, MpiDecLoopData_Dec* routing) {
    if (!d || !buf || size == 0 || !d->created) return 0;
    MppCtx ctx = d->ctx;
    MppApi* mpi = d->mpi;
    MppPacket packet = d->packet;
    d->buf = const_cast<uint8_t*>(buf);
    // Only ever grows: starting at 4096, a packet of 10000 bytes raises it to 10000 and a later
    // one of 500 leaves it there.
    if (size > d->packet_size) d->packet_size = size;
    // The one packet object is reused for every call, so data, size, position and length are all
    // set again; otherwise the read position of the previous packet would remain.
    mpp_packet_set_data(packet, d->buf);
    mpp_packet_set_size(packet, size);
    mpp_packet_set_pos(packet, d->buf);
    mpp_packet_set_length(packet, size);
    if (d->eos) mpp_packet_set_eos(packet);

    MPP_RET ret = MPP_OK;
    bool pktDone = false;
    bool frmEos = false;
    const int64_t start = monotonic_ms();
    for (;;) {
        if (!pktDone) {
            ret = mpi->decode_put_packet(ctx, packet);
            if (ret == MPP_OK) pktDone = true;
        }
        bool gotFrame;
        do {
            gotFrame = false;
            MppFrame frame = nullptr;
            MPP_RET gr;
            // Five retries of 2 ms make six attempts, about 10 ms of waiting, before this round of
            // draining ends.
            int retries = kGetFrameTimeoutRetries;
            for (;;) {
                gr = mpi->decode_get_frame(ctx, &frame);
                if (gr != MPP_ERR_TIMEOUT) break;
                if (retries-- > 0) {
                    usleep(2000);
                    continue;
                }
                mpp_err("%p decode_get_frame failed too much time\n", ctx);
                break;
            }
            if (gr == MPP_ERR_TIMEOUT) break;
            if (gr != MPP_OK) {
                mpp_err("%p decode_get_frame failed ret %d\n", ctx, gr);
                break;
            }
            if (frame) {
                bool ok = true;
                if (mpp_frame_get_info_change(frame)) {
                    ok = handle_info_change(d, frame);
                } else if (mpp_frame_get_buffer(frame) || !mpp_frame_get_eos(frame)) {
                    // Pictures with errors count here too, so the frame limit covers them. A frame
                    // that has no buffer and only marks the end of the stream is not counted.
                    d->frame_count++;
                    if (mpp_frame_get_errinfo(frame) == 0 && mpp_frame_get_discard(frame) == 0)
                        dump_mpp_frame_to_queue(routing, frame);
                    else
                        d->error_count++;
                }
                // The end mark is read before the frame is released, and the release comes before
                // the break below, so a failed format change does not leak the frame.
                frmEos = mpp_frame_get_eos(frame) != 0;
                mpp_frame_deinit(&frame);
                if (!ok) break;
                gotFrame = true;
            }
            if (d->frm_grp) {
                size_t usage = mpp_buffer_group_usage(d->frm_grp);
                if (usage > d->max_usage) d->max_usage = usage;
            }
            if (frmEos) {
                mpp_log("%p found last packet\n", ctx);
                break;
            }
            if (d->frame_num > 0 && d->frame_count >= d->frame_num) break;
            if (task_quit.load()) break;
            // After the last packet, pictures may still be on their way. Polling goes on every 10
            // ms until the end mark arrives or 1000 ms have passed since the call began.
            if (d->eos && pktDone && !frmEos && monotonic_ms() - start < MPP_DEC_PUT_GIVE_UP_MS) {
                usleep(10000);
                gotFrame = true;
            }
        } while (gotFrame);
        if (pktDone || task_quit.load()) break;
        // A decoder that never takes the packet must not hold the camera's
        // threads: give up on it after a bound.
        if (monotonic_ms() - start >= MPP_DEC_PUT_GIVE_UP_MS) {
            mpp_err("%p decode_put_packet refused a packet of %u bytes for %d ms, dropped\n", ctx, size,
                    MPP_DEC_PUT_GIVE_UP_MS);
            d->dropped_packets++;
            break;
        }
        // Gives the decoder time to free input space before the same packet is offered again. With
        // 3 ms a round, the 1000 ms bound allows roughly 330 offers at most.
        usleep(3000);
    }
    return ret;
}

// Does nothing for a context that was never fully created or is already closed, so repeated calls
// are harmless. A failed query or reset is only logged, and the handles are released either way.
void close_mpp_dec(MpiDecLoopData_Dec* d) {
    if (!d || !d->created) return;
    MppCtx ctx = d->ctx;
    MppDecQueryCfg query{};
    query.query_flag = 127;
    if (d->mpi->control(ctx, MPP_DEC_QUERY, &query)) {
        mpp_err("%p mpi->control query failed\n", ctx);
    } else {
        mpp_log("%p input %d pkt output %d frm decode %d frames\n", ctx, (int)query.in_pkt_cnt,
                (int)query.out_frm_cnt, (int)query.dec_frm_cnt);
    }
    if (d->mpi->reset(ctx)) mpp_err("%p mpi->reset failed\n", ctx);
    release_decoder(d);
}

void close_mpp_dec(MediaState* ms) {
    if (ms) close_mpp_dec(ms->mppDec);
}

// Checks one picture and passes it on as NV12 with its strides. Only the owner is taken from d, so
// the picture may come from another context's decoder. A picture that fails a check is dropped
// without telling the caller.
void dump_mpp_frame_to_queue(MpiDecLoopData_Dec* d, MppFrame frame) {
    if (!d || !d->ms || !frame) return;
    RK_U32 width = mpp_frame_get_width(frame);
    RK_U32 height = mpp_frame_get_height(frame);
    RK_U32 hor = mpp_frame_get_hor_stride(frame);
    RK_U32 ver = mpp_frame_get_ver_stride(frame);
    MppFrameFormat fmt = mpp_frame_get_fmt(frame);
    if (fmt != 0 && fmt != 4) {
        _mpp_err(MODULE_TAG, "not supported format %d\n", __FUNCTION__, (int)fmt);
        return;
    }
    MppBuffer buffer = mpp_frame_get_buffer(frame);
    if (!buffer) {
        orvx_printf("mpp dec frame get buffer faild\r\n");
        return;
    }
    const uint8_t* base = static_cast<const uint8_t*>(mpp_buffer_get_ptr(buffer));
    // Strides that do not fit the buffer would make the blit read past it.
    uint64_t need = (uint64_t)hor * ver * 3 / 2;
    // A 1920x1080 picture with strides 1920x1088 needs 1920 * 1088 * 3 / 2 = 3133440 bytes. The
    // sum is done in 64 bits so that large strides cannot wrap round to a small number and pass.
    if (!base || hor < width || ver < height || need > mpp_buffer_get_size(buffer)) {
        orvx_printf("mpp dec frame %ux%u stride %ux%u does not fit its buffer\r\n", width, height, hor, ver);
        return;
    }
    RouteSource s{base, width, height, hor, ver};
    route_nv12_frame(d->ms, s, ROUTER_MPP);
}
