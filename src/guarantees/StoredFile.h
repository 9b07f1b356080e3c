// Reading and writing the device's small stored files (settings record, NDI
// profile, camera presets, identity store, registry entries, network
// configuration files). Shared by the engine, the NDI bridge and its
// stand-in and the UI back-end, so every stored file is read and written one
// way.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "BoundedWait.h"

// How long a caller of write_stored_file waits for its text to be in place
// before it gives up (the command thread must still answer; an open command
// budget clips it further). The text still lands after that.
constexpr int STORED_FILE_WAIT_MS = 2000;

// Every stored file of a process is written by one writer thread of its own:
// the disk calls (open, write, fsync, rename) happen there, never on the
// thread that asks, so a frozen or hung disk holds only the writer. Per file
// only the latest text waits its turn (a newer one replaces it), so nothing
// piles up however long the disk stalls; the text handed in last is the one
// that ends up in place. Each text is written as one step: a temporary file
// of this write alone next to it (a fresh name, created exclusively, never
// through a link), fsync, rename, fsync of the folder; a kill or power cut
// leaves either the old text or the new one (and perhaps a temporary file,
// see remove_stored_file_leftovers). Writers in other processes each write
// their own temporary file, so one whole text or the other ends up in place.
enum class StoredWrite {
    Written,  // in place (this text or a newer one handed in after it)
    Failed,   // the writer could not put it in place
    Late,     // not in place when the wait ended: the writer still puts it there
};

enum StoredFileFlags : unsigned {
    // Replace only a regular file that is there: never create the file, and
    // touch nothing when something else sits at the path.
    STORED_ONLY_REPLACE = 1u << 0,
    // The new file keeps the mode and owner of the one it replaces (0644 and
    // ours when there is none); touch nothing when something other than a
    // regular file (a link too) sits at the path.
    STORED_KEEP_OWNER = 1u << 1,
    // Missing folders on the way to the file are made first (0755), by the
    // writer: a mkdir on a frozen disk holds only the writer.
    STORED_MAKE_FOLDERS = 1u << 2,
    // Removes the file instead (gone already counts as done).
    STORED_REMOVE = 1u << 3,
};

// A text handed to the writer, to wait for later.
struct StoredTicket {
    std::string path;
    uint64_t generation = 0;
};

// Hands len bytes for path to the writer and returns at once. mode is the new
// file's (unless STORED_KEEP_OWNER). beforeRename (may be null) is a test
// hook run by the writer: false stops there as a crash would (the temporary
// file stays); a hook that blocks stands for a disk that stalls.
StoredTicket submit_stored_file(const std::string& path, const void* data, size_t len, mode_t mode,
                                unsigned flags = 0, bool (*beforeRename)() = nullptr);
// Hands the removal of path to the writer, in line with its texts.
StoredTicket submit_stored_removal(const std::string& path);
// Waits for a handed-in text, at most until `until`. Every ticket is waited
// for once (a wait that has passed its deadline returns at once).
StoredWrite wait_stored_file(const StoredTicket& ticket, const Deadline& until);

// Waits, at most until `until`, for the writer to have put every text
// handed in so far in place (or failed it). For the end of the process:
// what it has not written by then is lost. True when nothing is left.
bool drain_stored_files(const Deadline& until);

// Hands the text to the writer and waits at most STORED_FILE_WAIT_MS
// (clipped by an open command budget). True when the new text is in place.
bool write_stored_file(const std::string& path, const void* data, size_t len, mode_t mode,
                       bool (*beforeRename)() = nullptr);

// write_stored_file for a file whose mode and owner belong to the system
// (rc.local must stay executable): the new file keeps those of the one it
// replaces, set-user-ID and set-group-ID bits included, or gets 0644 when
// there is none. False, touching nothing, when something other than a
// regular file (a link too) sits at path.
bool replace_stored_file_keeping_mode(const std::string& path, const void* data, size_t len);

// Removes the temporary files that writes of path left when the process was
// killed during them (regular files named path + ".tmp-XXXXXX"). Only for a
// file that this process alone writes, before its first write of it: another
// writer's temporary file may be one it is still writing. Returns how many.
int remove_stored_file_leftovers(const std::string& path);

// fsync of the folder that holds path, so a new or renamed entry in it
// survives a power cut. False when it cannot be opened or synced.
bool sync_folder_of(const std::string& path);

enum class StoredRead {
    Ok,
    Missing,     // cannot be opened (also a link: links are not followed)
    NotRegular,  // a FIFO, device, socket or folder
    TooBig,      // more than the bound
};

// Reads a small regular file whole into out, without following a link and
// without blocking on a FIFO; at most maxBytes. out is cleared unless Ok.
StoredRead read_stored_file(const std::string& path, size_t maxBytes, std::string& out);
