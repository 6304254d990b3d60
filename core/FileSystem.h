#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// The file operations whose order decides what survives a power cut, behind one seam: state that
// must be durable (the secure session's counters, the device profile) is written through a
// FileSystem, so a test can fail any step or cut the power between two steps and then look at
// what a restarted hub would find. Production uses FileSystem::Posix().
//
// Every operation returns 0 or an errno value. Any thread; the POSIX implementation keeps no
// state.
namespace velto {

class FileSystem {
 public:
  virtual ~FileSystem();

  // Creates or truncates |path| and writes |data| (not yet synced). A symbolic link in the way is
  // replaced, never followed. With a secret |mode| (no group or other bits) the file gets exactly
  // that mode whatever the umask.
  virtual int WriteFile(const std::string& path, const unsigned char* data, size_t size, unsigned mode) = 0;
  // Flushes the content of |path| to stable storage.
  virtual int SyncFile(const std::string& path) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // Flushes the names of |directory| (files created, renamed or removed in it).
  virtual int SyncDirectory(const std::string& directory) = 0;
  virtual int Remove(const std::string& path) = 0;
  // At most |limit| bytes of |path| into |out|; ENOENT when there is no such file.
  virtual int ReadFile(const std::string& path, size_t limit, std::vector<unsigned char>& out) = 0;

  // The real file system. Shared: never null.
  static std::shared_ptr<FileSystem> Posix();

 protected:
  FileSystem() = default;
};

// The directory part of |path| ("." when it has none, "/" for a file in the root).
std::string DirectoryOf(const std::string& path);

// Replaces |path| with |data| so that a power cut at any moment leaves the old or the new
// content, and a 0 result means the new content is on stable storage: a temporary file beside
// |path| is written and synced, renamed over |path|, and the directory synced. On failure the
// temporary file is removed where that still works. 0 or the errno value of the failed step.
int ReplaceFileDurably(FileSystem& fileSystem, const std::string& path, const unsigned char* data, size_t size,
                       unsigned mode);

}  // namespace velto
