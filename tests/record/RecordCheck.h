// Checks of recorded MP4 files from outside, with ffprobe and ffmpeg.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace recordcheck {

inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

inline std::string quote(const std::string& s) { return "'" + s + "'"; }

struct Probe {
    std::string video, audio;
    int width = 0, height = 0, sampleRate = 0, channels = 0;
    double duration = 0;
    std::string raw;
};

inline std::string field(const std::string& text, const std::string& key, size_t from = 0) {
    size_t at = text.find("\n" + key + "=", from);
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
}

inline Probe probe(const std::string& file) {
    Probe p;
    p.raw = "\n" + run("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,sample_rate,channels"
                       ":format=duration -of default=nw=1 " + quote(file));
    size_t v = p.raw.find("\ncodec_type=video"), a = p.raw.find("\ncodec_type=audio");
    // codec_name comes before codec_type in ffprobe's stream section.
    auto nameBefore = [&](size_t at) {
        size_t n = p.raw.rfind("\ncodec_name=", at);
        return n == std::string::npos ? std::string() : field(p.raw, "codec_name", n);
    };
    if (v != std::string::npos) {
        p.video = nameBefore(v);
        p.width = atoi(field(p.raw, "width", v).c_str());
        p.height = atoi(field(p.raw, "height", v).c_str());
    }
    if (a != std::string::npos) {
        p.audio = nameBefore(a);
        p.sampleRate = atoi(field(p.raw, "sample_rate", a).c_str());
        p.channels = atoi(field(p.raw, "channels", a).c_str());
    }
    p.duration = atof(field(p.raw, "duration").c_str());
    return p;
}

// The first packet of each stream whose decoding time goes back
// ("stream S packet N: dts D after P"; "" when none does).
inline std::string backward_packet_times(const std::string& file) {
    std::string csv = run("ffprobe -v error -show_entries packet=stream_index,dts -of csv=p=0 " + quote(file));
    std::map<int, long long> last;
    std::map<int, int> seen;
    std::set<int> told;
    std::string out;
    for (size_t at = 0; at < csv.size();) {
        size_t end = csv.find('\n', at);
        if (end == std::string::npos) end = csv.size();
        int stream = -1;
        long long dts = 0;
        if (sscanf(csv.c_str() + at, "%d,%lld", &stream, &dts) == 2) {
            int n = seen[stream]++;
            auto prev = last.find(stream);
            if (prev != last.end() && dts < prev->second && told.insert(stream).second)
                out += "stream " + std::to_string(stream) + " packet " + std::to_string(n) + ": dts " +
                       std::to_string(dts) + " after " + std::to_string(prev->second) + "\n";
            last[stream] = dts;
        }
        at = end + 1;
    }
    return out;
}

// The decoders' error lines from a full decode of every stream, and packet
// times that go back ("" when clean). ffprobe decodes without a muxer, so
// uneven packet times (arrival times, not a fixed rate) are no error here.
inline std::string decode_errors(const std::string& file) {
    return run("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + quote(file) +
               " 2>&1 >/dev/null") +
           backward_packet_times(file);
}

// Per video packet: its key flag and whether the decoded frame is an IDR
// picture (an I frame that is a key frame).
struct KeyCheck {
    std::vector<bool> packetKey, frameKey;
};
inline KeyCheck video_keys(const std::string& file) {
    KeyCheck k;
    std::string pk = run("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 " + quote(file));
    for (size_t at = 0; at < pk.size();) {
        size_t end = pk.find('\n', at);
        if (end == std::string::npos) end = pk.size();
        if (end > at) k.packetKey.push_back(pk[at] == 'K');
        at = end + 1;
    }
    std::string fr = run("ffprobe -v error -select_streams v -show_entries frame=key_frame,pict_type -of csv=p=0 " +
                         quote(file));
    for (size_t at = 0; at < fr.size();) {
        size_t end = fr.find('\n', at);
        if (end == std::string::npos) end = fr.size();
        if (end > at) k.frameKey.push_back(fr.compare(at, 3, "1,I") == 0);
        at = end + 1;
    }
    return k;
}

// Whether the file ends with the fragment index the trailer writes.
inline bool has_trailer_index(const std::string& file) {
    return run("tail -c 64 " + quote(file) + " | grep -c mfro").find('1') == 0;
}

}  // namespace recordcheck
