// Conversion pool and blit wrappers.
#include "OrvexRga.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "ProcessServices.h"
#include "StartupCalls.h"

// Runs 2-D blits on a small pool of engine contexts shared by all converting threads. A blit
// borrows an entry, describes source and destination by plain memory addresses, runs and gives the
// entry back whatever the result. The pool lock guards only lending and returning, so blits on
// different entries can run side by side. The pool has to be cleared before the first blit and
// destroyed after the last one.
OrvexRga* rkRga[RGA_POOL_SIZE] = {};
std::atomic<RgaBlitHook> g_rga_blit_hook{nullptr};

namespace {
// Finding a free entry, marking it busy and creating a new one are one step
// under this lock, so an entry is never lent to two threads.
std::mutex g_poolMutex;
}  // namespace

// Forgets the pointers without freeing anything, so on a filled pool the entries would be lost.
void init_rkRga() {
    std::lock_guard<std::mutex> lock(g_poolMutex);
    for (auto& p : rkRga) p = nullptr;
}

// The busy marks are not looked at, so no conversion may still be running when this is called.
void deinit_rkRga() {
    std::lock_guard<std::mutex> lock(g_poolMutex);
    for (auto& p : rkRga) {
        if (p) {
            p->rga.RkRgaDeInit();
            delete p;
            p = nullptr;
        }
    }
}

OrvexRga* getRgaModules() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_poolMutex);
            for (int i = 0; i < RGA_POOL_SIZE; i++) {
                OrvexRga* e = rkRga[i];
                // Slots fill in index order and are emptied only by deinit_rkRga, so the first
                // empty one means every entry before it is busy. With 0 and 1 lent out and 2
                // empty, entry 2 is created and lent at once.
                if (!e) {
                    e = new OrvexRga;
                    if (e->rga.RkRgaInit() != 0)
                        orvx_printf("rga modules %d init faild : %s\r\n", i, strerror(errno));
                    e->inited.store(1);
                    e->busy.store(1);
                    rkRga[i] = e;
                    orvx_printf("malloc rga modules %d\r\n", i);
                    return e;
                }
                if (e->inited.load() == 1 && e->busy.load() == 0) {
                    e->busy.store(1);
                    return e;
                }
            }
        }
        // The lock's scope has ended here; sleeping with it held would keep releaseRgaModules from
        // freeing an entry.
        usleep(2000);
        orvx_printf("get Rga Modules faild\r\n");
    }
}

void releaseRgaModules(OrvexRga* entry) {
    if (!entry) return;
    std::lock_guard<std::mutex> lock(g_poolMutex);
    entry->busy.store(0);
}

int fill_rga_rect(RgaRect* rect, int x, int y, int width, int height, int wstride, int hstride,
                  int format) {
    if (!rect) return -EINVAL;
    rect->xoffset = x;
    rect->yoffset = y;
    rect->width = width;
    rect->height = height;
    rect->wstride = wstride;
    rect->hstride = hstride;
    rect->format = format;
    return 0;
}

int rgaRotaSpaceSwitch(const void* src, int srcWidth, int srcHeight, int srcWstride, int srcHstride,
                       int srcFormat, void* dst, int dstWidth, int dstHeight, int dstWstride,
                       int dstHstride, int dstFormat, int rotation) {
    OrvexRga* entry = getRgaModules();
    RgaSurface srcInfo;
    RgaSurface dstInfo;
    srcInfo.fd = -1;
    srcInfo.mmuFlag = 1;
    srcInfo.virAddr = const_cast<void*>(src);
    srcInfo.rotation = rotation;
    dstInfo.fd = -1;
    dstInfo.mmuFlag = 1;
    dstInfo.virAddr = dst;
    fill_rga_rect(&srcInfo.rect, 0, 0, srcWidth, srcHeight, srcWstride, srcHstride, srcFormat);
    fill_rga_rect(&dstInfo.rect, 0, 0, dstWidth, dstHeight, dstWstride, dstHstride, dstFormat);

    // The hook is loaded once into a local, so clearing it from another thread cannot turn this
    // call into a null call.
    if (RgaBlitHook hook = g_rga_blit_hook.load()) hook(entry);
    int ret = entry->rga.RkRgaBlit(&srcInfo, &dstInfo, nullptr);
    if (ret != 0) {
        orvx_printf("rgaFillColor error : %s\n", strerror(errno));
        // Callers see failure as a negative number, so a positive code such as 5 becomes -5.
        if (ret > 0) ret = -ret;
    }
    releaseRgaModules(entry);
    return ret;
}

int rgaColorSpaceSwitch(const void* src, int srcWidth, int srcHeight, int srcWstride, int srcHstride,
                        int srcFormat, void* dst, int dstWidth, int dstHeight, int dstWstride,
                        int dstHstride, int dstFormat) {
    return rgaRotaSpaceSwitch(src, srcWidth, srcHeight, srcWstride, srcHstride, srcFormat, dst,
                              dstWidth, dstHeight, dstWstride, dstHstride, dstFormat, RGA_ROT_NONE);
}

// The full-range J formats share the code of their plain counterparts, so the colour range is not
// passed on. There is no error result: an unlisted format, AV_PIX_FMT_NONE included, comes back as
// YUYV.
int switchAvformatToRgafomat(AVPixelFormat format) {
    switch (format) {
        case AV_PIX_FMT_YUV422P:
        case AV_PIX_FMT_YUVJ422P:
            return RGA_FMT_YVU422P;
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUYV422:
        case AV_PIX_FMT_YUVJ420P:
            return RGA_FMT_YVU420P;
        case AV_PIX_FMT_NV12:
            return RGA_FMT_YVU420SP;
        default:
            return RGA_FMT_YUYV;
    }
}
