// Reading and writing the device's small stored files (settings record, NDI
// profile, camera presets, identity store, registry entries). Shared by the
// engine and the NDI bridge and its stand-in, so every stored file is read
// and written one way.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>

// Replaces the file at path with len bytes: an exclusive temporary file next
// to it (path + ".tmp"; whatever already sits at that name, a file left by a
// power cut or a planted link, is removed first and never written through),
// fsync, rename, fsync of the folder. A kill or power cut leaves either the
// old text or the new one. Writers in one folder take turns (an exclusive
// flock on the folder), also across processes. beforeRename (may be null) is a test hook: false
// stops there as a crash would (the temporary file stays). True when the new
// text is in place.
bool write_stored_file(const std::string& path, const void* data, size_t len, mode_t mode,
                       bool (*beforeRename)() = nullptr);

enum class StoredRead {
    Ok,
    Missing,     // cannot be opened (also a link: links are not followed)
    NotRegular,  // a FIFO, device, socket or folder
    TooBig,      // more than the bound
};

// Reads a small regular file whole into out, without following a link and
// without blocking on a FIFO; at most maxBytes. out is cleared unless Ok.
StoredRead read_stored_file(const std::string& path, size_t maxBytes, std::string& out);
