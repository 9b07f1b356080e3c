// Packets, frames, buffers and buffer groups, the environment table and the
// log channel.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mpp_internal.h"
#include "../standin_log.h"

using namespace mpp_standin;

namespace mpp_standin {

// Implements the objects behind the library's handles: packets, frames, reference-counted buffers
// and the groups that recycle them, plus a table of numeric settings and the log output. Entry
// points turn an opaque handle into its object through checked(), which compares a tag, so a null
// or mismatched handle ends in an error code or a zero value. Buffers leave a group through
// group_take and come back in buffer_unref when their last reference goes. A group's counters and
// idle list are guarded by its lock, and each buffer that is out holds a reference on its group,
// which therefore outlives its own put until the last buffer is back.
static void vlog(const char* tag, const char* fmt, va_list ap) {
    char line[1024];
    int n = snprintf(line, sizeof line, "%s: ", tag ? tag : "mpp");
    if (n < 0) n = 0;
    // A tag that fills the line by itself leaves no room for the message, so the formatting is
    // skipped rather than given a negative length.
    if ((size_t)n < sizeof line) vsnprintf(line + n, sizeof line - n, fmt, ap);
    // One message is one line, also when its format has no line end: a
    // line left open would wait in the log for the next message.
    size_t len = strlen(line);
    if (len == 0 || line[len - 1] != '\n') {
        // A full line has 1023 characters, leaving no room for the line end: len becomes 1022, so
        // the last character gives way to the newline and the terminator lands on index 1023.
        if (len + 1 >= sizeof line) len = sizeof line - 2;
        line[len] = '\n';
        line[len + 1] = '\0';
    }
    standin_log(stderr, line);  // one call per message, so lines of threads do not mix
}

void log_err(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog("mpp", fmt, ap);
    va_end(ap);
}

// A null handle gives null silently, since null is an ordinary argument; a handle with another tag
// is logged first. Callers therefore need only one null test for both cases. Objects get their tag
// zeroed just before they are deleted.
template <typename T>
static T* checked(void* h, uint32_t tag, const char* what) {
    if (!h) return nullptr;
    T* o = static_cast<T*>(h);
    if (o->tag != tag) {
        log_err("invalid %s handle %p\n", what, h);
        return nullptr;
    }
    return o;
}

// Each object type has its own tag, so a frame passed where a packet is expected is refused
// instead of being read with the wrong layout.
Packet* as_packet(MppPacket p) { return checked<Packet>(p, TAG_PACKET, "packet"); }
Frame* as_frame(MppFrame f) { return checked<Frame>(f, TAG_FRAME, "frame"); }
Buffer* as_buffer(MppBuffer b) { return checked<Buffer>(b, TAG_BUFFER, "buffer"); }
Group* as_group(MppBufferGroup g) { return checked<Group>(g, TAG_GROUP, "buffer group"); }
EncCfg* as_cfg(MppEncCfg c) { return checked<EncCfg>(c, TAG_CFG, "encoder config"); }

// Touches neither the group's counters nor its idle list: the caller must take the buffer off the
// list and adjust the counts itself.
static void free_buffer_memory(Buffer* b) {
    b->tag = 0;
    free(b->ptr);
    delete b;
}

// Returns zeroed memory aligned to 64 bytes, or null when the allocation fails. A size of 0 still
// allocates one byte, so ptr is a real address while the recorded size stays 0.
static Buffer* alloc_buffer(size_t size) {
    void* p = nullptr;
    if (posix_memalign(&p, 64, size ? size : 1) != 0) return nullptr;
    memset(p, 0, size);
    Buffer* b = new Buffer;
    b->ptr = static_cast<uint8_t*>(p);
    b->size = size;
    return b;
}

Group* group_new() { return new Group; }

void group_ref(Group* g) {
    std::lock_guard<std::mutex> l(g->lock);
    g->refs++;
}

// The result is taken under the lock but acted on after it is released, because the mutex is part
// of the group and must not be destroyed while held.
void group_unref(Group* g) {
    bool last;
    {
        std::lock_guard<std::mutex> l(g->lock);
        last = --g->refs == 0;
    }
    if (!last) return;
    // Only idle buffers can be left here: one still in use would hold a reference and the count
    // could not have reached zero.
    for (Buffer* b : g->free) free_buffer_memory(b);
    g->tag = 0;
    delete g;
}

// Hands out a buffer with one reference, reusing the first idle one that is large enough. Returns
// null when the limit is reached with nothing idle to replace, or when memory runs out. A reused
// buffer keeps its old contents; only a newly allocated one is zeroed.
Buffer* group_take(Group* g, size_t size) {
    std::lock_guard<std::mutex> l(g->lock);
    // The group's minimum wins over a smaller request: with minSize 4096, a request for 1000 bytes
    // looks for, and if need be allocates, 4096.
    size_t want = size > g->minSize ? size : g->minSize;
    Buffer* b = nullptr;
    for (size_t i = 0; i < g->free.size(); i++) {
        if (g->free[i]->size >= want) {
            b = g->free[i];
            g->free.erase(g->free.begin() + i);
            break;
        }
    }
    if (!b) {
        // Buffers in use and idle ones both count towards the limit; a limit of 0 means none. With
        // limit 4, three in use and one idle but too small, the idle one is freed and a larger one
        // takes its place. With four in use the call fails.
        int total = g->inUse + (int)g->free.size();
        if (g->limit > 0 && total >= g->limit) {
            if (g->free.empty()) return nullptr;
            free_buffer_memory(g->free.back()); // too small: make room for one that fits
            g->free.pop_back();
        }
        b = alloc_buffer(want);
        if (!b) return nullptr;
        b->group = g;
    }
    b->refs.store(1);
    // Stamped so that buffer_unref can tell whether the group was cleared while this buffer was
    // out.
    b->generation = g->generation;
    g->inUse++;
    g->usedBytes += b->size;
    // Reference held for the buffer while it is out; buffer_unref gives it back through
    // group_unref.
    g->refs++;
    return b;
}

void buffer_ref(Buffer* b) { b->refs.fetch_add(1); }

void buffer_unref(Buffer* b) {
    // fetch_sub returns the count before the subtraction, so 1 means this call dropped the last
    // reference.
    if (b->refs.fetch_sub(1) != 1) return;
    Group* g = b->group;
    if (!g) {
        free_buffer_memory(b);
        return;
    }
    {
        std::lock_guard<std::mutex> l(g->lock);
        g->inUse--;
        // The size must be read before the branch below, which may free the buffer.
        g->usedBytes -= b->size;
        // Recycled only if the group still has its owner, was not cleared since the buffer was
        // taken, and would still accept its size. A buffer taken in generation 0 and returned in
        // generation 1 is freed.
        if (!g->ownerPut && b->generation == g->generation && b->size >= g->minSize)
            g->free.push_back(b);
        else
            free_buffer_memory(b);
    }
    // Must come after the scope above: group_unref takes the same lock and may delete the group.
    group_unref(g);
}

} // namespace mpp_standin

