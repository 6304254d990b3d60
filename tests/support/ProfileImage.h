#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// Builds device profile images for tests: the header with the given type, profile version and
// format version, then the records as added. Numbers are little-endian.
namespace velto {
namespace testing {

class ProfileImage {
 public:
  explicit ProfileImage(uint64_t version, uint16_t type = 4, uint16_t format = 2)
      : mVersion(version), mType(type), mFormat(format) {}

  // A record without a value (flags without 0x10) or with one (flags with 0x10).
  ProfileImage& Add(uint16_t id, uint16_t type, uint16_t flags, uint16_t maxLength,
                    const std::vector<unsigned char>& value = {}) {
    Put16(mRecords, id);
    Put16(mRecords, type);
    Put16(mRecords, flags);
    Put16(mRecords, maxLength);
    if (flags & 0x10) {
      Put16(mRecords, static_cast<uint16_t>(value.size()));
      mRecords.insert(mRecords.end(), value.begin(), value.end());
    }
    ++mCount;
    return *this;
  }
  // Announces |count| records whatever was added (a lying header).
  ProfileImage& Count(uint16_t count) {
    mCountOverride = count;
    mHasCountOverride = true;
    return *this;
  }

  std::vector<unsigned char> Bytes() const {
    std::vector<unsigned char> out;
    Put16(out, mType);
    out.resize(out.size() + 200, 0);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(mVersion >> (8 * i)));
    Put16(out, 0);
    const uint32_t rest = static_cast<uint32_t>(6 + mRecords.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(rest >> (8 * i)));
    Put16(out, mFormat);
    Put16(out, 0);
    Put16(out, mHasCountOverride ? mCountOverride : mCount);
    out.insert(out.end(), mRecords.begin(), mRecords.end());
    return out;
  }

  static std::vector<unsigned char> Text(const std::string& text) { return {text.begin(), text.end()}; }
  static std::vector<unsigned char> LE16(int value) {
    return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
  }

 private:
  static void Put16(std::vector<unsigned char>& out, uint16_t value) {
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
  }

  uint64_t mVersion;
  uint16_t mType;
  uint16_t mFormat;
  uint16_t mCount = 0;
  uint16_t mCountOverride = 0;
  bool mHasCountOverride = false;
  std::vector<unsigned char> mRecords;
};

// A profile newer than the built-in one that mirrors no setting: a run that loads it keeps its
// overrides (a loopback connectivity-check host, a log level).
inline std::vector<unsigned char> ProfileWithoutSettings() {
  return ProfileImage(30000).Add(2004, 5, 0x01, 8).Add(51100, 20, 0x01, 32).Add(51101, 20, 0x01, 255).Bytes();
}

inline bool WriteProfileFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

}  // namespace testing
}  // namespace velto
