/*
 * Decodes fixed-width integers, byte runs and strings from a borrowed memory block by advancing
 * one shared position. Each read first compares its width with Remaining(), then decodes and moves
 * on, so calls must follow the order of the fields. A failed read also leaves its output argument
 * untouched.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Bounds-checked reading of bytes from outside (daemon, cloud, peripherals, files). Every read
// returns false instead of reading past the end and leaves the position unchanged on failure.
namespace velto {

class ByteReader {
 public:
  // The bytes are not copied and must outlive the reader. A null pointer counts as size 0,
  // whatever size was passed.
  ByteReader(const unsigned char* data, size_t size) : mData(data), mSize(data == nullptr ? 0 : size) {}
  explicit ByteReader(const std::vector<unsigned char>& bytes) : ByteReader(bytes.data(), bytes.size()) {}

  // Cannot wrap, because mPosition never passes mSize.
  size_t Remaining() const { return mSize - mPosition; }
  size_t Position() const { return mPosition; }
  const unsigned char* Current() const { return mData + mPosition; }

  bool ReadU8(uint8_t& out) {
    if (1 > Remaining()) return false;
    out = mData[mPosition++];
    return true;
  }
  bool ReadLE16(uint16_t& out) {
    if (2 > Remaining()) return false;
    // The first byte is the low one: 0x34 0x12 gives 0x1234 here and 0x3412 in ReadBE16().
    out = static_cast<uint16_t>(mData[mPosition] | (mData[mPosition + 1] << 8));
    mPosition += 2;
    return true;
  }
  bool ReadBE16(uint16_t& out) {
    if (2 > Remaining()) return false;
    out = static_cast<uint16_t>((mData[mPosition] << 8) | mData[mPosition + 1]);
    mPosition += 2;
    return true;
  }
  bool ReadLE32(uint32_t& out) {
    if (4 > Remaining()) return false;
    out = 0;
    // Starts at the last byte, the most significant: 78 56 34 12 (hex) becomes 0x12345678.
    for (int i = 3; i >= 0; --i) out = (out << 8) | mData[mPosition + i];
    mPosition += 4;
    return true;
  }
  bool ReadBE32(uint32_t& out) {
    if (4 > Remaining()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) out = (out << 8) | mData[mPosition + i];
    mPosition += 4;
    return true;
  }
  bool ReadLE64(uint64_t& out) {
    if (8 > Remaining()) return false;
    out = 0;
    for (int i = 7; i >= 0; --i) out = (out << 8) | mData[mPosition + i];
    mPosition += 8;
    return true;
  }
  bool ReadBytes(size_t count, std::vector<unsigned char>& out) {
    // Comparing with the remainder, rather than adding count to the position, keeps a huge count
    // from overflowing the check.
    if (count > Remaining()) return false;
    out.assign(mData + mPosition, mData + mPosition + count);
    mPosition += count;
    return true;
  }
  bool ReadString(size_t count, std::string& out) {
    if (count > Remaining()) return false;
    out.assign(reinterpret_cast<const char*>(mData + mPosition), count);
    mPosition += count;
    return true;
  }
  bool Skip(size_t count) {
    if (count > Remaining()) return false;
    mPosition += count;
    return true;
  }

 private:
  const unsigned char* mData;
  size_t mSize;
  size_t mPosition = 0;
};

}  // namespace velto
