/*
 * Drives the HDMI output through KMS with a ring of NV12 buffers between one producer and a
 * scan-out thread. The producer calls enQueue, fills the mapping and calls enQueueEnd; svc takes
 * the slot with deQueue, points the overlay plane at it and calls release. The indexes windex_ and
 * rindex_ and the full_ flags carry this hand-over. A second thread watches the plug state and
 * ends the scan-out when the monitor goes. close_drm_display joins both threads before the buffers
 * are freed.
 */
#include "DisplayDrm.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "BoundedWait.h"
#include "DevicePath.h"
#include "Globals.h"
#include "MonotonicClock.h"
#include "ProcessServices.h"

std::atomic<DisplayDrm*> DisplayDrm::drmdev{nullptr};
std::atomic<uint32_t> DisplayDrm::setupsTried{0};

namespace {
// Lives outside the object, so the plug state can be asked for when no display exists.
std::atomic<uint8_t> g_hdmiOutPlug{0};
constexpr uint32_t kWatchPeriodMs = 200;
}  // namespace

bool isHdmiOutPlugin() { return g_hdmiOutPlug.load() == 1; }

bool read_hdmi_out_plug_state() {
    FILE* f = fopen(device_path("/tmp/checkouthdmi").c_str(), "r");
    if (!f) return false;
    // An empty file gives EOF, which counts as no monitor, just like a missing file.
    int c = fgetc(f);
    fclose(f);
    return c == '1';
}

std::string hdmi_connector_status_command(const char* state) {
    return std::string("echo ") + state + " > " +
           shell_quote(device_path("/sys/devices/platform/display-subsystem/drm/card0/card0-HDMI-A-1/status"));
}

bool DisplayDrm::findDrmDevice() { return read_hdmi_out_plug_state(); }

int DisplayDrm::findDrmModeIndex(const KmsConnector& conn, uint32_t width, uint32_t height, uint32_t rate) {
    if (!conn.connected) return -1;
    uint32_t wanted = rate == 50 ? 50 : 60;
    int best = -1;
    for (size_t i = 0; i < conn.modes.size(); ++i) {
        const KmsMode& m = conn.modes[i];
        if (m.refresh > 60 || m.width != width || m.height != height) continue;
        if (m.refresh == wanted) return (int)i;
        // Remembers the fastest mode so far in case the wanted rate is missing. With matching
        // modes at 120, 30 and 59 Hz and 60 wanted, 120 is skipped, 30 is kept first and 59
        // replaces it, so index 2 is returned.
        if (best < 0 || m.refresh > conn.modes[best].refresh) best = (int)i;
    }
    return best;
}

// Opens the card through its own KmsDevice, so no display object is needed. Refresh is ignored, so
// a true answer does not promise that findDrmModeIndex will find a mode at 60 Hz or below.
bool DisplayDrm::isDrmSupport(uint32_t width, uint32_t height, uint32_t) {
    std::unique_ptr<KmsDevice> kms = kms_device_create();
    if (!kms->open()) return false;
    bool found = false;
    // Every connector of the card, however many there are.
    for (uint32_t id : kms->connectorIds()) {
        KmsConnector c;
        if (id == 0 || !kms->connector(id, &c) || !c.connected) continue;
        for (const KmsMode& m : c.modes)
            if (m.width == width && m.height == height) found = true;
        if (found) break;
    }
    kms->close();
    return found;
}

DisplayDrm::DisplayDrm(uint32_t drmMode, uint32_t width, uint32_t height, uint32_t rate)
    : drmMode_(drmMode), reqWidth_(width), reqHeight_(height), reqRate_(rate), kms_(kms_device_create()) {
    // Published before the set-up has run, so others can see the object while initialised is still
    // 0; enQueue returns 0 during that time.
    drmdev = this;
    running = 1;
    setupsTried++;
    if (!init_drm_display()) {
        releaseResources();
        running = 0;
        return;
    }
    // Must be set before the threads start: svc would leave its loop at once, and the watch thread
    // would take a 0 for a lost monitor.
    svcRunning_ = 1;
    pthread_create(&watchThread_, nullptr, watchEntry, this);
    pthread_create(&svcThread_, nullptr, svcEntry, this);
    threadsStarted_ = true;
}

