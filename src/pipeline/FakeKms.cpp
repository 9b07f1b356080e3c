/*
 * Stands in for a display device in memory, so output code can run without a monitor and its calls
 * can be inspected. Each FakeKmsDevice works on one process-wide Monitor guarded by a single lock.
 * A picture goes from createDumb and mapDumb, where the caller fills it, through addFbNv12 to
 * setCrtc or setPlane, which record the call with a sample of the pixels. setPlane can also copy
 * the picture to a shared file for a viewer. The fake_kms functions set up the monitor, inject
 * failures and read the record.
 */
#include "FakeKms.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "MonitorView.h"

namespace {

// Refers to its buffer by handle and does not own it. chromaOffset is the byte distance from the
// buffer's start to the interleaved chroma rows.
struct Fb {
    uint32_t width, height, handle, chromaOffset;
};

// The whole state of the fake. It belongs to the process and not to a device, so it survives
// closing or replacing a FakeKmsDevice.
struct Monitor {
    std::mutex lock;
    std::condition_variable planeCv;
    // installed says the fake is to be used at all; connected is only the plug state and may
    // change while installed stays true.
    bool installed = false;
    bool connected = false;
    std::vector<KmsMode> modes;
    uint64_t formatValue = 0;
    // Extra bytes per row, for testing callers that wrongly assume the pitch equals the width.
    uint32_t padding = 0;
    bool fail[(int)FakeKmsStep::Count] = {};
    // While true, setPlane blocks on planeCv.
    bool hold = false;
    // Keyed by handle. Adding other buffers does not move a vector's bytes, so addresses from
    // mapDumb stay valid until that buffer is destroyed.
    std::map<uint32_t, std::vector<uint8_t>> dumbs;
    std::map<uint32_t, uint32_t> pitches;
    std::map<uint32_t, Fb> fbs;
    // These only count up, so a destroyed buffer's handle is not soon given to a new one.
    uint32_t nextHandle = 1, nextFb = 100;
    std::vector<FakeKmsCall> calls;
    MonitorViewHeader* view = nullptr;  // HDMI_OUT_VIEW's mapping, once opened
    bool viewTried = false;
};

// The shared picture file named by HDMI_OUT_VIEW, mapped once; null without it.
MonitorViewHeader* monitor_view(Monitor& m) {
    if (m.viewTried) return m.view;
    // Set before the attempt, so a missing variable or a failed open is not tried again on each
    // frame.
    m.viewTried = true;
    const char* path = getenv("HDMI_OUT_VIEW");
    if (!path || !*path) return nullptr;
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return nullptr;
    // Starting from MAP_FAILED lets one test below cover both a failed ftruncate and a failed
    // mmap.
    void* p = MAP_FAILED;
    // The file gets its full size first, because touching a mapped page beyond the end of a file
    // raises SIGBUS. The mapping stays valid after the descriptor is closed.
    if (ftruncate(fd, (off_t)kMonitorViewBytes) == 0)
        p = mmap(nullptr, kMonitorViewBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    m.view = static_cast<MonitorViewHeader*>(p);
    memcpy(m.view->magic, "HDMIVIEW", 8);
    return m.view;
}

// Copies the shown part of an NV12 frame buffer into the shared picture.
void show_in_view(Monitor& m, const Fb& fb, uint32_t sx, uint32_t sy, uint32_t sw, uint32_t sh) {
    // The caller holds the monitor's lock, which also makes this the only writer of the view
    // within the process.
    MonitorViewHeader* v = monitor_view(m);
    if (!v) return;
    // One NV12 chroma pair covers 2x2 pixels, so position and size are rounded down to even: 5
    // becomes 4 and 1919 becomes 1918.
    sx &= ~1u;
    sy &= ~1u;
    sw &= ~1u;
    sh &= ~1u;
    const std::vector<uint8_t>& px = m.dumbs[fb.handle];
    const size_t pitch = m.pitches[fb.handle];
    // A picture that does not fit is skipped and the old one stays. The last test finds the end of
    // the chroma rows: for 1920x1080 with pitch 1920 and chroma at 2073600, the buffer needs
    // 2073600 + 540 * 1920 = 3110400 bytes.
    if (sw == 0 || sh == 0 || sw > kMonitorViewMaxWidth || sh > kMonitorViewMaxHeight || sx + sw > fb.width ||
        sy + sh > fb.height || fb.chromaOffset + (size_t)(sy + sh) / 2 * pitch > px.size())
        return;
    // The count goes from 4 to 5 while writing and to 6 when done. A reader that sees an odd
    // value, or different values before and after its copy, has to read again.
    uint32_t seq = v->seq.load(std::memory_order_relaxed);
    v->seq.store(seq + 1, std::memory_order_relaxed);  // odd: being written
    std::atomic_thread_fence(std::memory_order_release);
    v->width = sw;
    v->height = sh;
    // The pixels follow the header directly and are packed: rows are sw bytes apart whatever the
    // buffer's pitch.
    uint8_t* out = reinterpret_cast<uint8_t*>(v + 1);
    for (uint32_t y = 0; y < sh; ++y) memcpy(out + (size_t)y * sw, &px[(sy + y) * pitch + sx], sw);
    out += (size_t)sw * sh;
    // Chroma has half the rows but the same bytes per row, since U and V alternate; sx therefore
    // serves as the byte offset here too.
    for (uint32_t y = 0; y < sh / 2; ++y)
        memcpy(out + (size_t)y * sw, &px[fb.chromaOffset + (sy / 2 + y) * pitch + sx], sw);
    // The release store makes the finished picture visible before the even count.
    v->seq.store(seq + 2, std::memory_order_release);
}

// Built once on first use, even with several threads, and never deleted, so it can still be used
// while the process shuts down. A valid mode list in HDMI_OUT_MODES installs a connected monitor;
// with none, the fake stays off until install is called.
Monitor& mon() {
    static Monitor* m = [] {
        auto* x = new Monitor();
        const char* env = getenv("HDMI_OUT_MODES");
        if (env && *env && fake_kms::parse_modes(env, &x->modes)) {
            x->installed = true;
            x->connected = true;
        }
        return x;
    }();
    return *m;
}

// Holds no data of its own, so any number of these see the same monitor, and close has nothing to
// release.
class FakeKmsDevice : public KmsDevice {
public:
    bool open() override { return !failing(FakeKmsStep::Open); }
    void close() override {}
    std::vector<uint32_t> connectorIds() override {
        if (failing(FakeKmsStep::Resources)) return {};
        return {FAKE_KMS_CONNECTOR};
    }
    bool connector(uint32_t id, KmsConnector* out) override {
        Monitor& m = mon();
        std::lock_guard<std::mutex> l(m.lock);
        if (m.fail[(int)FakeKmsStep::Connector] || id != FAKE_KMS_CONNECTOR) return false;
        out->id = id;
        out->connected = m.connected;
        // An unplugged connector is still found, but lists no modes.
        out->modes = m.connected ? m.modes : std::vector<KmsMode>();
        return true;
    }
    bool connectorProperties(uint32_t id, std::vector<KmsProperty>* out) override {
        Monitor& m = mon();
        std::lock_guard<std::mutex> l(m.lock);
        if (m.fail[(int)FakeKmsStep::Properties] || id != FAKE_KMS_CONNECTOR) return false;
        *out = {{FAKE_KMS_FORMAT_PROPERTY, "hdmi_output_format", m.formatValue}, {301, "EDID", 0}};
        return true;
    }
    bool setConnectorProperty(uint32_t id, uint32_t prop, uint64_t value) override {
        Monitor& m = mon();
        std::lock_guard<std::mutex> l(m.lock);
        if (m.fail[(int)FakeKmsStep::SetProperty]) return false;
        // Any property is accepted and recorded, but only the format value is kept for
        // connectorProperties to report.
        if (prop == FAKE_KMS_FORMAT_PROPERTY) m.formatValue = value;
        FakeKmsCall c;
        c.kind = FakeKmsCall::PropertySet;
        c.object = id;
        c.property = prop;
        c.value = value;
        m.calls.push_back(c);
        return true;
    }
    bool createDumb(uint32_t width, uint32_t height, uint32_t bpp, KmsDumb* out) override {
        Monitor& m = mon();
        std::lock_guard<std::mutex> l(m.lock);
        if (m.fail[(int)FakeKmsStep::CreateDumb] || width == 0 || height == 0) return false;
        out->handle = m.nextHandle++;
        // Width 1920 at 8 bits with 64 bytes of padding gives a pitch of 1984; 1620 rows then take
        // 3214080 bytes.
        out->pitch = width * bpp / 8 + m.padding;
        out->size = (uint64_t)out->pitch * height;
        m.dumbs[out->handle].assign(out->size, 0xEE);  // garbage until written
        m.pitches[out->handle] = out->pitch;
        return true;
    }
    uint8_t* mapDumb(const KmsDumb& d) override {
        Monitor& m = mon();
        std::lock_guard<std::mutex> l(m.lock);
        auto it = m.dumbs.find(d.handle);
        if (m.fail[(int)FakeKmsStep::Map] || it == m.dumbs.end()) return nullptr;
        return it->second.data();
    }
    void unmapDumb(uint8_t*, const KmsDumb&) override {}
    void destroyDumb(const KmsDumb& d) override {
        Monitor& m = mon();
        std::lock_guard<std::mutex> l(m.lock);
        // Frees the bytes, so an address from mapDumb must not be used afterwards. Frame buffers
        // made from the handle are not removed here.
        m.dumbs.erase(d.handle);
        m.pitches.erase(d.handle);
    }
    bool addFbNv12(uint32_t width, uint32_t height, const KmsDumb& d, uint32_t chromaOffset, uint32_t* fbId) override {
        Monitor& m = mon();
        std::lock_guard<std::mutex> l(m.lock);
        if (m.fail[(int)FakeKmsStep::AddFb] || !m.dumbs.count(d.handle)) return false;
        *fbId = m.nextFb++;
        m.fbs[*fbId] = {width, height, d.handle, chromaOffset};
        return true;
    }
    void rmFb(uint32_t fbId) override {
        Monitor& m = mon();
        std::lock_guard<std::mutex> l(m.lock);
        m.fbs.erase(fbId);
    }
    bool setCrtc(uint32_t crtcId, uint32_t fbId, uint32_t connectorId, const KmsMode& mode) override {
        Monitor& m = mon();
        std::lock_guard<std::mutex> l(m.lock);
        // A refused call leaves no record, so the list holds successful calls only.
        if (m.fail[(int)FakeKmsStep::SetCrtc] || !m.fbs.count(fbId)) return false;
        FakeKmsCall c;
        c.kind = FakeKmsCall::SetCrtc;
        c.object = crtcId;
        c.fb = fbId;
        c.mode = mode;
        // There is no source rectangle here, so the sample is taken at the top left corner.
        describe(m, fbId, 0, 0, &c);
        m.calls.push_back(c);
        return true;
    }
    bool setPlane(uint32_t planeId, uint32_t crtcId, uint32_t fbId, int32_t dx, int32_t dy, uint32_t dw, uint32_t dh,
                  uint32_t sx, uint32_t sy, uint32_t sw, uint32_t sh) override {
        Monitor& m = mon();
        std::unique_lock<std::mutex> l(m.lock);
        // Waiting releases the lock, so other calls go on while the plane is held. The frame
        // buffer is looked up only afterwards because it may have been removed meanwhile.
        m.planeCv.wait(l, [&] { return !m.hold; });
        if (!m.fbs.count(fbId)) return false;
        FakeKmsCall c;
        c.kind = FakeKmsCall::SetPlane;
        c.object = planeId;
        c.fb = fbId;
        c.dx = dx;
        c.dy = dy;
        c.dw = dw;
        c.dh = dh;
        // Source values are 16.16 fixed point and are recorded as given; only the sample and the
        // view shift them, so 524288 means pixel 8.
        c.sx = sx;
        c.sy = sy;
        c.sw = sw;
        c.sh = sh;
        describe(m, fbId, sx >> 16, sy >> 16, &c);
        m.calls.push_back(c);
        show_in_view(m, m.fbs[fbId], sx >> 16, sy >> 16, sw >> 16, sh >> 16);
        return true;
    }

private:
    // Takes the lock itself, so it must not be called with the lock held: the mutex is not
    // recursive.
    static bool failing(FakeKmsStep s) {
        Monitor& m = mon();
        std::lock_guard<std::mutex> l(m.lock);
        return m.fail[(int)s];
    }
    // The buffer's size and its first luma and chroma bytes at (x, y).
    static void describe(Monitor& m, uint32_t fbId, uint32_t x, uint32_t y, FakeKmsCall* c) {
        const Fb& fb = m.fbs[fbId];
        const std::vector<uint8_t>& px = m.dumbs[fb.handle];
        uint32_t pitch = m.pitches[fb.handle];
        c->fbWidth = fb.width;
        c->fbHeight = fb.height;
        // At x = 5, y = 3 with pitch 1920, luma is byte 3 * 1920 + 5 = 5765, and chroma is row 1,
        // column 4, so chromaOffset + 1924.
        size_t yAt = (size_t)y * pitch + x, uvAt = fb.chromaOffset + (size_t)(y / 2) * pitch + (x & ~1u);
        if (uvAt + 1 < px.size()) {
            c->y0 = px[yAt];
            c->u0 = px[uvAt];
            c->v0 = px[uvAt + 1];
        }
    }
};

}  // namespace

namespace fake_kms {

// Starts a fresh scenario: format value, call record and injected failures are reset. Padding,
// plane hold and existing buffers carry over.
void install(bool connected, const std::vector<KmsMode>& modes) {
    Monitor& m = mon();
    std::lock_guard<std::mutex> l(m.lock);
    m.installed = true;
    m.connected = connected;
    m.modes = modes;
    m.formatValue = 0;
    m.calls.clear();
    for (bool& f : m.fail) f = false;
}

void set_connected(bool connected) {
    Monitor& m = mon();
    std::lock_guard<std::mutex> l(m.lock);
    // The mode list is kept, so plugging in again brings the same modes back.
    m.connected = connected;
}

void set_pitch_padding(uint32_t bytes) {
    Monitor& m = mon();
    std::lock_guard<std::mutex> l(m.lock);
    // Applies to buffers created from now on; existing ones keep their pitch.
    m.padding = bytes;
}

void fail_step(FakeKmsStep step, bool fail) {
    Monitor& m = mon();
    std::lock_guard<std::mutex> l(m.lock);
    // The step keeps failing until it is switched off here or install is called.
    m.fail[(int)step] = fail;
}

void hold_plane(bool hold) {
    Monitor& m = mon();
    {
        std::lock_guard<std::mutex> l(m.lock);
        m.hold = hold;
    }
    // Wakes a setPlane blocked on the hold. With hold set to true, a woken waiter just goes back
    // to waiting.
    m.planeCv.notify_all();
}

std::vector<FakeKmsCall> calls() {
    Monitor& m = mon();
    std::lock_guard<std::mutex> l(m.lock);
    // Returns a copy, so the caller can examine it while other threads add calls.
    return m.calls;
}

void clear_calls() {
    Monitor& m = mon();
    std::lock_guard<std::mutex> l(m.lock);
    m.calls.clear();
}

size_t live_buffers() {
    Monitor& m = mon();
    std::lock_guard<std::mutex> l(m.lock);
    return m.dumbs.size();
}

KmsMode mode(uint32_t width, uint32_t height, uint32_t refresh) {
    KmsMode k;
    k.width = width;
    k.height = height;
    k.refresh = refresh;
    return k;
}

// Reads a list such as 1920x1080@60,1280x720@50. Empty text gives false, and a comma at the end is
// accepted. After a failure, out may still hold the entries read before the bad one.
bool parse_modes(const char* text, std::vector<KmsMode>* out) {
    out->clear();
    const char* p = text;
    while (*p) {
        unsigned w, h, r;
        int n = 0;
        // %n stores how many characters were read, 12 for 1920x1080@60, and is not counted in the
        // result, so a full match is 3.
        if (sscanf(p, "%ux%u@%u%n", &w, &h, &r, &n) != 3 || n == 0) return false;
        out->push_back(mode(w, h, r));
        p += n;
        if (*p == ',') ++p;
        else if (*p) return false;
    }
    return !out->empty();
}

}  // namespace fake_kms

bool fake_kms_enabled() {
    // The first call may build the monitor, so the environment is consulted even if install was
    // never called.
    Monitor& m = mon();
    std::lock_guard<std::mutex> l(m.lock);
    return m.installed;
}

std::unique_ptr<KmsDevice> fake_kms_device() { return std::unique_ptr<KmsDevice>(new FakeKmsDevice()); }
