// Helpers for tests that start the engine on a prepared settings file and
// with cameras fed from clips: the default settings record (made by the
// engine's own code), and small solid-colour camera clips.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "EngineProcess.h"
#include "InputParamConf.h"

namespace testsupport {

// The default settings record, built by the engine's code under a private
// device root of the test program (call before anything else computes a
// device path).
inline const std::vector<uint8_t>& default_settings() {
    static const std::vector<uint8_t> rec = [] {
        char tmpl[] = "/tmp/default-settings-XXXXXX";
        std::string dir = mkdtemp(tmpl);
        setenv("DEVICE_ROOT", dir.c_str(), 1);
        build_default_input_param_conf();
        std::ifstream f(dir + "/input_param.conf", std::ios::binary);
        std::vector<uint8_t> r((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) perror("rm");
        return r;
    }();
    return rec;
}

inline void write_settings(const TempDir& root, const std::vector<uint8_t>& rec) {
    root.writeFile("input_param.conf", std::string(rec.begin(), rec.end()));
}

inline std::vector<uint8_t> read_settings(const TempDir& root) {
    std::string s = root.readFile("input_param.conf");
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A device whose USB disk and wired network are present from the start, so
// the device monitor has nothing to report (without these files it reports
// the disk removed and the network down once, at its first check).
inline void steady_device_files(const TempDir& root) {
    root.mkdirs("sys/bus/usb/devices/1-1");
    root.mkdirs("sys/class/net/eth0");
    root.writeFile("sys/class/net/eth0/operstate", "up\n");
}

// A solid-colour MJPEG clip at 30 frames a second, in a folder the test
// program keeps for its whole run.
inline std::string colour_clip(const std::string& name, const std::string& colour, int w, int h) {
    static TempDir* dir = new TempDir();
    std::string path = dir->file(name);
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'color=c=" + colour + ":s=" +
                      std::to_string(w) + "x" + std::to_string(h) + ":r=30' -frames:v 90 -c:v mjpeg -q:v 3 " +
                      "-pix_fmt yuvj422p '" + path + "'";
    return system(cmd.c_str()) == 0 ? path : "";
}

}  // namespace testsupport
