/*
 * Gives a test engine its audio hardware as plain files: a card list to find the cards in and an
 * ALSA configuration that sends their "hw" devices to raw files. engine_audio_env writes both and
 * returns the variable that points ALSA at the configuration. The AudioCard value links the parts,
 * being the number in the card list and in the names of the raw files.
 */
#include "AlsaTestConfig.h"

#include <fstream>

#ifndef ALSA_PACED_PLUGIN
#error "ALSA_PACED_PLUGIN must be defined"
#endif

namespace testsupport {

namespace {
const char* const kDebianAlsaConf = "/usr/share/alsa/alsa.conf";

// HdmiOut for playback, for example, gives <folder>/playback-3.raw.
std::string card_file(const std::string& folder, const char* kind, AudioCard card) {
    return folder + "/" + kind + "-" + std::to_string((int)card) + ".raw";
}
}  // namespace

std::string write_alsa_config(const std::string& folder) {
    std::string cmd = "mkdir -p '" + folder + "'";
    if (system(cmd.c_str()) != 0) return "";
    std::string conf = folder + "/alsa-test.conf";
    std::ofstream f(conf, std::ios::trunc);
    // The "!" replaces the hw definition loaded earlier from the system file instead of merging
    // with it.
    f << "pcm_type.paced { lib \"" << ALSA_PACED_PLUGIN << "\" }\n"
      << "pcm.!hw {\n"
      << "  @args [ CARD DEV SUBDEV ]\n"
      << "  @args.CARD { type string default \"0\" }\n"
      << "  @args.DEV { type integer default 0 }\n"
      << "  @args.SUBDEV { type integer default -1 }\n"
      << "  type paced\n"
      << "  card $CARD\n"
      << "  dir \"" << folder << "\"\n"
      << "}\n";
    // ALSA loads the files in this order, so the test's definitions come last.
    return std::string(kDebianAlsaConf) + ":" + conf;
}

std::string alsa_capture_file(const std::string& folder, AudioCard card) {
    return card_file(folder, "capture", card);
}
std::string alsa_playback_file(const std::string& folder, AudioCard card) {
    return card_file(folder, "playback", card);
}

std::string alsa_pcm_log(const std::string& folder) {
    std::ifstream f(folder + "/pcm.log", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_card_list(const TempDir& root, const std::vector<AudioCard>& omit) {
    struct Card {
        AudioCard card;
        const char* id;
        const char* driver;
        const char* name;
    };
    // The ids are padded to 15 characters here, as the format below adds no padding.
    static const Card cards[] = {
        {AudioCard::HdmiIn, "rockchiphdmiins", "rockchip_hdmiin", "rockchip,hdmiin-sound"},
        {AudioCard::AnalogueIn, "realtektlv320ad", "realtek_tlv320a", "realtek,tlv320adc310x-codec"},
        {AudioCard::LineOut, "rockchiprockchi", "rockchip_rockch", "rockchip,rockchip-i2s-sound"},
        {AudioCard::HdmiOut, "rockchiphdmi   ", "rockchip_hdmi", "rockchip,hdmi"},
    };
    std::string text;
    for (const Card& c : cards) {
        bool left = false;
        // Omitting a card leaves a gap and does not renumber the others, as the number comes from
        // the enum.
        for (AudioCard o : omit) left = left || o == c.card;
        if (left) continue;
        char line[256];
        snprintf(line, sizeof line, "%2d [%s]: %s - %s\n                      %s\n", (int)c.card, c.id, c.driver,
                 c.name, c.name);
        text += line;
    }
    root.mkdirs("proc/asound");
    root.writeFile("proc/asound/cards", text);
}

std::map<std::string, std::string> engine_audio_env(const TempDir& root, const std::vector<AudioCard>& omit) {
    write_card_list(root, omit);
    return {{"ALSA_CONFIG_PATH", write_alsa_config(audio_folder(root))}};
}

}  // namespace testsupport
