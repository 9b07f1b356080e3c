// The NDI profile: a JSON file of NDI settings, created with defaults,
// handed to the SDK at every start and changed item by item.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "DevicePath.h"
#include "StoredFile.h"
#include "ndi_dev_internal.h"

using rapidjson::Document;
using rapidjson::Value;

namespace {

constexpr int kItems = 15;
const char* const kPaths[kItems][3] = {
    {"machinename"},        {"send", "metadata"},        {"networks", "ips"},
    {"networks", "discovery"}, {"groups", "send"},       {"groups", "recv"},
    {"adapters", "allowed"}, {"rudp", "send", "enable"}, {"rudp", "recv", "enable"},
    {"multicast", "send"},  {"multicast", "recv", "enable"}, {"tcp", "send", "enable"},
    {"tcp", "recv", "enable"}, {"unicast", "send", "enable"}, {"unicast", "recv", "enable"},
};

bool is_string_item(int i) { return i <= 5; }
bool is_bool_item(int i) { return i == 7 || i == 8 || i >= 10; }

// Test hook: a rewrite stops before its rename, as a crash would.
bool rename_allowed() {
    const char* hook = getenv("NDI_PROFILE_FAIL_BEFORE_RENAME");
    return !(hook && *hook);
}

bool write_profile_file(const char* data, size_t len) {
    // The writer makes the profile's folder when it is missing: the caller
    // (the command thread at NDI on) never waits on the disk itself.
    StoredTicket t = submit_stored_file(device_path(NDI_PROFILE_PATH), data, len, 0644, STORED_MAKE_FOLDERS,
                                        rename_allowed);
    return wait_stored_file(t, Deadline::in_ms(STORED_FILE_WAIT_MS)) == StoredWrite::Written;
}

std::string default_profile() {
    Document doc(rapidjson::kObjectType);
    auto& a = doc.GetAllocator();
    auto obj = [&](std::initializer_list<std::pair<const char*, Value>> members) {
        Value o(rapidjson::kObjectType);
        for (auto& m : members) o.AddMember(rapidjson::StringRef(m.first), Value(m.second, a), a);
        return o;
    };
    auto enable = [&](bool v) { return obj({{"enable", Value(v)}}); };
    Value ndi = obj({
        {"machinename", Value("Orvex")},
        {"send", obj({{"metadata", Value("< Orvex source/>")}})},
        {"groups", obj({{"send", Value("Public")}, {"recv", Value("Public")}})},
        {"rudp", obj({{"send", enable(true)}, {"recv", enable(true)}})},
        {"multicast", obj({{"send", obj({{"ttl", Value(1)},
                                          {"enable", Value(false)},
                                          {"netmask", Value("255.255.0.0")},
                                          {"netprefix", Value("239.255.0.0")}})},
                           {"recv", enable(true)}})},
        {"tcp", obj({{"send", enable(false)}, {"recv", enable(false)}})},
        {"unicast", obj({{"send", enable(false)}, {"recv", enable(false)}})},
    });
    doc.AddMember("ndi", ndi, a);
    rapidjson::StringBuffer sb;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
    w.SetIndent('\t', 1);
    doc.Accept(w);
    std::string text = sb.GetString();
    text.push_back('\0');  // the default file ends with one zero byte
    return text;
}

// The text getters and setters work on: the device's copy when there is
// one, else the file. False when the file cannot be read.
bool profile_text(NDI_Dev* dev, char* buf) {
    if (dev && dev->profile_text && dev->profile_text[0]) {
        memcpy(buf, dev->profile_text, NDI_PROFILE_TEXT);
        buf[NDI_PROFILE_TEXT - 1] = 0;
        return true;
    }
    return NDI_Read_Profile_File(device_path(NDI_PROFILE_PATH), buf);
}

// Parses text; false (with the message) when it is not a profile.
// A text that is not UTF-8 is not JSON either.
bool is_profile(const char* text, Document& doc) {
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(text);
    return !doc.HasParseError() && doc.IsObject() && doc.HasMember("ndi") && doc["ndi"].IsObject();
}

// Parses text; false (with the message) when it is not a profile.
bool parse_profile(const char* text, Document& doc) {
    if (is_profile(text, doc)) return true;
    NDI_LOG("[Error] The profile format error\n");
    return false;
}

// The object that holds item i's last member, or null when a step is missing.
Value* parent_of(Document& doc, int i) {
    Value* v = &doc["ndi"];
    for (int s = 0; s < 2 && kPaths[i][s + 1]; s++) {
        auto it = v->FindMember(kPaths[i][s]);
        if (it == v->MemberEnd() || !it->value.IsObject()) return nullptr;
        v = &it->value;
    }
    return v;
}

const char* leaf_of(int i) { return kPaths[i][2] ? kPaths[i][2] : kPaths[i][1] ? kPaths[i][1] : kPaths[i][0]; }

Value* item_of(Document& doc, int i) {
    Value* p = parent_of(doc, i);
    if (!p) return nullptr;
    auto it = p->FindMember(leaf_of(i));
    return it == p->MemberEnd() ? nullptr : &it->value;
}

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 when none.
size_t utf8_sequence(const unsigned char* p, size_t n) {
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// A name from outside as valid UTF-8: a byte that starts no valid sequence
// becomes U+FFFD, so the file stays JSON whatever the user interface sent.
std::string as_utf8(const char* s, size_t max) {
    size_t n = strnlen(s, max);
    const unsigned char* p = (const unsigned char*)s;
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        size_t len = utf8_sequence(p + i, n - i);
        if (len) {
            out.append(s + i, len);
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i++;
        }
    }
    return out;
}

void set_string(Value& v, const char* s, size_t max, Document::AllocatorType& a) {
    std::string text = as_utf8(s, max);
    v.SetString(text.data(), (rapidjson::SizeType)text.size(), a);
}

}  // namespace

