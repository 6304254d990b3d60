#include "core/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace velto {
namespace AtomicFile {

int WriteFile(const std::string& path, const std::string& data, mode_t mode, bool sync) {
  return WriteFile(path, data.data(), data.size(), mode, sync);
}

int WriteFile(const std::string& path, const void* data, size_t size, mode_t mode, bool sync) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(path.c_str(), flags, mode);
  if (fd < 0 && errno == ELOOP) {
    // Something planted a link where our file goes: it is replaced, never followed.
    unlink(path.c_str());
    fd = open(path.c_str(), flags, mode);
  }
  if (fd < 0) return errno;
  int error = 0;
  if ((mode & 077) == 0 && fchmod(fd, mode) != 0) error = errno;
  const char* bytes = static_cast<const char*>(data);
  size_t written = 0;
  while (error == 0 && written < size) {
    const ssize_t n = write(fd, bytes + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
    } else {
      written += static_cast<size_t>(n);
    }
  }
  if (error == 0 && sync && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

int WriteFileAtomically(const std::string& path, const std::string& data, mode_t mode, bool sync) {
  static std::atomic<unsigned> sCounter{0};
  // A name left by a save cut short by power loss may come again (same pid after a reboot):
  // the name is ours alone, so it is simply overwritten.
  const std::string temporary = path + ".tmp" + std::to_string(getpid()) + "." + std::to_string(sCounter++);
  int error = WriteFile(temporary, data, mode, sync);
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) unlink(temporary.c_str());
  return error;
}

int SyncDirectory(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = fsync(fd) != 0 ? errno : 0;
  close(fd);
  return error;
}

}  // namespace AtomicFile
}  // namespace velto
