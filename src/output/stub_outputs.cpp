// Placeholders for the audio graph until it is built: each logs one line
// and returns.
#include <unistd.h>

#include <cstdint>

#include "AudioState.h"
#include "CNDIStream.h"
#include "CRTMPStream.h"
#include "Globals.h"
#include "MediaState.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "RtmpState.h"
#include "StartupCalls.h"

AudioState::AudioState(uint32_t, uint16_t) {}
AudioState::~AudioState() {}
int AudioState::AudioInit(uint32_t type, uint32_t rate) {
    orvx_printf("AudioInit type %u rate %u (placeholder)\r\n", type, rate);
    return 1;
}
int AudioState::AudioClose() { return 1; }

