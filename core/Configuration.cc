/*
 * Keeps the hub's settings as text in one map, keyed by the strings that ConfigNameToString gives
 * for each ConfigName. The methods taking a ConfigName translate it first and SetConfigValueByKey
 * writes its key as given, so both routes meet in the same entries. One mutex guards the map, and
 * each write advances the generation counter before releasing it, so a caching reader can tell
 * that its values are stale. SetupDefaults overwrites, so it has to run before values that should
 * survive are stored.
 */
#include "core/Configuration.h"

#include <utility>

#include "core/Endpoints.h"
#include "core/Logger.h"
#include "core/Utils.h"

namespace velto {

// The returned text is also the map key, so changing a string here cuts readers off from values
// that remote commands store under the old text.
const char* ConfigNameToString(ConfigName name) {
  // Position is the enum number: LOG_LEVEL is 5 and sits sixth. A new or moved enumerator needs
  // the same move here, and an entry too few would leave a null pointer at the end of the table.
  static const char* const kKeys[kConfigNameCount] = {
    "ConfigName::HUB_VERSION",
    "ConfigName::SERVICE",
    "ConfigName::SYNOD_HOST",
    "ConfigName::SYNOD_PORT",
    "ConfigName::HUB_ID",
    "ConfigName::LOG_LEVEL",
    "ConfigName::OSTREL_HOST",
    "ConfigName::OSTREL_PORT",
    "ConfigName::HEARTBEAT_TIMER_FUDGE_SECONDS",
    "ConfigName::WS_CONNECT_START_INTERVAL_SECONDS",
    "ConfigName::WS_CONNECT_MAX_INTERVAL_SECONDS",
    "ConfigName::WS_CONNECT_MAX_CONNECT_TIME_SECONDS",
    "ConfigName::PERIPHERAL_AVAILABLE_TIMEOUT_SECONDS",
    "ConfigName::PERIPHERAL_IDLE_TIMEOUT_SECONDS",
    "ConfigName::PERIPHERAL_MAX_RETRY_CONNECTION_FAILURES",
    "ConfigName::PERIPHERAL_MAX_RETRY_UNREQUESTED_DISCONNECTION",
    "ConfigName::PERIPHERAL_MAX_CONNECT_TIME_SECONDS",
    "ConfigName::PERIPHERAL_NOT_CONNECTABLE_CONNECTED_TIMEOUT_SECONDS",
    "ConfigName::PERIPHERAL_RSSI_CHANGE_REPORT_THRESHOLD",
    "ConfigName::PERIPHERAL_RSSI_SAMPLE_PERIOD_SECONDS",
    "ConfigName::PERIPHERAL_RSSI_LIMITED_TIME_REPORTING_SECONDS",
    "ConfigName::PERIPHERAL_RSSI_THRESHOLD",
    "ConfigName::PERIPHERAL_BLE_STATS_SAMPLE_PERIOD_SECONDS",
    "ConfigName::PERIPHERAL_HEARTBEAT_PERIOD_SECONDS",
    "ConfigName::PERIPHERAL_MAX_CONNECT_SCALE_FACTOR",
    "ConfigName::PERIPHERAL_ADVERTISING_INTERVAL_CONNECT_THRESHOLD_MILLISECONDS",
    "ConfigName::OTA_WORKING_PATH",
    "ConfigName::OTA_MAX_SEND_ATTEMPTS",
    "ConfigName::OTA_PERIPHERAL_ACK_TIMEOUT_SECONDS",
    "ConfigName::OTA_PERIPHERAL_PROGRESS_PERIOD_SECONDS",
    "ConfigName::CONNECTIVITY_CHECK_HOST",
    "ConfigName::CONNECTIVITY_CHECK_PORT",
    "ConfigName::CONNECTIVITY_CHECK_TIME_LIMIT_SECONDS",
    "ConfigName::HUB_SYNOD_START_TIME_LIMIT_SECONDS",
    "ConfigName::QUARN_508_ERROR_RETRY_SECONDS",
    "ConfigName::WIFI_CREDENTIAL_HUB_COMMUNICATION_TIMEOUT_SECONDS",
    "ConfigName::PROFILE_PATH",
    "ConfigName::WIFI_SETUP_STOP_ADVERTISING_TIMEOUT_SECONDS",
    "ConfigName::SOFT_HUB_SETUP_PATH",
    "ConfigName::HARDWARE_INFO",
    "ConfigName::MINIMUM_LINKING_INTERVAL_SECONDS",
    "ConfigName::QUARN_RADIO_BAUD_RATE",
    "ConfigName::QUARN_RADIO_DEVICE",
    "ConfigName::QUARN_RADIO_NO_ADVERTISEMENT_TIMEOUT_SECONDS",
    "ConfigName::QUARN_NO_ACCOUNT_RELINK_PERIOD_SECONDS",
    "ConfigName::HUB_TYPE",
    "ConfigName::OTA_DOWNLOAD_LOW_SPEED_TIME_SECONDS",
    "ConfigName::OTA_DOWNLOAD_LOW_SPEED_LIMIT",
    "ConfigName::SYNOD_MAX_MISSED_HEARTBEATS",
    "ConfigName::SELF_AWARE_OUTGOING_ATTRS_SCRIPT_FILE",
    "ConfigName::SELF_AWARE_INCOMING_ATTRS_SCRIPT_FILE",
    "ConfigName::SELF_AWARE_LEGION_COUNT",
    "ConfigName::SELF_AWARE_LINKING_DELAY_MILLISECONDS",
    "ConfigName::PERIPHERAL_MAX_DISCONNECT_TIME_SECONDS",
    "ConfigName::HUB_SYNOD_MIN_ACCESS_CHECK_TIME_MILLISECONDS",
    "ConfigName::QUARN_SETUP_MODE_TIMEOUT_SECONDS",
    "ConfigName::PERIPHERAL_LIMITED_STATUS_CHANGE_REPORTING",
  };
  // The cast makes one comparison enough for the range check. Numbers from 57 upward share one
  // fallback text and therefore one map entry.
  const unsigned index = static_cast<unsigned>(name);
  return index < kConfigNameCount ? kKeys[index] : "unknown config name";
}

// Names absent from the table, such as SERVICE, SYNOD_HOST and HUB_ID, read as NOT_FOUND until
// something stores them. LOG_LEVEL goes straight into the map here, so the logger's level is not
// touched.
void Configuration::SetupDefaults() {
  // Built before the lock is taken, so the Endpoints calls run without holding the mutex.
  const std::pair<ConfigName, std::string> kDefaults[] = {
      {ConfigName::HUB_VERSION, "1.0.673"},
      {ConfigName::SYNOD_PORT, "443"},
      {ConfigName::LOG_LEVEL, "VERBOSE"},
      {ConfigName::OSTREL_HOST, "127.0.0.1"},
      {ConfigName::OSTREL_PORT, "6969"},
      {ConfigName::HEARTBEAT_TIMER_FUDGE_SECONDS, "5"},
      {ConfigName::WS_CONNECT_START_INTERVAL_SECONDS, "10"},
      {ConfigName::WS_CONNECT_MAX_INTERVAL_SECONDS, "900"},
      {ConfigName::WS_CONNECT_MAX_CONNECT_TIME_SECONDS, "10"},
      {ConfigName::PERIPHERAL_AVAILABLE_TIMEOUT_SECONDS, "30"},
      {ConfigName::PERIPHERAL_IDLE_TIMEOUT_SECONDS, "14"},
      {ConfigName::PERIPHERAL_MAX_RETRY_CONNECTION_FAILURES, "30"},
      {ConfigName::PERIPHERAL_MAX_RETRY_UNREQUESTED_DISCONNECTION, "30"},
      {ConfigName::PERIPHERAL_MAX_CONNECT_TIME_SECONDS, "10"},
      {ConfigName::PERIPHERAL_NOT_CONNECTABLE_CONNECTED_TIMEOUT_SECONDS, "5"},
      {ConfigName::PERIPHERAL_RSSI_CHANGE_REPORT_THRESHOLD, "100"},
      {ConfigName::PERIPHERAL_RSSI_SAMPLE_PERIOD_SECONDS, "60"},
      {ConfigName::PERIPHERAL_RSSI_THRESHOLD, "-90"},
      {ConfigName::PERIPHERAL_BLE_STATS_SAMPLE_PERIOD_SECONDS, "60"},
      {ConfigName::PERIPHERAL_HEARTBEAT_PERIOD_SECONDS, "30"},
      {ConfigName::PERIPHERAL_MAX_CONNECT_SCALE_FACTOR, "5"},
      {ConfigName::PERIPHERAL_ADVERTISING_INTERVAL_CONNECT_THRESHOLD_MILLISECONDS, "2000"},
      {ConfigName::OTA_MAX_SEND_ATTEMPTS, "3"},
      {ConfigName::OTA_PERIPHERAL_ACK_TIMEOUT_SECONDS, "3"},
      {ConfigName::OTA_PERIPHERAL_PROGRESS_PERIOD_SECONDS, "5"},
      {ConfigName::CONNECTIVITY_CHECK_HOST, Endpoints::DefaultConnectivityCheckHost()},
      {ConfigName::CONNECTIVITY_CHECK_PORT, Endpoints::DefaultConnectivityCheckPort()},
      {ConfigName::CONNECTIVITY_CHECK_TIME_LIMIT_SECONDS, "3"},
      {ConfigName::HUB_SYNOD_START_TIME_LIMIT_SECONDS, "1"},
      {ConfigName::QUARN_508_ERROR_RETRY_SECONDS, "1"},
      {ConfigName::WIFI_CREDENTIAL_HUB_COMMUNICATION_TIMEOUT_SECONDS, "60"},
      {ConfigName::WIFI_SETUP_STOP_ADVERTISING_TIMEOUT_SECONDS, "60"},
      {ConfigName::MINIMUM_LINKING_INTERVAL_SECONDS, "5"},
      {ConfigName::QUARN_RADIO_BAUD_RATE, "3000000"},
      {ConfigName::QUARN_RADIO_DEVICE, "/dev/ttyATH0"},
      {ConfigName::QUARN_RADIO_NO_ADVERTISEMENT_TIMEOUT_SECONDS, "120"},
      {ConfigName::QUARN_NO_ACCOUNT_RELINK_PERIOD_SECONDS, "86400"},
      {ConfigName::HUB_TYPE, "CONSUMER"},
      {ConfigName::OTA_DOWNLOAD_LOW_SPEED_TIME_SECONDS, "60"},
      {ConfigName::OTA_DOWNLOAD_LOW_SPEED_LIMIT, "10"},
      {ConfigName::SYNOD_MAX_MISSED_HEARTBEATS, "3"},
      {ConfigName::PERIPHERAL_MAX_DISCONNECT_TIME_SECONDS, "10"},
      {ConfigName::HUB_SYNOD_MIN_ACCESS_CHECK_TIME_MILLISECONDS, "500"},
      {ConfigName::QUARN_SETUP_MODE_TIMEOUT_SECONDS, "60"},
      {ConfigName::PERIPHERAL_LIMITED_STATUS_CHANGE_REPORTING, "1"},
  };
  std::lock_guard<std::mutex> lock(mMutex);
  // Entries whose keys are not in the table keep their values.
  for (const auto& entry : kDefaults) mValues[ConfigNameToString(entry.first)] = entry.second;
  // One step covers the whole batch. As the lock is still held, another thread sees none of the
  // defaults or all of them.
  mGeneration.fetch_add(1, std::memory_order_release);
}

// The text is copied out under the lock; a reference into the map could be changed or erased by
// another thread once the lock is gone.
Status Configuration::GetConfigValue(ConfigName name, std::string& value) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mValues.find(ConfigNameToString(name));
  if (it == mValues.end()) return Status::NOT_FOUND;
  value = it->second;
  return Status::OK;
}

