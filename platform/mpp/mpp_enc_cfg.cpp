// Encoder configuration: a table of "section:name" keys.
#include <cstring>

#include "mpp_internal.h"

using namespace mpp_standin;

namespace {

// Holds encoder settings as 64-bit integers under string keys, accepting through the C setters
// just the names in this table. Setters and getters funnel into cfg_set and cfg_get, which check
// handle and name before touching the map. Encoder::configure later reads the map through
// cfg_value, and that is where ranges are checked and defaults filled in.
const char* const kKeys[] = {
    "prep:width", "prep:height", "prep:hor_stride", "prep:ver_stride", "prep:format",
    "prep:rotation",
    "rc:mode", "rc:fps_in_flex", "rc:fps_in_num", "rc:fps_in_denorm", "rc:fps_out_flex",
    "rc:fps_out_num", "rc:fps_out_denorm", "rc:gop", "rc:drop_mode", "rc:drop_thd",
    "rc:drop_gap", "rc:bps_target", "rc:bps_max", "rc:bps_min", "rc:qp_init", "rc:qp_max",
    "rc:qp_min", "rc:qp_max_i", "rc:qp_min_i", "rc:qp_ip",
    "codec:type",
    "h264:profile", "h264:level", "h264:cabac_en", "h264:cabac_idc", "h264:trans8x8",
    "split:mode", "split:arg",
};

} // namespace

namespace mpp_standin {

bool cfg_key_known(const std::string& key) {
    for (const char* k : kKeys)
        if (key == k) return true;
    return false;
}

// Looks up without inserting, so an unset key stays distinct from a stored 0: at 30/1 fps an unset
// "rc:gop" becomes 60, while a stored 0 means no periodic IDR.
int64_t cfg_value(const EncCfg* c, const char* key, int64_t dflt) {
    auto it = c->values.find(key);
    return it == c->values.end() ? dflt : it->second;
}

} // namespace mpp_standin

static MPP_RET cfg_set(MppEncCfg cfg, const char* name, int64_t v) {
    EncCfg* c = as_cfg(cfg);
    // The name must be tested before cfg_key_known, which builds a std::string from it.
    if (!c || !name) return MPP_ERR_NULL_PTR;
    if (!cfg_key_known(name)) {
        log_err("unknown encoder config key \"%s\"\n", name);
        return MPP_NOK;
    }
    c->values[name] = v;
    return MPP_OK;
}

// A known key that was never set reads as 0 with MPP_OK, not as the default configure would use.
static MPP_RET cfg_get(MppEncCfg cfg, const char* name, int64_t* v) {
    EncCfg* c = as_cfg(cfg);
    if (!c || !name || !v) return MPP_ERR_NULL_PTR;
    if (!cfg_key_known(name)) return MPP_NOK;
    *v = cfg_value(c, name, 0);
    return MPP_OK;
}

extern "C" MPP_RET mpp_enc_cfg_init(MppEncCfg* cfg) {
    if (!cfg) return MPP_ERR_NULL_PTR;
    *cfg = new EncCfg;
    return MPP_OK;
}

extern "C" MPP_RET mpp_enc_cfg_deinit(MppEncCfg cfg) {
    EncCfg* c = as_cfg(cfg);
    if (!c) return MPP_ERR_NULL_PTR;
    c->tag = 0;
    delete c;
    return MPP_OK;
}

extern "C" MPP_RET mpp_enc_cfg_set_s32(MppEncCfg cfg, const char* name, RK_S32 val) {
    return cfg_set(cfg, name, val);
}

extern "C" MPP_RET mpp_enc_cfg_set_u32(MppEncCfg cfg, const char* name, RK_U32 val) {
    return cfg_set(cfg, name, val);
}

extern "C" MPP_RET mpp_enc_cfg_get_s32(MppEncCfg cfg, const char* name, RK_S32* val) {
    if (!val) return MPP_ERR_NULL_PTR;
    int64_t v = 0;
    MPP_RET r = cfg_get(cfg, name, &v);
    // Written only on success, so an unknown key leaves the caller's variable unchanged.
    // 4294967295 stored through the unsigned setter reads back here as -1.
    if (r == MPP_OK) *val = (RK_S32)v;
    return r;
}

extern "C" MPP_RET mpp_enc_cfg_get_u32(MppEncCfg cfg, const char* name, RK_U32* val) {
    if (!val) return MPP_ERR_NULL_PTR;
    int64_t v = 0;
    MPP_RET r = cfg_get(cfg, name, &v);
    if (r == MPP_OK) *val = (RK_U32)v;
    return r;
}
