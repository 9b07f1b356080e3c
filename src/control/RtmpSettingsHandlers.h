// The RTMP address and output-parameter commands (F0/B4, F0/B5): they stage
// the UI's values in st_data_get_from_pc, apply them to cmdInfo, patch the
// settings file and ask the pipeline to act.
#pragma once
#include <cstdint>
#include <list>
#include <string>

// F0/B4: enable and address text staged, then applied. False when the
// settings file could not be saved (the change is in use all the same).
bool set_rtmp_url_and_enable();
// Rebuilds cmdInfo.rtmpUrls from the staged text (write side of rtmp_mutex).
void get_url_from_str_to_cmdinfo();
// Streaming-platform overrides of bit rate and GOP for the current list.
void check_if_change_bitrate();
// F0/B5: staged rotation, resolution index and bit rate applied. False when
// the settings file could not be saved.
bool change_rtmp_param_handle();

// The three platform domains: engine settings read at start from
// RTMP_PLATFORM_DOMAIN1..3 (unset or empty: that platform matches nothing).
extern std::string g_rtmp_platform_domain[3];
void load_rtmp_platform_domains();
// 0 none, 1, 2 or 3 for an address list.
int rtmp_platform_of(const std::list<std::string>& urls);

// Bit rate kept while platform 1 or 2 forces its own, and whether one does.
extern uint32_t g_encbitrate_bak;
extern bool g_encbitrate_forced;

// Rebuilds every encoder for new output parameters; changeRtmpParameter,
// replaceable by tests that run without a pipeline.
extern int (*rtmp_change_parameter_fn)();
