/*
 * Captures one HDMI input through V4L2 memory-mapped streaming and passes its frames to the
 * router. The calls build on each other: open_device gives fd, init_device fixes the format and
 * maps the buffers through init_mmap, start_capturing queues them and starts the stream, and
 * read_frame then handles one buffer per call. These set-up steps return 1 or 0 and undo nothing
 * when they fail. close_device does the cleaning up and copes with a set-up that stopped halfway.
 * The buffer type and line length found by init_device steer the later steps.
 */
#include "CsiMipi.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "DevicePath.h"
#include "FrameRouter.h"
#include "Globals.h"
#include "MediaState.h"
#include "MonotonicClock.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "RtmpState.h"
#include "V4l2Io.h"

namespace {
constexpr uint32_t kRequestedBuffers = 5;

// Without an owner the input counts as NV12.
bool is_yuyv(const CsiMipi* c) { return c->owner && c->owner->kind == INPUT_DEVICE_HDMI_YUYV; }
// Meaningful only once init_device has set bufType from the driver's capabilities; before that it
// holds its default.
bool is_mplane(const CsiMipi* c) { return c->bufType == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE; }
}  // namespace

CsiMipi::CsiMipi(MediaState* o) : owner(o) {}

CsiMipi::~CsiMipi() {
    // Buffers are tested as well as fd, because a failed unmap in close_device leaves the array in
    // place after fd has gone back to -1.
    if (fd >= 0 || buffers) close_device();
}

// Uses width and height as they stand, so both must be set before the call. Any value of which
// other than 1 selects the media0 and video0 pair.
void CsiMipi::setMediaCtrl(uint32_t reopening, uint8_t which) {
    // Built only from the parsed numbers and fixed paths: nothing from
    // outside reaches the shell.
    const std::string media = shell_quote(device_path(which == 1 ? "/dev/media1" : "/dev/media0"));
    const std::string video = shell_quote(device_path(which == 1 ? "/dev/video5" : "/dev/video0"));
    const std::string wh = std::to_string(width) + "x" + std::to_string(height);
    // Ends both the bracket of the pad format and the single quote that mc opens. At 1920x1080 the
    // first command closes with 0[fmt:UYVY8_2X8/1920x1080]'.
    const std::string S = wh + "]'";
    const std::string mc = "media-ctl -d " + media + " --set-v4l2 '\"rkisp1-isp-subdev\":";
    rk_system((mc + "0[fmt:UYVY8_2X8/" + S).c_str());
    rk_system((mc + "0[crop:(0,0)/" + S).c_str());
    rk_system((mc + "2[fmt:UYVY8_2X8/" + S).c_str());
    rk_system((mc + "2[crop:(0,0)/" + S).c_str());
    const std::string size = "width=" + std::to_string(width) + ",height=" + std::to_string(height);
    rk_system(("v4l2-ctl -d " + video + " --set-selection=target=crop,top=0,left=0," + size).c_str());
    if (reopening) {
        std::string cmd = "taskset -c 4 nice --20 v4l2-ctl -d " + video + " --set-fmt-video=" + size;
        // The pixel format follows the same test as in init_device, so the priming stream and the
        // real capture ask for the same one.
        if (is_yuyv(this))
            cmd += ",pixelformat=YUYV --set-crop=top=0,left=0, --stream-mmap=3  --stream-poll --stream-count=120";
        else
            cmd += ",pixelformat=NV12 --stream-mmap=3  --stream-poll --stream-count=120";
        rk_system(cmd.c_str());
    }
}

// Returns 1 with fd open, or 0 with fd at -1 or untouched. The node is checked before it is
// opened, so a missing path and a path that is no device get their own log lines.
int CsiMipi::open_device() {
    orvx_printf("dev name:%s\r\n", dev_name);
    std::string path = device_path(dev_name);
    int st = v4l2_io().statCharDevice(path.c_str());
    if (st < 0) {
        orvx_printf("Cannot identify '%s'\n", dev_name);
        return 0;
    }
    if (st > 0) {
        orvx_printf("%s is no device\n", dev_name);
        return 0;
    }
    // Non-blocking mode is what lets read_frame return 0 on EAGAIN instead of waiting for the next
    // frame.
    fd = v4l2_io().open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        fd = -1;
        return 0;
    }
    return 1;
}

