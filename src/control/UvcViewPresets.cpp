#include "UvcViewPresets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "DevicePath.h"
#include "StoredFile.h"

namespace {
const char* const kFields[UVC_VIEW_FIELDS] = {"pan_absolute", "tilt_absolute", "zoom_absolute",
                                              "auto_focus",   "pan_speed",     "tilt_speed"};

// The file holds twelve small objects: anything far larger or deeper is not
// one of ours, and counts as empty like any other text that is no object.
constexpr size_t kTextMax = 64 * 1024;
constexpr unsigned kDepthMax = 8;

// Stops the (iterative) reader once the nesting passes kDepthMax.
struct DepthLimit : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DepthLimit> {
    unsigned depth = 0;
    bool StartObject() { return ++depth <= kDepthMax; }
    bool EndObject(rapidjson::SizeType) {
        --depth;
        return true;
    }
    bool StartArray() { return ++depth <= kDepthMax; }
    bool EndArray(rapidjson::SizeType) {
        --depth;
        return true;
    }
};

void parse_object(const std::string& text, rapidjson::Document* d) {
    // Both parses stop at the NUL a new file ends with; neither recurses.
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag;
    bool ok = text.size() <= kTextMax;
    if (ok) {
        rapidjson::Reader reader;
        rapidjson::StringStream in(text.c_str());
        DepthLimit limit;
        ok = !reader.Parse<kFlags>(in, limit).IsError();
    }
    if (ok) d->Parse<kFlags>(text.c_str());
    if (!ok || d->HasParseError() || !d->IsObject()) d->SetObject();
}
}  // namespace

std::string uvc_view_member(uint8_t camera, uint8_t view) {
    return "uvc" + std::to_string(camera) + "_view" + std::to_string(view);
}

std::string uvc_view_default_text() { return std::string("{\n}\0", 4); }

std::string uvc_view_store(const std::string& text, uint8_t camera, uint8_t view,
                           const int32_t values[UVC_VIEW_FIELDS]) {
    rapidjson::Document d;
    parse_object(text, &d);
    auto& alloc = d.GetAllocator();
    const std::string name = uvc_view_member(camera, view);
    auto it = d.FindMember(name.c_str());
    if (it == d.MemberEnd()) {
        d.AddMember(rapidjson::Value(name.c_str(), alloc), rapidjson::Value(rapidjson::kObjectType), alloc);
        it = d.FindMember(name.c_str());
    } else if (!it->value.IsObject()) {
        it->value.SetObject();  // replaced, so the name stays unique
    }
    rapidjson::Value& obj = it->value;
    for (int i = 0; i < UVC_VIEW_FIELDS; ++i) {
        auto f = obj.FindMember(kFields[i]);
        if (f != obj.MemberEnd())
            f->value.SetInt(values[i]);
        else
            obj.AddMember(rapidjson::StringRef(kFields[i]), values[i], alloc);
    }
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    return std::string(buf.GetString(), buf.GetSize());
}

bool uvc_view_lookup(const std::string& text, uint8_t camera, uint8_t view, UvcView* out) {
    rapidjson::Document d;
    parse_object(text, &d);
    auto it = d.FindMember(uvc_view_member(camera, view).c_str());
    if (it == d.MemberEnd() || !it->value.IsObject()) return false;
    for (int i = 0; i < UVC_VIEW_FIELDS; ++i) {
        auto f = it->value.FindMember(kFields[i]);
        out->present[i] = f != it->value.MemberEnd() && f->value.IsInt();
        out->values[i] = out->present[i] ? f->value.GetInt() : 0;
    }
    return true;
}

bool uvc_view_file_read(const std::string& path, std::string* text) {
    // Only a small regular file is read, without blocking on a FIFO: anything
    // else (or a text past the bound) counts as empty, as garbage does.
    return read_stored_file(path, kTextMax, *text) != StoredRead::Missing;
}


namespace {
struct Presets {
    // Held across memory work and the hand-over to the writer only, never
    // across a disk call: both cameras' commands and remotes take it.
    std::mutex lock;
    bool read = false;    // the file was read (or found missing)
    bool exists = false;  // there is a file, or a save for one is handed in
    std::string text;
};

Presets& presets() {
    static Presets* p = new Presets();  // used until the process ends
    return *p;
}

const std::string& presets_path() {
    static const std::string path = device_path("/etc/uvc_param.conf");
    return path;
}

// Reads the file outside the lock; the first reader's result is kept.
void ensure_read() {
    Presets& p = presets();
    {
        std::lock_guard<std::mutex> l(p.lock);
        if (p.read) return;
    }
    std::string text;
    bool exists = uvc_view_file_read(presets_path(), &text);
    std::lock_guard<std::mutex> l(p.lock);
    if (p.read) return;
    p.read = true;
    p.exists = exists;
    p.text = exists ? text : std::string();
}
}  // namespace

void uvc_presets_load() { ensure_read(); }

void uvc_presets_forget() {
    std::lock_guard<std::mutex> l(presets().lock);
    presets().read = false;
    presets().exists = false;
    presets().text.clear();
}

bool uvc_presets_text(std::string* text) {
    ensure_read();
    Presets& p = presets();
    std::lock_guard<std::mutex> l(p.lock);
    if (!p.exists) return false;
    *text = p.text;
    return true;
}

UvcPresetSave uvc_presets_save(uint8_t camera, uint8_t view, const int32_t values[UVC_VIEW_FIELDS]) {
    ensure_read();
    Presets& p = presets();
    StoredTicket ticket;
    bool created;
    {
        std::lock_guard<std::mutex> l(p.lock);
        // A missing file starts as the default text, written together with the view.
        created = !p.exists;
        p.text = uvc_view_store(created ? uvc_view_default_text() : p.text, camera, view, values);
        p.exists = true;
        // Handed over under the lock: the writer gets the texts in the order
        // they were made, and the last one stays.
        ticket = submit_stored_file(presets_path(), p.text.data(), p.text.size(), 0644);
    }
    switch (wait_stored_file(ticket, Deadline::in_ms(STORED_FILE_WAIT_MS))) {
        case StoredWrite::Written:
            return UvcPresetSave::Saved;
        case StoredWrite::Late:
            return UvcPresetSave::Late;
        case StoredWrite::Failed:
            break;
    }
    return created ? UvcPresetSave::CreateFailed : UvcPresetSave::Failed;
}
