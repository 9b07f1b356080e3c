/*
 * Acts out a V4L2 camera from text descriptions, answering device requests from tables in memory.
 * uvc_v4l2_io looks for a description of the device in the environment, builds or reuses the
 * matching camera, and falls back to v4l2_io() when there is none. The format table is walked by
 * index through the enumeration requests and is read without a lock, so it must be filled before
 * the camera is in use. Control and extension-unit requests go through controlIoctl under lock_,
 * which also records the writes that takeWrites hands out. Refused requests return -1 with errno
 * set, as a system call does.
 */
#include "UvcModeCamera.h"

#include <errno.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "ProcessServices.h"

namespace {
// open() returns this same number each time, and ioctl() answers EBADF for any other. State
// therefore belongs to the camera object, not to an open descriptor.
constexpr int kFakeFd = 1000;

// Empty parts are dropped, so "a;;b;" gives just "a" and "b". An empty number in a control entry
// therefore reduces the count of fields instead of reading as 0.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string part;
    while (std::getline(ss, part, sep))
        if (!part.empty()) out.push_back(part);
    return out;
}
// The names the UVC driver gives its standard controls.
struct StandardControl {
    const char* name;
    uint32_t id;
};
// A name must match in full, including its spaces and commas. Names containing commas work because
// parseControls cuts the name off before it splits the numbers at commas.
const StandardControl kStandardControls[] = {
    {"Brightness", V4L2_CID_BRIGHTNESS},
    {"Contrast", V4L2_CID_CONTRAST},
    {"Saturation", V4L2_CID_SATURATION},
    {"Hue", V4L2_CID_HUE},
    {"White Balance Temperature, Auto", V4L2_CID_AUTO_WHITE_BALANCE},
    {"White Balance Temperature", V4L2_CID_WHITE_BALANCE_TEMPERATURE},
    {"Sharpness", V4L2_CID_SHARPNESS},
    {"Pan (Absolute)", V4L2_CID_PAN_ABSOLUTE},
    {"Tilt (Absolute)", V4L2_CID_TILT_ABSOLUTE},
    {"Focus, Auto", V4L2_CID_FOCUS_AUTO},
    {"Zoom, Absolute", V4L2_CID_ZOOM_ABSOLUTE},
    {"Zoom, Continuous", V4L2_CID_ZOOM_CONTINUOUS},
    {"Pan (Speed)", V4L2_CID_PAN_SPEED},
    {"Tilt (Speed)", V4L2_CID_TILT_SPEED},
};

std::string env_text(const std::string& var) {
    const char* t = getenv(var.c_str());
    // An unset variable and an empty one look the same to the callers.
    return t ? t : "";
}
}  // namespace

// The new table is built aside and stored only after the last entry was read, so a refused text
// leaves the earlier controls in place.
bool UvcModeCamera::parseControls(const std::string& text) {
    std::vector<Control> out;
    for (const std::string& e : split(text, ';')) {
        // The last '=' separates name and numbers, so a name may itself contain one.
        size_t eq = e.rfind('=');
        if (eq == std::string::npos || eq == 0) return false;
        std::string name = e.substr(0, eq);
        uint32_t id = 0;
        size_t hash = name.rfind('#');
        if (hash != std::string::npos) {
            // "Gain#980913" gives the id 0x980913 and the name "Gain". Text that is not
            // hexadecimal gives 0 and is refused below, as is an unknown name without an id.
            id = (uint32_t)strtoul(name.c_str() + hash + 1, nullptr, 16);
            name.resize(hash);
        } else {
            for (const StandardControl& s : kStandardControls)
                if (name == s.name) id = s.id;
        }
        if (id == 0) return false;
        std::vector<std::string> f = split(e.substr(eq + 1), ',');
        // "off" is removed before the fields are counted, so it may follow either four or five
        // numbers.
        bool off = !f.empty() && f.back() == "off";
        if (off) f.pop_back();
        if (f.size() != 4 && f.size() != 5) return false;
        int32_t n[5];
        for (size_t i = 0; i < f.size(); ++i) n[i] = (int32_t)strtol(f[i].c_str(), nullptr, 10);
        // Without a fifth number the current value starts at the default: "0,255,1,128" starts at
        // 128, while "-100,100,1,0,40" starts at 40.
        out.push_back({id, name, n[0], n[1], n[2], n[3], f.size() == 5 ? n[4] : n[3], off});
    }
    // VIDIOC_QUERY_EXT_CTRL relies on this order: it takes the first control with a larger id as
    // the next one.
    std::sort(out.begin(), out.end(), [](const Control& a, const Control& b) { return a.id < b.id; });
    controls = out;
    return true;
}

