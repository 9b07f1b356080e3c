// The NDI commands: output on/off, kind and bit rate, receive kind (0xC6),
// names and multicast (F0/B8, F1/B8), and the source list (F1/BB).
#include "NdiCmdHandlers.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BoundedWait.h"
#include "CNDIDecStream.h"
#include "CNDIStream.h"
#include "Globals.h"
#include "InputParamConf.h"
#include "MediaState.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "QtCmdHandlers.h"
#include "QtCmdLink.h"
#include "RtmpState.h"
#include "Switching.h"
#include "ndi_dev.h"

// Codes below 93 give 4000, 93 to 110 give 8000, 111 to 128 give 16000 and the rest 24000. Code
// 125 makes (125 - 75) / 18 = 2, so 16000; code 0 makes -4 and falls through to 4000. The codes
// that ndi_code_of_bitrate returns map back to the same rate here.
uint32_t ndi_bitrate_of_code(uint8_t code) {
    int q = ((int)code - 75) / 18;  // rounds toward zero
    if (q == 1) return 8000;
    if (q == 2) return 16000;
    if (q > 2) return 24000;
    return 4000;
}

// Matches exact rates only, so a stored rate outside the four values ndi_bitrate_of_code yields is
// reported as 75, the code for 4000.
uint8_t ndi_code_of_bitrate(uint32_t kbps) {
    switch (kbps) {
        case 8000: return 100;
        case 16000: return 125;
        case 24000: return 150;
        default: return 75;
    }
}

// Splits at the dots and returns how many numbers were read, at most four. Missing parts stay 0,
// so "10.1" gives 10, 1, 0, 0 and returns 2. A part without digits counts as 0, and one above 255
// keeps only its low byte (300 becomes 44). Null or empty text returns 0 with four zero bytes.
int ndi_dotted_bytes(const char* text, uint8_t out[4]) {
    memset(out, 0, 4);
    int n = 0;
    const char* p = text;
    while (p && *p && n < 4) {
        out[n++] = (uint8_t)strtol(p, nullptr, 10);
        p = strchr(p, '.');
        if (p) ++p;
    }
    return n;
}

