/*
 * Turns a profile image into an in-memory attribute store and copies the mirrored values into the
 * configuration. A load picks the file on disk, the built-in image or the base table; the first
 * two go through the same parser, which fills a map keyed by id plus a vector that remembers file
 * order. Later sets go through UpdateConfigValue too, so store and settings move together.
 * Installing checks a downloaded image against the same layout and version rules as a load, puts
 * it in place durably, then reloads from it.
 */
#include "core/DeviceProfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/ByteReader.h"
#include "core/InternalProfile.h"
#include "core/Logger.h"
#include "core/Utils.h"

namespace velto {

// An attribute whose id has no entry here, such as 51002 or 2004, is still stored but touches no
// setting. Adding an entry makes the next load overwrite that setting whenever the profile carries
// the id with a usable value.
const std::map<uint16_t, ConfigName> DeviceProfile::sAttributeConfigMap = {
    {51001, ConfigName::LOG_LEVEL},
    {51003, ConfigName::HEARTBEAT_TIMER_FUDGE_SECONDS},
    {51004, ConfigName::WS_CONNECT_START_INTERVAL_SECONDS},
    {51005, ConfigName::WS_CONNECT_MAX_INTERVAL_SECONDS},
    {51006, ConfigName::PERIPHERAL_AVAILABLE_TIMEOUT_SECONDS},
    {51007, ConfigName::PERIPHERAL_IDLE_TIMEOUT_SECONDS},
    {51008, ConfigName::PERIPHERAL_MAX_RETRY_CONNECTION_FAILURES},
    {51009, ConfigName::PERIPHERAL_MAX_RETRY_UNREQUESTED_DISCONNECTION},
    {51010, ConfigName::PERIPHERAL_MAX_CONNECT_TIME_SECONDS},
    {51011, ConfigName::PERIPHERAL_NOT_CONNECTABLE_CONNECTED_TIMEOUT_SECONDS},
    {51012, ConfigName::PERIPHERAL_RSSI_CHANGE_REPORT_THRESHOLD},
    {51013, ConfigName::PERIPHERAL_RSSI_SAMPLE_PERIOD_SECONDS},
    {51014, ConfigName::PERIPHERAL_BLE_STATS_SAMPLE_PERIOD_SECONDS},
    {51015, ConfigName::PERIPHERAL_HEARTBEAT_PERIOD_SECONDS},
    {51016, ConfigName::PERIPHERAL_MAX_CONNECT_SCALE_FACTOR},
    {51017, ConfigName::PERIPHERAL_ADVERTISING_INTERVAL_CONNECT_THRESHOLD_MILLISECONDS},
    {51018, ConfigName::OTA_MAX_SEND_ATTEMPTS},
    {51019, ConfigName::OTA_PERIPHERAL_ACK_TIMEOUT_SECONDS},
    {51020, ConfigName::OTA_PERIPHERAL_PROGRESS_PERIOD_SECONDS},
    {51021, ConfigName::CONNECTIVITY_CHECK_HOST},
    {51022, ConfigName::CONNECTIVITY_CHECK_PORT},
    {51023, ConfigName::CONNECTIVITY_CHECK_TIME_LIMIT_SECONDS},
    {51024, ConfigName::HUB_SYNOD_START_TIME_LIMIT_SECONDS},
    {51025, ConfigName::QUARN_508_ERROR_RETRY_SECONDS},
    {51026, ConfigName::WIFI_CREDENTIAL_HUB_COMMUNICATION_TIMEOUT_SECONDS},
    {51027, ConfigName::WIFI_SETUP_STOP_ADVERTISING_TIMEOUT_SECONDS},
    {51028, ConfigName::PERIPHERAL_RSSI_THRESHOLD},
    {51029, ConfigName::QUARN_NO_ACCOUNT_RELINK_PERIOD_SECONDS},
    {51030, ConfigName::HUB_TYPE},
    {51031, ConfigName::PERIPHERAL_LIMITED_STATUS_CHANGE_REPORTING},
};

// UpdateConfigValue consults this set before looking at the size. A text attribute missing from it
// would be taken for a number: a four-character log level would be written as a 32-bit integer. An
// id listed here has an effect only if it is also in sAttributeConfigMap.
const std::set<uint16_t> DeviceProfile::sStringAttributes = {51001, 51021, 51030};

// Columns are id, type, flags, maxLength and value. Values start empty; LoadBaseProfile then fills
// 2004 with the version. Flags 0x85 contain both kFlagCrc and kFlagNoCrc, so 65009 and 65010 stay
// out of the CRC, while 0x05 and 0x01 take part. None of these ids is in sAttributeConfigMap,
// which is why loading this table needs no pass over the configuration.
const std::vector<DeviceAttribute> DeviceProfile::sBaseProfileAttributes = {
    {2003, 5, 0x01, 8, {}},     {2004, 5, 0x01, 8, {}},     {2005, 5, 0x01, 8, {}},
    {60001, 1, 0x05, 1, {}},    {65004, 20, 0x01, 33, {}},  {65005, 2, 0x01, 1, {}},
    {65006, 2, 0x01, 1, {}},    {65007, 2, 0x01, 1, {}},    {65008, 2, 0x01, 1, {}},
    {65009, 21, 0x85, 2048, {}}, {65010, 21, 0x85, 255, {}},
};

namespace {

const char kProfileFileName[] = "hub.profile";

// The fixed header fields of a profile image, read with bounds checks.
struct ProfileHeader {
  uint16_t type = 0;
  uint64_t version = 0;
  // Logged but not compared with the real image length; the bounds come from the reader and the
  // record count.
  uint32_t restLength = 0;
  uint16_t formatVersion = 0;
  uint16_t unused = 0;
  // The number of records the image announces, which ReadRecords must match exactly for the image
  // to be accepted.
  uint16_t count = 0;
};

// Reads the header up to the record count; false when the image ends inside it.
bool ReadHeader(ByteReader& reader, ProfileHeader& header) {
  // The reads must stay in file order, since each one starts where the last ended. The widths add
  // up as 2 + 200 = 202 (kVersionOffset), + 8 + 2 + 4 = 216 (kMinimumLength), + 2 + 2 + 2 = 222
  // (kRecordsOffset), which leaves the reader on the first record.
  return reader.ReadLE16(header.type) && reader.Skip(200) && reader.ReadLE64(header.version) &&
         reader.Skip(2) && reader.ReadLE32(header.restLength) && reader.ReadLE16(header.formatVersion) &&
         reader.ReadLE16(header.unused) && reader.ReadLE16(header.count);
}

// Reads |count| records back to back. Returns how many were read whole; fewer than |count|
// means the image ends (or lies about a value length) inside a record.
uint16_t ReadRecords(ByteReader& reader, uint16_t count, std::vector<DeviceAttribute>* out) {
  // The returned index is also the zero-based number of the first bad record, which LoadProfile
  // puts in its log line. With a count of 0 the loop is skipped and the result equals the count,
  // so an image without records is valid.
  for (uint16_t index = 0; index < count; ++index) {
    DeviceAttribute attribute;
    if (!reader.ReadLE16(attribute.id) || !reader.ReadLE16(attribute.type) || !reader.ReadLE16(attribute.flags) ||
        !reader.ReadLE16(attribute.maxLength))
      return index;
    // The length field exists only under this flag, so reading it unconditionally would shift
    // every later record. A one-byte value takes 8 + 2 + 1 = 11 bytes, a record without a value 8.
    // The length is not compared with maxLength.
    if (attribute.flags & DeviceProfile::kFlagHasValue) {
      uint16_t valueLength = 0;
      if (!reader.ReadLE16(valueLength) || !reader.ReadBytes(valueLength, attribute.value)) return index;
    }
    // Validation passes null: it walks the records exactly as a load does but keeps none of them.
    if (out != nullptr) out->push_back(std::move(attribute));
  }
  return count;
}

// Gives the version the 8-byte form that attribute 2004 holds; version 258 (0x0102) becomes 02 01
// followed by six zero bytes.
std::vector<unsigned char> VersionBytes(uint64_t version) {
  std::vector<unsigned char> bytes(8);
  Utils::LE64(version, bytes.data());
  return bytes;
}

// Reads at most |limit| bytes of |path| into |out|; false (errno kept) when it cannot be opened
// or read.
bool ReadFilePrefix(const std::string& path, size_t limit, std::vector<unsigned char>& out) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  out.resize(limit);
  // A short count is normal for a small file and is no error in itself; ferror tells a failed read
  // from the end of the file, and has to be asked before the stream is closed.
  const size_t read = std::fread(out.data(), 1, limit, file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  // Cuts the buffer to the bytes really read, so callers can take its size as the image length. A
  // size equal to the limit means the file is at least that long.
  out.resize(read);
  return !failed;
}

}  // namespace

// The store stays empty until one of the load methods runs. A null configuration is allowed:
// GetFilename then yields a bare file name and UpdateConfigValue writes nothing.
DeviceProfile::DeviceProfile(std::shared_ptr<Configuration> configuration)
    : mConfiguration(std::move(configuration)) {}

std::string DeviceProfile::GetFilename() const {
  std::string directory;
  if (mConfiguration) directory = mConfiguration->GetConfigValueAsString(ConfigName::PROFILE_PATH, "");
  // No separator is added, so PROFILE_PATH has to end with one: "/data/" gives
  // "/data/hub.profile", but "/data" gives "/datahub.profile".
  return directory + kProfileFileName;
}

void DeviceProfile::LoadProfile(bool validate) {
  const std::string path = GetFilename();
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    LOG_DEBUG("DeviceProfile::LoadProfile(): using internal profile");
    UseInternalProfile();
    return;
  }
  LOG_DEBUG("DeviceProfile::LoadProfile(): found profile file at %s", path.c_str());

