/*
 * Brings the engine up in one pass on the calling thread: the configuration, four device inputs
 * and two virtual ones, audio, both displays, the stream output and, in mode 1, the PiP mixer.
 * Each input is a MediaState stored in media_0 to media_5; the displays, output and mixer are set
 * up from these slots, so the inputs come first. main_init_finish is set last, once every step has
 * been gone through.
 */
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "AudioState.h"
#include "DevicePath.h"
#include "DisplayState.h"
#include "Globals.h"
#include "InputParamConf.h"
#include "MediaState.h"
#include "PipMix.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "RecordState.h"
#include "RtmpState.h"
#include "StartupCalls.h"

namespace {
// Indexed by slot, as are the two tables below: entry i of all three describes the same input, so
// they must be reordered together.
const char* const kDeviceNodes[4] = {"/dev/video30", "/dev/video20", "/dev/video5", "/dev/video0"};
const INPUT_DEVICE_TYPE_T kDeviceKinds[4] = {INPUT_DEVICE_UVC, INPUT_DEVICE_UVC, INPUT_DEVICE_HDMI_NV12,
                                             INPUT_DEVICE_HDMI_YUYV};
void* (*const kCaptureThreads[4])(void*) = {capture_thread_0, capture_thread_1, capture_thread_2,
                                           capture_thread_3};

// Gives the address of the global, so the caller can store a new input through it. The slot is not
// range-checked and must be 0 to 5.
MediaState** slot_global(int slot) {
    static MediaState** const globals[6] = {&media_0, &media_1, &media_2, &media_3, &media_4, &media_5};
    return globals[slot];
}

// Slots 4 and 5 are virtual inputs: 1920x1080 NV12 at 30 fps, raw, started.
void setup_virtual_input(int slot, const char* label, INPUT_DEVICE_TYPE_T kind) {
    devInfo* info = &cmdInfo.devInfos[slot];
    strncpy(info->device, label, sizeof info->device - 1);
    MediaState* ms = new MediaState(nullptr, info, kind);
    ms->rawInput = 1;
    ms->started = 1;
    // No codec is opened on this context here; it only carries the picture size, pixel format and
    // frame rate.
    AVCodecContext* c = avcodec_alloc_context3(nullptr);
    c->width = 1920;
    c->height = 1080;
    c->pix_fmt = AV_PIX_FMT_NV12;
    c->codec_id = AV_CODEC_ID_NONE;
    c->framerate = AVRational{30, 1};
    ms->videoState->pCodecCtx = c;
    ms->videoState->frameRate = 30;
    ms->videoState->videoStreamIndex = 1;
    ms->videoState->codecId = 0;
    *slot_global(slot) = ms;
    ms->reInitMppEnc();
    ms->initBlackData();
}

}  // namespace

void start_media() {
    task_quit = 0;
    takeDev.clear();

    read_input_param_from_conf();

    uint8_t pgm = cmdInfo.mainIndex, pvw = cmdInfo.pvwIndex;
    // Only the device slots 0 to 3 are accepted at start: a configured 5 becomes 0, while 3 stays
    // 3.
    takeDev.mainChIndex = pgm > 3 ? 0 : pgm;
    takeDev.pvwChIndex = pvw > 3 ? 0 : pvw;
    orvx_printf("---------------------takeDev.mainChIndex:%d\n", takeDev.mainChIndex.load());
    orvx_printf("---------------------takeDev.pvwChIndex:%d\n", takeDev.pvwChIndex.load());

    init_hdmi_input_format();

    record_Main = new RecordState();

    for (int slot = 0; slot < 4; ++slot) {
        devInfo* info = &cmdInfo.devInfos[slot];
        memset(info->device, 0, sizeof info->device);
        strcpy(info->device, kDeviceNodes[slot]);
        MediaState* ms = new MediaState(kDeviceNodes[slot], info, kDeviceKinds[slot]);
        *slot_global(slot) = ms;
        if (slot == 3) Send_Hardware_Version(1);
        // An input that does not open gets no capture thread, but keeps its MediaState and still
        // goes through video_play, so its slot is never null.
        if (ms->openInput()) {
            // A camera that did not answer in time is tried again by its own
            // capture thread: the start-up does not wait for it.
            if (ms->cameraSilent.load()) ms->hotCloseRequest = 1;
            pthread_t t;
            if (pthread_create(&t, nullptr, kCaptureThreads[slot], ms) == 0) ms->captureThread = t;
        }
        ms->videoState->video_play(ms);
    }

    setup_virtual_input(4, "ndi decode", INPUT_DEVICE_NDI);
    setup_virtual_input(5, "file decode", INPUT_DEVICE_FILE);

    usleep(500 * 1000);

    audio_Main = new AudioState(cmdInfo.audioFormat, cmdInfo.audioChannels);
    uint32_t audioType = cmdInfo.audioType;
    orvx_printf("-------------------------------audio_type:%d\n", (int)audioType);
    orvx_printf("-------------------------------push_type:%d\n", (int)cmdInfo.pushType.load());
    // Types 0 and 3 get the 0 command and, 10 ms later, the 1 command; other types stay at 0.
    bool analogue = audioType == 0 || audioType == 3;
    rk_system(gpio125_command(0).c_str());
    if (analogue) {
        usleep(10 * 1000);
        rk_system(gpio125_command(1).c_str());
    }
    usleep(100 * 1000);
    audio_Main->AudioInit(audioType, get_voice_sample_rate());
    // Analogue types are opened, reopened as type 1, then opened again as themselves; the three
    // pauses add 3 seconds to the start.
    if (analogue) {
        audio_Main->AudioClose();
        sleep(1);
        audio_Main->AudioInit(1, get_voice_sample_rate());
        sleep(1);
        audio_Main->AudioClose();
        sleep(1);
        audio_Main->AudioInit(audioType, get_voice_sample_rate());
    }

    play_Main.init_displayer(&cmdInfo.devInfos[takeDev.mainChIndex], 0);
    play_Pvw.init_displayer(&cmdInfo.devInfos[takeDev.pvwChIndex], 1);

    int pgmSlot = takeDev.mainChIndex;
    MediaState* pgmMedia = media_by_slot(pgmSlot);
    rtmp_Main.init_rtmp(&cmdInfo, pgmMedia ? pgmMedia : media_0);

    // The mixer is published before its init, in the same order as in switchMode, with PGM as
    // background and PVW as window.
    if (cmdInfo.mode == 1) {
        PipMix* pip = new PipMix();
        pipMixDev = pip;
        pip->pipMixInit(cmdInfo.poxType, media_by_slot(takeDev.mainChIndex), media_by_slot(takeDev.pvwChIndex));
    }

    pthread_t ndiBlack;
    pthread_create(&ndiBlack, nullptr, black_data_ndi_dec_process, nullptr);

    main_init_finish = 1;
}