bool NDI_Read_Profile_File(const std::string& path, char* buf) {
    // A file that does not fit with its terminator is not a profile we can
    // use; a FIFO or a link at the path is not read.
    std::string text;
    if (read_stored_file(path, NDI_PROFILE_TEXT - 1, text) != StoredRead::Ok) {
        buf[0] = 0;
        return false;
    }
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    return true;
}

int NDI_Dev_Profile_Init() {
    std::string path = device_path(NDI_PROFILE_PATH);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return 1;
    std::string text = default_profile();
    if (!write_profile_file(text.data(), text.size())) {
        NDI_LOG("Error: Failed to create default profile!\n");
        return 0;
    }
    return 1;
}

int NDI_Dev_Check_Profile(NDI_Dev* dev) {
    if (!dev || !dev->profile_text || !dev->profile_text[0]) return 0;
    Document doc;
    if (!parse_profile(dev->profile_text, doc)) return 0;
    NDI_LOG(" The profile format is correct\n");
    return 1;
}

int NDI_Dev_Get_Profile(NDI_Dev* dev, int index, char* buffer, uint16_t length) {
    std::unique_ptr<char[]> text(new char[NDI_PROFILE_TEXT]());
    if (!profile_text(dev, text.get()) || !text[0]) return 0;
    Document doc;
    if (!parse_profile(text.get(), doc)) return 0;
    if (index < 0 || index >= kItems || !buffer) return 0;
    Value* v = item_of(doc, index);
    if (!v) return 0;
    if (is_string_item(index)) {
        // The text with its zero must be shorter than the buffer: a 6-byte
        // buffer does not take "Orvex".
        if (!v->IsString() || v->GetStringLength() + 1 >= length) return 0;
        memcpy(buffer, v->GetString(), v->GetStringLength() + 1);
        return 1;
    }
    if (index == 6) {
        if (!v->IsArray()) return 0;
        // The running length is 8 bits wide: at most 255 bytes are used.
        unsigned limit = length < 255 ? length : 255, pos = 0, appended = 0;
        for (auto& e : v->GetArray()) {
            if (!e.IsString()) continue;
            unsigned need = (appended ? 1 : 0) + e.GetStringLength();
            if (pos + need + 1 > limit) continue;
            if (appended) buffer[pos++] = ',';
            memcpy(buffer + pos, e.GetString(), e.GetStringLength());
            pos += e.GetStringLength();
            buffer[pos] = 0;
            appended++;
        }
        return appended ? 1 : 0;
    }
    if (is_bool_item(index)) {
        if (!v->IsBool() || length < 1) return 0;
        buffer[0] = v->GetBool() ? 1 : 0;
        return 1;
    }
    // Item 9: the multicast record.
    if (length < sizeof(NDI_MULTICAST_INFO_T) || !v->IsObject()) return 0;
    NDI_MULTICAST_INFO_T rec;
    memcpy(&rec, buffer, sizeof rec);
    int found = 0;
    if (v->HasMember("ttl") && (*v)["ttl"].IsInt()) rec.ttl = (*v)["ttl"].GetInt();
    for (auto f : {std::make_pair("netmask", rec.netmask), std::make_pair("netprefix", rec.netprefix)}) {
        auto it = v->FindMember(f.first);
        if (it != v->MemberEnd() && it->value.IsString() && it->value.GetStringLength() <= 15)
            memcpy(f.second, it->value.GetString(), it->value.GetStringLength() + 1);
    }
    if (v->HasMember("enable") && (*v)["enable"].IsBool()) {
        rec.enable = (*v)["enable"].GetBool() ? 1 : 0;
        found = 1;
    }
    memcpy(buffer, &rec, sizeof rec);
    return found;
}

