// The HDMI output: a CRTC set to a monitor mode with a black frame buffer,
// and NV12 pictures shown on an overlay plane scaled to the whole screen.
// display_Main fills a six-slot queue; a scan-out thread moves the plane to
// each filled buffer; a watch thread follows the plug state. At most one
// object exists (DisplayDrm::drmdev); display_Main creates and deletes it.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "KmsDevice.h"

class DisplayDrm {
public:
    struct buffer_object {
        uint32_t width = 0, height = 0;
        uint32_t pitch = 0, handle = 0;
        uint64_t size = 0;
        uint8_t* vaddr = nullptr;
        uint32_t fb_id = 0;
        uint32_t frameWidth = 0, frameHeight = 0;
        double timestamp = 0;
        KmsDumb dumb;
    };
    static constexpr int kSlots = 6;
    static constexpr uint32_t kConnector = 93, kCrtc = 64, kEncoder = 92, kPlane = 65;

    // Sets up the output (sleeping 500 ms first) and starts its threads.
    // A failed step leaves it neither initialised nor connected, logged.
    DisplayDrm(uint32_t drmMode, uint32_t width, uint32_t height, uint32_t rate);
    ~DisplayDrm();
    DisplayDrm(const DisplayDrm&) = delete;
    DisplayDrm& operator=(const DisplayDrm&) = delete;

    static std::atomic<DisplayDrm*> drmdev;
    // Set-ups begun in this process (the log of how often the output was built).
    static std::atomic<uint32_t> setupsTried;
    // A monitor is present: the plug file's first character is '1'.
    static bool findDrmDevice();
    // A connected connector offers a mode of exactly width x height (any
    // refresh; rate is not used).
    static bool isDrmSupport(uint32_t width, uint32_t height, uint32_t rate);
    // Index of the mode for width x height: the wanted rate (50 when rate is
    // 50, else 60), else the highest rate not above 60 (first of equals);
    // modes above 60 Hz never; -1 when none or not connected.
    static int findDrmModeIndex(const KmsConnector& conn, uint32_t width, uint32_t height, uint32_t rate);

    bool isDrmConnected() const { return connected.load() == 1; }
    uint32_t getDisplayWidth() const { return bufs_[0].width; }
    uint32_t getDisplayHeight() const { return bufs_[0].height; }
    uint32_t getPitch() const { return bufs_[0].pitch; }
    uint32_t getDrmMode() const { return drmMode_; }

    // Producer: the buffer at the write index (waits while all six are full,
    // timeoutMs 1 ms steps, then drops the queued ones: "clean queue buff").
    // 1 with the mapping, 0 when not set up.
    int enQueue(uint8_t** map, uint32_t frameWidth, uint32_t frameHeight, double timestamp, uint32_t timeoutMs);
    void enQueueEnd();
    // Scan-out side.
    int deQueue(int* slot, uint32_t* width, uint32_t* height, double* timestamp);
    void release();

    // Re-sets the CRTC to the requested size at another rate (drmMode 0 only).
    void change_hdmi_display_format_fps(uint32_t rate);
    void close_drm_display();

    std::atomic<uint8_t> initialised{0};
    std::atomic<uint32_t> framesShown{0};
    std::atomic<uint32_t> waitLimit{1000};
    std::atomic<uint8_t> running{0};
    std::atomic<uint8_t> connected{0};

private:
    bool init_drm_display();
    bool connector_adjust();
    bool createBuffer(buffer_object* bo, uint32_t width, uint32_t height);
    void destroyBuffer(buffer_object* bo);
    void releaseResources();
    static void* svcEntry(void* self);
    static void* watchEntry(void* self);
    void svc();
    void ckeckStatus();

    uint32_t drmMode_;
    uint32_t reqWidth_, reqHeight_, reqRate_;
    std::unique_ptr<KmsDevice> kms_;
    bool open_ = false;
    KmsMode mode_;
    pthread_t svcThread_{}, watchThread_{};
    bool threadsStarted_ = false;
    // Scan-out thread's own running flag: the watch thread stops it on unplug.
    std::atomic<uint8_t> svcRunning_{0};
    std::atomic<int> windex_{0}, rindex_{0};
    std::atomic<uint8_t> full_[kSlots] = {};
    std::mutex mutex_;
    buffer_object bufs_[kSlots];
    buffer_object black_;
};

// The HDMI-out plug flag (the watch thread's view); D0/07 answers it.
bool isHdmiOutPlugin();
// The plug file says a monitor is present.
bool read_hdmi_out_plug_state();
// "echo <state> > <connector status>" for the shell, path under the device
// root and quoted.
std::string hdmi_connector_status_command(const char* state);
