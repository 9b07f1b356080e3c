// Capture mode of a USB camera: list what the camera offers, keep the
// configured mode when it is offered, otherwise pick the best one (MJPEG
// first) and store it in the settings file.
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "DevicePath.h"
#include "LogSink.h"
#include "InputParamConf.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "UvcInput.h"
#include "UvcModeCamera.h"
#include "V4l2Io.h"

namespace {
// These values are the format byte of a mode record and also the index into kFormatText,
// kModifyLog and the candidate lists. A new format needs an entry in each of them and in
// kPreference.
enum { UVC_FMT_MJPEG = 0, UVC_FMT_YUYV = 1, UVC_FMT_H264 = 2, UVC_FMT_COUNT = 3 };
const char* const kFormatText[UVC_FMT_COUNT] = {"mjpeg", "rawvideo", "h264"};
const char* const kModifyLog[UVC_FMT_COUNT] = {"modify param, mjepg", "modify param, rawvideo", "modify param, h264"};
constexpr uint32_t kMaxArea = 1920 * 1080;

// The format code of a pixel format, -1 for one the engine cannot use.
int format_code(uint32_t fourcc) {
    switch (fourcc) {
        case V4L2_PIX_FMT_MJPEG: return UVC_FMT_MJPEG;
        case V4L2_PIX_FMT_YUYV: return UVC_FMT_YUYV;
        case V4L2_PIX_FMT_H264: return UVC_FMT_H264;
        default: return -1;
    }
}

int format_code_of_text(const char* text) {
    // The comparison is bounded by the size of the settings field, so a field filled to its last
    // byte without a terminator is not read past its end. A text that matches no entry counts as
    // MJPEG.
    for (int i = 0; i < UVC_FMT_COUNT; ++i)
        if (strncmp(text, kFormatText[i], sizeof(devInfo::format)) == 0) return i;
    return UVC_FMT_MJPEG;
}

// Copies a text into a fixed field, always terminated, rest zeroed.
void set_text(char* field, size_t size, const char* text) {
    // Clearing the whole field first removes the tail of a longer earlier text, which would
    // otherwise be saved along with the field.
    memset(field, 0, size);
    memcpy(field, text, strnlen(text, size - 1));
}
}  // namespace

bool compare_uvc_format(const UvcMode& a, const UvcMode& b) {
    // The products are 64-bit so that large sizes cannot wrap. 1920x1080 at 30 sorts before
    // 1280x720 at 60, because 2,073,600 pixels beat 921,600 whatever the rates.
    uint64_t areaA = (uint64_t)a.width * a.height, areaB = (uint64_t)b.width * b.height;
    if (areaA != areaB) return areaA > areaB;
    // At 1920x1080, 60 fps beats 30 fps (115,200 against 57,600). Full ties give false in both
    // directions, as the sort requires of its comparison.
    return (uint64_t)a.width * a.fps > (uint64_t)b.width * b.fps;
}