// Callers hold lock_ while they call this and use the result. The pointer leads into the control
// table and is invalid once that table is replaced.
UvcModeCamera::Control* UvcModeCamera::find(uint32_t id) {
    for (Control& c : controls)
        if (c.id == id) return &c;
    return nullptr;
}

std::vector<UvcModeCamera::Write> UvcModeCamera::takeWrites() {
    std::lock_guard<std::mutex> l(lock_);
    std::vector<Write> w;
    // Swapping under the lock hands over and clears the list in one step, so a write from another
    // thread appears in exactly one result.
    w.swap(writes_);
    return w;
}

int32_t UvcModeCamera::value(uint32_t id) {
    std::lock_guard<std::mutex> l(lock_);
    Control* c = find(id);
    // An unknown id also gives 0, so the result alone does not tell it from a control whose value
    // is 0.
    return c ? c->value : 0;
}

void UvcModeCamera::setValue(uint32_t id, int32_t v) {
    std::lock_guard<std::mutex> l(lock_);
    // Unlike S_CTRL, this neither limits the value to the control's range nor records a write. An
    // unknown id is ignored.
    if (Control* c = find(id)) c->value = v;
}

// Controls and the extension unit, under the camera's lock.
int UvcModeCamera::controlIoctl(unsigned long request, void* arg) {
    std::lock_guard<std::mutex> l(lock_);
    switch (request) {
        case VIDIOC_QUERY_EXT_CTRL: {
            auto* q = static_cast<v4l2_query_ext_ctrl*>(arg);
            const uint32_t next = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
            // The flags share the word with the id. With a next flag set, the search takes the
            // first control above this id, so a caller starting from 0 and passing back each
            // returned id visits them all; without one, the id must match exactly.
            uint32_t base = q->id & ~next;
            const Control* hit = nullptr;
            for (const Control& c : controls)  // sorted by id
                if ((q->id & next) ? c.id > base : c.id == base) {
                    hit = &c;
                    break;
                }
            // The EINVAL at the end of the function tells an enumerating caller that the list is
            // finished. The caller's structure is still untouched at this point.
            if (!hit) break;
            memset(q, 0, sizeof *q);
            q->id = hit->id;
            q->type = V4L2_CTRL_TYPE_INTEGER;
            snprintf(q->name, sizeof q->name, "%s", hit->name.c_str());
            q->minimum = hit->minimum;
            q->maximum = hit->maximum;
            q->step = (uint64_t)hit->step;
            q->default_value = hit->defaultValue;
            // A disabled control is still listed, with its flag, but G_CTRL and S_CTRL refuse it.
            q->flags = hit->disabled ? V4L2_CTRL_FLAG_DISABLED : 0;
            q->elems = 1;
            q->elem_size = 4;
            return 0;
        }
        case VIDIOC_G_CTRL:
        case VIDIOC_S_CTRL: {
            auto* v = static_cast<v4l2_control*>(arg);
            Control* c = find(v->id);
            if (!c || c->disabled) break;
            if (request == VIDIOC_G_CTRL) {
                v->value = c->value;
                return 0;
            }
            orvx_printf("uvc camera %s S_CTRL 0x%08x %d\n", name.c_str(), v->id, v->value);
            // The requested value is recorded before it is limited. For a range of 0 to 255, a
            // request for 300 is recorded as 300 while the control becomes 255.
            writes_.push_back({v->id, v->value, 0, 0, {}});
            // The driver keeps a value inside the range.
            c->value = std::max(c->minimum, std::min(c->maximum, v->value));
            return 0;
        }
        case UVCIOC_CTRL_QUERY: {
            auto* x = static_cast<uvc_xu_control_query*>(arg);
            // A negative xuUnit means the camera has no extension unit, so no unit number is
            // accepted.
            if (xuUnit < 0 || x->unit != xuUnit) {
                errno = ENOENT;
                return -1;
            }
            // Exactly XU_PAYLOAD bytes are required, because the copies below use that length for
            // both reading and writing.
            if (!x->data || x->size != XU_PAYLOAD) break;
            // The selector is a single byte, so it cannot exceed the 256 entries of xuData.
            auto& cur = xuData[x->selector];
            if (x->query == UVC_GET_CUR) {
                memcpy(x->data, cur.data(), XU_PAYLOAD);
                return 0;
            }
            if (x->query != UVC_SET_CUR) break;
            std::string hex;
            // Holds a space, two hex digits and the terminator.
            char b[4];
            for (size_t i = 0; i < XU_PAYLOAD; ++i) {
                snprintf(b, sizeof b, i ? " %02x" : "%02x", x->data[i]);
                hex += b;
            }
            orvx_printf("uvc camera %s SET_CUR unit %u selector %u %s\n", name.c_str(), x->unit, x->selector,
                        hex.c_str());
            memcpy(cur.data(), x->data, XU_PAYLOAD);
            // Id 0 marks an extension-unit write; parseControls refuses 0 as a control id, so the
            // two kinds stay distinct.
            writes_.push_back({0, 0, x->unit, x->selector, std::vector<uint8_t>(x->data, x->data + XU_PAYLOAD)});
            return 0;
        }
    }
    // Known requests with arguments that were refused above arrive here through break.
    errno = EINVAL;
    return -1;
}