DisplayDrm::~DisplayDrm() {
    connected = 0;
    g_hdmiOutPlug = 0;
    // Skipped if the set-up failed or the display was already closed, as the resources are then
    // released.
    if (initialised.load()) close_drm_display();
    rk_system(hdmi_connector_status_command("off").c_str());
    usleep(200 * 1000);
    rk_system(hdmi_connector_status_command("on").c_str());
    usleep(200 * 1000);
    rk_system(hdmi_connector_status_command("detect").c_str());
    orvx_printf("delete DisplayDrm succeed\n");
    DisplayDrm* self = this;
    // Clears the pointer only if it still names this object, so a different one stored there
    // stays.
    drmdev.compare_exchange_strong(self, nullptr);
}

bool DisplayDrm::connector_adjust() {
    std::vector<KmsProperty> props;
    if (!kms_->connectorProperties(kConnector, &props)) {
        orvx_printf("drm: connector %u properties cannot be read\n", kConnector);
        return false;
    }
    for (const KmsProperty& p : props) {
        // A connector without this property is accepted; only a refused change fails the set-up.
        if (p.name == "hdmi_output_format" && !kms_->setConnectorProperty(kConnector, p.id, 1)) {
            orvx_printf("drm: hdmi_output_format cannot be set\n");
            return false;
        }
    }
    // The second read only logs the resulting values, so its failure does not matter.
    if (kms_->connectorProperties(kConnector, &props))
        for (const KmsProperty& p : props)
            orvx_printf("id: %u name:%s value:%llu\n", p.id, p.name.c_str(), (unsigned long long)p.value);
    return true;
}

bool DisplayDrm::createBuffer(buffer_object* bo, uint32_t width, uint32_t height) {
    bo->width = width;
    bo->height = height;
    // NV12 is allocated as one 8-bit surface with half as many rows again for the chroma: 1080
    // lines need 1620 rows. The chroma starts at pitch * height. If a later step fails, what was
    // made stays in bo for destroyBuffer.
    if (!kms_->createDumb(width, height * 3 / 2, 8, &bo->dumb)) return false;
    bo->pitch = bo->dumb.pitch;
    bo->handle = bo->dumb.handle;
    bo->size = bo->dumb.size;
    bo->vaddr = kms_->mapDumb(bo->dumb);
    if (!bo->vaddr) return false;
    return kms_->addFbNv12(width, height, bo->dumb, bo->pitch * height, &bo->fb_id);
}

// Undoes createBuffer in reverse order and tests each part, so it accepts a half-made or empty
// buffer. The reset at the end makes a second call harmless.
void DisplayDrm::destroyBuffer(buffer_object* bo) {
    if (bo->fb_id) kms_->rmFb(bo->fb_id);
    if (bo->vaddr) kms_->unmapDumb(bo->vaddr, bo->dumb);
    if (bo->handle) kms_->destroyDumb(bo->dumb);
    *bo = buffer_object();
}