  // ValidateImageFile opens the path itself for each attempt, so the position of the stream opened
  // above does not move. That stream is still open here and must be closed on the way out when
  // validation fails.
  if (validate) {
    bool valid = false;
    // Repeated because a read can fail transiently on the flash file systems of small boards.
    for (int attempt = 0; attempt < 3 && !valid; ++attempt) {
      valid = ValidateImageFile(path) == Status::OK;
      if (!valid)
        LOG_WARNING("DeviceProfile::LoadProfile(): profile at path %s failed validate check, attempt %d", path.c_str(),
                    attempt);
    }
    if (!valid) {
      LOG_WARNING("DeviceProfile::LoadProfile(): profile at path %s failed validate check", path.c_str());
      std::fclose(file);
      UseInternalProfile();
      return;
    }
  }

  std::vector<unsigned char> buffer(kMaximumLength);
  const size_t read = std::fread(buffer.data(), 1, buffer.size(), file);
  std::fclose(file);
  // A full buffer cannot be told from a longer file that was cut off, so exactly 8192 bytes
  // already counts as too big; 8191 is the largest size that loads. ValidateImage draws the same
  // line.
  if (read == kMaximumLength) {
    LOG_WARNING("DeviceProfile::LoadProfile(): profile at %s is too big to read into current buf size %d",
                path.c_str(), static_cast<int>(kMaximumLength));
    UseInternalProfile();
    return;
  }