bool UvcModeCamera::parse(const std::string& text) {
    formats.clear();
    for (const std::string& f : split(text, ';')) {
        size_t colon = f.find(':');
        // The colon at index 4 guarantees the four characters of the code read below and puts the
        // sizes at index 5.
        if (colon != 4) return false;
        Format fmt{v4l2_fourcc(f[0], f[1], f[2], f[3]), {}};
        for (const std::string& s : split(f.substr(5), ',')) {
            unsigned w = 0, h = 0, a = 0, b = 0;
            // Catches a character left over after the numbers. "1920x1080@30fps" then fills four
            // fields instead of the three expected and is refused.
            char tail = 0;
            Size size{};
            if (sscanf(s.c_str(), "%ux%u@%u/%u%c", &w, &h, &a, &b, &tail) == 4) {
                size.intervals.push_back({a, b});
            } else if (sscanf(s.c_str(), "%ux%u@%u%c", &w, &h, &a, &tail) == 3) {
                // A plain rate is turned into the time per frame: "@30" becomes 1/30.
                size.intervals.push_back({1, a});
            } else {
                return false;
            }
            size.width = w;
            size.height = h;
            // Sizes given twice collect their intervals in one entry.
            bool merged = false;
            for (Size& e : fmt.sizes)
                if (e.width == w && e.height == h) {
                    // "640x480@30,640x480@15" becomes one size with two intervals. As two separate
                    // entries, the interval lookup would find the first one for index 0 and never
                    // report the second.
                    e.intervals.push_back(size.intervals[0]);
                    merged = true;
                }
            if (!merged) fmt.sizes.push_back(size);
        }
        formats.push_back(fmt);
    }
    return true;
}

int UvcModeCamera::statCharDevice(const char*) { return notCharDevice ? 1 : 0; }
int UvcModeCamera::open(const char*, int) { return kFakeFd; }
int UvcModeCamera::close(int) { return 0; }