// The result starts as the default and GetConfigValue leaves it alone on NOT_FOUND, which is why
// the status can be ignored. An entry stored with empty text counts as found and comes back empty.
std::string Configuration::GetConfigValueAsString(ConfigName name, const std::string& defaultValue) const {
  std::string value = defaultValue;
  (void)GetConfigValue(name, value);
  return value;
}

// The default stands in only for a missing entry. Text that is present goes to Utils::Parse
// whatever it holds, and that result is returned.
unsigned Configuration::GetConfigValueAsUInt32(ConfigName name, const unsigned& defaultValue) const {
  std::string value;
  if (GetConfigValue(name, value) != Status::OK) return defaultValue;
  return Utils::Parse<unsigned>(value);
}

// The inner block ends the lock before the logger is called. The mutex is not recursive, so a call
// back into this object from there would deadlock if it were still held.
void Configuration::SetConfigValue(ConfigName name, const std::string& value) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mValues[ConfigNameToString(name)] = value;
    // Starting from 0, SetupDefaults makes this 1 and the next store 2. A caching reader should
    // take the number before the values: a store in between then shows up as a difference later.
    mGeneration.fetch_add(1, std::memory_order_release);
  }
  if (name == ConfigName::LOG_LEVEL) (void)Logger::SetLogLevel(value);
}