namespace {
// The answer is a snapshot: the sender may come or go right after it. Code that calls into the
// sender takes an NdiSenderUse instead, as send_push_info does.
bool sender_exists() { return rtmp_Main.ndiStream.load() != nullptr; }

// Starts from a copy of the received command, so the fields not passed in, data1 among them, go
// back to the UI unchanged.
void reply_with(uint8_t d2, uint8_t d3, uint8_t d4) {
    st_cmd_to_pc = st_cmd_from_pc;
    st_cmd_to_pc.data2 = d2;
    st_cmd_to_pc.data3 = d3;
    st_cmd_to_pc.data4 = d4;
    send_reply_command();
}

// The encoder's bit rate follows the output kind while no sender holds it.
void bitrate_to(uint32_t kbps) {
    // An equal rate is skipped so that the encoder is not reconfigured for nothing.
    if (!sender_exists() && cmdInfo.encBitrate.load() != kbps) {
        cmdInfo.encBitrate = kbps;
        changeRtmpParameter();
    }
}

void restart_output_if_running() {
    if (!sender_exists()) return;
    closeNDIpush();
    openNDIpush();
}

// Turns the output on in a fixed order: check that it may open, release the receiver, set push
// type and bit rate, then open the sender. A failure at the last step puts push type and bit rate
// back, but a receiver already deleted is not opened again here.
void output_on() {
    // A start that would be refused changes nothing: not the receiver, the
    // push type nor the encoder's bit rate (an RTMP stream goes on).
    if (!ndi_output_may_open()) {
        SendNack();
        return;
    }
    MediaState* ms = media_by_slot(4);
    if (ms && ms->ndiDec.load()) {
        // One bridge device: the receiver goes first, and only once its
        // thread has ended.
        if (!ndi_dec_stop_receiving(ms, NDI_DEC_STOP_BOUND_MS)) {
            orvx_printf("ndi output on refused: the receive thread still runs\n");
            SendNack();
            return;
        }
        ndi_dec_delete_receiver(ms);
        pause_within(200);
    }
    // Both values are read before either is changed, because the failure path below needs them to
    // restore the former output.
    const uint32_t oldPush = cmdInfo.pushType.load(), oldBitrate = cmdInfo.encBitrate.load();
    cmdInfo.pushType = 4;
    // This has to come before openNDIpush: once a sender exists, bitrate_to does nothing.
    bitrate_to(cmdInfo.ndiBitrate.load());
    if (openNDIpush() == 1) {
        SendAckOrNack(6);
        return;
    }
    // Not started after all: the output goes on as it was.
    cmdInfo.pushType = oldPush;
    bitrate_to(oldBitrate);
    SendNack();
}

// Kind 0 carries a rate code as well; kinds 1 and 2 only switch the kind. A kind above 2 changes
// neither memory nor file, yet is acknowledged like the others.
void set_output_kind(uint8_t kind, uint8_t code) {
    // The rate is stored first because the kind 0 branch below hands it to the encoder. Code 100,
    // for example, stores 8000.
    if (kind == 0) cmdInfo.ndiBitrate = ndi_bitrate_of_code(code);
    if (kind <= 2) {
        if (sender_exists()) {
            ndiPushTypeSwitch(kind);
        } else {
            cmdInfo.ndiType = kind;
            if (kind == 0) bitrate_to(cmdInfo.ndiBitrate.load());
        }
    }
    SendWriteRs232Command();
    if (kind == 0) {
        uint32_t rate = cmdInfo.ndiBitrate.load();
        // Kind and rate go into one patch, so the file is replaced with both or with neither. The
        // rate is captured by value, which keeps the saved number the one read above even if
        // cmdInfo changes meanwhile.
        patch_input_param_conf([rate](uint8_t* rec) {
            ipc_put_u32(rec, IPC_OFF_NDI_TYPE, 0);
            ipc_put_u32(rec, IPC_OFF_NDI_BITRATE, rate);
        });
    } else if (kind <= 2) {
        patch_input_param_conf([kind](uint8_t* rec) { ipc_put_u32(rec, IPC_OFF_NDI_TYPE, kind); });
    }
}

// Accepts kinds 0 and 1; a higher one is echoed back with nothing changed. The kind is applied in
// one of three ways: a receiving input is stopped and rebuilt, an open but idle device is
// initialised again, and without an open device the value is just stored.
void set_receive_kind(uint8_t kind) {
    if (kind > 1) {
        reply_with(kind, st_cmd_from_pc.data3, st_cmd_from_pc.data4);
        return;
    }
    MediaState* ms = media_by_slot(4);
    CNDIDecStream* dec = ms ? ms->ndiDec.load() : nullptr;
    if (dec && dec->handle.load() >= 0) {
        if (dec->running.load() || ms->ndiReceiving.load()) {
            // If the thread does not end in time, the command is refused before the kind, the
            // receiver or the settings file has been touched.
            if (!ndi_dec_stop_receiving(ms, NDI_DEC_STOP_BOUND_MS)) {
                SendNack();
                return;
            }
            ndi_dec_delete_receiver(ms);
            cmdInfo.ndiDecType = kind;
            // The old pointer is dead after the delete, so dec must be taken from the newly opened
            // receiver. Its thread starts only when the device is open and at least one source is
            // known.
            dec = ndi_dec_open_receiver(ms);
            if (dec && dec->handle.load() >= 0 && dec->sourceCount > 0) ndi_dec_start_thread(ms);
        } else {
            // No thread is receiving here, so the receiver object stays and just its device is
            // torn down and initialised with the new kind.
            dec->destroyDevice();
            pause_within(100);
            cmdInfo.ndiDecType = kind;
            dec->initNdi(kind, 0);
        }
    } else {
        cmdInfo.ndiDecType = kind;
    }
    int patched = patch_input_param_conf([kind](uint8_t* rec) { ipc_put_u32(rec, IPC_OFF_NDI_DEC_TYPE, kind); });
    // A late save is refused although the new kind is already in force and will still reach the
    // file. The echo that confirms the kind is kept for a save that completed within the wait.
    if (patched == PATCH_LATE) SendNack();
    if (patched != PATCH_SAVED) return;
    reply_with(kind, st_cmd_from_pc.data3, st_cmd_from_pc.data4);
}

// A 128-byte copy of the block's text, terminated.
void block_text(char out[128]) {
    memset(out, 0, 128);
    // Stops at 127 bytes so that the last zero from the memset stays as the terminator.
    memcpy(out, data_block_from_pc, 127);
}

// Keeps at most 63 characters plus the terminator. The buffer is zeroed first and all 64 bytes are
// copied, so no tail of a longer earlier name remains in cmdInfo or in the file.
void save_ndi_channel_name(const char* name) {
    char stored[IPC_NDI_NAME_LEN] = {0};
    snprintf(stored, sizeof stored, "%s", name);
    memcpy(cmdInfo.ndiName, stored, sizeof stored);
    patch_input_param_conf([stored](uint8_t* rec) { memcpy(rec + IPC_OFF_NDI_NAME, stored, IPC_NDI_NAME_LEN); });
}

// Compares with the bridge's name when it can be read, otherwise with the stored one, and writes
// only on a difference. It sends no reply; ndi_write_info_handle acknowledges after it returns.
void write_channel_name(char* text) {
    char cur[128] = {0};
    if (NDI_Dev_Get_ChannelName(cur, sizeof cur)) {
        if (strncmp(cur, text, sizeof cur) == 0) {
            orvx_printf("--------------------------------------------channelname same\n");
            return;
        }
        // The name is set on the device and stored before the restart, so the sender that opens
        // next already finds the new one in both places.
        NDI_Dev_Set_ChannelName(text);
        save_ndi_channel_name(text);
        restart_output_if_running();
        return;
    }
    // No bridge device: the stored name is the one the next sender gets.
    char stored[IPC_NDI_NAME_LEN] = {0};
    // The new text is cut to the stored length before the comparison. A 100-character name is
    // stored as 63 characters, and comparing it uncut would report a change each time it is sent
    // again.
    snprintf(stored, sizeof stored, "%s", text);
    if (strncmp(cmdInfo.ndiName, stored, sizeof stored) == 0) {
        orvx_printf("--------------------------------------------channelname same\n");
        return;
    }
    save_ndi_channel_name(text);
}

// A profile change that was written restarts a running output, which reads
// the profile when it starts, and is acknowledged; one that was not written
// is refused.
void answer_profile_write(int written) {
    if (!written) {
        orvx_printf("ndi profile not written\n");
        SendNack();
        return;
    }
    restart_output_if_running();
    SendWriteRs232Command();
}

// The block holds the enable byte, the TTL, four address bytes and four netmask bytes, ten in all.
// Settings equal to the current ones are acknowledged without a write, which spares a running
// output the restart. If the current settings cannot be read, the write goes ahead.
void write_multicast() {
    const uint8_t* b = data_block_from_pc;
    bool en = false;
    int ttl = 0;
    char prefix[64] = {0}, mask[64] = {0};
    uint8_t addr[4], nm[4];
    if (NDI_Dev_Get_MultiCast(&en, &ttl, prefix, sizeof prefix, mask, sizeof mask)) {
        ndi_dotted_bytes(prefix, addr);
        ndi_dotted_bytes(mask, nm);
        if ((uint8_t)en == b[0] && (uint8_t)ttl == b[1] && memcmp(addr, b + 2, 4) == 0 && memcmp(nm, b + 6, 4) == 0) {
            orvx_printf("--------------------------------------------multicast same\n");
            SendWriteRs232Command();
            return;
        }
    }
    int written;
    if (b[0]) {
        // Sixteen bytes are exactly enough: the longest text, four parts of 255, has 15 characters
        // plus the terminator.
        char a[16], m[16];
        snprintf(a, sizeof a, "%d.%d.%d.%d", b[2], b[3], b[4], b[5]);
        snprintf(m, sizeof m, "%d.%d.%d.%d", b[6], b[7], b[8], b[9]);
        written = NDI_Dev_Set_MultiCast(true, b[1], a, m);
    } else {
        // Switching multicast off ignores the TTL, address and netmask bytes of the block.
        written = NDI_Dev_Set_MultiCast(false, 0, nullptr, nullptr);
    }
    answer_profile_write(written);
}

// Names go out as a block without terminator (the last byte is the sum).
void send_name_block(const char* name) {
    static uint8_t block[4096];
    // The limit of 4095 leaves one byte of the buffer free for the sum that the length below
    // counts in.
    size_t n = strnlen(name, sizeof block - 1);
    memcpy(block, name, n);
    SendAckDataBlock(block, (int)n + 1);
}

// Without a sender the reply is zeros followed by a zero command. Otherwise the block has ten
// bytes, low byte first for each 16-bit value, and a spare one for the sum: width, height, set and
// measured frame rate, bit rate, audio rate.
void send_push_info() {
    if (!sender_exists()) {
        reply_with(st_cmd_from_pc.data2, 0, 0);
        send_zero_command();
        return;
    }
    uint16_t w = 0, h = 0;
    // A width of 1920 (0x0780) is sent as 0x80, 0x07. A scale type outside 0 to 2 is reported as 0
    // x 0.
    switch (cmdInfo.scaleType.load()) {
        case 0: w = 1920; h = 1080; break;
        case 1: w = 1280; h = 720; break;
        case 2: w = 848; h = 480; break;
        default: break;
    }
    uint64_t kbits = 0;
    {
        NdiSenderUse use;
        // The sender may have gone since the check at the top, so the pointer is tested again; the
        // bit rate then stays 0. The inner scope ends the use before the block is sent.
        if (use.get()) kbits = use.get()->measuredBitrate() / 1024;
    }
    uint16_t rate = 44100;
    // Just the low 16 bits of the bit rate fit, so 65536 and above wrap round to start again from
    // 0.
    uint8_t block[11] = {(uint8_t)(w & 0xFF), (uint8_t)(w >> 8), (uint8_t)(h & 0xFF), (uint8_t)(h >> 8),
                         (uint8_t)rtmp_Main.fps.load(), (uint8_t)rtmp_Main.measuredFps.load(),
                         (uint8_t)(kbits & 0xFF), (uint8_t)((kbits >> 8) & 0xFF), (uint8_t)(rate & 0xFF),
                         (uint8_t)(rate >> 8), 0};
    SendAckDataBlock(block, sizeof block);
}
}  // namespace

