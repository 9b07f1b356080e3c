// Placeholder for the NDI audio source of the audio graph until it is built:
// the receive input hands it every audio block; it says so once and drops them.
#include <atomic>

#include "CNDIDecStream.h"
#include "ProcessServices.h"

void ndi_audio_receive(const float*, int channels, int samples, int stride, int rate) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        orvx_printf("NdiAudioCapture receive_handle %d ch %d samples stride %d rate %d (placeholder)\r\n", channels,
                    samples, stride, rate);
}