// Needs an open fd. On failure fd stays open, and buffers may be partly mapped if init_mmap
// failed, so the caller has to finish with close_device.
int CsiMipi::init_device() {
    struct v4l2_capability cap;
    memset(&cap, 0, sizeof cap);
    if (xioctl(v4l2_io(), fd, VIDIOC_QUERYCAP, &cap) == -1) {
        if (errno == EINVAL)
            orvx_printf("%s is no V4L2 device\n", dev_name);
        else
            orvx_printf("VIDIOC_QUERYCAP\n");
        return 0;
    }
    orvx_printf("Driver Name:%s\nCard Name:%s\nBus info:%s\nDriver Version:%u.%u.%u\n", cap.driver, cap.card,
                cap.bus_info, (cap.version >> 16) & 0xFF, (cap.version >> 8) & 0xFF, cap.version & 0xFF);
    // The capabilities field describes the whole physical device, while device_caps describes just
    // the opened node. The node's own set is used whenever the driver says it fills it in.
    uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE))) {
        orvx_printf("%s is no video capture device\n", dev_name);
        return 0;
    }
    if (!(caps & V4L2_CAP_STREAMING)) {
        orvx_printf("%s does not support streaming i/o\n", dev_name);
        return 0;
    }
    // Single-planar capture wins if the node offers both. Every later ioctl has to use this same
    // type.
    bufType = (caps & V4L2_CAP_VIDEO_CAPTURE) ? V4L2_BUF_TYPE_VIDEO_CAPTURE : V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;

    struct v4l2_fmtdesc desc;
    memset(&desc, 0, sizeof desc);
    desc.type = bufType;
    // The driver ends the list by failing the ioctl; the limit of 64 stops the loop if it never
    // does. The list is only logged.
    for (desc.index = 0; desc.index < 64 && xioctl(v4l2_io(), fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index)
        orvx_printf("format %s\n", desc.description);

    const uint32_t pixfmt = is_yuyv(this) ? V4L2_PIX_FMT_YUYV : V4L2_PIX_FMT_NV12;
    struct v4l2_format fmt;
    memset(&fmt, 0, sizeof fmt);
    fmt.type = bufType;
    if (is_mplane(this)) {
        fmt.fmt.pix_mp.width = width;
        fmt.fmt.pix_mp.height = height;
        fmt.fmt.pix_mp.pixelformat = pixfmt;
        fmt.fmt.pix_mp.field = V4L2_FIELD_INTERLACED;
        // One plane means luma and chroma lie together in plane 0, which is the only plane mapped
        // and read later.
        fmt.fmt.pix_mp.num_planes = 1;
    } else {
        fmt.fmt.pix.width = width;
        fmt.fmt.pix.height = height;
        fmt.fmt.pix.pixelformat = pixfmt;
        fmt.fmt.pix.field = V4L2_FIELD_INTERLACED;
    }
    if (xioctl(v4l2_io(), fd, VIDIOC_S_FMT, &fmt) == -1) {
        orvx_printf("VIDIOC_S_FMT\n");
        return 0;
    }
    // The router reads each buffer at this size: a driver that chose another
    // size or format would make it read past the mapping.
    uint32_t gotW = is_mplane(this) ? fmt.fmt.pix_mp.width : fmt.fmt.pix.width;
    uint32_t gotH = is_mplane(this) ? fmt.fmt.pix_mp.height : fmt.fmt.pix.height;
    uint32_t gotFmt = is_mplane(this) ? fmt.fmt.pix_mp.pixelformat : fmt.fmt.pix.pixelformat;
    uint32_t bpl = is_mplane(this) ? fmt.fmt.pix_mp.plane_fmt[0].bytesperline : fmt.fmt.pix.bytesperline;
    // YUYV takes two bytes per pixel and an NV12 luma line takes one, so a width of 1920 needs at
    // least 3840 or 1920 bytes.
    uint32_t minLine = is_yuyv(this) ? width * 2 : width;
    if (gotW != width || gotH != height || gotFmt != pixfmt) {
        orvx_printf("VIDIOC_S_FMT gave %ux%u, asked %ux%u\n", gotW, gotH, width, height);
        return 0;
    }
    // A reported line length below the minimum, such as 0, is replaced by the minimum. For NV12 at
    // 1920, a report of 0 gives 1920 and a report of 1984 is kept.
    bytesPerLine = bpl >= minLine ? bpl : minLine;
    return init_mmap();
}