// Dispatches on data1; data2 carries the switch or the kind, and data3 the rate code for data1 2.
void ndi_param_handle() {
    uint8_t d2 = st_cmd_from_pc.data2;
    switch (st_cmd_from_pc.data1) {
        case 0:
            if (d2 == 0) {
                output_on();
            } else if (d2 == 1) {
                // When the close fails, the push type and the encoder's rate stay as they are,
                // since the sender may still be using them.
                if (closeNDIpush() < 0) {
                    SendNack();
                    break;
                }
                cmdInfo.pushType = 1;
                // Works only after the close, because bitrate_to leaves the encoder alone while a
                // sender exists.
                bitrate_to(cmdInfo.rtmpBitrate.load());
                SendWriteRs232Command();
            }
            break;
        case 1:
            // Uses the same values as the switch command above: 0 for on, 1 for off.
            reply_with(sender_exists() ? 0 : 1, st_cmd_from_pc.data3, st_cmd_from_pc.data4);
            break;
        case 2:
            set_output_kind(d2, st_cmd_from_pc.data3);
            break;
        case 3:
            reply_with((uint8_t)cmdInfo.ndiType.load(), ndi_code_of_bitrate(cmdInfo.ndiBitrate.load()),
                       st_cmd_from_pc.data4);
            break;
        case 6:
            set_receive_kind(d2);
            break;
        case 7:
            reply_with((uint8_t)cmdInfo.ndiDecType.load(), st_cmd_from_pc.data3, st_cmd_from_pc.data4);
            break;
        case 8: {
            MediaState* ms = media_by_slot(4);
            reply_with(ms ? ms->ndiReceiving.load() : 0, st_cmd_from_pc.data3, st_cmd_from_pc.data4);
            break;
        }
        default:
            break;
    }
}

