/*
 * Sets the configuration record's start-up values, appends to its URL list and defines the lock
 * guarding that list.
 */
#include "PraseCmdInfo.h"

#include <cstring>

PraseCmdInfo::PraseCmdInfo() {
    rtmpBitrate = 6000;
    encBitrate = rtmpBitrate.load();
    encGop = 0;
    scaleType = 0;
    recordFlag = 0;
    rtmpEnable = 0;
    audioType = 0;
    audioFormat = 2;
    audioChannels = 2;
    hdmiAudioRate[0] = 48000;
    hdmiAudioRate[1] = 48000;
    mode = 0;
    poxType = 0;
    // Also clears padding and string tails, which are part of the settings file's 168-byte record.
    memset(devInfos, 0, sizeof devInfos);
    for (int i = 0; i < INPUT_SLOT_COUNT; ++i) {
        devInfos[i].index = (uint8_t)i;
        strcpy(devInfos[i].format, "mjpeg");
        strcpy(devInfos[i].size, "1920x1080");
        strcpy(devInfos[i].fps, "30");
        devInfos[i].noDisplay = 0;
        devInfos[i].rotation = 0;
        // Slots 2 to 5 keep the zeroed width and height.
        if (i < 2) {
            devInfos[i].width = 1920;
            devInfos[i].height = 1080;
        }
    }
    mainIndex = 0;
    pvwIndex = 1;
    pushType = 1;
    drmMode = 0;
    ndiType = 0;
    ndiBitrate = 8000;
    memset(ndiName, 0, sizeof ndiName);
    ndiDecType = 1;
}

// Null adds an empty entry; takes no lock itself, so callers hold rtmp_mutex for writing.
void PraseCmdInfo::addUrl(const char* url) { rtmpUrls.emplace_back(url ? url : ""); }

pthread_rwlock_t rtmp_mutex = PTHREAD_RWLOCK_INITIALIZER;