  // Without a built-in image the length becomes 0, which makes the test below skip the version
  // comparison.
  const unsigned char* internal = InternalProfile::GetProfileBytes();
  const unsigned internalLength = internal != nullptr ? InternalProfile::GetProfileLength() : 0;
  // Both versions sit at bytes 202 to 209, so each image needs kMinimumLength bytes before they
  // may be read. If either is shorter there is nothing to compare, and the parser decides about
  // the file on its own.
  if (read < kMinimumLength || internalLength < kMinimumLength) {
    LoadProfile(buffer.data(), read);
    return;
  }

  const uint64_t fileVersion = Utils::LE64(buffer.data() + kVersionOffset);
  const uint64_t internalVersion = Utils::LE64(internal + kVersionOffset);
  // Strictly smaller: a file with the same version as the built-in image is kept. CheckInstallable
  // uses the same comparison and the two must change together, or SaveProfile could report success
  // for a file that this branch then deletes.
  if (fileVersion < internalVersion) {
    LOG_INFO(
        "DeviceProfile::LoadProfile(): loaded profile from disk that has a smaller version %llu than the internal one "
        "%llu, using internal instead",
        static_cast<unsigned long long>(fileVersion), static_cast<unsigned long long>(internalVersion));
    // Removing the outdated file means the next load goes straight to the built-in image. A failed
    // removal is only logged, since the comparison will reject the file again next time.
    if (std::remove(path.c_str()) != 0) {
      // errno is copied first because the logging call may overwrite it before the message is
      // built.
      const int error = errno;
      LOG_ERROR("DeviceProfile::LoadProfile(): error removing file %s, %d:%s", path.c_str(), error,
                std::strerror(error));
    }
    UseInternalProfile();
    return;
  }
  LoadProfile(buffer.data(), read);
}

