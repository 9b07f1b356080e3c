// Frame readers: the preview reader takes the engine's preview pictures
// (segment 4101, semaphore set 1234) and hands them on as the main image;
// the programme reader takes the programme ring (5100, 5101..5103) and hands
// it on as the sub image. Both hand pictures to UI_Proc_Pilot's holder.
//
// The reader threads belong to the object: stop() (also run by the
// destructor) ends and joins them with bounded waits; a stopping reader has
// given back every credit and ring slot it took.
#pragma once
#include <QObject>
#include <atomic>
#include <cstdint>
#include <thread>

#include "DisplayShm.h"
#include "uibackend_global.h"

class UIBACKEND_EXPORT UiproGetImageShareData : public QObject {
    Q_OBJECT
public:
    explicit UiproGetImageShareData(QObject* parent = nullptr);
    ~UiproGetImageShareData() override;

    // w = 1: preview objects; other: the programme ring. Returns 1 (exit(1)
    // when a segment cannot be had).
    int mallco_display_shared_mem(char w);
    // Detaches what the call above attached; removes nothing. 1, or 0 on a
    // failed detach.
    int free_display_shared_mem(char w);
    // Waits for the next picture of display w: 1 with its pixels and header
    // size; 0 when none came before the wait's bound (or the reader stops).
    int deQueue(unsigned char** pixels, unsigned int* width, unsigned int* height, char w);
    // Hands display w's picture back to the engine. Returns 1.
    int release(unsigned char** pixels, char w);
    void sem_p(int n);
    void sem_v(int n);
    int setCpuCore(int mask, unsigned long thread);
    long gettid();

    void tdGetShareImageData();
    void tdGetHDMIShareImageData();

    // Ends and joins both readers.
    void stop();

public slots:
    void getShareImageData();
    void getHDMIShareImageData();

private:
    bool stopping() const { return stop_.load(std::memory_order_acquire); }
    void pause(int ms);
    // The preview segment read without semaphore steps (PiP mode).
    void readPreviewUnguarded();
    void handOnPreview();

    shared_data_t* pvw_ = nullptr;
    int semId_ = -1;
    shared_manage_t* ctrl_ = nullptr;
    shared_data_t* slot_[3] = {nullptr, nullptr, nullptr};
    int heldSlot_ = 0;

    std::atomic<bool> stop_{false};
    std::thread previewThread_;
    std::thread ringThread_;
    // Monotonic ms of the last ring picture (0: none): the engine writes
    // the ring only in PiP mode.
    std::atomic<int64_t> lastRingMs_{0};
};