// ---------------------------------------------------------------- packets

extern "C" MPP_RET mpp_packet_init(MppPacket* packet, void* data, size_t size) {
    if (!packet) return MPP_ERR_NULL_PTR;
    Packet* p = new Packet;
    // The packet stores the pointer and copies nothing, so the caller's memory has to stay valid
    // while the packet is used. Position and length start out covering the whole block; null data
    // forces both sizes to 0.
    p->data = p->pos = static_cast<uint8_t*>(data);
    p->size = p->length = data ? size : 0;
    *packet = p;
    return MPP_OK;
}

extern "C" MPP_RET mpp_packet_deinit(MppPacket* packet) {
    if (!packet) return MPP_ERR_NULL_PTR;
    // The handle is read before the caller's variable is nulled, so a second deinit through the
    // same variable finds null and returns an error.
    Packet* p = as_packet(*packet);
    *packet = nullptr;
    if (!p) return MPP_ERR_NULL_PTR;
    // A packet that belongs to a context is left alone and the call still succeeds. The data block
    // is not freed in either case.
    if (!p->contextOwned) {
        p->tag = 0;
        delete p;
    }
    return MPP_OK;
}

extern "C" void mpp_packet_set_data(MppPacket packet, void* data) {
    // The setters are independent: changing the data pointer moves neither the position nor the
    // size, so a caller that swaps the block sets those as well.
    if (Packet* p = as_packet(packet)) p->data = static_cast<uint8_t*>(data);
}
extern "C" void mpp_packet_set_size(MppPacket packet, size_t size) {
    if (Packet* p = as_packet(packet)) p->size = size;
}
extern "C" void mpp_packet_set_pos(MppPacket packet, void* pos) {
    if (Packet* p = as_packet(packet)) p->pos = static_cast<uint8_t*>(pos);
}
extern "C" void mpp_packet_set_length(MppPacket packet, size_t length) {
    if (Packet* p = as_packet(packet)) p->length = length;
}
extern "C" void mpp_packet_set_eos(MppPacket packet) {
    if (Packet* p = as_packet(packet)) p->eos = 1;
}
extern "C" void mpp_packet_clr_eos(MppPacket packet) {
    if (Packet* p = as_packet(packet)) p->eos = 0;
}
extern "C" void* mpp_packet_get_data(const MppPacket packet) {
    Packet* p = as_packet(packet);
    return p ? p->data : nullptr;
}
extern "C" size_t mpp_packet_get_size(const MppPacket packet) {
    Packet* p = as_packet(packet);
    return p ? p->size : 0;
}
extern "C" void* mpp_packet_get_pos(const MppPacket packet) {
    Packet* p = as_packet(packet);
    return p ? p->pos : nullptr;
}
extern "C" size_t mpp_packet_get_length(const MppPacket packet) {
    Packet* p = as_packet(packet);
    return p ? p->length : 0;
}
extern "C" RK_U32 mpp_packet_get_eos(MppPacket packet) {
    Packet* p = as_packet(packet);
    return p ? p->eos : 0;
}

