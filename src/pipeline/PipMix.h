// Picture-in-picture mixer (created and deleted by commands): a 1920x1080
// background from the programme input with a quarter-size window from a
// second input copied into one of its corners. Two threads: the window
// thread keeps the window picture current; the background thread composes
// each background frame and feeds the encoder queue, the programme ring and
// the preview.
#pragma once
#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace cv {
class Mat;
}
class MediaState;
class VideoState;
struct TakenFrame;

class PipMix {
public:
    PipMix();
    ~PipMix();
    PipMix(const PipMix&) = delete;
    PipMix& operator=(const PipMix&) = delete;

    // Geometry of a corner (0 top left, 1 top right, 2 bottom left, 3 bottom
    // right, other values top left) into rect; returns 1.
    static int calculatePosData(int32_t* rect, uint32_t poxType);
    // Creates the pictures and starts both threads; 1, or 0 (no threads).
    int pipMixInit(uint32_t poxType, MediaState* background, MediaState* window);
    // Re-creates what a new geometry changes, between two composites; 1 or 0.
    int pipMixChangeRect(const int32_t* rect);
    // Moves the window to a corner; 1.
    int changPipPose(uint32_t poxType);
    // Copies the window picture into its region of the background; 1.
    int pipMixProcess();
    uint8_t* getBackGroundData();
    uint8_t* getFrontData();
    // Ends both threads (quit byte, their queues' waits woken) and joins.
    void pipMixStop();

    std::atomic<uint8_t> quit{0};
    // 1 after pipMixInit succeeded; read by the queue waits.
    std::atomic<uint32_t> running{0};
    // Hand-shakes: window (PiP source) and background.
    std::atomic<uint8_t> pipRequest{0};
    std::atomic<uint8_t> pipAck{0};
    std::atomic<uint8_t> mainRequest{0};
    std::atomic<uint8_t> mainAck{0};
    // Geometry: background x, y, width, height, window x, y, width, height.
    // The frame routers read the window size without a lock.
    std::atomic<int32_t> pipRect[8] = {{0}, {0}, {1920}, {1080}, {0}, {0}, {480}, {270}};

    // Current sources (written by the mixer's threads at a source change).
    std::atomic<MediaState*> mainSource{nullptr};
    std::atomic<MediaState*> pipSource{nullptr};
    std::atomic<VideoState*> mainVideo{nullptr};
    std::atomic<VideoState*> pipVideo{nullptr};
    std::atomic<uint32_t> poxType{0};
    // Composites made and composites written to the preview since the start.
    std::atomic<uint64_t> composites{0};
    std::atomic<uint64_t> previewWrites{0};

private:
    static void* mainTaskEntry(void* self);
    static void* pipTaskEntry(void* self);
    void pipMix_Main_task();
    void pipMix_Pip_task();
    template <class QueueOf, class OnFrame, class AfterEach>
    void runSourceLoop(const char* name, const std::atomic<MediaState*>& source, QueueOf queueOf, int wakeMask,
                       OnFrame onFrame, AfterEach afterEach);
    // Step 1 of both threads: false when the thread is to end.
    bool holdWhileRebuilding(const char* name, const std::atomic<MediaState*>& source);
    void answerMainRequest();
    void answerPipRequest();
    void pauseWhileMainChanges();
    void compose(TakenFrame& f, VideoState* vs);
    void fillWindow(TakenFrame& f, VideoState* vs);
    void copyWindowLocked();
    int makeImages(const int32_t* rect, bool logChanges);
    void deleteImages();

    uint8_t* workBuf_[2] = {nullptr, nullptr};
    // Held while the pictures are replaced and while a thread uses them.
    std::mutex mutex_;
    int64_t lastPreviewMs_ = 0;  // monotonic
    pthread_t mainThread_{};
    pthread_t pipThread_{};
    bool threadsStarted_ = false;
    cv::Mat* backGround_ = nullptr;
    cv::Mat* front_ = nullptr;
    cv::Mat* roi_ = nullptr;
};
