// What the engine's file player would make of the newest file on the USB
// disk folder: the player plays only H.264 files with video and audio, and
// its refusal is said only in the engine's log. The host looks at the file
// itself (FFmpeg's demuxer, bounded by its probe size) so that the screen
// can say why nothing plays.
#pragma once
#include <QString>

struct DiskFileVerdict {
    bool anyFile = false;  // a regular file is in the folder
    QString name;          // the newest one
    QString refusal;       // why the player refuses it; empty: it would play
};

// Blocks on the disk: call it off the GUI thread.
DiskFileVerdict checkNewestDiskFile(const QString& folder);
