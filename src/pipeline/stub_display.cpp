// Placeholders for the display threads, the PiP mixer and the NDI black-frame
// thread until they are built: each logs one line and returns.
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

void* black_data_ndi_dec_process(void*) {
    orvx_printf("black_data_ndi_dec_process (placeholder)\r\n");
    return nullptr;
}
