// A monitor on the HDMI output kept in memory: one connector (connected or
// not, a list of modes, an "hdmi_output_format" property), dumb buffers in
// memory with a chosen pitch, and a record of every property set, SetCrtc
// and SetPlane. Each set-up step can be made to fail and the plane update
// can be held, for tests. The engine uses it when HDMI_OUT_MODES describes
// the modes, e.g. "1920x1080@60,1280x720@60,1280x720@50". With
// HDMI_OUT_VIEW naming a file, every picture the plane shows is also copied
// there (MonitorView.h), so another process can show what the monitor shows.
//
// Promises: every call is safe from any thread; a held SetPlane blocks its
// caller until holdPlane(false); buffers stay mapped until destroyed.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KmsDevice.h"

constexpr uint32_t FAKE_KMS_CONNECTOR = 93;
constexpr uint32_t FAKE_KMS_FORMAT_PROPERTY = 300;

enum class FakeKmsStep { Open, Resources, Connector, Properties, SetProperty, CreateDumb, Map, AddFb, SetCrtc, Count };

struct FakeKmsCall {
    enum Kind { PropertySet, SetCrtc, SetPlane } kind = PropertySet;
    uint32_t object = 0, property = 0;
    uint64_t value = 0;
    uint32_t fb = 0;
    KmsMode mode;  // SetCrtc
    int32_t dx = 0, dy = 0;
    uint32_t dw = 0, dh = 0, sx = 0, sy = 0, sw = 0, sh = 0;
    // The frame buffer's size and its first luma and chroma bytes when shown.
    uint32_t fbWidth = 0, fbHeight = 0;
    uint8_t y0 = 0, u0 = 0, v0 = 0;
};

namespace fake_kms {
// Installs the monitor (also without HDMI_OUT_MODES) and forgets the record.
void install(bool connected, const std::vector<KmsMode>& modes);
void set_connected(bool connected);
// Extra bytes per buffer row beyond width x bpp / 8.
void set_pitch_padding(uint32_t bytes);
void fail_step(FakeKmsStep step, bool fail);
void hold_plane(bool hold);
std::vector<FakeKmsCall> calls();
void clear_calls();
// Dumb buffers created and not destroyed.
size_t live_buffers();
KmsMode mode(uint32_t width, uint32_t height, uint32_t refresh);
// "WxH@R,..." to modes; false when the text is not such a list.
bool parse_modes(const char* text, std::vector<KmsMode>* out);
}  // namespace fake_kms

bool fake_kms_enabled();
std::unique_ptr<KmsDevice> fake_kms_device();
