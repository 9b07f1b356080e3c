// The camera view presets file "/etc/uvc_param.conf": one JSON object with a
// member "uvc<camera>_view<view>" per stored view, each an object of six
// integers (the controls pan, tilt, zoom, auto focus, pan speed, tilt speed
// in that order). Pure functions over the text, and the file calls apart.
#pragma once
#include <cstdint>
#include <string>

constexpr int UVC_VIEW_FIELDS = 6;

struct UvcView {
    int32_t values[UVC_VIEW_FIELDS];
    bool present[UVC_VIEW_FIELDS];  // the field exists as an integer
};

// "uvc1_view2" for camera 1, view 2.
std::string uvc_view_member(uint8_t camera, uint8_t view);
// What a new file holds: "{", a line feed, "}" and one NUL byte.
std::string uvc_view_default_text();
// text with the view's six fields set to values (fields and views missing
// so far are appended), written compact. A text that is not a JSON object,
// or is far larger or deeper than a preset file, counts as an empty one.
std::string uvc_view_store(const std::string& text, uint8_t camera, uint8_t view,
                           const int32_t values[UVC_VIEW_FIELDS]);
// The stored view; false when the text holds no object for it.
bool uvc_view_lookup(const std::string& text, uint8_t camera, uint8_t view, UvcView* out);

// The whole file; false when it cannot be opened (missing). Something that
// is not a regular file reads as empty; a file too large to be a preset file
// reads as more than the parse takes (so it counts as empty too).
bool uvc_view_file_read(const std::string& path, std::string* text);
// Replaces the file with text as one step (write_stored_file), so a reader
// or a power cut never sees half a file and no planted link is followed.
bool uvc_view_file_replace(const std::string& path, const std::string& text);
