#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/Configuration.h"
#include "core/FileSystem.h"
#include "core/Status.h"

// The hub's own attribute store as a cloud device: every attribute with its id, type, flags,
// maximum length and current value. Loaded from "hub.profile" in PROFILE_PATH, or from the
// built-in profile (InternalProfile) when that file is missing or unusable. Attributes that
// mirror settings write their value into the configuration on every load and every set, which is
// how the service tunes a hub remotely. Main loop thread only.
//
// Profile file (little-endian): type (2, must be 4), free area (200), profile version (8),
// reserved (2), length of the rest (4), format version (2, must be 2), unused (2), record count
// (2), records: id (2), type (2), flags (2), maxLength (2) and, with flag 0x10, value length (2)
// and value.
namespace velto {

struct DeviceAttribute {
  uint16_t id = 0;
  // 1 boolean, 2 int8, 3 int16, 4 int32, 5 int64, 20 UTF-8 text, 21 bytes.
  uint16_t type = 0;
  // 0x01: part of the profile CRC (unless 0x80); 0x10: the file record carries a value.
  uint16_t flags = 0;
  uint16_t maxLength = 0;
  std::vector<unsigned char> value;
};

class DeviceProfile {
 public:
  static constexpr uint16_t kProfileType = 4;
  static constexpr uint16_t kFormatVersion = 2;
  // Offsets and sizes of the file layout.
  static constexpr size_t kMinimumLength = 216;
  static constexpr size_t kVersionOffset = 202;
  static constexpr size_t kRecordsOffset = 222;
  // Files this large or larger are not read.
  static constexpr size_t kMaximumLength = 8192;
  static constexpr uint16_t kVersionAttribute = 2004;

  static constexpr uint16_t kFlagCrc = 0x01;
  static constexpr uint16_t kFlagHasValue = 0x10;
  static constexpr uint16_t kFlagNoCrc = 0x80;

  // Attribute id -> the setting it mirrors.
  static const std::map<uint16_t, ConfigName> sAttributeConfigMap;
  // Mirrored attributes whose value is text (the others are little-endian numbers).
  static const std::set<uint16_t> sStringAttributes;
  // The fallback when not even the built-in profile is there.
  static const std::vector<DeviceAttribute> sBaseProfileAttributes;

  // |configuration| receives the mirrored values; empty store, version 0, format version 2.
  explicit DeviceProfile(std::shared_ptr<Configuration> configuration);

  // From "hub.profile" (checked first when |validate|) or the built-in profile. Never fails:
  // the log says which profile was taken and why.
  void LoadProfile(bool validate);
  // Parses a profile image into the store. Too short or of the wrong type: the store is
  // unchanged. Unsupported format version, or a header or record running past |length|: the
  // store is left empty with profile version 0.
  void LoadProfile(const unsigned char* data, size_t length);
  void LoadBaseProfile();

  // Installs a downloaded profile file as "hub.profile" and reloads. Refused (INVALID_PARAM,
  // nothing moved) unless the image passes CheckInstallable, i.e. everything the reload checks;
  // FILE_IO_ERROR when it cannot be read or made durable. The file is synced before it is
  // renamed into place and the directory after; a move across file systems falls back to a
  // synced temporary file renamed into place, so "hub.profile" is always the old or the new file.
  [[nodiscard]] Status SaveProfile(const std::string& sourcePath);

  // PROFILE_PATH (empty if not set) followed by "hub.profile".
  std::string GetFilename() const;

  // OK and the field, or NOT_FOUND for an id that is not in the store.
  Status GetAttributeType(uint16_t id, uint16_t& type) const;
  Status GetAttributeFlags(uint16_t id, uint16_t& flags) const;
  Status GetAttributeValue(uint16_t id, std::vector<unsigned char>& value) const;
  // Replaces the value (the length is not checked against maxLength) and mirrors it into the
  // configuration. NOT_FOUND for an id that is not in the store.
  Status SetAttributeValue(uint16_t id, const std::vector<unsigned char>& value);

  // Every attribute, in the order of the profile file.
  void IterateOverAttributes(const std::function<void(const DeviceAttribute&)>& function) const;

  // CRC-32 chained over the values of the attributes flagged for it, in file order; 0 when none.
  uint32_t CalculateCRC() const;

  // Writes attribute |id|'s value into the setting it mirrors, if any.
  void UpdateConfigValue(uint16_t id, const std::vector<unsigned char>& value);

  uint64_t GetProfileVersion() const { return mProfileVersion; }
  uint16_t GetFormatVersion() const { return mFormatVersion; }
  size_t Size() const { return mAttributes.size(); }

  // Structural check of a profile image: long enough, type 4, format version 2, under the size
  // limit, and every announced record inside the image. OK or INVALID_PARAM (logged).
  static Status ValidateImage(const unsigned char* data, size_t length);
  // The same for a file; FILE_IO_ERROR when it cannot be read.
  static Status ValidateImageFile(const std::string& path);
  // ValidateImage, and a profile version not below the built-in one (an older file would be
  // deleted by the next load). OK or INVALID_PARAM (logged).
  static Status CheckInstallable(const unsigned char* data, size_t length);

  // Tests: the file system SaveProfile works through (the real one by default).
  void SetFileSystem(std::shared_ptr<FileSystem> fileSystem) { mFileSystem = std::move(fileSystem); }

 private:
  void UseInternalProfile();
  void SetVersionAttribute(const char* operation);

  std::shared_ptr<Configuration> mConfiguration;
  uint64_t mProfileVersion = 0;
  uint16_t mFormatVersion = kFormatVersion;
  std::map<uint16_t, DeviceAttribute> mAttributes;
  std::vector<uint16_t> mOrder;
  std::shared_ptr<FileSystem> mFileSystem = FileSystem::Posix();
};

}  // namespace velto