int NDI_Dev_Set_Profile(NDI_Dev* dev, int index, const char* value, uint16_t length, uint8_t remove) {
    if ((!value && !remove) || index < 0 || index >= kItems) return 0;
    std::unique_ptr<char[]> text(new char[NDI_PROFILE_TEXT]());
    Document doc;
    // A damaged or over-long profile could never be mended by a setter, and
    // the SDK would get it at every start: it is rebuilt from the defaults
    // and this change.
    bool rebuilt = false;
    if (!profile_text(dev, text.get()) || !text[0] || !is_profile(text.get(), doc)) {
        if (!is_profile(default_profile().c_str(), doc)) return 0;
        rebuilt = true;
    }
    auto& a = doc.GetAllocator();
    Value& ndi = doc["ndi"];
    if (index == 3) {
        auto net = ndi.FindMember("networks");
        if (remove) {
            if (net != ndi.MemberEnd()) ndi.RemoveMember(net);
        } else if (net == ndi.MemberEnd()) {
            Value o(rapidjson::kObjectType);
            Value s;
            set_string(s, value, length, a);
            o.AddMember("discovery", s, a);
            ndi.AddMember("networks", o, a);
        } else if (Value* v = item_of(doc, 3)) {
            if (v->IsString()) set_string(*v, value, length, a);
        }
    } else if (is_string_item(index)) {
        Value* v = item_of(doc, index);
        if (v && v->IsString() && value) set_string(*v, value, length, a);
    } else if (is_bool_item(index)) {
        Value* v = item_of(doc, index);
        if (v && v->IsBool() && value && length >= 1) v->SetBool(value[0] != 0);
    } else if (index == 9) {
        Value* v = item_of(doc, 9);
        if (v && v->IsObject() && value && length == sizeof(NDI_MULTICAST_INFO_T)) {
            NDI_MULTICAST_INFO_T rec;
            memcpy(&rec, value, sizeof rec);
            auto en = v->FindMember("enable");
            if (en != v->MemberEnd() && en->value.IsBool()) en->value.SetBool(rec.enable != 0);
            if (rec.enable) {
                auto ttl = v->FindMember("ttl");
                if (ttl != v->MemberEnd() && ttl->value.IsInt()) ttl->value.SetInt(rec.ttl);
                auto mask = v->FindMember("netmask");
                if (mask != v->MemberEnd() && mask->value.IsString()) set_string(mask->value, rec.netmask, 15, a);
                auto prefix = v->FindMember("netprefix");
                if (prefix != v->MemberEnd() && prefix->value.IsString())
                    set_string(prefix->value, rec.netprefix, 15, a);
            }
        }
    }
    rapidjson::StringBuffer sb;
    // Names are UTF-8 (set_string) and the text came through a validating
    // parse; the writer escapes quotes and control characters.
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
    // A text the device copy (and every later read) cannot hold is refused:
    // the file would become a profile nobody can read.
    if (!doc.Accept(w) || sb.GetSize() >= (size_t)NDI_PROFILE_TEXT) return 0;
    // The file first: a change it does not hold did not happen.
    if (!write_profile_file(sb.GetString(), sb.GetSize())) return 0;
    if (rebuilt) NDI_LOG("[Error] The profile was damaged or too long: rewritten from the defaults\n");
    if (dev && dev->profile_text) {
        memset(dev->profile_text, 0, NDI_PROFILE_TEXT);
        memcpy(dev->profile_text, sb.GetString(), sb.GetSize());
    }
    return 1;
}

