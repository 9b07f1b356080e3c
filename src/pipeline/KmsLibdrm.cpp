// libdrm backend of the KMS interface.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>
#include <drm_fourcc.h>

#include <cstring>

#include "DevicePath.h"
#include "FakeKms.h"
#include "KmsDevice.h"

namespace {
// Drives one DRM card through libdrm and hands back plain structs, so callers never hold a libdrm
// object. The descriptor opened by open() is the only state kept here, and every other call works
// on it, so open() has to succeed first. Buffers go from createDumb to mapDumb for the pixels and
// to addFbNv12 for a frame buffer id, which setCrtc or setPlane then shows. Handles, mappings and
// frame buffer ids are not tracked, so the caller gives each one back itself.
class LibdrmKms : public KmsDevice {
public:
    ~LibdrmKms() override { close(); }
    bool open() override {
        fd_ = ::open(device_path("/dev/dri/card0").c_str(), O_RDWR | O_CLOEXEC);
        return fd_ >= 0;
    }
    void close() override {
        // The -1 mark makes a second close harmless, as when the destructor runs after an explicit
        // close().
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::vector<uint32_t> connectorIds() override {
        std::vector<uint32_t> ids;
        drmModeRes* res = drmModeGetResources(fd_);
        if (!res) return ids;
        for (int i = 0; i < res->count_connectors; ++i) ids.push_back(res->connectors[i]);
        drmModeFreeResources(res);
        return ids;
    }
    bool connector(uint32_t id, KmsConnector* out) override {
        // This libdrm call makes the kernel probe the connector, which can be slow compared with
        // reading cached state.
        drmModeConnector* c = drmModeGetConnector(fd_, id);
        if (!c) return false;
        out->id = id;
        // A connection state the driver reports as unknown counts as not connected.
        out->connected = c->connection == DRM_MODE_CONNECTED;
        out->modes.clear();
        for (int i = 0; i < c->count_modes; ++i) {
            KmsMode m;
            m.width = c->modes[i].hdisplay;
            m.height = c->modes[i].vdisplay;
            m.refresh = c->modes[i].vrefresh;
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&c->modes[i]);
            // Copied whole because drmModeFreeConnector releases the mode array, while setCrtc
            // needs the full timings later.
            m.raw.assign(p, p + sizeof(drmModeModeInfo));
            out->modes.push_back(m);
        }
        drmModeFreeConnector(c);
        return true;
    }
    bool connectorProperties(uint32_t connectorId, std::vector<KmsProperty>* out) override {
        drmModeObjectProperties* props = drmModeObjectGetProperties(fd_, connectorId, DRM_MODE_OBJECT_CONNECTOR);
        if (!props) return false;
        out->clear();
        for (uint32_t i = 0; i < props->count_props; ++i) {
            drmModePropertyRes* p = drmModeGetProperty(fd_, props->props[i]);
            // A property that cannot be read is left out; values stay paired because both arrays
            // are indexed by i, not by the length of out.
            if (!p) continue;
            out->push_back({p->prop_id, p->name, props->prop_values[i]});
            drmModeFreeProperty(p);
        }
        drmModeFreeObjectProperties(props);
        return true;
    }
    bool setConnectorProperty(uint32_t connectorId, uint32_t propertyId, uint64_t value) override {
        return drmModeConnectorSetProperty(fd_, connectorId, propertyId, value) == 0;
    }
    bool createDumb(uint32_t width, uint32_t height, uint32_t bpp, KmsDumb* out) override {
        struct drm_mode_create_dumb c = {};
        c.width = width;
        c.height = height;
        c.bpp = bpp;
        if (drmIoctl(fd_, DRM_IOCTL_MODE_CREATE_DUMB, &c) != 0) return false;
        out->handle = c.handle;
        // The driver chooses the pitch, which may exceed width * bpp / 8, so rows must be stepped
        // by this value.
        out->pitch = c.pitch;
        out->size = c.size;
        return true;
    }
    uint8_t* mapDumb(const KmsDumb& d) override {
        struct drm_mode_map_dumb m = {};
        m.handle = d.handle;
        if (drmIoctl(fd_, DRM_IOCTL_MODE_MAP_DUMB, &m) != 0) return nullptr;
        // The offset is a token from the map ioctl that selects the buffer, not a position in the
        // card's memory.
        void* p = mmap(nullptr, d.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, (off_t)m.offset);
        return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    void unmapDumb(uint8_t* map, const KmsDumb& d) override {
        if (map) munmap(map, d.size);
    }
    void destroyDumb(const KmsDumb& d) override {
        struct drm_mode_destroy_dumb x = {};
        x.handle = d.handle;
        drmIoctl(fd_, DRM_IOCTL_MODE_DESTROY_DUMB, &x);
    }
    bool addFbNv12(uint32_t width, uint32_t height, const KmsDumb& d, uint32_t chromaOffset,
                   uint32_t* fbId) override {
        uint32_t handles[4] = {d.handle, d.handle, 0, 0};
        uint32_t pitches[4] = {d.pitch, d.pitch, 0, 0};
        // With a pitch of 1920 and 1080 luma rows, chroma placed right after luma starts at 1920 *
        // 1080 = 2073600.
        uint32_t offsets[4] = {0, chromaOffset, 0, 0};
        return drmModeAddFB2(fd_, width, height, DRM_FORMAT_NV12, handles, pitches, offsets, fbId, 0) == 0;
    }
    void rmFb(uint32_t fbId) override { drmModeRmFB(fd_, fbId); }
    bool setCrtc(uint32_t crtcId, uint32_t fbId, uint32_t connectorId, const KmsMode& mode) override {
        // A mode not filled in by connector() has no raw record and is refused before the copy
        // could read past its end.
        if (mode.raw.size() != sizeof(drmModeModeInfo)) return false;
        drmModeModeInfo info;
        memcpy(&info, mode.raw.data(), sizeof info);
        return drmModeSetCrtc(fd_, crtcId, fbId, 0, 0, &connectorId, 1, &info) == 0;
    }
    bool setPlane(uint32_t planeId, uint32_t crtcId, uint32_t fbId, int32_t dx, int32_t dy, uint32_t dw,
                  uint32_t dh, uint32_t sx, uint32_t sy, uint32_t sw, uint32_t sh) override {
        // Source values pass through unshifted: a width of 1920 pixels must arrive as 1920 * 65536
        // = 125829120.
        return drmModeSetPlane(fd_, planeId, crtcId, fbId, 0, dx, dy, dw, dh, sx, sy, sw, sh) == 0;
    }

private:
    int fd_ = -1;
};
}  // namespace

std::unique_ptr<KmsDevice> kms_device_create() {
    // Either way the caller owns the result; the libdrm device is returned unopened.
    if (fake_kms_enabled()) return fake_kms_device();
    return std::unique_ptr<KmsDevice>(new LibdrmKms());
}