// Called by init_device once the format is accepted, because the driver sizes its buffers from
// that format.
int CsiMipi::init_mmap() {
    struct v4l2_requestbuffers req;
    memset(&req, 0, sizeof req);
    req.count = kRequestedBuffers;
    req.type = bufType;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(v4l2_io(), fd, VIDIOC_REQBUFS, &req) == -1) {
        if (errno == EINVAL)
            orvx_printf("%s does not support memory mapping\n", dev_name);
        else
            orvx_printf("VIDIOC_REQBUFS\r\n");
        return 0;
    }
    // The driver may change the count it was asked for, so the granted number is checked and used
    // from here on.
    if (req.count == 0 || req.count > 32) {
        orvx_printf("VIDIOC_REQBUFS\r\n");
        return 0;
    }
    buffers = static_cast<Buffer*>(calloc(req.count, sizeof(Buffer)));
    if (!buffers) {
        orvx_printf("Out of memory\n");
        return 0;
    }
    // The member itself is the loop counter, so after a failure at index 3 it holds 3 and
    // uninit_device unmaps exactly the buffers 0 to 2.
    for (n_buffers = 0; n_buffers < req.count; ++n_buffers) {
        struct v4l2_buffer buf;
        struct v4l2_plane planes[1];
        memset(&buf, 0, sizeof buf);
        memset(planes, 0, sizeof planes);
        buf.type = bufType;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = n_buffers;
        if (is_mplane(this)) {
            buf.m.planes = planes;
            // For multi-planar buffers this field is the number of entries in planes, not a byte
            // count. That is why the size and offset below come from planes[0].
            buf.length = 1;
        }
        if (xioctl(v4l2_io(), fd, VIDIOC_QUERYBUF, &buf) == -1) {
            orvx_printf("VIDIOC_QUERYBUF\r\n");
            return 0;
        }
        size_t length = is_mplane(this) ? planes[0].length : buf.length;
        off_t offset = is_mplane(this) ? planes[0].m.mem_offset : buf.m.offset;
        void* start = v4l2_io().mmap(length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
        orvx_printf("[%d] : buf.length=%d\r\n", (int)n_buffers, (int)length);
        if (start == MAP_FAILED) {
            orvx_printf("MMAP FAILD\r\n");
            return 0;
        }
        buffers[n_buffers].start = start;
        buffers[n_buffers].length = length;
    }
    return 1;
}

// Hands all mapped buffers to the driver before starting the stream, so that it has somewhere to
// write. The owner and its videoState must exist, since the display times are reset here.
int CsiMipi::start_capturing() {
    for (uint32_t i = 0; i < n_buffers; ++i) {
        struct v4l2_buffer buf;
        struct v4l2_plane planes[1];
        memset(&buf, 0, sizeof buf);
        memset(planes, 0, sizeof planes);
        buf.type = bufType;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (is_mplane(this)) {
            buf.m.planes = planes;
            buf.length = 1;
        }
        if (xioctl(v4l2_io(), fd, VIDIOC_QBUF, &buf) == -1) {
            orvx_printf("VIDIOC_QBUF\r\n");
            return 0;
        }
    }
    int type = (int)bufType;
    if (xioctl(v4l2_io(), fd, VIDIOC_STREAMON, &type) == -1) {
        orvx_printf("VIDIOC_STREAMON\r\n");
        return 0;
    }
    // Set only after the driver has accepted the start, so close_device does not try to stop a
    // stream that never ran.
    streaming_ = true;
    int64_t now = router_clock.load()();
    // Both stamps start at the present time, so when pacing applies in process_frame, frames of
    // the first 20 ms are dropped.
    streamTime[0] = streamTime[1] = now;
    owner->videoState->pvwLastTime = owner->videoState->pvwNowTime = now;
    return 1;
}

int CsiMipi::stop_capturing() {
    int type = (int)bufType;
    // Cleared before the ioctl, so a stop that fails is not tried again by close_device.
    streaming_ = false;
    if (xioctl(v4l2_io(), fd, VIDIOC_STREAMOFF, &type) == -1) {
        orvx_printf("VIDIOC_STREAMOFF\r\n");
        return 0;
    }
    return 1;
}

// Returns 1 at once if nothing is mapped. If an unmap fails, the array and count are kept; entries
// already unmapped have a null start and are skipped by a later call.
int CsiMipi::uninit_device() {
    if (!buffers) return 1;
    for (uint32_t i = 0; i < n_buffers; ++i) {
        if (buffers[i].start && v4l2_io().munmap(buffers[i].start, buffers[i].length) == -1) {
            orvx_printf("MUNMMAP FAILD\r\n");
            return 0;
        }
        buffers[i].start = nullptr;
    }
    free(buffers);
    buffers = nullptr;
    n_buffers = 0;
    return 1;
}

