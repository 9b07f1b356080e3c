#include "UvcViewPresets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {
const char* const kFields[UVC_VIEW_FIELDS] = {"pan_absolute", "tilt_absolute", "zoom_absolute",
                                              "auto_focus",   "pan_speed",     "tilt_speed"};

void parse_object(const std::string& text, rapidjson::Document* d) {
    d->Parse(text.c_str());  // stops at the NUL a new file ends with
    if (d->HasParseError() || !d->IsObject()) d->SetObject();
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
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    text->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
    fclose(f);
    return true;
}

bool uvc_view_file_replace(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    bool ok = done == text.size() && fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    unlink(tmp.c_str());
    return false;
}
