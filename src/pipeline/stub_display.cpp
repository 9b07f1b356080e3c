// Placeholders for the display threads, the PiP mixer and the NDI black-frame
// thread until they are built: each logs one line and returns.
#include "DisplayState.h"
#include "PipMix.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "StartupCalls.h"

void* display_Main(void*) {
    orvx_printf("display_Main (placeholder)\r\n");
    return nullptr;
}

void* display_Pvw(void*) {
    orvx_printf("display_Pvw (placeholder)\r\n");
    return nullptr;
}

int PipMix::pipMixInit(uint32_t poxType, MediaState*, MediaState*) {
    orvx_printf("pipMixInit %u (placeholder)\r\n", poxType);
    return 1;
}

void* black_data_ndi_dec_process(void*) {
    orvx_printf("black_data_ndi_dec_process (placeholder)\r\n");
    return nullptr;
}
