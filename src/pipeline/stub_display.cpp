// Placeholder for the NDI black-frame thread until it is built: logs one
// line and returns.
#include "DisplayState.h"
#include "PipMix.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "StartupCalls.h"
#include "DisplayThreads.h"

void* black_data_ndi_dec_process(void*) {
    orvx_printf("black_data_ndi_dec_process (placeholder)\r\n");
    return nullptr;
}