// Stops the stream, unmaps, then closes, and carries on after a failed step so that the later ones
// still run. The result is 0 if one of them failed. A second call after a full success does
// nothing and returns 1.
int CsiMipi::close_device() {
    int ok = 1;
    if (fd >= 0 && streaming_ && !stop_capturing()) ok = 0;
    if (!uninit_device()) ok = 0;
    if (fd >= 0) {
        if (v4l2_io().close(fd) == -1) {
            orvx_printf("close v4l2 failed\r\n");
            ok = 0;
        }
        // Forgotten even when close reports an error, so the same descriptor number is not closed
        // twice.
        fd = -1;
    }
    return ok;
}

int CsiMipi::read_frame() {
    struct v4l2_buffer buf;
    struct v4l2_plane planes[1];
    memset(&buf, 0, sizeof buf);
    memset(planes, 0, sizeof planes);
    buf.type = bufType;
    buf.memory = V4L2_MEMORY_MMAP;
    if (is_mplane(this)) {
        buf.m.planes = planes;
        buf.length = 1;
    }
    if (xioctl(v4l2_io(), fd, VIDIOC_DQBUF, &buf) == -1) {
        if (errno == EAGAIN) return 0;
        // Logging may change errno, and the caller needs the value from the dequeue.
        int e = errno;
        orvx_printf("VIDIOC_DQBUF\n");
        errno = e;
        return -1;
    }
    if (buf.index < n_buffers) {
        uint32_t used = is_mplane(this) ? planes[0].bytesused : buf.bytesused;
        const uint8_t* p = static_cast<const uint8_t*>(buffers[buf.index].start);
        if (used > buffers[buf.index].length) used = (uint32_t)buffers[buf.index].length;
        // A full frame at 1080 lines takes 3840 * 1080 = 4147200 bytes in YUYV, or 1920 * 1080 * 3
        // / 2 = 3110400 in NV12 with 1920-byte lines. The 64-bit cast keeps the product from
        // overflowing.
        uint64_t need = is_yuyv(this) ? (uint64_t)bytesPerLine * height : (uint64_t)bytesPerLine * height * 3 / 2;
        // Short frames are counted and not routed. The log line appears for the first of them and
        // then for every 300th after it.
        if (used < need) {
            // A short buffer would make the router read past the mapping.
            if (shortFrames++ % 300 == 0)
                orvx_printf("%s: short frame %u bytes, need %llu\n", dev_name, used, (unsigned long long)need);
        } else if (is_yuyv(this)) {
            // This path does not pass through process_frame, so the start-up skip and the pacing
            // there do not apply to it.
            yuyv_transcode_route(owner, width, height, p, bytesPerLine);
        } else {
            process_frame(p, (int)used, bytesPerLine);
        }
    }
    // Every dequeued buffer goes back, including short ones, or the driver would run out of
    // buffers. It goes back only after the routing call returns, because the driver may overwrite
    // it once it is queued.
    if (xioctl(v4l2_io(), fd, VIDIOC_QBUF, &buf) == -1) orvx_printf("VIDIOC_QBUF\n");
    return 1;
}

void CsiMipi::process_image(const void* p, int size) {
    // The lines are taken as tightly packed, so the stride equals the width.
    process_frame(p, size, width);
}

void CsiMipi::process_frame(const void* p, int size, uint32_t stride) {
    // The first frames after engine start are dropped, once per process.
    if (startupSkipCount.load() < STARTUP_SKIP_FRAMES && startupSkipCount.fetch_add(1) < STARTUP_SKIP_FRAMES)
        return;
    // Checks that the luma lines and the half-height chroma after them fit in size. With a stride
    // of 1920 and 1080 lines, anything under 3110400 bytes is dropped.
    if (!p || size < 0 || stride < width || (uint64_t)size < (uint64_t)stride * height * 3 / 2) return;

    uint32_t push = cmdInfo.pushType.load(), ndi = cmdInfo.ndiType.load();
    if (output_feeding() && (push == 1 || (push == 4 && ndi == 0 && cmdInfo.scaleType.load() != 0))) {
        int64_t now = router_clock.load()();
        // Paces the stream to at most one frame per 20 ms. At 60 fps a frame 16.7 ms after the
        // stamp is dropped and the next, at 33.3 ms, passes, which leaves 30 fps; a frame exactly
        // 20000 us later passes. A dropped frame reaches neither the counter nor the router.
        if (now - streamTime[0] < 20000) return;
        streamTime[0] = now;
    }
    // The PGM display limit while streaming is measured against streamTime[1],
    // which is set when streaming starts and not advanced here, so after the
    // first 30 ms (300 ms for raw NDI) every frame passes: the display is not
    // limited.
    owner->packetCount.fetch_add(1);
    RouteSource s{static_cast<const uint8_t*>(p), width, height, stride, height};
    route_nv12_frame(owner, s, ROUTER_CSI);
}