void ndi_write_info_handle() {
    char text[128];
    block_text(text);
    // Read back with room for the longest name the block carries (127
    // bytes): the profile getters want the name and its zero to be shorter
    // than the buffer.
    char cur[256] = {0};
    switch (st_cmd_from_pc.data2) {
        case 0: {
            char recv[256] = {0};
            // The getter fills the send and the receive groups, but only the send group is
            // compared and written. When the read fails, the name is written without a comparison.
            if (NDI_Dev_Get_GroupName(cur, sizeof cur, recv, sizeof recv) && strcmp(cur, text) == 0) {
                orvx_printf("--------------------------------------------groupname same\n");
                SendWriteRs232Command();
            } else {
                answer_profile_write(NDI_Dev_Set_GroupName(NDI_PROFILE_GROUP_SEND, text));
            }
            break;
        }
        case 1:
            write_channel_name(text);
            SendWriteRs232Command();
            break;
        case 2:
            if (NDI_Dev_Get_MachineName(cur, sizeof cur) && strcmp(cur, text) == 0) {
                orvx_printf("--------------------------------------------machinename same\n");
                SendWriteRs232Command();
            } else {
                answer_profile_write(NDI_Dev_Set_MachineName(text));
            }
            break;
        case 3:
            write_multicast();
            break;
        default:
            break;
    }
}