// Last two steps of the fallback: the built-in image if there is one, otherwise the fixed base
// table. Calls the byte overload directly, so no version comparison takes place.
void DeviceProfile::UseInternalProfile() {
  const unsigned char* bytes = InternalProfile::GetProfileBytes();
  if (bytes != nullptr) {
    LoadProfile(bytes, InternalProfile::GetProfileLength());
  } else {
    LoadBaseProfile();
  }
}

void DeviceProfile::LoadProfile(const unsigned char* data, size_t length) {
  if (data == nullptr || length < kMinimumLength) {
    LOG_ERROR("DeviceProfile::LoadProfile(): profile length %d too short, expected at least %d",
              static_cast<int>(length), static_cast<int>(kMinimumLength));
    return;
  }
  // Looked at before anything is cleared, so input that is plainly not a profile leaves the
  // current attributes in use. From the clear below onwards, a failure leaves the store empty
  // instead.
  const uint16_t type = Utils::LE16(data);
  if (type != kProfileType) {
    LOG_ERROR("DeviceProfile::LoadProfile(): profile type %d not correct!", type);
    return;
  }

  mAttributes.clear();
  mOrder.clear();
  ByteReader reader(data, length);
  ProfileHeader header;
  // Reachable for lengths 216 to 221, which pass the minimum but end before the record count is
  // complete.
  if (!ReadHeader(reader, header)) {
    // A file between the minimum length and the end of the header: nothing in it can be trusted.
    LOG_ERROR("DeviceProfile::LoadProfile(): profile header truncated, length %d, expected at least %d",
              static_cast<int>(length), static_cast<int>(kRecordsOffset));
    mProfileVersion = 0;
    return;
  }
  mProfileVersion = header.version;
  // Set before the check, so after a refusal GetFormatVersion reports the unsupported number while
  // the profile version is 0.
  mFormatVersion = header.formatVersion;
  if (header.formatVersion != kFormatVersion) {
    LOG_WARNING(
        "DeviceProfile::LoadProfile(): unable to load profile - version not supported %d, size=%d, version=%d, "
        "unused=%d, numAttributes=%d",
        kFormatVersion, static_cast<int>(header.restLength), header.formatVersion, header.unused, header.count);
    mProfileVersion = 0;
    return;
  }
  LOG_VERBOSE("DeviceProfile::LoadProfile(): about to load profile, size=%d, version=%d, unused=%d, numAttributes=%d",
              static_cast<int>(header.restLength), header.formatVersion, header.unused, header.count);

  // Records are collected here first and moved into the store only when all of them have been
  // read, so a truncated image adds no attributes and changes no settings.
  std::vector<DeviceAttribute> records;
  records.reserve(header.count);
  const uint16_t complete = ReadRecords(reader, header.count, &records);
  if (complete != header.count) {
    // A truncated or lying file is refused whole: half a profile would silently drop settings.
    LOG_ERROR("DeviceProfile::LoadProfile(): record %d of %d runs past the end of the profile (length %d)",
              complete, header.count, static_cast<int>(length));
    mProfileVersion = 0;
    return;
  }
  for (auto& record : records) {
    // The id is copied out before the record is moved from. For a duplicate id emplace inserts
    // nothing, so the first record wins and mOrder holds each id once.
    const uint16_t id = record.id;
    if (mAttributes.emplace(id, std::move(record)).second) mOrder.push_back(id);
  }
  // Runs in ascending id order, not file order, once the store is complete. A mirrored numeric
  // attribute without a value is logged and its setting left alone; a text one sets its setting to
  // empty text.
  for (const auto& entry : mAttributes) UpdateConfigValue(entry.first, entry.second.value);
  // Comes last so that the version from the header replaces whatever value the file carried for
  // attribute 2004.
  SetVersionAttribute("LoadProfile");
}

