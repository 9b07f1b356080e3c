/*
 * Switches the device between audio sources. AudioInit removes the old captures and players, loads
 * the kernel modules and sets the GPIO lines for the new source through shell commands, then
 * creates one capture and the two players. A running encoder is told of the change before the
 * commands and is waited for before the capture starts, except for file playback. One mutex guards
 * the object pointers, and the shared level segment outlives the players that write to it.
 */
#include "AudioState.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "AudioCapture.h"
#include "AudioEncAac.h"
#include "AudioPlayback.h"
#include "AudioShell.h"
#include "FileAudioCapture.h"
#include "Globals.h"
#include "ProcessServices.h"

int (*AudioState::shellRunner)(const char*) = rk_system;

namespace {
constexpr int kStartWaitBoundMs = 1000;

// Puts the separator between commands only. The semicolons are part of the commands themselves, so
// the shell goes on to the next one even when a rmmod fails.
std::string spaced(const char* sep, std::initializer_list<std::string> commands) {
    std::string out;
    for (const std::string& c : commands) {
        if (!out.empty()) out += sep;
        out += c;
    }
    return out;
}
}  // namespace

// The level pointer may be null when shared memory is unavailable; the players then play without
// metering.
AudioState::AudioState(uint32_t, uint16_t) {
    level_ = malloc_share_mem();
    encoder_ = new AudioEncAac();
}

AudioState::~AudioState() {
    // The players write levels until they are deleted, so they must go before the segment is
    // detached.
    AudioClose();
    delete encoder_;
    free_share_mem();
}

uint32_t* AudioState::malloc_share_mem() {
    int id = shmget(kLevelKey, kLevelBytes, IPC_CREAT | 0666);
    if (id < 0) {
        orvx_printf("shmget Audio_bd failed\r\n");
        return nullptr;
    }
    void* p = shmat(id, nullptr, 0);
    // shmat reports failure as -1, not as null.
    if (p == (void*)-1) {
        orvx_printf("shmat Audio_bd failed\n");
        return nullptr;
    }
    // An existing segment may still hold levels from an earlier run.
    std::memset(p, 0, kLevelBytes);
    return static_cast<uint32_t*>(p);
}

// Detaches only; the segment itself stays for other processes.
void AudioState::free_share_mem() {
    if (level_ && shmdt(level_) != 0) orvx_printf("shmdt Audio_bd failed\r\n");
    level_ = nullptr;
}

bool AudioState::hasCapture() const {
    std::lock_guard<std::mutex> lk(lock_);
    return hdmiCapture_ || lineCapture_ || ndiCapture_ || fileCapture_;
}

bool AudioState::hasPlayers() const {
    std::lock_guard<std::mutex> lk(lock_);
    return linePlayer_ || hdmiPlayer_;
}

// The caller holds lock_, which is not recursive, so this must not take it. Deleting a player
// joins its threads, so the call can block. The result tells AudioInit whether anything was really
// closed.
bool AudioState::teardown() {
    bool any = hdmiCapture_ || lineCapture_ || ndiCapture_ || fileCapture_ || linePlayer_ || hdmiPlayer_;
    // Producers first: nothing hands a block to a player being deleted.
    delete hdmiCapture_;
    hdmiCapture_ = nullptr;
    delete lineCapture_;
    lineCapture_ = nullptr;
    delete ndiCapture_;
    ndiCapture_ = nullptr;
    delete fileCapture_;
    fileCapture_ = nullptr;
    delete linePlayer_;
    linePlayer_ = nullptr;
    delete hdmiPlayer_;
    hdmiPlayer_ = nullptr;
    return any;
}

void AudioState::run(const std::string& command) { shellRunner(command.c_str()); }

// Called before the hardware commands so the request is already pending while they run. The result
// goes to waitStartWait, which skips the wait when no request was made.
bool AudioState::beginStartWait() {
    // Only a running encoder ever acknowledges.
    if (!encoder_ || !encoder_->running.load()) return false;
    encoder_->enableStartWait();
    return true;
}

