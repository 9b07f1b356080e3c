// Placeholders for the display threads and the PiP mixer until they are
// built: each logs one line and returns.
#include "DisplayState.h"
#include "PipMix.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "StartupCalls.h"
#include "DisplayThreads.h"

// No HDMI output through DRM yet: the PGM display behaves as with no
// monitor connected.
bool display_monitor_present() { return false; }

void PipMix::pipMixStop() {
    quit = 1;
    running = 0;
}

int PipMix::pipMixInit(uint32_t poxType, MediaState*, MediaState*) {
    orvx_printf("pipMixInit %u (placeholder)\r\n", poxType);
    return 1;
}