void DeviceProfile::LoadBaseProfile() {
  LOG_DEBUG("DeviceProfile::LoadBaseProfile(): using base profile");
  mProfileVersion = 0;
  mAttributes.clear();
  mOrder.clear();
  for (const auto& attribute : sBaseProfileAttributes) {
    if (mAttributes.emplace(attribute.id, attribute).second) mOrder.push_back(attribute.id);
  }
  SetVersionAttribute("LoadBaseProfile");
}

// Attribute 2004 must already be in the store, as setting a value does not create attributes; a
// profile without it still loads, with an error in the log. The operation name serves only that
// message.
void DeviceProfile::SetVersionAttribute(const char* operation) {
  const Status status = SetAttributeValue(kVersionAttribute, VersionBytes(mProfileVersion));
  if (status != Status::OK) {
    LOG_ERROR("DeviceProfile::%s(): error setting profile version of %llu status=%s", operation,
              static_cast<unsigned long long>(mProfileVersion), StatusToString(status));
  }
}

Status DeviceProfile::SaveProfile(const std::string& sourcePath) {
  const std::string destination = GetFilename();
  // Everything the reload checks, before anything moves: an image the reload would throw away
  // (a damaged download, or an older version than the built-in one) must never be reported as
  // installed, nor replace a working profile.
  std::vector<unsigned char> image;
  int error = mFileSystem->ReadFile(sourcePath, kMaximumLength, image);
  if (error != 0) {
    LOG_ERROR("DeviceProfile::SaveProfile(%s): unable to read, %d:%s", sourcePath.c_str(), error,
              std::strerror(error));
    return Status::FILE_IO_ERROR;
  }
  // Works on the bytes in memory, the same ones the copy path below writes, so what was checked is
  // what that path installs.
  const Status installable = CheckInstallable(image.data(), image.size());
  if (installable != Status::OK) {
    LOG_ERROR("DeviceProfile::SaveProfile(%s): not an installable profile image status=%s", sourcePath.c_str(),
              StatusToString(installable));
    return installable;
  }

  // Durable before it counts as installed: the content is synced before the rename makes it
  // "hub.profile", and the directory after, so a power cut leaves the old or the new profile.
  error = mFileSystem->SyncFile(sourcePath);
  if (error != 0) {
    // The checked bytes are still in hand: they go through a copy that is synced.
    LOG_ERROR("DeviceProfile::SaveProfile(%s): error syncing file, %d:%s", sourcePath.c_str(), error,
              std::strerror(error));
  } else {
    error = mFileSystem->Rename(sourcePath, destination);
    if (error != 0)
      LOG_ERROR("DeviceProfile::SaveProfile(%s): error moving file to %s, %d:%s", sourcePath.c_str(),
                destination.c_str(), error, std::strerror(error));
  }
  // True only when both the sync and the rename succeeded; a failure of either leads to the copy
  // path below.
  if (error == 0) {
    error = mFileSystem->SyncDirectory(DirectoryOf(destination));
    // The image has passed CheckInstallable, so validation is skipped. The reload comes before the
    // sync result is examined because the rename has already happened, and the store should match
    // the file now in place even when the caller is told FILE_IO_ERROR.
    LoadProfile(false);
    if (error != 0) {
      LOG_ERROR("DeviceProfile::SaveProfile(%s): error syncing the directory of %s, %d:%s", sourcePath.c_str(),
                destination.c_str(), error, std::strerror(error));
      return Status::FILE_IO_ERROR;
    }
    return Status::OK;
  }

  // Across file systems (or a source that would not sync): the checked bytes are written beside
  // the destination and renamed into place, so a failure halfway never leaves a half-written
  // "hub.profile".
  error = ReplaceFileDurably(*mFileSystem, destination, image.data(), image.size(), 0644);
  if (error != 0) {
    LOG_ERROR("DeviceProfile::SaveProfile(%s): error copying file to %s, %d, %d:%s", sourcePath.c_str(),
              destination.c_str(), 2, error, std::strerror(error));
    // The rename may have happened before a failed directory sync: the file in place is loaded.
    LoadProfile(false);
    return Status::FILE_IO_ERROR;
  }
  // Needed on this path alone, as a rename would have taken the source away. Failing to remove it
  // does not undo the installation, so the result is still OK.
  error = mFileSystem->Remove(sourcePath);
  if (error != 0) {
    LOG_ERROR("DeviceProfile::SaveProfile(%s): error removing file %d:%s", sourcePath.c_str(), error,
              std::strerror(error));
  }
  LoadProfile(false);
  return Status::OK;
}

