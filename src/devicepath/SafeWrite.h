// The one way a stored file is written: the whole new content goes into a
// temporary file beside it, which then replaces it by rename. A reader, a
// kill or a power cut sees the old file or the new one, never half of one.
// Shared by the engine and the NDI bridge library.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>

// Replaces path with len bytes of data. The temporary file "<path>.tmp" is
// created exclusively and never through a link: whatever sits at that name
// (a file left by a power cut, a planted link) is removed first, not written
// through. It gets mode whatever the umask, is synced, renamed over path, and
// the folder is synced. beforeRename (a test seam; null in production) runs
// between writing and renaming: false abandons the replace as a power cut
// would, leaving the temporary file. 0, or -1 with path unchanged.
int safe_replace_file(const std::string& path, const void* data, size_t len, mode_t mode,
                      bool (*beforeRename)() = nullptr);
