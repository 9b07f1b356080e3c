// The KMS calls the HDMI output makes, behind one small interface with two
// backends: libdrm on the card's device node, and a fake monitor kept in
// memory (used when HDMI_OUT_MODES describes the monitor's modes, and by
// tests). Every call reports failure by its result; none throws.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct KmsMode {
    uint32_t width = 0, height = 0, refresh = 0;
    // The libdrm backend's own mode record (drmModeModeInfo), kept whole.
    std::vector<uint8_t> raw;
};

struct KmsConnector {
    uint32_t id = 0;
    bool connected = false;
    std::vector<KmsMode> modes;
};

struct KmsProperty {
    uint32_t id = 0;
    std::string name;
    uint64_t value = 0;
};

struct KmsDumb {
    uint32_t handle = 0, pitch = 0;
    uint64_t size = 0;
};

class KmsDevice {
public:
    virtual ~KmsDevice() = default;
    // Opens the card read-write (close-on-exec); true on success.
    virtual bool open() = 0;
    virtual void close() = 0;
    // Connector ids of the card's resources (empty when they cannot be read).
    virtual std::vector<uint32_t> connectorIds() = 0;
    virtual bool connector(uint32_t id, KmsConnector* out) = 0;
    virtual bool connectorProperties(uint32_t connectorId, std::vector<KmsProperty>* out) = 0;
    virtual bool setConnectorProperty(uint32_t connectorId, uint32_t propertyId, uint64_t value) = 0;
    // Dumb buffer of width x height at bpp bits per pixel.
    virtual bool createDumb(uint32_t width, uint32_t height, uint32_t bpp, KmsDumb* out) = 0;
    // Read-write shared mapping, or null.
    virtual uint8_t* mapDumb(const KmsDumb& d) = 0;
    virtual void unmapDumb(uint8_t* map, const KmsDumb& d) = 0;
    virtual void destroyDumb(const KmsDumb& d) = 0;
    // NV12 frame buffer: both planes on one handle with the buffer's pitch,
    // chroma at chromaOffset.
    virtual bool addFbNv12(uint32_t width, uint32_t height, const KmsDumb& d, uint32_t chromaOffset,
                           uint32_t* fbId) = 0;
    virtual void rmFb(uint32_t fbId) = 0;
    virtual bool setCrtc(uint32_t crtcId, uint32_t fbId, uint32_t connectorId, const KmsMode& mode) = 0;
    // Destination in pixels, source in 16.16 fixed point.
    virtual bool setPlane(uint32_t planeId, uint32_t crtcId, uint32_t fbId, int32_t dx, int32_t dy, uint32_t dw,
                          uint32_t dh, uint32_t sx, uint32_t sy, uint32_t sw, uint32_t sh) = 0;
};

// The backend the engine uses: the fake monitor when HDMI_OUT_MODES is set
// (or a test installed it), else libdrm on device_path("/dev/dri/card0").
std::unique_ptr<KmsDevice> kms_device_create();