// The key is not checked against the known names. "ConfigName::HUB_TYPE" replaces what readers of
// HUB_TYPE get, while plain "HUB_TYPE" becomes a separate entry that no ConfigName reaches.
void Configuration::SetConfigValueByKey(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mMutex);
  mValues[key] = value;
  mGeneration.fetch_add(1, std::memory_order_release);
}

// Removal does not bring a built-in default back: later reads give NOT_FOUND or the caller's own
// default. Removing an absent entry changes nothing but still advances the generation.
void Configuration::RemoveConfigValue(ConfigName name) {
  std::lock_guard<std::mutex> lock(mMutex);
  mValues.erase(ConfigNameToString(name));
  mGeneration.fetch_add(1, std::memory_order_release);
}

std::map<std::string, std::string> Configuration::Snapshot() const {
  std::lock_guard<std::mutex> lock(mMutex);
  // The member map has another comparator type, so it can't be copied directly and is rebuilt from
  // its range. Both comparators order strings alike.
  return std::map<std::string, std::string>(mValues.begin(), mValues.end());
}

// Walks a copy, so the mutex is free while the lines are written and a store made meanwhile does
// not appear in this listing.
void Configuration::LogConfigs() const {
  for (const auto& entry : Snapshot()) {
    LOG_INFO("Configuration::LogConfigs(): name=%s, value=%s", entry.first.c_str(), entry.second.c_str());
  }
}

}  // namespace velto
