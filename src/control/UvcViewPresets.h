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

// The presets of both cameras, kept in memory as the file holds them (or
// will, once the stored-file writer has put the last save in place): read
// from the file once, then every save patches the text in memory and hands
// the whole of it to the writer, so a save that the disk takes late is never
// undone by the next one.
enum class UvcPresetSave {
    Saved,
    Late,           // not in place yet: the writer still puts it there
    Failed,         // the file could not be written
    CreateFailed,   // there was no file, and it could not be made
};
// Reads the file now, when it has not been read yet (at start-up, away
// from any lock).
void uvc_presets_load();
// Stores the view and writes the file, waiting at most STORED_FILE_WAIT_MS
// (clipped by the command's budget).
UvcPresetSave uvc_presets_save(uint8_t camera, uint8_t view, const int32_t values[UVC_VIEW_FIELDS]);
// The presets text; false when there is no presets file (none was found and
// nothing has been saved).
bool uvc_presets_text(std::string* text);
// Forgets what was read: the next use reads the file again (tests that
// change the file behind the engine's back).
void uvc_presets_forget();

// The whole file; false when it cannot be opened (missing). Something that
// is not a regular file reads as empty; a file too large to be a preset file
// reads as more than the parse takes (so it counts as empty too).
bool uvc_view_file_read(const std::string& path, std::string* text);
