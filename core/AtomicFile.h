#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Whole-file writes that a crash or a full disk can never leave torn. Any thread; each call
// stands alone. Results are 0 or an errno value.
namespace velto {
namespace AtomicFile {

// Creates or truncates |path| (a link planted there is replaced, never followed) and writes
// |data|. A |mode| without group or other bits (a secret file, 0600) is set exactly, whatever
// the process umask; other modes are subject to it. |sync|: fsync before closing.
int WriteFile(const std::string& path, const std::string& data, mode_t mode, bool sync);
int WriteFile(const std::string& path, const void* data, size_t size, mode_t mode, bool sync);

// Writes |data| beside |path| under a name of its own and renames it into place, so readers see
// either the old or the new content, never a mix.
int WriteFileAtomically(const std::string& path, const std::string& data, mode_t mode, bool sync);

// fsync of a directory, so the renames and removals in it are durable.
int SyncDirectory(const std::string& directory);

}  // namespace AtomicFile
}  // namespace velto
