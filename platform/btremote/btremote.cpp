#include "btremote.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex g_lock;
std::string g_name;
int g_initCount = 0;
}  // namespace

extern "C" int orvx_setBTName(const char* name) {
    std::lock_guard<std::mutex> l(g_lock);
    g_name = name ? name : "";
    std::fprintf(stderr, "[btremote] setBTName %s\n", g_name.c_str());
    return 0;
}

extern "C" int orvx_btInit(void) {
    std::lock_guard<std::mutex> l(g_lock);
    ++g_initCount;
    std::fprintf(stderr, "[btremote] btInit\n");
    return 0;
}

namespace btremote {
std::string currentName() {
    std::lock_guard<std::mutex> l(g_lock);
    return g_name;
}
int initCount() {
    std::lock_guard<std::mutex> l(g_lock);
    return g_initCount;
}
}  // namespace btremote
