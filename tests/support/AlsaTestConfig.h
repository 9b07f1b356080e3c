// The audio devices of a test: an ALSA configuration that turns every "hw"
// device into the paced test PCM (alsa_paced_pcm.c) over raw files, and the
// card list the engine reads to find its four cards.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "EngineProcess.h"

namespace testsupport {

// Card numbers of the list written by write_card_list.
enum class AudioCard { HdmiIn = 0, AnalogueIn = 1, LineOut = 2, HdmiOut = 3 };

// Writes <folder>/alsa-test.conf (Debian's alsa.conf stays first) and returns
// the value for ALSA_CONFIG_PATH. Device "hw:N,..." captures from
// <folder>/capture-N.raw and appends playback to <folder>/playback-N.raw.
std::string write_alsa_config(const std::string& folder);
std::string alsa_capture_file(const std::string& folder, AudioCard card);
std::string alsa_playback_file(const std::string& folder, AudioCard card);
// The streams set up and closed so far, one a line: "open capture 0 48000",
// "close playback 2".
std::string alsa_pcm_log(const std::string& folder);

// Writes root/proc/asound/cards with the four cards, leaving out `omit`.
void write_card_list(const TempDir& root, const std::vector<AudioCard>& omit = {});

// The environment for an engine on root's audio devices (folder root/alsa),
// with the card list written.
std::map<std::string, std::string> engine_audio_env(const TempDir& root, const std::vector<AudioCard>& omit = {});
inline std::string audio_folder(const TempDir& root) { return root.file("alsa"); }

}  // namespace testsupport
