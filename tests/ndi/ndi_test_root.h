// One device root per NDI test program, set before anything reads
// DEVICE_ROOT (the library reads it once).
#pragma once

#include <cstdlib>
#include <string>

#include "EngineProcess.h"

namespace nditest {

inline testsupport::TempDir& root() {
    static testsupport::TempDir dir;
    return dir;
}

inline const bool kRootSet = [] {
    setenv("DEVICE_ROOT", root().path().c_str(), 1);
    return true;
}();

inline std::string profile_path() { return root().file("root/.ndi/ndi-config.v1.json"); }

}  // namespace nditest