void AudioState::waitStartWait(bool began) {
    if (!began) return;
    // Ends on acknowledgement, when the encoder stops, or after 1,000 sleeps of at least 1 ms
    // each, so an unresponsive encoder cannot block a source change for good.
    for (int ms = 0; encoder_->getStartWait(); ++ms) {
        if (!encoder_->running.load()) return;
        if (ms >= kStartWaitBoundMs) {
            orvx_printf("AudioInit: the encoder did not acknowledge the new source within %d ms\r\n",
                        kStartWaitBoundMs);
            return;
        }
        usleep(1000);
    }
}

int AudioState::AudioInit(uint32_t type, uint32_t sampleRate) {
    // Held for the whole switch, sleeps included, so hasCapture and hasPlayers wait until it is
    // done.
    std::lock_guard<std::mutex> lk(lock_);
    if (teardown()) usleep(100 * 1000);

    // Types 1 and 2 play at the rate passed in; the others ignore it and use 44,100 Hz.
    const uint32_t playRate = (type == 1 || type == 2) ? sampleRate : 44100;
    switch (type) {
    case 0:
    case 3: {
        current_ = type;
        bool began = beginStartWait();
        const std::string sep(28, ' ');
        run(spaced(sep.c_str(), {"rmmod simple_card;", "rmmod hdmiin_codec;", insmod_command("simple-card.ko") + ";",
                                 insmod_command("tlv320adc310x.ko")}));
        usleep(50 * 1000);
        run(gpio_command(50, 0));
        usleep(50 * 1000);
        run(codec_attr_command(type == 3 ? 1 : 0));
        // The capture is created only after this, so its first blocks come after the encoder has
        // acknowledged or the wait has run out.
        waitStartWait(began);
        lineCapture_ = new LineAudioCapture(type, 44100);
        break;
    }
    case 1:
    case 2: {
        current_ = type;
        bool began = beginStartWait();
        run(gpio_command(127, type == 2 ? 1 : 0));
        usleep(50 * 1000);
        run(spaced("\t\t\t\t\t", {"rmmod simple_card;", "rmmod tlv320adc310x;",
                                  insmod_command("simple-card.ko") + ";", insmod_command("hdmiin-codec.ko")}));
        usleep(50 * 1000);
        run(gpio_command(50, 1));
        waitStartWait(began);
        hdmiCapture_ = new HdmiAudioCapture(type, sampleRate);
        break;
    }
    // These types create no capture or players here. The previous ones are already gone, and
    // current_ keeps its old value.
    case 4:
    case 5:
        orvx_printf("init CAPTURE_UVC_%u succeed\r\n", type - 3);
        return 1;
    case 6: {
        current_ = 6;
        bool began = beginStartWait();
        run(spaced("\t\t\t\t\t",
                   {"rmmod simple_card;", "rmmod tlv320adc310x;", insmod_command("simple-card.ko") + ";"}));
        usleep(50 * 1000);
        waitStartWait(began);
        ndiCapture_ = new NdiAudioCapture();
        break;
    }
    case 7:
        current_ = 7;
        run(spaced(" ", {"rmmod simple_card;", "rmmod tlv320adc310x;", insmod_command("simple-card.ko") + ";"}));
        usleep(50 * 1000);
        fileCapture_ = new FileAudioCapture();
        break;
    // An unknown type also ends with the earlier source closed, because teardown runs before the
    // type is examined.
    default:
        orvx_printf("init audio faild\r\n");
        return 0;
    }
    // Until these constructors publish the players, offer refuses blocks. The source type serves
    // as the level slot, so type 3 is metered in slot 3 as well as slot 8.
    linePlayer_ = new LineAudioPlayback(8, playRate, level_, current_.load());
    hdmiPlayer_ = new hdmiAudioPlayback(8, playRate);
    orvx_printf("init audio succeed\r\n");
    return 1;
}

int AudioState::AudioClose() {
    std::lock_guard<std::mutex> lk(lock_);
    teardown();
    orvx_printf("close audio succeed\r\n");
    return 1;
}