// ---------------------------------------------------------------- frames

extern "C" MPP_RET mpp_frame_init(MppFrame* frame) {
    if (!frame) return MPP_ERR_NULL_PTR;
    *frame = new Frame;
    return MPP_OK;
}

extern "C" MPP_RET mpp_frame_deinit(MppFrame* frame) {
    if (!frame) return MPP_ERR_NULL_PTR;
    Frame* f = as_frame(*frame);
    *frame = nullptr;
    if (!f) return MPP_ERR_NULL_PTR;
    // The frame holds its own reference on the attached buffer, which must be dropped here or the
    // buffer would never return to its group.
    if (f->buffer) buffer_unref(f->buffer);
    f->tag = 0;
    delete f;
    return MPP_OK;
}

// The getter returns a zero value of its type for a bad handle, so callers cannot tell that from a
// field that holds zero.
#define FRAME_FIELD(type, name, field)                          \
    extern "C" type mpp_frame_get_##name(const MppFrame frame) { \
        Frame* f = as_frame(frame);                             \
        return f ? f->field : type();                           \
    }
#define FRAME_SETTER(type, name, field)                                 \
    extern "C" void mpp_frame_set_##name(MppFrame frame, type value) {  \
        if (Frame* f = as_frame(frame)) f->field = value;               \
    }
FRAME_FIELD(RK_U32, width, width)
FRAME_SETTER(RK_U32, width, width)
FRAME_FIELD(RK_U32, height, height)
FRAME_SETTER(RK_U32, height, height)
FRAME_FIELD(RK_U32, hor_stride, horStride)
FRAME_SETTER(RK_U32, hor_stride, horStride)
FRAME_FIELD(RK_U32, ver_stride, verStride)
FRAME_SETTER(RK_U32, ver_stride, verStride)
FRAME_FIELD(MppFrameFormat, fmt, fmt)
FRAME_SETTER(MppFrameFormat, fmt, fmt)
FRAME_FIELD(RK_U32, eos, eos)
FRAME_SETTER(RK_U32, eos, eos)
FRAME_FIELD(RK_U32, info_change, infoChange)
FRAME_FIELD(RK_U32, errinfo, errinfo)
FRAME_FIELD(RK_U32, discard, discard)
FRAME_FIELD(size_t, buf_size, bufSize)