int UvcModeCamera::ioctl(int fd, unsigned long request, void* arg) {
    if (fd != kFakeFd || !arg) {
        errno = EBADF;
        return -1;
    }
    switch (request) {
        case VIDIOC_QUERYCAP: {
            if (queryCapErrno) {
                errno = queryCapErrno;
                return -1;
            }
            auto* cap = static_cast<v4l2_capability*>(arg);
            memset(cap, 0, sizeof *cap);
            strcpy(reinterpret_cast<char*>(cap->driver), "uvcvideo");
            snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "%s", card.c_str());
            // The conditional applies to the whole right side: either output only, or capture
            // together with streaming. With output only, get_info_str_uvc refuses the device.
            cap->capabilities = noCapture ? V4L2_CAP_VIDEO_OUTPUT : V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
            cap->device_caps = cap->capabilities;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* d = static_cast<v4l2_fmtdesc*>(arg);
            // An index past the last format ends in EINVAL, which stops the caller's enumeration
            // loop.
            if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= formats.size()) break;
            d->pixelformat = formats[d->index].fourcc;
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* s = static_cast<v4l2_frmsizeenum*>(arg);
            for (const Format& f : formats)
                if (f.fourcc == s->pixel_format && s->index < f.sizes.size()) {
                    s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                    s->discrete.width = f.sizes[s->index].width;
                    s->discrete.height = f.sizes[s->index].height;
                    return 0;
                }
            break;
        }
        case VIDIOC_ENUM_FRAMEINTERVALS: {
            auto* iv = static_cast<v4l2_frmivalenum*>(arg);
            for (const Format& f : formats) {
                if (f.fourcc != iv->pixel_format) continue;
                for (const Size& s : f.sizes)
                    if (s.width == iv->width && s.height == iv->height && iv->index < s.intervals.size()) {
                        iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                        iv->discrete.numerator = s.intervals[iv->index].numerator;
                        iv->discrete.denominator = s.intervals[iv->index].denominator;
                        return 0;
                    }
            }
            break;
        }
        case VIDIOC_QUERY_EXT_CTRL:
        case VIDIOC_G_CTRL:
        case VIDIOC_S_CTRL:
        case UVCIOC_CTRL_QUERY:
            return controlIoctl(request, arg);
        default:
            // A request the camera does not know gets ENOTTY, while a known one with unusable
            // arguments gets EINVAL.
            errno = ENOTTY;
            return -1;
    }
    errno = EINVAL;
    return -1;
}

V4l2Io* uvc_mode_camera_for(const char* device) {
    if (!device) return nullptr;
    // Only the last part of the path counts, in upper case: "/dev/video20" gives "VIDEO20". A name
    // without a slash is used whole.
    const char* base = strrchr(device, '/');
    std::string suffix;
    for (const char* p = base ? base + 1 : device; *p; ++p) suffix += (char)toupper((unsigned char)*p);
    const std::string modes = env_text("UVC_MODES_" + suffix), ctrls = env_text("UVC_CTRLS_" + suffix),
                      xu = env_text("UVC_XU_" + suffix), card = env_text("UVC_CARD_" + suffix);
    if (modes.empty() && ctrls.empty() && xu.empty() && card.empty()) return nullptr;
    // The separators keep the four texts apart, so moving a text from one variable to another also
    // changes the key.
    const std::string key = modes + '\n' + ctrls + '\n' + xu + '\n' + card;
    // One camera per device, rebuilt when its description changes; replaced
    // ones are kept, as a caller may still hold them.
    static std::mutex lock;
    static std::map<std::string, std::pair<std::string, UvcModeCamera*>> cameras;
    // Owns the cameras; the map above holds plain pointers to the current ones.
    static std::vector<std::unique_ptr<UvcModeCamera>> all;
    std::lock_guard<std::mutex> l(lock);
    // The first lookup of a device creates an entry with a null pointer, which is why the pointer
    // is tested before the key.
    auto& entry = cameras[suffix];
    if (!entry.second || entry.first != key) {
        all.emplace_back(new UvcModeCamera);
        UvcModeCamera* cam = all.back().get();
        cam->name = device;
        cam->parse(modes);
        cam->parseControls(ctrls);
        if (!xu.empty()) cam->xuUnit = atoi(xu.c_str());
        if (!card.empty()) cam->card = card;
        // The entry is replaced after the camera is set up. A rebuilt camera starts with the
        // described control values and an empty list of writes.
        entry = {key, cam};
    }
    return entry.second;
}

V4l2Io& uvc_v4l2_io(const char* device) {
    // An environment description takes precedence even over an interface installed with
    // set_v4l2_io.
    V4l2Io* fake = uvc_mode_camera_for(device);
    return fake ? *fake : v4l2_io();
}
