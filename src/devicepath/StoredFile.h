// Reading and writing the device's small stored files (settings record, NDI
// profile, camera presets, identity store, registry entries, network
// configuration files). Shared by the engine, the NDI bridge and its
// stand-in and the UI back-end, so every stored file is read and written one
// way.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>

// How long a writer waits for another writer of the same file in this
// process before it gives up (the command thread must still answer).
constexpr int STORED_FILE_TURN_WAIT_MS = 2000;

// Replaces the file at path with len bytes: a temporary file of this write
// alone next to it (a fresh name, created exclusively, never through a
// link), fsync, rename, fsync of the folder. A kill or power cut leaves
// either the old text or the new one. Writers of one file in this process
// take turns through a lock of the process (no other process can hold it);
// a writer that does not get its turn within STORED_FILE_TURN_WAIT_MS
// fails. Writers in other processes each write their own temporary file, so
// one whole text or the other ends up in place. beforeRename (may be null)
// is a test hook: false stops there as a crash would (the temporary file
// stays). True when the new text is in place.
bool write_stored_file(const std::string& path, const void* data, size_t len, mode_t mode,
                       bool (*beforeRename)() = nullptr);

// write_stored_file for a file whose mode and owner belong to the system
// (rc.local must stay executable): the new file keeps those of the one it
// replaces, or gets 0644 when there is none. False, touching nothing, when
// something other than a regular file sits at path.
bool replace_stored_file_keeping_mode(const std::string& path, const void* data, size_t len);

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