extern "C" MppBuffer mpp_frame_get_buffer(MppFrame frame) {
    Frame* f = as_frame(frame);
    // Borrowed pointer: no reference is added, so a caller that needs the buffer beyond the frame
    // must take one itself.
    return f ? f->buffer : nullptr;
}

extern "C" void mpp_frame_set_buffer(MppFrame frame, MppBuffer buffer) {
    Frame* f = as_frame(frame);
    if (!f) return;
    Buffer* b = as_buffer(buffer);
    // The new reference is taken before the old one is dropped. Setting the buffer the frame
    // already holds, with a count of 1, would otherwise free it in between. A null or invalid
    // handle detaches the current buffer.
    if (b) buffer_ref(b);
    if (f->buffer) buffer_unref(f->buffer);
    f->buffer = b;
}

// ---------------------------------------------------------------- buffers

extern "C" MPP_RET mpp_buffer_get_with_tag(MppBufferGroup group, MppBuffer* buffer, size_t size,
                                           const char* tag, const char* caller) {
    if (!buffer) return MPP_ERR_NULL_PTR;
    *buffer = nullptr;
    if (size == 0) return MPP_ERR_VALUE;
    Buffer* b;
    // Without a group the buffer stands alone: no limit applies and its memory is freed with the
    // last reference. The error tells the cases apart: MPP_NOK from a group, MPP_ERR_MALLOC
    // without one.
    if (group) {
        Group* g = as_group(group);
        if (!g) return MPP_ERR_NULL_PTR;
        b = group_take(g, size);
        if (!b) return MPP_NOK;
    } else {
        b = alloc_buffer(size);
        if (!b) return MPP_ERR_MALLOC;
    }
    *buffer = b;
    return MPP_OK;
}

extern "C" MPP_RET mpp_buffer_put_with_caller(MppBuffer buffer, const char* caller) {
    Buffer* b = as_buffer(buffer);
    if (!b) return MPP_ERR_NULL_PTR;
    buffer_unref(b);
    return MPP_OK;
}

extern "C" MPP_RET mpp_buffer_inc_ref_with_caller(MppBuffer buffer, const char* caller) {
    Buffer* b = as_buffer(buffer);
    if (!b) return MPP_ERR_NULL_PTR;
    buffer_ref(b);
    return MPP_OK;
}

extern "C" void* mpp_buffer_get_ptr_with_caller(MppBuffer buffer, const char* caller) {
    Buffer* b = as_buffer(buffer);
    return b ? b->ptr : nullptr;
}

extern "C" size_t mpp_buffer_get_size_with_caller(MppBuffer buffer, const char* caller) {
    Buffer* b = as_buffer(buffer);
    return b ? b->size : 0;
}

extern "C" MPP_RET mpp_buffer_group_get(MppBufferGroup* group, MppBufferType type,
                                        MppBufferMode mode, const char* tag,
                                        const char* caller) {
    if (!group) return MPP_ERR_NULL_PTR;
    *group = group_new();
    return MPP_OK;
}

extern "C" MPP_RET mpp_buffer_group_put(MppBufferGroup group) {
    Group* g = as_group(group);
    if (!g) return MPP_ERR_NULL_PTR;
    {
        std::lock_guard<std::mutex> l(g->lock);
        // The flag is set before the owner's reference is dropped, so buffers returned from now on
        // are freed instead of kept. While buffers keep the group alive, a second put is refused
        // and cannot drop a reference twice.
        if (g->ownerPut) return MPP_NOK;
        g->ownerPut = true;
    }
    group_unref(g);
    return MPP_OK;
}

