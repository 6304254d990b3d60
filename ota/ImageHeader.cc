/*
 * Reads the fixed-size header at the start of a firmware image file and decodes its type. Read
 * collects the bytes and leaves the length check to Parse, which writes to |out| only once the
 * data is long enough.
 */
#include "ota/ImageHeader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/ByteReader.h"

namespace velto {

Status ImageHeader::Parse(const unsigned char* data, size_t size, ImageHeader& out) {
  ByteReader reader(data, size);
  uint16_t type = 0;
  if (kSize > reader.Remaining() || !reader.ReadLE16(type)) return Status::INVALID_PARAM;
  out.type = type;
  out.bytes.assign(data, data + kSize);
  return Status::OK;
}

Status ImageHeader::Read(const std::string& path, ImageHeader& out, size_t& bytesRead) {
  bytesRead = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Status::FILE_IO_ERROR;
  unsigned char buffer[kSize];
  while (bytesRead < kSize) {
    // A short read continues at the offset reached; end of file or an error other than EINTR ends
    // the loop.
    const ssize_t count = pread(fd, buffer + bytesRead, kSize - bytesRead, static_cast<off_t>(bytesRead));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    bytesRead += static_cast<size_t>(count);
  }
  close(fd);
  return Parse(buffer, bytesRead, out) == Status::OK ? Status::OK : Status::FILE_IO_ERROR;
}

}  // namespace velto
