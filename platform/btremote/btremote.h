// Stand-in for the maker's Bluetooth API library. Keeps its state in memory
// and logs each call; tests read the state to see what the engine asked for.
#pragma once
#include <string>

extern "C" {
int orvx_setBTName(const char* name);
int orvx_btInit(void);
}

namespace btremote {
// What the stand-in has been told so far (for tests).
std::string currentName();
int initCount();
}  // namespace btremote
