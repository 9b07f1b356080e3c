#include "UvcModeCamera.h"

#include <errno.h>
#include <linux/videodev2.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace {
constexpr int kFakeFd = 1000;

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string part;
    while (std::getline(ss, part, sep))
        if (!part.empty()) out.push_back(part);
    return out;
}
}  // namespace

bool UvcModeCamera::parse(const std::string& text) {
    formats.clear();
    for (const std::string& f : split(text, ';')) {
        size_t colon = f.find(':');
        if (colon != 4) return false;
        Format fmt{v4l2_fourcc(f[0], f[1], f[2], f[3]), {}};
        for (const std::string& s : split(f.substr(5), ',')) {
            unsigned w = 0, h = 0, a = 0, b = 0;
            char tail = 0;
            Size size{};
            if (sscanf(s.c_str(), "%ux%u@%u/%u%c", &w, &h, &a, &b, &tail) == 4) {
                size.intervals.push_back({a, b});
            } else if (sscanf(s.c_str(), "%ux%u@%u%c", &w, &h, &a, &tail) == 3) {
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
            strcpy(reinterpret_cast<char*>(cap->card), "Mode List Camera");
            cap->capabilities = noCapture ? V4L2_CAP_VIDEO_OUTPUT : V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
            cap->device_caps = cap->capabilities;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* d = static_cast<v4l2_fmtdesc*>(arg);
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
        default:
            errno = ENOTTY;
            return -1;
    }
    errno = EINVAL;
    return -1;
}

V4l2Io* uvc_mode_camera_for(const char* device) {
    if (!device) return nullptr;
    const char* base = strrchr(device, '/');
    std::string var = "UVC_MODES_";
    for (const char* p = base ? base + 1 : device; *p; ++p) var += (char)toupper((unsigned char)*p);
    const char* text = getenv(var.c_str());
    if (!text || !*text) return nullptr;
    // One camera per variable, rebuilt when its text changes; replaced ones
    // are kept, as a caller may still hold them.
    static std::mutex lock;
    static std::map<std::string, std::pair<std::string, UvcModeCamera*>> cameras;
    static std::vector<std::unique_ptr<UvcModeCamera>> all;
    std::lock_guard<std::mutex> l(lock);
    auto& entry = cameras[var];
    if (!entry.second || entry.first != text) {
        all.emplace_back(new UvcModeCamera);
        all.back()->parse(text);
        entry = {text, all.back().get()};
    }
    return entry.second;
}
