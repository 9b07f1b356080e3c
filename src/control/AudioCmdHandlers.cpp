// The audio-source command (0xC3) and the HDMI audio-rate sub-codes of 0xC9.
// A command holds the analogue-restart guard (shared with the analogue
// monitor) while it changes the source and its GPIO lines; the rebuild of
// the graph runs on the rebuild thread, under the same guard.
#include <unistd.h>

#include "AudioRebuild.h"
#include "AudioShell.h"
#include "AudioState.h"
#include "CNDIStream.h"
#include "DeviceMonitors.h"
#include "Globals.h"
#include "InputParamConf.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "QtCmdHandlers.h"
#include "QtCmdLink.h"

namespace {

// The new source (when one is given) and the graph rebuilt for it by the
// rebuild thread, which takes the analogue-restart guard itself: the
// caller gives its guard back, then waits with rebuild_wait.
uint64_t rebuild_audio(int newSource, bool cleanNdiAudio, int pauseMs) {
    if (newSource >= 0) cmdInfo.audioType = (uint32_t)newSource;
    return audio_rebuild_post(cleanNdiAudio, pauseMs);
}

void rebuild_wait(uint64_t ticket, const char* what) {
    audio_rebuild_wait(ticket, Deadline::in_ms(kAudioRebuildWaitMs), what);
}

// Saves the source at offset 21 and answers with the echo; a file that
// cannot be patched ("fopen error") gets no answer, the change stays; a save
// the disk has not taken within the wait is answered as failed.
void save_audio_type_and_reply(uint32_t source) {
    int patched = patch_input_param_conf([&](uint8_t* rec) { ipc_put_u32(rec, IPC_OFF_AUDIO_TYPE, source); });
    if (patched == PATCH_SAVED)
        SendWriteRs232Command();
    else if (patched == PATCH_LATE)
        SendNack();
}

}  // namespace

void change_voice_channel_handle() {
    const uint32_t source = st_cmd_from_pc.data1;
    if (source >= 8) return;
    if (source == cmdInfo.audioType.load() && source != 4 && source != 5) {
        orvx_printf("same voice channel\n");
        SendWriteRs232Command();
        return;
    }
    // Had before anything changes: a command that cannot have it changes nothing.
    AnalogRestartGuard guard(Deadline::in_ms(kAnalogGuardWaitMs));
    // Nor does one whose wait outlasted its answer: the UI was told it failed.
    if (!guard.held() || command_answered_for()) {
        SendNack();
        return;
    }
    if (source == 4 || source == 5) {
        // A camera has no audio: the graph is closed and nothing replaces it.
        uint64_t ticket = rebuild_audio((int)source, false, 0);
        guard.release();
        rebuild_wait(ticket, "audio source");
        save_audio_type_and_reply(source);
        return;
    }
    // A GPIO line that cannot be written in time fails the command before
    // the source changes.
    if (source == 0 || source == 3) {
        if (rk_system(gpio_command(35, 1).c_str()) == -1 || rk_system(gpio125_command(1).c_str()) == -1) {
            SendNack();
            return;
        }
        orvx_printf("~~~~~~~~~~~~~~~~~~~~~~~~echo 1 > /sys/class/gpio/gpio125/value\n");
        restart_anolog_status = 1;
    } else {
        if (rk_system(gpio125_command(0).c_str()) == -1) {
            SendNack();
            return;
        }
        orvx_printf("++++++++++++++++++++++++++++echo 0 > /sys/class/gpio/gpio125/value\n");
    }
    uint64_t ticket = rebuild_audio((int)source, false, 50);
    guard.release();
    rebuild_wait(ticket, "audio source");
    save_audio_type_and_reply(source);
}

// data1 0 / data2 1: set HDMI input data3's rate (data4 1: 48000, else
// 44100); data1 1 / data2 1: report it in data4. Other sub-codes: no reply.
void c9_hdmi_audio_rate_handle() {
    const uint8_t op = st_cmd_from_pc.data1, input = st_cmd_from_pc.data3;
    if (st_cmd_from_pc.data2 != 1) return;
    if (op == 0) {
        if (input <= 1) {
            const uint16_t rate = st_cmd_from_pc.data4 == 1 ? 48000 : 44100;
            if (rate != cmdInfo.hdmiAudioRate[input].load()) {
                AnalogRestartGuard guard(Deadline::in_ms(kAnalogGuardWaitMs));
                if (!guard.held() || command_answered_for()) {
                    SendNack();
                    return;
                }
                cmdInfo.hdmiAudioRate[input] = rate;
                int patched = patch_input_param_conf(
                    [&](uint8_t* rec) { ipc_put_u16(rec, IPC_OFF_HDMI1_RATE + 2 * input, rate); });
                if (cmdInfo.audioType.load() == (uint32_t)input + 1) {
                    uint64_t ticket = rebuild_audio(-1, true, 50);
                    guard.release();
                    rebuild_wait(ticket, "HDMI audio rate");
                }
                if (patched == PATCH_LATE) SendNack();
                if (patched != PATCH_SAVED) return;
            }
        }
        SendWriteRs232Command();
    } else if (op == 1) {
        st_cmd_to_pc.data4 = input <= 1 && cmdInfo.hdmiAudioRate[input].load() == 48000 ? 1 : 0;
        send_reply_command();
    }
}
