// Test hooks of the codec stand-in. Not part of the device's codec library:
// only tests include this header.
#pragma once

#include "mpp.h"

#ifdef __cplusplus
extern "C" {
#endif

// The configuration the encoder runs with since its last successful
// MPP_ENC_SET_CFG (defaults filled in), readable with mpp_enc_cfg_get_*.
// The handle belongs to the context: valid until the next MPP_ENC_SET_CFG or
// mpp_destroy. MPP_ERR_STATE when the encoder is not configured.
MPP_RET mpp_standin_enc_get_applied_cfg(MppCtx ctx, MppEncCfg* cfg);

// The next `count` calls of decode_get_frame return `result` without a frame
// (e.g. MPP_ERR_TIMEOUT to exercise the caller's time-out handling).
MPP_RET mpp_standin_dec_inject_get_result(MppCtx ctx, RK_U32 count, MPP_RET result);

#ifdef __cplusplus
}
#endif

// Environment values read by mpp_init of a decoder (mpp_env_set_u32 or the
// process environment):
//   "mpp_dec_output_depth"  pictures and announcements the decoder holds for
//                           decode_get_frame before decode_put_packet refuses
//                           packets (default 4, at least 1).
