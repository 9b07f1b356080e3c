// Objects behind the stand-in's opaque handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mpp.h"

namespace mpp_standin {

// Each object starts with a tag so a handle of the wrong kind is refused
// rather than misread.
enum : uint32_t {
    TAG_PACKET = 0x4d50504b, // "MPPK"
    TAG_FRAME = 0x4d505046,
    TAG_BUFFER = 0x4d505042,
    TAG_GROUP = 0x4d505047,
    TAG_CFG = 0x4d505043,
    TAG_CTX = 0x4d505058,
};

struct Group;

struct Buffer {
    uint32_t tag = TAG_BUFFER;
    std::atomic<int> refs{1};
    uint8_t* ptr = nullptr;
    size_t size = 0;
    Group* group = nullptr; // null: a buffer of its own
    uint32_t generation = 0;
};

struct Group {
    uint32_t tag = TAG_GROUP;
    std::mutex lock;
    int refs = 1;              // the owner's handle plus one per buffer in use
    bool ownerPut = false;
    std::vector<Buffer*> free; // unused buffers kept for reuse
    int inUse = 0;
    size_t usedBytes = 0;
    size_t minSize = 0;
    int limit = 0;             // 0: no limit
    uint32_t generation = 0;
};

struct Packet {
    uint32_t tag = TAG_PACKET;
    uint8_t* data = nullptr;
    size_t size = 0;
    uint8_t* pos = nullptr;
    size_t length = 0;
    uint32_t eos = 0;
    std::vector<uint8_t> storage; // owned bytes (encoder output)
    bool contextOwned = false;    // handed out by a context that frees it itself
};

struct Frame {
    uint32_t tag = TAG_FRAME;
    uint32_t width = 0, height = 0, horStride = 0, verStride = 0;
    MppFrameFormat fmt = MPP_FMT_YUV420SP;
    Buffer* buffer = nullptr; // one reference held
    uint32_t eos = 0, infoChange = 0, errinfo = 0, discard = 0;
    size_t bufSize = 0;
};

struct EncCfg {
    uint32_t tag = TAG_CFG;
    std::map<std::string, int64_t> values; // keys set so far
};

// Helpers shared by the codec halves.
Packet* as_packet(MppPacket p);
Frame* as_frame(MppFrame f);
Buffer* as_buffer(MppBuffer b);
Group* as_group(MppBufferGroup g);
EncCfg* as_cfg(MppEncCfg c);

void buffer_ref(Buffer* b);
void buffer_unref(Buffer* b);
void group_ref(Group* g);
void group_unref(Group* g);
// A buffer of at least `size` bytes from the group; null when the group's
// limit is reached and none is free.
Buffer* group_take(Group* g, size_t size);
Group* group_new();

bool cfg_key_known(const std::string& key);
// Value of a key, or `dflt` when it was never set.
int64_t cfg_value(const EncCfg* c, const char* key, int64_t dflt);

void log_err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

inline uint32_t align16(uint32_t v) { return (v + 15u) & ~15u; }

} // namespace mpp_standin
