#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Status.h"

// The header of a downloaded firmware image: its first 216 bytes, whose 16-bit little-endian
// field at offset 0 is the image type (4: a device profile for the hub itself). The updater
// reads nothing else; the product receives the whole header.
namespace velto {

struct ImageHeader {
  static constexpr size_t kSize = 216;
  static constexpr uint16_t kProfileType = 4;

  uint16_t type = 0;
  std::vector<unsigned char> bytes;

  bool IsProfile() const { return type == kProfileType; }

  // From the first bytes of an image. INVALID_PARAM when fewer than kSize bytes are given.
  static Status Parse(const unsigned char* data, size_t size, ImageHeader& out);
  // From the start of the file at |path| (not following a symlink). FILE_IO_ERROR when the
  // file cannot be opened or holds fewer than kSize bytes; |bytesRead| says how many it had.
  static Status Read(const std::string& path, ImageHeader& out, size_t& bytesRead);
};

}  // namespace velto
