// Placeholder for the RGA conversion pool until it is built.
#include "ProcessServices.h"
#include "StartupCalls.h"

void init_rkRga() { orvx_printf("init_rkRga (placeholder)\r\n"); }
void deinit_rkRga() {}