extern "C" MPP_RET mpp_buffer_group_clear(MppBufferGroup group) {
    Group* g = as_group(group);
    if (!g) return MPP_ERR_NULL_PTR;
    std::lock_guard<std::mutex> l(g->lock);
    // Frees the idle buffers at once. Those in use stay valid and counted; the new generation
    // makes buffer_unref free them on return.
    g->generation++;
    for (Buffer* b : g->free) free_buffer_memory(b);
    g->free.clear();
    return MPP_OK;
}

extern "C" MPP_RET mpp_buffer_group_limit_config(MppBufferGroup group, size_t size, RK_S32 count) {
    Group* g = as_group(group);
    if (!g) return MPP_ERR_NULL_PTR;
    if (count < 0) return MPP_ERR_VALUE;
    std::lock_guard<std::mutex> l(g->lock);
    g->minSize = size;
    g->limit = count;
    // Drops idle buffers that the new minimum makes useless. The index moves on only when nothing
    // was erased, since erasing shifts the next element into its place. A lower count frees
    // nothing by itself; group_take applies it when it has to allocate.
    for (size_t i = 0; i < g->free.size();) {
        if (g->free[i]->size < size) {
            free_buffer_memory(g->free[i]);
            g->free.erase(g->free.begin() + i);
        } else {
            i++;
        }
    }
    return MPP_OK;
}

extern "C" size_t mpp_buffer_group_usage(MppBufferGroup group) {
    Group* g = as_group(group);
    if (!g) return 0;
    std::lock_guard<std::mutex> l(g->lock);
    // Counts buffers in use at their real size, which can exceed what was requested; idle ones are
    // not included.
    return g->usedBytes;
}

// ---------------------------------------------------------------- environment

namespace {
std::mutex g_envLock;
// Built on first use, so a call made during another file's static initialisation finds a
// constructed map. Callers must hold g_envLock for as long as they use the reference or an
// iterator.
std::map<std::string, RK_U32>& env_table() {
    static std::map<std::string, RK_U32> t;
    return t;
}
} // namespace

// Kept in our own table: setenv() while other threads call getenv() (FFmpeg,
// libc) is a data race.
extern "C" MPP_RET mpp_env_set_u32(const char* name, RK_U32 value) {
    if (!name) return MPP_ERR_NULL_PTR;
    std::lock_guard<std::mutex> l(g_envLock);
    env_table()[name] = value;
    return MPP_OK;
}

// A value set through mpp_env_set_u32 wins over the process environment, and the default comes
// last. A missing, empty or malformed variable is no error: the call returns MPP_OK with the
// default.
extern "C" MPP_RET mpp_env_get_u32(const char* name, RK_U32* value, RK_U32 default_value) {
    if (!name || !value) return MPP_ERR_NULL_PTR;
    {
        std::lock_guard<std::mutex> l(g_envLock);
        auto it = env_table().find(name);
        if (it != env_table().end()) {
            *value = it->second;
            return MPP_OK;
        }
    }
    const char* s = getenv(name);
    if (s && *s) {
        char* end = nullptr;
        unsigned long v = strtoul(s, &end, 0);
        // The whole text must be a number. Base 0 accepts prefixes: "0x10" gives 16 and "010"
        // gives 8, while "4k" stops at the k and falls back to the default.
        if (end && *end == '\0') {
            *value = (RK_U32)v;
            return MPP_OK;
        }
    }
    *value = default_value;
    return MPP_OK;
}

// ---------------------------------------------------------------- log

extern "C" void _mpp_log(const char* tag, const char* fmt, const char* caller, ...) {
    va_list ap;
    // The variable arguments follow caller, not fmt, so caller is the parameter va_start must name
    // although its value is not printed.
    va_start(ap, caller);
    vlog(tag, fmt, ap);
    va_end(ap);
}

extern "C" void _mpp_err(const char* tag, const char* fmt, const char* caller, ...) {
    va_list ap;
    va_start(ap, caller);
    vlog(tag, fmt, ap);
    va_end(ap);
}
