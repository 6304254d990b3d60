#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "core/Status.h"

// The hub's named settings. Values are text; each reader converts at its point of use, so a
// changed value takes effect at its next use. Shared by every component through a
// std::shared_ptr; safe to read from worker threads while the main loop writes.
namespace velto {

// The vocabulary is a contract with the cloud and the device profile: never add names.
enum class ConfigName : unsigned {
  HUB_VERSION = 0,
  SERVICE = 1,
  SYNOD_HOST = 2,
  SYNOD_PORT = 3,
  HUB_ID = 4,
  LOG_LEVEL = 5,
  OSTREL_HOST = 6,
  OSTREL_PORT = 7,
  HEARTBEAT_TIMER_FUDGE_SECONDS = 8,
  WS_CONNECT_START_INTERVAL_SECONDS = 9,
  WS_CONNECT_MAX_INTERVAL_SECONDS = 10,
  WS_CONNECT_MAX_CONNECT_TIME_SECONDS = 11,
  PERIPHERAL_AVAILABLE_TIMEOUT_SECONDS = 12,
  PERIPHERAL_IDLE_TIMEOUT_SECONDS = 13,
  PERIPHERAL_MAX_RETRY_CONNECTION_FAILURES = 14,
  PERIPHERAL_MAX_RETRY_UNREQUESTED_DISCONNECTION = 15,
  PERIPHERAL_MAX_CONNECT_TIME_SECONDS = 16,
  PERIPHERAL_NOT_CONNECTABLE_CONNECTED_TIMEOUT_SECONDS = 17,
  PERIPHERAL_RSSI_CHANGE_REPORT_THRESHOLD = 18,
  PERIPHERAL_RSSI_SAMPLE_PERIOD_SECONDS = 19,
  PERIPHERAL_RSSI_LIMITED_TIME_REPORTING_SECONDS = 20,
  PERIPHERAL_RSSI_THRESHOLD = 21,
  PERIPHERAL_BLE_STATS_SAMPLE_PERIOD_SECONDS = 22,
  PERIPHERAL_HEARTBEAT_PERIOD_SECONDS = 23,
  PERIPHERAL_MAX_CONNECT_SCALE_FACTOR = 24,
  PERIPHERAL_ADVERTISING_INTERVAL_CONNECT_THRESHOLD_MILLISECONDS = 25,
  OTA_WORKING_PATH = 26,
  OTA_MAX_SEND_ATTEMPTS = 27,
  OTA_PERIPHERAL_ACK_TIMEOUT_SECONDS = 28,
  OTA_PERIPHERAL_PROGRESS_PERIOD_SECONDS = 29,
  CONNECTIVITY_CHECK_HOST = 30,
  CONNECTIVITY_CHECK_PORT = 31,
  CONNECTIVITY_CHECK_TIME_LIMIT_SECONDS = 32,
  HUB_SYNOD_START_TIME_LIMIT_SECONDS = 33,
  QUARN_508_ERROR_RETRY_SECONDS = 34,
  WIFI_CREDENTIAL_HUB_COMMUNICATION_TIMEOUT_SECONDS = 35,
  PROFILE_PATH = 36,
  WIFI_SETUP_STOP_ADVERTISING_TIMEOUT_SECONDS = 37,
  SOFT_HUB_SETUP_PATH = 38,
  HARDWARE_INFO = 39,
  MINIMUM_LINKING_INTERVAL_SECONDS = 40,
  QUARN_RADIO_BAUD_RATE = 41,
  QUARN_RADIO_DEVICE = 42,
  QUARN_RADIO_NO_ADVERTISEMENT_TIMEOUT_SECONDS = 43,
  QUARN_NO_ACCOUNT_RELINK_PERIOD_SECONDS = 44,
  HUB_TYPE = 45,
  OTA_DOWNLOAD_LOW_SPEED_TIME_SECONDS = 46,
  OTA_DOWNLOAD_LOW_SPEED_LIMIT = 47,
  SYNOD_MAX_MISSED_HEARTBEATS = 48,
  SELF_AWARE_OUTGOING_ATTRS_SCRIPT_FILE = 49,
  SELF_AWARE_INCOMING_ATTRS_SCRIPT_FILE = 50,
  SELF_AWARE_LEGION_COUNT = 51,
  SELF_AWARE_LINKING_DELAY_MILLISECONDS = 52,
  PERIPHERAL_MAX_DISCONNECT_TIME_SECONDS = 53,
  HUB_SYNOD_MIN_ACCESS_CHECK_TIME_MILLISECONDS = 54,
  QUARN_SETUP_MODE_TIMEOUT_SECONDS = 55,
  PERIPHERAL_LIMITED_STATUS_CHANGE_REPORTING = 56,
};

constexpr unsigned kConfigNameCount = 57;

// "ConfigName::LOG_LEVEL" etc.; "unknown config name" for numbers from 57 upward.
const char* ConfigNameToString(ConfigName name);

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