// Set-up in order; every step's result is checked and a failure is logged.
bool DisplayDrm::init_drm_display() {
    usleep(500 * 1000);
    if (!kms_->open()) {
        orvx_printf("drm: cannot open the card\n");
        return false;
    }
    open_ = true;
    orvx_printf("conn_id_target = %u enc_id_target = %u crtc_id_target = %u\n", kConnector, kEncoder, kCrtc);
    if (!connector_adjust()) return false;
    KmsConnector conn;
    if (!kms_->connector(kConnector, &conn)) {
        orvx_printf("drm: connector %u cannot be read\n", kConnector);
        return false;
    }
    int index;
    uint32_t bw, bh;
    if (drmMode_ != 0) {
        // With a non-zero drmMode_ the monitor's first mode is taken whatever its size, and the
        // pictures stay 1920x1080 for the plane to scale. Otherwise the picture buffers have the
        // size of the mode found.
        index = conn.connected && !conn.modes.empty() ? 0 : -1;
        bw = 1920;
        bh = 1080;
    } else {
        index = findDrmModeIndex(conn, reqWidth_, reqHeight_, reqRate_);
        bw = index >= 0 ? conn.modes[index].width : 0;
        bh = index >= 0 ? conn.modes[index].height : 0;
    }
    if (index < 0) {
        orvx_printf("drm: no mode for %ux%u@%u\n", reqWidth_, reqHeight_, reqRate_);
        return false;
    }
    mode_ = conn.modes[index];
    for (auto& b : bufs_) {
        if (!createBuffer(&b, bw, bh)) {
            orvx_printf("drm: picture buffer %ux%u cannot be made\n", bw, bh);
            return false;
        }
    }
    orvx_printf("drmbuf.width = %u drmbuf.height = %u\n", bufs_[0].width, bufs_[0].height);
    // Made in the mode's size because it is the CRTC's own frame buffer and has to cover the whole
    // screen.
    if (!createBuffer(&black_, mode_.width, mode_.height)) {
        orvx_printf("drm: black buffer cannot be made\n");
        return false;
    }
    // Black in NV12 is luma 0 with neutral chroma 128. The rows are filled one at a time because
    // the pitch may be larger than the width.
    for (uint32_t y = 0; y < black_.height; ++y) memset(black_.vaddr + (size_t)y * black_.pitch, 0, black_.width);
    for (uint32_t y = 0; y < black_.height / 2; ++y)
        memset(black_.vaddr + (size_t)black_.pitch * black_.height + (size_t)y * black_.pitch, 128, black_.width);
    if (!kms_->setCrtc(kCrtc, black_.fb_id, kConnector, mode_)) {
        orvx_printf("drm: mode %ux%u@%u cannot be set\n", mode_.width, mode_.height, mode_.refresh);
        return false;
    }
    // Set only when the buffers and the mode are in place, since enQueue hands out mappings as
    // soon as it sees this flag.
    initialised = 1;
    connected = 1;
    g_hdmiOutPlug = 1;
    return true;
}

// Also serves a set-up that failed partway: empty buffers are passed over and the card is closed
// only if it was opened.
void DisplayDrm::releaseResources() {
    for (auto& b : bufs_) destroyBuffer(&b);
    destroyBuffer(&black_);
    if (open_) kms_->close();
    open_ = false;
}

void DisplayDrm::close_drm_display() {
    waitLimit = 5;
    running = 0;
    svcRunning_ = 0;
    // Both threads must have ended before the release below, because svc still uses the buffers
    // and the card. For the same reason neither thread may call this method.
    if (threadsStarted_) {
        pthread_join(svcThread_, nullptr);
        pthread_join(watchThread_, nullptr);
        threadsStarted_ = false;
    }
    releaseResources();
    initialised = 0;
    orvx_printf("close_drm_display succeed\n");
}

int DisplayDrm::enQueue(uint8_t** map, uint32_t frameWidth, uint32_t frameHeight, double timestamp,
                        uint32_t timeoutMs) {
    if (!initialised.load()) return 0;
    // Equal indexes mean either an empty or a full ring, and the flag of the write slot tells
    // which.
    auto slotFree = [&] { return windex_.load() != rindex_.load() || !full_[windex_.load()].load(); };
    bool timedOut = false;
    // A timeout of 0 waits without limit until a slot is released.
    if (timeoutMs == 0) {
        while (!slotFree()) usleep(2000);
    } else {
        timedOut = !wait_until(Deadline::in_ms_unclipped(timeoutMs), slotFree);
    }
    if (timedOut) {
        std::lock_guard<std::mutex> l(mutex_);
        orvx_printf("clean queue buff\n");
        int w = windex_.load();
        // Drops all slots but the one at the write index, which in a full ring is also the one the
        // scan-out may be using. With both indexes at 2, slots 3, 4, 5, 0 and 1 are emptied, slot
        // 2 stays full and writing goes on at 3.
        for (int i = 1; i < kSlots; ++i) full_[(w + i) % kSlots] = 0;
        windex_ = (w + 1) % kSlots;
    }
    // The slot is not marked full yet, so the scan-out does not take it before enQueueEnd.
    buffer_object& b = bufs_[windex_.load()];
    b.frameWidth = frameWidth;
    b.frameHeight = frameHeight;
    b.timestamp = timestamp;
    *map = b.vaddr;
    return 1;
}

