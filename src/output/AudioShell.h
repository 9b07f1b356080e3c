// The fixed shell texts of the audio hardware: GPIO lines and the codec
// attribute, every path under the device root and quoted for the shell.
#pragma once
#include <string>

// "echo <value> > '<root>/sys/class/gpio/gpio<line>/value'".
std::string gpio_command(int line, int value);
// The GPIO that powers the analogue input path.
std::string gpio125_command(int value);
// "echo <value> > '<root>/sys/devices/platform/ff110000.i2c/i2c-1/1-0018/audio'".
std::string codec_attr_command(int value);
// "insmod '<root>/system/module/<file>'".
std::string insmod_command(const char* moduleFile);
