#pragma once

#include <cstdint>
#include <string>

#include "core/Configuration.h"

// Numeric settings read on the advertisement path, converted as Utils::Parse converts them
// (leading blanks, an optional sign, decimal digits up to the first other character; no number
// gives 0; too large gives the type's limit) without building a stream for each read.
namespace velto {
namespace Settings {

inline bool ParseLeadingNumber(const std::string& text, bool& negative, uint64_t& magnitude) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  magnitude = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    digits = true;
    if (magnitude < (uint64_t{1} << 40)) magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return digits;
}

inline unsigned ReadUnsigned(const Configuration& configuration, ConfigName name, unsigned defaultValue) {
  std::string text;
  if (configuration.GetConfigValue(name, text) != Status::OK) return defaultValue;
  bool negative = false;
  uint64_t magnitude = 0;
  if (!ParseLeadingNumber(text, negative, magnitude)) return 0;
  if (magnitude > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  const auto value = static_cast<unsigned>(magnitude);
  return negative ? 0u - value : value;
}

// 0 when the setting is missing.
inline int ReadSigned(const Configuration& configuration, ConfigName name) {
  std::string text;
  if (configuration.GetConfigValue(name, text) != Status::OK) return 0;
  bool negative = false;
  uint64_t magnitude = 0;
  if (!ParseLeadingNumber(text, negative, magnitude)) return 0;
  if (negative) return magnitude > 0x80000000u ? INT32_MIN : static_cast<int>(-static_cast<int64_t>(magnitude));
  return magnitude > 0x7FFFFFFFu ? INT32_MAX : static_cast<int>(magnitude);
}

// The settings every advertisement reads, converted once per change of the configuration
// instead of at each advertisement (a read takes the configuration's lock and copies text).
struct Advertisement {
  unsigned rssiChangeReportThreshold = 100;
  int rssiThreshold = 0;
  unsigned availableTimeoutSeconds = 30;
  bool limitedStatusChangeReporting = true;
};

class AdvertisementCache {
 public:
  const Advertisement& Get(const Configuration& configuration) {
    // Read before the values: a store racing with the reload leaves the older generation
    // behind, so the next call loads again.
    const uint64_t generation = configuration.Generation();
    if (!mLoaded || generation != mGeneration) {
      mValues.rssiChangeReportThreshold =
          ReadUnsigned(configuration, ConfigName::PERIPHERAL_RSSI_CHANGE_REPORT_THRESHOLD, 100);
      mValues.rssiThreshold = ReadSigned(configuration, ConfigName::PERIPHERAL_RSSI_THRESHOLD);
      mValues.availableTimeoutSeconds =
          ReadUnsigned(configuration, ConfigName::PERIPHERAL_AVAILABLE_TIMEOUT_SECONDS, 30);
      mValues.limitedStatusChangeReporting =
          ReadUnsigned(configuration, ConfigName::PERIPHERAL_LIMITED_STATUS_CHANGE_REPORTING, 1) != 0;
      mGeneration = generation;
      mLoaded = true;
    }
    return mValues;
  }

 private:
  bool mLoaded = false;
  uint64_t mGeneration = 0;
  Advertisement mValues;
};

}  // namespace Settings
}  // namespace velto
