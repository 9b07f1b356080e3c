// Placeholders for the display threads, the PiP mixer and the NDI black-frame
// thread until they are built: each logs one line and returns.
#include "DisplayState.h"
#include "PipMix.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "StartupCalls.h"

int DisplayState::init_displayer(devInfo* info, int mode) {
    orvx_printf("init_displayer mode %d slot %d (placeholder)\r\n", mode, info ? info->index : -1);
    return 1;
}

int PipMix::pipMixInit(uint32_t poxType, MediaState*, MediaState*) {
    orvx_printf("pipMixInit %u (placeholder)\r\n", poxType);
    return 1;
}

void* black_data_ndi_dec_process(void*) {
    orvx_printf("black_data_ndi_dec_process (placeholder)\r\n");
    return nullptr;
}