void ndi_read_info_handle() {
    static char buf[4096];
    // The buffer is static and keeps the text of the previous query, so it is cleared before each
    // read.
    memset(buf, 0, sizeof buf);
    switch (st_cmd_from_pc.data2) {
        case 0: {
            static char recv[4096];
            // A name that cannot be read is answered with a plain acknowledgement instead of a
            // block.
            if (!NDI_Dev_Get_GroupName(buf, sizeof buf, recv, sizeof recv)) return SendWriteRs232Command();
            orvx_printf("---------------------------groupname:%s\n", buf);
            return send_name_block(buf);
        }
        case 1:
            // Without a bridge device the stored name is the next sender's.
            if (!NDI_Dev_Get_ChannelName(buf, sizeof buf)) snprintf(buf, sizeof buf, "%s", cmdInfo.ndiName);
            orvx_printf("---------------------------channelname:%s\n", buf);
            return send_name_block(buf);
        case 2:
            if (!NDI_Dev_Get_MachineName(buf, sizeof buf)) return SendWriteRs232Command();
            orvx_printf("---------------------------machinename:%s\n", buf);
            return send_name_block(buf);
        case 3: {
            bool en = false;
            int ttl = 0;
            char prefix[64] = {0}, mask[64] = {0};
            if (!NDI_Dev_Get_MultiCast(&en, &ttl, prefix, sizeof prefix, mask, sizeof mask))
                return SendWriteRs232Command();
            orvx_printf("----------------------enable:%d, ttl:%d, addr:%s, netmask:%s\n", (int)en, ttl, prefix, mask);
            // Ten bytes of settings in the layout write_multicast takes, plus one for the sum. The
            // two conversions fill bytes 2 to 5 and 6 to 9.
            uint8_t block[11] = {0};
            block[0] = en ? 1 : 0;
            block[1] = (uint8_t)ttl;
            ndi_dotted_bytes(prefix, block + 2);
            ndi_dotted_bytes(mask, block + 6);
            return SendAckDataBlock(block, sizeof block);
        }
        case 4:
            return send_push_info();
        default:
            return;
    }
}

// Writes a count byte, then for each source its name, a zero, a comma, its URL, a zero and a
// semicolon. Returns the bytes used, which is 1 for an empty list, so capacity must be at least 1.
uint32_t ndi_source_list_block(const NDI_FIND_CHANNEL_T* sources, int count, uint8_t* block, uint32_t capacity) {
    uint32_t len = 1;
    uint8_t n = 0;
    for (int i = 0; i < count; ++i) {
        size_t nl = strnlen(sources[i].name, sizeof sources[i].name);
        size_t ul = strnlen(sources[i].url, sizeof sources[i].url);
        uint32_t entry = (uint32_t)(nl + 1 + 1 + ul + 1 + 1);
        // Entries go in whole or not at all. A 10-byte name with a 15-byte URL needs 29 bytes; the
        // first entry that does not fit ends the list, even if a later one would.
        if (len + entry > capacity) break;
        memcpy(block + len, sources[i].name, nl);
        len += (uint32_t)nl;
        block[len++] = 0;
        block[len++] = ',';
        memcpy(block + len, sources[i].url, ul);
        len += (uint32_t)ul;
        block[len++] = 0;
        block[len++] = ';';
        ++n;
    }
    // Written last, because only now is it known how many entries fitted.
    block[0] = n;
    return len;
}

// Closes a running output, opens the receiver, searches and sends what was found. The receiver is
// not deleted here, which is why output_on has to stop and delete one before it opens a sender.
void ndi_source_list_handle() {
    NdiSearchBudget budget;
    if (sender_exists()) {
        // The bridge has one device: a sender that could not be closed keeps
        // it, and a receiver opened now would take it away under the sender.
        if (!ndi_output_close_for_receiver()) {
            orvx_printf("ndi source list refused: the NDI output could not be closed\n");
            SendNack();
            return;
        }
        pause_within(1000);
    }
    MediaState* ms = media_by_slot(4);
    CNDIDecStream* dec = ms ? ndi_dec_open_receiver(ms) : nullptr;
    if (!dec) {
        orvx_printf("get_ndi_dec_resources: no receiver\n");
        return;
    }
    dec->ndi_search_source(budget.searchMs(2000));
    orvx_printf("ndi_num:%d\n", dec->sourceCount);
    for (int i = 0; i < dec->sourceCount; ++i) orvx_printf("name:%s, addr:%s\n", dec->sources[i].name, dec->sources[i].url);
    static uint8_t block[4096];
    // 4095 bytes of list; the last byte of the datagram is the sum.
    uint32_t len = ndi_source_list_block(dec->sources, dec->sourceCount, block, 4095);
    // With no source found this still sends a block: the zero count and the byte for the sum.
    SendAckDataBlock(block, (int)len + 1);
}
