/*
 * Builds shell command lines as text and runs none of them. Each path goes through device_path and
 * then shell_quote, so the root is inside the quotes while the redirection sign stays outside.
 */
#include "AudioShell.h"

#include "DevicePath.h"

namespace {
std::string echo_to(int value, const std::string& path) {
    return "echo " + std::to_string(value) + " > " + shell_quote(device_path(path));
}
}  // namespace

std::string gpio_command(int line, int value) {
    return echo_to(value, "/sys/class/gpio/gpio" + std::to_string(line) + "/value");
}

std::string gpio125_command(int value) { return gpio_command(125, value); }

std::string codec_attr_command(int value) {
    return echo_to(value, "/sys/devices/platform/ff110000.i2c/i2c-1/1-0018/audio");
}

std::string insmod_command(const char* moduleFile) {
    return "insmod " + shell_quote(device_path(std::string("/system/module/") + moduleFile));
}
