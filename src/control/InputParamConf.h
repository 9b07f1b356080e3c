// The settings file "/input_param.conf": a packed little-endian record of
// 3181 bytes whose first word is 3181.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "StoredFile.h"

constexpr uint32_t INPUT_PARAM_CONF_SIZE = 3181;

// Offsets in the file.
enum InputParamOffset : uint32_t {
    IPC_OFF_STAMP = 0,
    IPC_OFF_RTMP_BITRATE = 9,
    IPC_OFF_NDI_BITRATE = 13,
    IPC_OFF_RESERVED_17 = 17,
    IPC_OFF_SCALE_TYPE = 18,
    IPC_OFF_RTMP_ENABLE = 20,
    IPC_OFF_AUDIO_TYPE = 21,
    IPC_OFF_HDMI1_RATE = 31,
    IPC_OFF_HDMI2_RATE = 33,
    IPC_OFF_MODE = 35,
    IPC_OFF_POX_TYPE = 39,
    IPC_OFF_RESERVED_43 = 43,
    IPC_OFF_NDI_TYPE = 47,
    IPC_OFF_DEVINFO = 51,  // 6 x 168
    IPC_OFF_MAIN_INDEX = 1059,
    IPC_OFF_PVW_INDEX = 1060,
    IPC_OFF_RTMP_URLS = 1061,  // 4 x 512
    IPC_OFF_NDI_NAME = 3109,   // 64
    IPC_OFF_DRM_MODE = 3173,
    IPC_OFF_NDI_DEC_TYPE = 3177,
};
constexpr uint32_t IPC_RTMP_URL_LEN = 512;
constexpr uint32_t IPC_NDI_NAME_LEN = 64;

int check_input_param_conf();
int build_default_input_param_conf();
int read_input_param_from_conf();
uint16_t get_voice_sample_rate();

// What a patch came to.
enum PatchResult : int {
    PATCH_SAVED = 0,
    // The file cannot be used, is missing or could not be replaced ("fopen
    // error\n"); the change stays in memory for this run.
    PATCH_FAILED = -1,
    // The disk did not take the save within the wait; the writer still puts
    // it in place (the change is in force and will be in the file).
    PATCH_LATE = -2,
};

// The one procedure every writer uses to change bytes of the file: under one
// process-wide lock (never held across a disk call) patch changes its own
// bytes of the record the file holds, and the whole record goes to the
// stored-file writer, which replaces the file atomically; the caller waits
// at most waitMs for it (clipped by an open command budget). Never creates
// the file. The caller changes cmdInfo first.
int patch_input_param_conf(const std::function<void(uint8_t* record)>& patch,
                           int waitMs = STORED_FILE_WAIT_MS);

// Removes the temporary files that a kill during a save left next to the
// settings file (only the engine writes it). At start-up, before any save.
int remove_input_param_conf_leftovers();

// Little-endian field helpers on a record buffer.
void ipc_put_u32(uint8_t* rec, uint32_t off, uint32_t v);
void ipc_put_u16(uint8_t* rec, uint32_t off, uint16_t v);
uint32_t ipc_get_u32(const uint8_t* rec, uint32_t off);
uint16_t ipc_get_u16(const uint8_t* rec, uint32_t off);

// Test seam: called between writing the temporary file and renaming it over
// the settings file; returning false abandons the replace (a simulated power
// cut). Null in production.
extern bool (*g_input_param_before_rename)();
