#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "core/ConfigName.h"
#include "core/Status.h"

// The hub's named settings. Values are text; each reader converts at its point of use, so a
// changed value takes effect at its next use. Shared by every component through a
// std::shared_ptr; safe to read from worker threads while the main loop writes.
namespace velto {

class Configuration {
 public:
  // Stores the built-in defaults, replacing entries with the same key.
  void SetupDefaults();

  // Copies the value and returns OK, or leaves |value| untouched and returns NOT_FOUND.
  Status GetConfigValue(ConfigName name, std::string& value) const;
  std::string GetConfigValueAsString(ConfigName name, const std::string& defaultValue) const;
  unsigned GetConfigValueAsUInt32(ConfigName name, const unsigned& defaultValue) const;

  // Stores the value; for LOG_LEVEL also applies it to the logger (an unknown level name is
  // stored but has no effect on the level).
  void SetConfigValue(ConfigName name, const std::string& value);

  // Stores a value under a raw key text without applying it anywhere (remote commands name
  // settings by key text).
  void SetConfigValueByKey(const std::string& key, const std::string& value);

  void RemoveConfigValue(ConfigName name);

  // Moves on with every store or removal: a reader that keeps converted values re-reads them
  // only when this differs from what it saw then.
  uint64_t Generation() const { return mGeneration.load(std::memory_order_acquire); }

  // A copy of every entry, in key order.
  std::map<std::string, std::string> Snapshot() const;

  // Logs every entry at INFO, in key order.
  void LogConfigs() const;

 private:
  mutable std::mutex mMutex;
  // Transparent comparison: a lookup by key text builds no string (the peripherals read their
  // settings for every advertisement).
  std::map<std::string, std::string, std::less<>> mValues;
  std::atomic<uint64_t> mGeneration{0};
};

}  // namespace velto