Status DeviceProfile::CheckInstallable(const unsigned char* data, size_t length) {
  // Must come first: it guarantees a non-null image of at least 222 bytes, which the version read
  // at offset 202 below relies on.
  const Status valid = ValidateImage(data, length);
  if (valid != Status::OK) return valid;
  const unsigned char* internal = InternalProfile::GetProfileBytes();
  const unsigned internalLength = internal != nullptr ? InternalProfile::GetProfileLength() : 0;
  // With no usable built-in image there is no version to fall below, so a valid structure is
  // enough.
  if (internalLength < kMinimumLength) return Status::OK;
  const uint64_t version = Utils::LE64(data + kVersionOffset);
  const uint64_t internalVersion = Utils::LE64(internal + kVersionOffset);
  // With a built-in version of 7, an image of version 7 passes and one of version 6 is refused.
  if (version < internalVersion) {
    LOG_WARNING("DeviceProfile::CheckInstallable(): profile version %llu is older than the built-in %llu",
                static_cast<unsigned long long>(version), static_cast<unsigned long long>(internalVersion));
    return Status::INVALID_PARAM;
  }
  return Status::OK;
}

// On NOT_FOUND the output argument keeps its earlier value, here and in the two getters below.
Status DeviceProfile::GetAttributeType(uint16_t id, uint16_t& type) const {
  auto it = mAttributes.find(id);
  if (it == mAttributes.end()) return Status::NOT_FOUND;
  type = it->second.type;
  return Status::OK;
}

Status DeviceProfile::GetAttributeFlags(uint16_t id, uint16_t& flags) const {
  auto it = mAttributes.find(id);
  if (it == mAttributes.end()) return Status::NOT_FOUND;
  flags = it->second.flags;
  return Status::OK;
}

Status DeviceProfile::GetAttributeValue(uint16_t id, std::vector<unsigned char>& value) const {
  auto it = mAttributes.find(id);
  if (it == mAttributes.end()) return Status::NOT_FOUND;
  value = it->second.value;
  return Status::OK;
}

// Changes memory and the mirrored setting but not the profile file, so the next load replaces the
// value. Setting 2004 this way leaves GetProfileVersion as it was.
Status DeviceProfile::SetAttributeValue(uint16_t id, const std::vector<unsigned char>& value) {
  auto it = mAttributes.find(id);
  if (it == mAttributes.end()) return Status::NOT_FOUND;
  it->second.value = value;
  UpdateConfigValue(id, value);
  return Status::OK;
}

// The callback must not load a profile on this object: that would clear the order vector and the
// map while they are being walked.
void DeviceProfile::IterateOverAttributes(const std::function<void(const DeviceAttribute&)>& function) const {
  for (uint16_t id : mOrder) {
    auto it = mAttributes.find(id);
    if (it != mAttributes.end()) function(it->second);
  }
}

