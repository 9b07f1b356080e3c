// The NDI command handlers' byte rules, as pure functions.
#pragma once
#include <cstdint>

#include "ndi_dev.h"

// C6/02 data3 to kbit/s: q = (code - 75) / 18 rounded toward zero; q 1 8000,
// q 2 16000, above 2 24000, anything else 4000.
uint32_t ndi_bitrate_of_code(uint8_t code);
// kbit/s to the code C6/03 sends: 8000 100, 16000 125, 24000 150, else 75.
uint8_t ndi_code_of_bitrate(uint32_t kbps);
// "a.b.c.d" split at "." into at most four numbers (missing ones 0); the count.
int ndi_dotted_bytes(const char* text, uint8_t out[4]);
// F1/BB's list: the count, then per source name, NUL, ",", address, NUL,
// ";", while it stays within capacity bytes. The length written.
uint32_t ndi_source_list_block(const NDI_FIND_CHANNEL_T* sources, int count, uint8_t* block, uint32_t capacity);
