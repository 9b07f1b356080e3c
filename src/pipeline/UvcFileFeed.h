// PC runs and tests: a camera slot fed from a media file instead of its
// device (the same code after the FFmpeg demuxer).
#pragma once

extern "C" {
#include <libavcodec/bsf.h>
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

class MediaState;

// The media file that stands in for a camera device: the environment
// variable UVC_FILE_ followed by the device's last name in capitals
// (UVC_FILE_VIDEO20, UVC_FILE_VIDEO30); nullptr when none is set.
const char* uvc_file_override(const char* device);

// The input was opened (again): its feed starts afresh at the next read.
void uvc_file_feed_restart(const MediaState* ms);

// The input's next packet from its file, as av_read_frame would give it,
// paced at the file's frame rate and looped at its end. Called only by the
// input's capture thread.
int uvc_file_feed_read(MediaState* ms, AVPacket* pkt);

// The "h264_mp4toannexb" filter for an H.264 stream stored length-prefixed
// (MP4, Matroska), initialised; nullptr when the stream needs none.
AVBSFContext* h264_annexb_filter(const AVStream* st);
