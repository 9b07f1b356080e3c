// The stream header a channel publishes when it (re)connects: the SPS and
// PPS of the programme encoder as they last went through the send queue, so
// a header follows encoder rebuilds (output size, rotation) and takes.
#pragma once
#include <cstdint>
#include <vector>

// Keeps the SPS and PPS of a packet that starts with an SPS (others are
// ignored). Any thread.
void rtmp_stream_header_note(const uint8_t* packet, uint32_t length);
// The kept SPS and PPS as Annex-B units; false while none was seen.
bool rtmp_stream_header_get(std::vector<uint8_t>* out);
void rtmp_stream_header_clear();