void DisplayDrm::enQueueEnd() {
    std::lock_guard<std::mutex> l(mutex_);
    int w = windex_.load();
    full_[w] = 1;
    windex_ = (w + 1) % kSlots;
}

// Polls in 1 ms sleeps, about a second with the default waitLimit, and returns 0 when that runs
// out or the scan-out is stopped. The slot stays marked full until release, which keeps the
// producer off it during the plane update.
int DisplayDrm::deQueue(int* slot, uint32_t* width, uint32_t* height, double* timestamp) {
    uint32_t limit = waitLimit.load();
    for (uint32_t i = 0; i < limit && svcRunning_.load(); ++i) {
        int r = rindex_.load();
        if (full_[r].load()) {
            *slot = r;
            *width = bufs_[r].frameWidth;
            *height = bufs_[r].frameHeight;
            *timestamp = bufs_[r].timestamp;
            return 1;
        }
        usleep(1000);
    }
    return 0;
}

void DisplayDrm::release() {
    std::lock_guard<std::mutex> l(mutex_);
    int r = rindex_.load();
    full_[r] = 0;
    rindex_ = (r + 1) % kSlots;
}

void DisplayDrm::change_hdmi_display_format_fps(uint32_t rate) {
    if (drmMode_ != 0 || !initialised.load()) return;
    orvx_printf("change_hdmi_display_format_fps rate = %u\n", rate);
    KmsConnector conn;
    int index = kms_->connector(kConnector, &conn) ? findDrmModeIndex(conn, reqWidth_, reqHeight_, rate) : -1;
    if (index < 0) {
        orvx_printf("drm: no mode for %ux%u@%u\n", reqWidth_, reqHeight_, rate);
        return;
    }
    // The black buffer can be reused because the new mode has the same requested size and differs
    // only in rate. mode_ changes only if the card accepts the switch.
    if (kms_->setCrtc(kCrtc, black_.fb_id, kConnector, conn.modes[index]))
        mode_ = conn.modes[index];
    else
        orvx_printf("drm: mode %ux%u@%u cannot be set\n", reqWidth_, reqHeight_, rate);
}

void* DisplayDrm::svcEntry(void* self) {
    static_cast<DisplayDrm*>(self)->svc();
    return nullptr;
}

void* DisplayDrm::watchEntry(void* self) {
    name_this_thread("ckeckStatus");
    static_cast<DisplayDrm*>(self)->ckeckStatus();
    return nullptr;
}

void DisplayDrm::svc() {
    thread_start_log_and_pin("svc", 16);
    while (svcRunning_.load()) {
        int slot;
        uint32_t w, h;
        double ts;
        // Nothing arrived in time or a stop was asked for; the loop condition tells which.
        if (!deQueue(&slot, &w, &h, &ts)) continue;
        // The source rectangle is in 16.16 fixed point, hence the shifts: a width of 1920 becomes
        // 125829120. Only the frame's part of the buffer is read, so a 1280x720 picture in a
        // 1920x1080 buffer is scaled up to the full mode size.
        if (!kms_->setPlane(kPlane, kCrtc, bufs_[slot].fb_id, 0, 0, black_.width, black_.height, 0, 0, w << 16,
                            h << 16))
            orvx_printf("drm: plane update failed\n");
        framesShown++;
        release();
    }
    orvx_printf("drm svc stop!!!\r\n");
}

void DisplayDrm::ckeckStatus() {
    int64_t last = monotonic_ms();
    while (running.load()) {
        // Sleeps in short steps so that clearing running is noticed within about 10 ms, although
        // the plug file is read only every 200 ms.
        usleep(10 * 1000);
        int64_t now = monotonic_ms();
        if (now - last < (int64_t)kWatchPeriodMs) continue;
        last = now;
        // Once its scan-out has stopped the object stays disconnected, even
        // if the monitor comes back before display_Main deletes it.
        uint8_t c = initialised.load() && svcRunning_.load() && read_hdmi_out_plug_state() ? 1 : 0;
        connected = c;
        g_hdmiOutPlug = c;
        // Stopped by its flag, never cancelled: it may hold the queue mutex.
        if (!c) svcRunning_ = 0;
    }
    orvx_printf("drm ckeckStatus stop!!!\r\n");
}