int get_info_str_uvc(const char* device, uint8_t* records, uint32_t* length, uint32_t capacity) {
    if (!device || !records || !length) {
        log_eprintf("wrong para\n");
        return -1;
    }
    V4l2Io& io = uvc_v4l2_io(device);
    std::string path = device_path(device);
    int st = io.statCharDevice(path.c_str());
    if (st < 0) {
        // errno is saved first because the calls made for the log line may change it.
        int e = errno;
        log_eprintf("Cannot identify '%s': %d, %s\n", device, e, strerror(e));
        return -1;
    }
    if (st != 0) {
        log_eprintf("%s is no device\n", device);
        return -1;
    }
    int fd = io.open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        log_eprintf("Cannot open '%s': %d, %s\n", device, e, strerror(e));
        return -1;
    }
    struct v4l2_capability cap;
    memset(&cap, 0, sizeof cap);
    if (xioctl(io, fd, VIDIOC_QUERYCAP, &cap) == -1) {
        int e = errno;
        if (e == EINVAL) {
            log_eprintf("%s is no V4L2 device\n", device);
        } else {
            // A camera pulled out during the query is that camera's error only.
            log_eprintf("VIDIOC_QUERYCAP, %d, %s\n", e, strerror(e));
        }
        io.close(fd);
        return -1;
    }
    if (!(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE)) {
        log_eprintf("%s is no video capture device\n", device);
        io.close(fd);
        return -1;
    }
    uint32_t written = 0;
    struct v4l2_fmtdesc fmt;
    // Zeroing also starts the enumeration at index 0. The loops below end when the ioctl fails,
    // which is how V4L2 reports the end of a list; modes collected up to then are kept.
    memset(&fmt, 0, sizeof fmt);
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (; xioctl(io, fd, VIDIOC_ENUM_FMT, &fmt) == 0; ++fmt.index) {
        // Formats the engine cannot capture are left out rather than listed
        // under another format's code.
        int code = format_code(fmt.pixelformat);
        if (code < 0) continue;
        struct v4l2_frmsizeenum size;
        memset(&size, 0, sizeof size);
        size.pixel_format = fmt.pixelformat;
        for (; xioctl(io, fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
            // Stepwise and continuous ranges do not name single sizes, so they give no records.
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
            uint32_t w = size.discrete.width, h = size.discrete.height;
            struct v4l2_frmivalenum ival;
            memset(&ival, 0, sizeof ival);
            ival.pixel_format = fmt.pixelformat;
            ival.width = w;
            ival.height = h;
            for (; xioctl(io, fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) == 0; ++ival.index) {
                if (ival.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
                if ((uint64_t)w * h > kMaxArea || h > 1080) continue;
                // The room for a whole record is checked before any byte is written. With 4096
                // bytes, 682 records (4092 bytes) fit.
                if (written + UVC_MODE_RECORD_BYTES > capacity) continue;
                uint32_t num = ival.discrete.numerator, den = ival.discrete.denominator;
                // V4L2 gives the time per frame, so the rate is the inverse: 1/30 gives 30, and
                // 1001/30000 gives 29 because the division drops the fraction. A zero numerator
                // gives rate 0, which change_uvc_input_param does not take as a candidate.
                uint32_t rate = num ? den / num : 0;
                uint8_t* r = records + written;
                r[0] = (uint8_t)code;
                // Low byte first: a width of 1920 (0x0780) is stored as 0x80, 0x07.
                r[1] = (uint8_t)(w & 0xFF);
                r[2] = (uint8_t)(w >> 8);
                r[3] = (uint8_t)(h & 0xFF);
                r[4] = (uint8_t)(h >> 8);
                // The rate has one byte, so higher rates are held at 255 instead of wrapping to a
                // small number.
                r[5] = (uint8_t)std::min<uint32_t>(rate, 255);
                written += UVC_MODE_RECORD_BYTES;
            }
        }
    }
    *length = written;
    io.close(fd);
    return 0;
}

int save_changed_param_to_file(devInfo* info) {
    if (!info) {
        orvx_printf("param null\n");
        return -1;
    }
    int record;
    if (strcmp(info->device, "/dev/video30") == 0)
        record = 0;
    else if (strcmp(info->device, "/dev/video20") == 0)
        record = 1;
    else
        return -1;
    devInfo copy = *info;
    // The capture thread does not wait for the disk: the writer puts the
    // record in place when the disk takes it.
    int patched = patch_input_param_conf(
        [&](uint8_t* rec) {
            // The settings hold the devInfo records back to back, so record 1 starts one
            // sizeof(devInfo) after record 0. Only the three mode fields are replaced; the
            // record's other fields keep their contents.
            uint8_t* base = rec + IPC_OFF_DEVINFO + record * sizeof(devInfo);
            memcpy(base + offsetof(devInfo, format), copy.format, sizeof copy.format);
            memcpy(base + offsetof(devInfo, size), copy.size, sizeof copy.size);
            memcpy(base + offsetof(devInfo, fps), copy.fps, sizeof copy.fps);
        },
        0);
    return patched == PATCH_FAILED ? -1 : 0;
}

int change_uvc_input_param(devInfo* info) {
    if (!info) {
        orvx_printf("param null\n");
        return -1;
    }
    int wantFormat = format_code_of_text(info->format);
    unsigned wantW = 0, wantH = 0;
    int wantFps = 0;
    // The extra zero byte ends the text for sscanf even when the field is full and has no
    // terminator.
    char sizeText[sizeof info->size + 1] = {0};
    memcpy(sizeText, info->size, sizeof info->size);
    // "1920x1080" gives 1920 and 1080. A part that cannot be read stays 0.
    sscanf(sizeText, "%ux%u", &wantW, &wantH);
    char fpsText[sizeof info->fps + 1] = {0};
    memcpy(fpsText, info->fps, sizeof info->fps);
    sscanf(fpsText, "%d", &wantFps);

    std::vector<uint8_t> list(UVC_MODE_LIST_BYTES);
    uint32_t len = 0;
    // A camera that cannot be queried is treated as one with an empty list: no candidate is found,
    // the configured mode stays as it is and the result is 0.
    if (get_info_str_uvc(info->device, list.data(), &len, UVC_MODE_LIST_BYTES) != 0) len = 0;
    orvx_printf("-----len:%d\n", (int)len);

    std::vector<UvcMode> candidates[UVC_FMT_COUNT];
    for (uint32_t off = 0; off + UVC_MODE_RECORD_BYTES <= len; off += UVC_MODE_RECORD_BYTES) {
        const uint8_t* r = &list[off];
        uint32_t w = r[1] | r[2] << 8, h = r[3] | r[4] << 8, fps = r[5];
        // A mode without a frame rate cannot be asked for.
        if (r[0] < UVC_FMT_COUNT && w <= 1920 && h <= 1080 && fps > 0) candidates[r[0]].push_back({w, h, fps});
        // A configured 1920x1080 at 30 is also accepted when the camera lists that size at 60. The
        // choice below stores at most 30, so a picked 1920x1080 at 60 is saved as 30 and must be
        // recognised on the next call.
        if (r[0] == wantFormat && w == wantW && h == wantH &&
            ((int)fps == wantFps || (w == 1920 && h == 1080 && wantFps == 30 && fps == 60))) {
            orvx_printf("the param is right, do not need modify\n");
            return 0;
        }
    }
    static const int kPreference[UVC_FMT_COUNT] = {UVC_FMT_MJPEG, UVC_FMT_H264, UVC_FMT_YUYV};
    // The format outranks the size: a 640x480 MJPEG mode is taken before a 1920x1080 H.264 one.
    // Later formats are looked at only when the earlier ones have no candidate.
    for (int fmt : kPreference) {
        std::vector<UvcMode>& c = candidates[fmt];
        if (c.empty()) continue;
        // The stable sort keeps the camera's own order among modes that compare equal.
        std::stable_sort(c.begin(), c.end(), compare_uvc_format);
        const UvcMode& m = c.front();
        char text[32];
        set_text(info->format, sizeof info->format, kFormatText[fmt]);
        snprintf(text, sizeof text, "%ux%u", m.width, m.height);
        set_text(info->size, sizeof info->size, text);
        snprintf(text, sizeof text, "%u", std::min<uint32_t>(m.fps, 30));
        set_text(info->fps, sizeof info->fps, text);
        save_changed_param_to_file(info);
        orvx_printf("%s\n", kModifyLog[fmt]);
        return 0;
    }
    return 0;
}
