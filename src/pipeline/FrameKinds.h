// How a consumer takes a frame out of one of an input's frame queues and
// gives it back, by the form the input delivers: one table for the display
// threads and the PiP mixer.
#pragma once
#include <cstdint>

#include "FrameQueue.h"

class MediaState;

// packet: an uncompressed camera packet (YUYV) at the codec context's size;
// buffer: the router's picture (HDMI capture, raw NDI, file playback);
// H.264: the router's picture of an MPP-decoded frame; MJPEG: a planar
// AVFrame from libavcodec; none: a codec the consumers do not take.
enum FrameKind { KIND_NONE, KIND_PACKET, KIND_BUFFER, KIND_H264, KIND_MJPEG };

// The kind of the input's frames now (from its decode state).
FrameKind frame_kind(MediaState* ms);

// A held frame (FrameQueue.h) with its kind.
struct TakenFrame : HeldFrame {
    FrameKind kind = KIND_NONE;
};

// One frame of queue q (one of ms's queues) in the form of kind; returns the
// queue's result (1: f holds a slot). pkt is the caller's reusable packet.
int take_frame(MediaState* ms, FrameQueue& q, FrameKind kind, int wakeMask, TakenFrame& f, AVPacket* pkt);
// Gives the slot back with the release of its form.
void give_back(FrameQueue& q, TakenFrame& f);

// The frame's size is a picture the converters take (1..1920 x 1..1080).
bool frame_fits(const TakenFrame& f);
// The frame as RGB24 (red first) at dstW x dstH into dst; bytes written or
// 0. buffer and H.264 kinds are read as NV12. yPlane (packet kind only)
// receives the frame's luma.
int frame_to_rgb(const TakenFrame& f, uint8_t* dst, int dstW, int dstH, uint8_t* yPlane = nullptr);
// Packet and MJPEG kinds as NV12 at dstW x dstH (no row padding); bytes
// written or 0.
int frame_to_nv12(const TakenFrame& f, uint8_t* dst, int dstW, int dstH);
