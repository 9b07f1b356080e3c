// H.264 decoding through the SoC's hardware decoder: one context per input
// slot, created at the input's open, fed packet by packet by the input's
// decode thread, every decoded picture routed to the input's queues.
#pragma once
#include <cstdint>

#include "mpp.h"

class MediaState;

// What the decoder is created with.
struct MpiDecTestCmd {
    MppCodingType type;
    uint32_t format;   // output format; 0x1000f: no conversion
    uint32_t width;
    uint32_t height;
    uint32_t pkt_size;
    int32_t timeout;   // output time-out, 0: none
    uint32_t debug;
    uint32_t frame_num;  // frame limit, 0: none
    uint32_t simple;     // 1: packets wrapped as they come (every type but MJPEG)
};

struct MpiDecLoopData_Dec {
    MppCtx ctx = nullptr;
    MppApi* mpi = nullptr;
    // Set only when every creation step succeeded; decode and close do
    // nothing for a context without it.
    bool created = false;
    uint32_t eos = 0;  // end of stream of the input packets
    uint8_t* buf = nullptr;
    MppPacket packet = nullptr;
    size_t packet_size = 0;
    MppFrame frame = nullptr;
    uint32_t frame_count = 0;  // pictures taken out
    uint32_t frame_num = 0;    // limit, 0: none
    uint32_t error_count = 0;  // pictures dropped for decode errors
    uint32_t dropped_packets = 0;  // packets the decoder kept refusing
    MppBufferGroup frm_grp = nullptr;
    size_t max_usage = 0;
    MpiDecTestCmd cmd{};
    MediaState* ms = nullptr;  // owner: decoded pictures go to its queues
};

// Creates the slot's decoder (allocating its context on first use). 0 ok,
// else the failing step's result; nothing more is tried after a failure.
int init_mpp_dec(MediaState* ms, int codingType, int width, int height);
// The creation step proper.
int mpi_dec_decode(MpiDecLoopData_Dec* data);
// Decodes one compressed packet (any cut of the byte stream) and routes every
// picture it completes through the context `routing`. Returns the last
// decoder result; 0 at once for a missing context or size 0.
int decode_simple(MpiDecLoopData_Dec* data, const uint8_t* buf, uint32_t size, MpiDecLoopData_Dec* routing);
// Destroys the slot's decoder; the context stays allocated for the next open.
void close_mpp_dec(MediaState* ms);
void close_mpp_dec(MpiDecLoopData_Dec* data);

// The router of decoded pictures (see FrameRouter.h for the rules).
void dump_mpp_frame_to_queue(MpiDecLoopData_Dec* data, MppFrame frame);

// Bound on offering one packet to a decoder that keeps refusing it, in ms.
constexpr int MPP_DEC_PUT_GIVE_UP_MS = 1000;
