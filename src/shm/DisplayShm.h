// The display shared memory as the engine writes it and the user interface
// reads it: the preview segment (key 4101, guarded by semaphore set 1234) and
// the programme ring (control 5100, slots 5101..5103). One layout for both
// sides.
#pragma once
#include <sys/types.h>

#include <cstdint>

constexpr key_t PVW_SHM_KEY = 4101;
constexpr key_t PVW_SEM_KEY = 1234;
constexpr key_t PGM_RING_CTRL_KEY = 5100;
constexpr key_t PGM_RING_SLOT_KEY = 5101;  // + slot 0..2
constexpr uint32_t SHARED_FRAME_SEGMENT_BYTES = 0x900008;
constexpr uint32_t SHARED_FRAME_PIXEL_BYTES = 0x900000;

// Frame segment: width, height, pixels (little-endian).
struct shared_data_t {
    uint32_t width;
    uint32_t height;
    uint8_t pixels[SHARED_FRAME_PIXEL_BYTES];
};
static_assert(sizeof(shared_data_t) == SHARED_FRAME_SEGMENT_BYTES, "frame segment size");

// Programme ring control segment.
struct shared_manage_t {
    uint8_t full[3];
    uint8_t pad;
    int32_t writeIndex;
    int32_t readIndex;
};
static_assert(sizeof(shared_manage_t) == 12, "ring control is 12 bytes");
