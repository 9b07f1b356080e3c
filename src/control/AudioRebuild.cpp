#include "AudioRebuild.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "AudioShell.h"
#include "AudioState.h"
#include "CNDIStream.h"
#include "DeviceMonitors.h"
#include "Globals.h"
#include "InputParamConf.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"

namespace {

struct Rebuilder {
    std::mutex lock;
    std::condition_variable wake;
    uint64_t asked = 0;  // tickets handed out
    uint64_t done = 0;   // every ticket up to this one has been rebuilt
    bool cleanNdiAudio = false;
    int pauseMs = 0;
};

void rebuild(bool cleanNdiAudio, int pauseMs) {
    // Shared with the analogue monitor: the two never tear the graph down
    // and build it at the same time.
    AnalogRestartGuard guard;
    if (!audio_Main) return;
    audio_Main->AudioClose();
    if (cleanNdiAudio) {
        NdiSenderUse sender;
        if (CNDIStream* s = sender.get()) s->CleanAudioCache();
    }
    if (pauseMs > 0) usleep(pauseMs * 1000);
    audio_Main->AudioInit(cmdInfo.audioType.load(), get_voice_sample_rate());
}

void run(Rebuilder* r) {
    for (;;) {
        uint64_t upTo;
        bool clean;
        int pause;
        {
            std::unique_lock<std::mutex> l(r->lock);
            r->wake.wait(l, [&] { return r->asked > r->done; });
            upTo = r->asked;
            clean = r->cleanNdiAudio;
            pause = r->pauseMs;
            r->cleanNdiAudio = false;
            r->pauseMs = 0;
        }
        rebuild(clean, pause);
        std::lock_guard<std::mutex> l(r->lock);
        r->done = upTo;
    }
}

Rebuilder& rebuilder() {
    // Lives as long as the process: its thread may be rebuilding when it ends.
    static Rebuilder* r = [] {
        Rebuilder* made = new Rebuilder();
        std::thread(run, made).detach();
        return made;
    }();
    return *r;
}

}  // namespace

uint64_t audio_rebuild_post(bool cleanNdiAudio, int pauseMs) {
    Rebuilder& r = rebuilder();
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> l(r.lock);
        ticket = ++r.asked;
        r.cleanNdiAudio = r.cleanNdiAudio || cleanNdiAudio;
        r.pauseMs = std::max(r.pauseMs, pauseMs);
    }
    r.wake.notify_one();
    return ticket;
}

bool audio_rebuild_wait(uint64_t ticket, const Deadline& d, const char* what) {
    Rebuilder& r = rebuilder();
    bool done = wait_until(d, [&] {
        std::lock_guard<std::mutex> l(r.lock);
        return r.done >= ticket;
    });
    if (!done) orvx_printf("%s: the audio rebuild goes on after the answer\r\n", what);
    return done;
}