// Each value's CRC is seeded with the result so far, so both the contents and the file order
// affect the total; the same values in another order generally give another result.
uint32_t DeviceProfile::CalculateCRC() const {
  bool first = true;
  unsigned crc = 0;
  for (uint16_t id : mOrder) {
    auto it = mAttributes.find(id);
    if (it == mAttributes.end()) continue;
    const DeviceAttribute& attribute = it->second;
    // kFlagNoCrc wins over kFlagCrc: flags 0x01 and 0x05 are included, 0x85 and 0x00 are not.
    if (!(attribute.flags & kFlagCrc) || (attribute.flags & kFlagNoCrc)) continue;
    const unsigned previous = crc;
    // The first included value passes null to start a fresh CRC. A separate flag tracks this
    // because a running CRC of 0 is also a legitimate intermediate result.
    crc = Utils::CRC32Compute(attribute.value.data(), static_cast<unsigned>(attribute.value.size()),
                              first ? nullptr : &previous);
    first = false;
  }
  return crc;
}

void DeviceProfile::UpdateConfigValue(uint16_t id, const std::vector<unsigned char>& value) {
  auto mapping = sAttributeConfigMap.find(id);
  if (mapping == sAttributeConfigMap.end()) return;
  std::string text;
  if (sStringAttributes.count(id) != 0) {
    text.assign(value.begin(), value.end());
  } else {
    // The width comes from the number of bytes, not from the attribute's type field. Sizes outside
    // 1, 2, 4 and 8, including an empty value, are logged and leave the setting unchanged.
    switch (value.size()) {
      case 1:
        // The signed cast matters for settings such as the RSSI threshold: byte 0xC4 becomes -60,
        // where the unsigned byte would give 196. In the two-byte case, 2C 01 becomes 300.
        text = std::to_string(static_cast<int8_t>(value[0]));
        break;
      case 2:
        text = std::to_string(static_cast<int16_t>(Utils::LE16(value.data())));
        break;
      case 4:
        text = std::to_string(static_cast<int32_t>(Utils::LE32(value.data())));
        break;
      case 8:
        text = std::to_string(static_cast<int64_t>(Utils::LE64(value.data())));
        break;
      default:
        LOG_ERROR("DeviceProfile::UpdateConfigValue(): not handled size %d of non string attribute %d",
                  static_cast<int>(value.size()), id);
        return;
    }
  }
  LOG_VERBOSE("DeviceProfile::UpdateConfigValue(): updating config %s with value %s from profile",
              ConfigNameToString(mapping->second), text.c_str());
  if (mConfiguration) mConfiguration->SetConfigValue(mapping->second, text);
}

// The order of the tests matters: the length is settled before anything is read, and ReadHeader
// leaves the reader at the first record for ReadRecords. Bytes after the last announced record are
// accepted, as is a 222-byte image with a count of 0.
Status DeviceProfile::ValidateImage(const unsigned char* data, size_t length) {
  const char* problem = nullptr;
  ByteReader reader(data, length);
  ProfileHeader header;
  if (data == nullptr || length < kRecordsOffset) {
    problem = "shorter than the profile header";
  } else if (length >= kMaximumLength) {
    problem = "too big";
  } else if (!ReadHeader(reader, header) || header.type != kProfileType) {
    problem = "not a profile image";
  } else if (header.formatVersion != kFormatVersion) {
    problem = "format version not supported";
  } else if (ReadRecords(reader, header.count, nullptr) != header.count) {
    problem = "records run past the end of the image";
  }
  if (problem != nullptr) {
    LOG_WARNING("DeviceProfile::ValidateImage(%d): %s", static_cast<int>(length), problem);
    return Status::INVALID_PARAM;
  }
  return Status::OK;
}

Status DeviceProfile::ValidateImageFile(const std::string& path) {
  std::vector<unsigned char> bytes;
  // Reading up to the limit is enough: a file that fills it is refused as too big.
  if (!ReadFilePrefix(path, kMaximumLength, bytes)) {
    const int error = errno;
    LOG_WARNING("DeviceProfile::ValidateImageFile(%s): unable to read, %d:%s", path.c_str(), error,
                std::strerror(error));
    return Status::FILE_IO_ERROR;
  }
  // A 9000-byte file arrives here as 8192 bytes, which ValidateImage refuses as too big.
  return ValidateImage(bytes.data(), bytes.size());
}

}  // namespace velto
