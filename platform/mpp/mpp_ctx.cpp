// Contexts and the API table.
#include "mpp_codec.h"
#include "mpp_standin.h"

using namespace mpp_standin;

namespace {

// Both codec pointers are null until mpp_init succeeds, which then sets exactly one of them. The
// calls below use that to tell whether they are valid for this context.
struct Ctx {
    uint32_t tag = TAG_CTX;
    std::mutex lock;
    bool inited = false;
    MppCtxType type = MPP_CTX_DEC;
    bool split = false; // may be set before mpp_init
    Decoder* dec = nullptr;
    Encoder* enc = nullptr;
};

// Reads the tag through the pointer, so the handle must still refer to live memory. A null handle
// is refused without a log line.
Ctx* as_ctx(MppCtx c) {
    if (!c) return nullptr;
    Ctx* x = static_cast<Ctx*>(c);
    if (x->tag != TAG_CTX) {
        log_err("invalid context handle %p\n", c);
        return nullptr;
    }
    return x;
}

// Handles are checked before locking because the lock lives inside the context. An encoder or a
// context not yet initialised gets MPP_ERR_STATE.
MPP_RET api_decode_put_packet(MppCtx ctx, MppPacket packet) {
    Ctx* c = as_ctx(ctx);
    Packet* p = as_packet(packet);
    if (!c || !p) return MPP_ERR_NULL_PTR;
    std::lock_guard<std::mutex> l(c->lock);
    if (!c->dec) return MPP_ERR_STATE;
    return c->dec->putPacket(p);
}

MPP_RET api_decode_get_frame(MppCtx ctx, MppFrame* frame) {
    Ctx* c = as_ctx(ctx);
    if (!c || !frame) return MPP_ERR_NULL_PTR;
    *frame = nullptr;
    // The output is cleared before this point, so a caller that gets an error from here on finds
    // NULL rather than an old frame.
    std::lock_guard<std::mutex> l(c->lock);
    if (!c->dec) return MPP_ERR_STATE;
    return c->dec->getFrame(frame);
}

MPP_RET api_encode_put_frame(MppCtx ctx, MppFrame frame) {
    Ctx* c = as_ctx(ctx);
    Frame* f = as_frame(frame);
    if (!c || !f) return MPP_ERR_NULL_PTR;
    std::lock_guard<std::mutex> l(c->lock);
    if (!c->enc) return MPP_ERR_STATE;
    return c->enc->putFrame(f);
}

MPP_RET api_encode_get_packet(MppCtx ctx, MppPacket* packet) {
    Ctx* c = as_ctx(ctx);
    if (!c || !packet) return MPP_ERR_NULL_PTR;
    *packet = nullptr;
    std::lock_guard<std::mutex> l(c->lock);
    if (!c->enc) return MPP_ERR_STATE;
    return c->enc->getPacket(packet);
}

MPP_RET api_reset(MppCtx ctx) {
    Ctx* c = as_ctx(ctx);
    if (!c) return MPP_ERR_NULL_PTR;
    std::lock_guard<std::mutex> l(c->lock);
    if (c->dec) return c->dec->reset();
    if (c->enc) return c->enc->reset();
    return MPP_ERR_STATE;
}

MPP_RET api_control(MppCtx ctx, MpiCmd cmd, MppParam param) {
    Ctx* c = as_ctx(ctx);
    if (!c) return MPP_ERR_NULL_PTR;
    std::lock_guard<std::mutex> l(c->lock);
    // Handled ahead of the codecs because it is valid before mpp_init: the value waits in the
    // context until Decoder::init receives it. With a decoder already present it is passed on at
    // once.
    if (cmd == MPP_DEC_SET_PARSER_SPLIT_MODE) {
        if (!param) return MPP_ERR_NULL_PTR;
        if (c->enc) return MPP_NOK;
        c->split = *static_cast<RK_U32*>(param) != 0;
        if (c->dec) c->dec->setSplit(c->split);
        return MPP_OK;
    }
    if (c->dec) return c->dec->control(cmd, param);
    if (c->enc) return c->enc->control(cmd, param);
    // Reached only while neither codec exists.
    log_err("control 0x%x before mpp_init\n", (unsigned)cmd);
    return MPP_ERR_STATE;
}

// Filled by position, so the order must match the fields of MppApi. All contexts share this one
// table, and callers must not free it.
MppApi g_api = {
    api_decode_put_packet, api_decode_get_frame, api_encode_put_frame,
    api_encode_get_packet, api_reset, api_control,
};

} // namespace

