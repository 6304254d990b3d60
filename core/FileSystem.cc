/*
 * Implements the file operations over POSIX calls and builds from them a replacement that survives
 * a power cut. ReplaceFileDurably drives a FileSystem through write, sync, rename and directory
 * sync, and a step runs only if the one before it returned 0. The POSIX versions report failure as
 * an errno value, and one shared instance serves all callers.
 */
#include "core/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/AtomicFile.h"

namespace velto {

namespace {

// Opens |path| read-only, fsyncs it and closes it again.
int SyncPath(const std::string& path, int extraFlags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extraFlags);
  if (fd < 0) return errno;
  int error = 0;
  // A signal can interrupt fsync before it finishes, so EINTR retries; another error ends the loop
  // and takes precedence over a later close error.
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    error = errno;
    break;
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

class PosixFileSystem : public FileSystem {
 public:
  int WriteFile(const std::string& path, const unsigned char* data, size_t size, unsigned mode) override {
    return AtomicFile::WriteFile(path, data, size, static_cast<mode_t>(mode), false);
  }

  int SyncFile(const std::string& path) override { return SyncPath(path, O_NOFOLLOW); }

  int Rename(const std::string& from, const std::string& to) override {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int SyncDirectory(const std::string& directory) override { return SyncPath(directory, O_DIRECTORY); }

  int Remove(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

  // A file longer than |limit| gives its first |limit| bytes and still returns 0. If open fails,
  // |out| is untouched; if a read fails, it holds the bytes read so far.
  int ReadFile(const std::string& path, size_t limit, std::vector<unsigned char>& out) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    out.clear();
    int error = 0;
    unsigned char buffer[4096];
    while (out.size() < limit) {
      // With a limit of 5000 the first read asks for 4096 bytes and, if that is filled, the next
      // asks for 904.
      const size_t want = limit - out.size() < sizeof(buffer) ? limit - out.size() : sizeof(buffer);
      const ssize_t n = ::read(fd, buffer, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      if (n == 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fd);
    return error;
  }
};

}  // namespace

FileSystem::~FileSystem() = default;

std::shared_ptr<FileSystem> FileSystem::Posix() {
  static const std::shared_ptr<FileSystem> sPosix = std::make_shared<PosixFileSystem>();
  return sPosix;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int ReplaceFileDurably(FileSystem& fileSystem, const std::string& path, const unsigned char* data, size_t size,
                       unsigned mode) {
  // One writer per file: a fixed name beside it, so a temporary left by a cut is simply reused.
  const std::string temporary = path + ".tmp";
  int error = fileSystem.WriteFile(temporary, data, size, mode);
  if (error == 0) error = fileSystem.SyncFile(temporary);
  if (error == 0) error = fileSystem.Rename(temporary, path);
  if (error != 0) {
    // The result of Remove is dropped so that the caller gets the error of the step that failed.
    fileSystem.Remove(temporary);
    return error;
  }
  // Until the directory is synced the rename itself may be lost: only then is the new content
  // what a restart finds.
  return fileSystem.SyncDirectory(DirectoryOf(path));
}

}  // namespace velto
