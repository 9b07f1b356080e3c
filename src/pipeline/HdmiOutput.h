// display_Main's HDMI output steps: keeping one output object that matches
// the monitor, the HDMI-out mode setting and the picture size, and queueing
// each shown frame to it.
#pragma once
#include <cstdint>

class DisplayState;
class MediaState;
struct TakenFrame;

// Creates, re-creates or deletes the output object of d for this frame and
// queues the frame to it. monitor: the plug file says a monitor is present.
// A failed set-up or a size the monitor does not offer is not tried again
// until the plug state, the mode setting or the frame size changes.
void hdmi_output_frame(DisplayState& d, MediaState* src, const TakenFrame& f, bool monitor);
// Refresh follow: the wanted rate of the source; the output changes its
// mode when a monitor is present.
void hdmi_output_follow_rate(DisplayState& d, uint32_t wanted);
