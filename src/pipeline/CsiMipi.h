// HDMI capture through the SoC's camera interface: the ISP set-up with the
// media-controller tools and memory-mapped V4L2 capture of one HDMI input.
#pragma once
#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

class MediaState;

class CsiMipi {
public:
    explicit CsiMipi(MediaState* owner);
    // Closes the device and unmaps its buffers if still open.
    ~CsiMipi();
    CsiMipi(const CsiMipi&) = delete;
    CsiMipi& operator=(const CsiMipi&) = delete;

    // Runs the ISP set-up commands; which 1 = HDMI 1, 0 = HDMI 2. The
    // priming stream runs only when reopening.
    void setMediaCtrl(uint32_t reopening, uint8_t which);
    int open_device();
    int init_device();
    int init_mmap();
    int start_capturing();
    int stop_capturing();
    int uninit_device();
    int close_device();
    // 1 a buffer was handled, 0 nothing ready (EAGAIN), -1 a dequeue error
    // (errno kept for the caller).
    int read_frame();

    // Routes one NV12 frame of the capture size (HDMI 1 frames and the black
    // frames of both HDMI inputs).
    void process_image(const void* p, int size);
    // The same for a frame whose lines are stride bytes apart; frames shorter
    // than stride x height x 3/2 bytes are dropped.
    void process_frame(const void* p, int size, uint32_t stride);

    uint32_t width = 1920;
    uint32_t height = 1080;
    // Written at (re)open, read by the PGM display for the HDMI refresh.
    std::atomic<int32_t> fps{30};
    char dev_name[20] = {0};
    MediaState* owner;
    // 0 built, 1 configured, 2 streaming.
    std::atomic<uint8_t> captureState{0};
    // Throttle stamps set when streaming starts: [0] stream pacing, [1] the
    // PGM display reference.
    int64_t streamTime[2] = {0, 0};  // router clock, us
    int fd = -1;
    uint32_t bufType = 1;
    struct Buffer {
        void* start;
        size_t length;
    };
    Buffer* buffers = nullptr;
    uint32_t n_buffers = 0;
    uint32_t timeoutCount = 0;
    // Line length the driver reported (bytes per line of plane 0).
    uint32_t bytesPerLine = 0;
    // Frames dropped because the driver delivered fewer bytes than a frame.
    uint32_t shortFrames = 0;

private:
    bool streaming_ = false;
};

// Current timing of the HDMI inputs (index 0 HDMI 1, 1 HDMI 2), written by the
// HDMI timing threads, and their signal flags.
extern std::atomic<uint32_t> hdmi_cur_width[2];
extern std::atomic<uint32_t> hdmi_cur_height[2];
extern std::atomic<uint32_t> hdmi_cur_frq[2];
extern std::atomic<uint8_t> hdmi_input_status[2];

// Timing of HDMI 1 ("/dev/orvex2" selects HDMI 2) as the 6-byte record:
// 1, width LE16, height LE16, fps. 0 ok, -1 no signal or out of range.
int get_info_str_hdmi(const char* name, uint8_t* record, uint32_t* length, void* unused);
// Signal flag of HDMI input 1 or 2; any other number gives 1.
uint8_t check_is_hdmi_input(uint8_t input);
