// Audio level reader: every 300 ms the levels of slots 0..2 of the engine's
// "Audio_bd" segment (key 6100, nine u32 slots) go to QML as updateVoise.
// The reader thread belongs to the object; stop() and the destructor end it.
#pragma once
#include <QObject>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "uibackend_global.h"

constexpr int AUDIO_LEVEL_SHM_KEY = 6100;
constexpr size_t AUDIO_LEVEL_SHM_BYTES = 36;

class UIBACKEND_EXPORT UiproGetAudioShareData : public QObject {
    Q_OBJECT
public:
    explicit UiproGetAudioShareData(QObject* parent = nullptr);
    ~UiproGetAudioShareData() override;

    // Attaches (creating it when missing) and zeroes slots 0..2.
    void* malloc_share_mem();
    void free_share_men();
    // The last levels read, capped at 80.
    int getMicroPhoneNoise();
    int getHDMINoise();
    int getEarPhoneNoise();
    void tdGetShareAudioData();
    void stop();

signals:
    void updateVoise(int mic_voise, int hdmi_voise, int ear_voise);

public slots:
    void getShareAudioData();

private:
    volatile uint32_t* seg_ = nullptr;
    std::atomic<int> level_[3];
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable wake_;
    std::thread thread_;
};
