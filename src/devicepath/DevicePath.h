// Every fixed absolute path of the device goes through device_path(), which
// prefixes the folder named by the environment variable DEVICE_ROOT (unset or
// empty: the real root). This lets the engine run on a PC or in a test
// without touching the host's /dev, /sys or settings.
#pragma once
#include <string>

// "/input_param.conf" -> "$DEVICE_ROOT/input_param.conf".
std::string device_path(const char* absPath);
inline std::string device_path(const std::string& absPath) { return device_path(absPath.c_str()); }

// The device root itself ("" on the device).
const std::string& device_root();

// Joins a name that came from outside (a command, a file name) under a fixed
// folder. Returns false, leaving out untouched, when the name is empty,
// absolute, or would leave the folder ("..", a path separator component).
bool join_user_path(const std::string& dir, const std::string& name, std::string& out);

// A path quoted for a shell command text ('...' with embedded quotes escaped),
// so a device root with spaces or shell characters stays one word.
std::string shell_quote(const std::string& s);