extern "C" MPP_RET mpp_create(MppCtx* ctx, MppApi** mpi) {
    if (!ctx || !mpi) return MPP_ERR_NULL_PTR;
    *ctx = new Ctx;
    *mpi = &g_api;
    return MPP_OK;
}

// Succeeds once per context. A failed attempt leaves inited false and no codec behind, so it may
// be repeated.
extern "C" MPP_RET mpp_init(MppCtx ctx, MppCtxType type, MppCodingType coding) {
    Ctx* c = as_ctx(ctx);
    if (!c) return MPP_ERR_NULL_PTR;
    std::lock_guard<std::mutex> l(c->lock);
    if (c->inited) return MPP_ERR_STATE;
    if (coding != MPP_VIDEO_CodingAVC) {
        log_err("coding type %d not supported\n", (int)coding);
        return MPP_NOK;
    }
    if (type == MPP_CTX_DEC) {
        RK_U32 depth = 4;
        mpp_env_get_u32("mpp_dec_output_depth", &depth, 4);
        Decoder* d = new Decoder;
        // A depth of 0 from the environment is raised to 1.
        MPP_RET r = d->init(c->split, depth < 1 ? 1 : depth);
        if (r != MPP_OK) {
            delete d;
            return r;
        }
        // Stored only after init succeeded, so the other calls never see a half-built decoder.
        c->dec = d;
    } else if (type == MPP_CTX_ENC) {
        c->enc = new Encoder; // the codec opens at MPP_ENC_SET_CFG
    } else {
        return MPP_ERR_VALUE;
    }
    c->type = type;
    c->inited = true;
    return MPP_OK;
}

// Takes no lock, since the lock is destroyed with the context. The caller must make sure that no
// other call on this context is running or still to come.
extern "C" MPP_RET mpp_destroy(MppCtx ctx) {
    Ctx* c = as_ctx(ctx);
    if (!c) return MPP_ERR_NULL_PTR;
    delete c->dec;
    delete c->enc;
    c->tag = 0;
    delete c;
    return MPP_OK;
}

// Hands out a pointer to the encoder's own configuration, not a copy: it ends with the context and
// must not be released by the caller. Before the codec is open the result is NULL with
// MPP_ERR_STATE.
extern "C" MPP_RET mpp_standin_enc_get_applied_cfg(MppCtx ctx, MppEncCfg* cfg) {
    Ctx* c = as_ctx(ctx);
    if (!c || !cfg) return MPP_ERR_NULL_PTR;
    std::lock_guard<std::mutex> l(c->lock);
    EncCfg* a = c->enc ? c->enc->applied() : nullptr;
    *cfg = a;
    return a ? MPP_OK : MPP_ERR_STATE;
}

// Needs an initialised decoder. A second call replaces the count and result of the first.
extern "C" MPP_RET mpp_standin_dec_inject_get_result(MppCtx ctx, RK_U32 count, MPP_RET result) {
    Ctx* c = as_ctx(ctx);
    if (!c) return MPP_ERR_NULL_PTR;
    std::lock_guard<std::mutex> l(c->lock);
    if (!c->dec) return MPP_ERR_STATE;
    c->dec->injectGetResult(count, result);
    return MPP_OK;
}
