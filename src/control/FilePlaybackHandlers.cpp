// The file player's commands: F0/BC selects the file, C2 02/03 pause, resume,
// seek and close it, and the preview select and TAKE of 0x78 stop and start
// it. All run on the command thread, the player's only owner. The file is
// looked up on the USB disk by the player's own thread, never here: a
// command is answered from what the player reports. A command whose start
// or stop of the player ran out of its bound is answered with a NACK (also
// those that have no reply otherwise).
#include <cstdio>
#include <cstring>
#include <string>

#include "FileDecode.h"
#include "LogSink.h"
#include "FilePlayback.h"
#include "Globals.h"
#include "MediaState.h"
#include "ProcessServices.h"
#include "QtCmdHandlers.h"
#include "QtCmdLink.h"
#include "Switching.h"

namespace {
constexpr int kFileSlot = 5;

bool player_runs(const FileDecode* p) { return p && p->GetThread_Status() != 0; }

// Deletes the player: false when one of its threads was left to end by
// itself.
bool delete_player(MediaState* ms) {
    bool ended = !ms->fileDecoder || ms->fileDecoder->StopThread();
    delete ms->fileDecoder;
    ms->fileDecoder = nullptr;
    return ended;
}

void log_missing(const char* name) {
    std::string path;
    if (!file_decode_join(name, path))
        log_eprintf("[ERROR] The filepath(%s) is refused!\n", name);
    else
        log_eprintf("[ERROR] The filepath(%s) cannot exist!\n", path.c_str());
}

enum class Started { Playing, Missing, Failed, Late };

// A new looping player for name. A file the player found missing leaves no
// player behind.
Started new_player(MediaState* ms, const char* name) {
    ms->fileDecoder = new FileDecode(name, 1);
    if (ms->fileDecoder->LastStart() == FILE_START_TIMED_OUT) return Started::Late;
    if (int found = ms->fileDecoder->FileLookup()) {
        if (found == FILE_LOOKUP_MISSING) log_missing(name);  // a refused link was told by the player
        delete_player(ms);
        return Started::Missing;
    }
    return ms->fileDecoder->LastStart() == 0 ? Started::Playing : Started::Failed;
}
}  // namespace

// F0/BC: the block is the file name, relative to the USB disk folder. No reply.
void file_decode_select_handle() {
    MediaState* ms = media_5;
    if (!ms) return;
    if (takeDev.pvwChIndex.load() != kFileSlot && takeDev.pipMainRequestIndex.load() != kFileSlot) return;
    const char* name = (const char*)data_block_from_pc;
    size_t len = strnlen(name, sizeof ms->fileName);
    if (len == 0 || len >= sizeof ms->fileName) return;
    std::string path;
    if (!file_decode_join(name, path)) {
        log_missing(name);
        return;
    }
    bool inTime = true;
    if (ms->fileDecoder && !player_runs(ms->fileDecoder)) inTime = delete_player(ms);
    // A player that still runs keeps its file; the name waits for the next start.
    Started s = Started::Playing;
    if (!ms->fileDecoder) s = new_player(ms, name);
    if (s != Started::Missing) memcpy(ms->fileName, name, len + 1);
    if (!inTime || s == Started::Late) SendNack();
}

// C2 02: data2 0 pause, 1 resume, 2 seek to data3 percent. No reply.
void file_playback_control_handle() {
    FileDecode* p = media_5 ? media_5->fileDecoder : nullptr;
    if (!p) return;
    uint32_t status = p->GetPlayStatus();
    bool inTime = true;
    switch (st_cmd_from_pc.data2) {
    case 0:
        if (status == PLAY_STATUS_PLAY) inTime = p->SetPlayStatus(PLAY_STATUS_PAUSE);
        break;
    case 1:
        if (status == PLAY_STATUS_PAUSE) inTime = p->SetPlayStatus(PLAY_STATUS_PLAY);
        break;
    case 2: {
        uint32_t percent = st_cmd_from_pc.data3;
        if (percent > 100 || (status != PLAY_STATUS_PLAY && status != PLAY_STATUS_PAUSE)) break;
        p->SetJumpPlay((int32_t)((int64_t)p->GetDuration() * percent / 100));
        break;
    }
    default:
        break;
    }
    if (!inTime) SendNack();
}

// C2 03: the player is deleted and the file forgotten. No reply.
void file_playback_close_handle() {
    MediaState* ms = media_5;
    if (!ms) return;
    bool inTime = delete_player(ms);
    memset(ms->fileName, 0, sizeof ms->fileName);
    if (!inTime) SendNack();
}

bool file_player_stop_unless_programme() {
    MediaState* ms = media_5;
    if (!ms || !ms->fileDecoder) return true;
    if (takeDev.mainChIndex.load() != kFileSlot && player_runs(ms->fileDecoder))
        return ms->fileDecoder->SetPlayStatus(PLAY_STATUS_STOP);
    return true;
}

bool file_player_start_for_preview() {
    MediaState* ms = media_5;
    if (!ms || !ms->fileName[0]) return true;
    if (!ms->fileDecoder) return new_player(ms, ms->fileName) != Started::Late;
    if (!player_runs(ms->fileDecoder)) return ms->fileDecoder->StartThread() != FILE_START_TIMED_OUT;
    return true;
}

bool file_player_stop_before_take() {
    MediaState* ms = media_5;
    if (!ms || !ms->fileDecoder) return true;
    if (takeDev.pvwChIndex.load() != kFileSlot && player_runs(ms->fileDecoder))
        return ms->fileDecoder->SetPlayStatus(PLAY_STATUS_STOP);
    return true;
}