// ---- Exported setters and getters ----

namespace {
NDI_Dev* dev() { return g_ndi_dev.load(); }
}  // namespace

extern "C" {

int NDI_Dev_Set_MachineName(char* name) {
    if (!NDI_Dev_Profile_Init() || !name || !name[0]) return 0;
    return NDI_Dev_Set_Profile(dev(), 0, name, (uint16_t)strnlen(name, 0xFFFF), 0);
}

int NDI_Dev_Get_MachineName(char* buffer, unsigned short length) {
    if (!NDI_Dev_Profile_Init() || !buffer) return 0;
    return NDI_Dev_Get_Profile(dev(), 0, buffer, length);
}

int NDI_Dev_Set_Metadate(char* text) {
    if (!NDI_Dev_Profile_Init() || !text || !text[0]) return 0;
    return NDI_Dev_Set_Profile(dev(), 1, text, (uint16_t)strnlen(text, 0xFFFF), 0);
}

int NDI_Dev_Get_Metadate(char* buffer, unsigned short length) {
    if (!NDI_Dev_Profile_Init() || !buffer) return 0;
    return NDI_Dev_Get_Profile(dev(), 1, buffer, length);
}

int NDI_Dev_Set_DiscServer(bool enable, char* address) {
    if (!NDI_Dev_Profile_Init()) return 0;
    if (!enable) return NDI_Dev_Set_Profile(dev(), 3, nullptr, 0, 1);
    if (!address || !address[0]) return 0;
    return NDI_Dev_Set_Profile(dev(), 3, address, (uint16_t)strnlen(address, 0xFFFF), 0);
}

int NDI_Dev_Get_DiscServer(char* buffer, unsigned short length) {
    if (!NDI_Dev_Profile_Init() || !buffer) return 0;
    return NDI_Dev_Get_Profile(dev(), 3, buffer, length);
}

int NDI_Dev_Set_GroupName(NDI_PROFILE_ITEM_T item, char* name) {
    if (!NDI_Dev_Profile_Init() || !name || !name[0]) return 0;
    uint16_t len = (uint16_t)strnlen(name, 0xFFFF);
    int ok = 1;
    if (item == NDI_PROFILE_GROUP_BOTH || item == NDI_PROFILE_GROUP_SEND) ok &= NDI_Dev_Set_Profile(dev(), 4, name, len, 0);
    if (item == NDI_PROFILE_GROUP_BOTH || item == NDI_PROFILE_GROUP_RECV) ok &= NDI_Dev_Set_Profile(dev(), 5, name, len, 0);
    return ok;
}

int NDI_Dev_Get_GroupName(char* send, unsigned short send_length, char* recv, unsigned short recv_length) {
    if (!NDI_Dev_Profile_Init() || (!send && !recv)) return 0;
    if (send && !NDI_Dev_Get_Profile(dev(), 4, send, send_length) && send_length > 6) strcpy(send, "Public");
    if (recv && !NDI_Dev_Get_Profile(dev(), 5, recv, recv_length) && recv_length > 6) strcpy(recv, "Public");
    return 1;
}

int NDI_Dev_Set_MultiCast(bool enable, int ttl, char* netprefix, char* netmask) {
    if (!NDI_Dev_Profile_Init()) return 0;
    const char off = 0, on = 1;
    NDI_MULTICAST_INFO_T rec;
    memset(&rec, 0, sizeof rec);
    if (enable) {
        if (!netprefix || !netmask || strlen(netprefix) > 15 || strlen(netmask) > 15) return 0;
        rec.ttl = ttl;
        rec.enable = 1;
        memcpy(rec.netmask, netmask, strlen(netmask) + 1);
        memcpy(rec.netprefix, netprefix, strlen(netprefix) + 1);
    }
    int ok = NDI_Dev_Set_Profile(dev(), 13, enable ? &off : &on, 1, 0);
    ok &= NDI_Dev_Set_Profile(dev(), 14, enable ? &off : &on, 1, 0);
    ok &= NDI_Dev_Set_Profile(dev(), 9, (const char*)&rec, sizeof rec, 0);
    ok &= NDI_Dev_Set_Profile(dev(), 10, enable ? &on : &off, 1, 0);
    return ok;
}

int NDI_Dev_Get_MultiCast(bool* enable, int* ttl, char* netprefix, unsigned short prefix_length, char* netmask,
                          unsigned short mask_length) {
    if (!NDI_Dev_Profile_Init() || !enable || !ttl || !netprefix || !netmask) return 0;
    NDI_MULTICAST_INFO_T rec;
    memset(&rec, 0, sizeof rec);
    int r = NDI_Dev_Get_Profile(dev(), 9, (char*)&rec, sizeof rec);
    if (r) {
        *enable = rec.enable != 0;
        *ttl = rec.ttl;
        if (strlen(rec.netprefix) < prefix_length) strcpy(netprefix, rec.netprefix);
        if (strlen(rec.netmask) < mask_length) strcpy(netmask, rec.netmask);
    }
    return r;
}

void NDI_Dev_Config_Test(void) {
    if (!NDI_Dev_Profile_Init()) return;
    char address[] = "192.168.0.200";
    NDI_Dev_Set_DiscServer(true, address);
    NDI_Dev* d = dev();
    fprintf(stderr, "[%s:%d]conf:%s\n", __func__, __LINE__, d && d->profile_text ? d->profile_text : "");
    static const char* const labels[kItems] = {
        "MachineName = ",    "metadata = ",         "Network.ips = ",      "Network.discovery = ",
        "Gropus.send = ",    "Gropus.recv = ",      "allowe = ",           "rudp.send.enable = ",
        "rudp.recv.enable = ", nullptr,             "MulCast.Recv.enable = ", "tcp.send.enable = ",
        "tcp.recv.enable = ", "unicast.send.enable = ", "unicast.recv.enable = ",
    };
    for (int i = 0; i < kItems; i++) {
        char buf[64];
        memset(buf, 0, sizeof buf);
        NDI_Dev_Get_Profile(d, i, buf, sizeof buf);
        if (i == 9) {
            NDI_MULTICAST_INFO_T rec;
            memcpy(&rec, buf, sizeof rec);
            rec.netmask[15] = rec.netprefix[15] = 0;
            printf("MulCast.Send.ttl = %d\nMulCast.Send.enable = %d\nMulCast.Send.netmask = %s\n"
                   "MulCast.Send.netprefix = %s\n",
                   rec.ttl, rec.enable, rec.netmask, rec.netprefix);
        } else if (is_bool_item(i)) {
            printf("%s%d\n", labels[i], buf[0]);
        } else {
            printf("%s%s\n", labels[i], buf);
        }
    }
}

}  // extern "C"
