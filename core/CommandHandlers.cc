#include "core/CommandHandlers.h"

#include <json-c/json.h>

#include <cstring>
#include <string>
#include <utility>

#include "core/Logger.h"

namespace velto {
namespace CommandHandlers {
namespace {

const char* JsonText(json_object* object) {
  return json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN);
}

// The settings that name where the hub reads, writes and deletes files. The service may tune
// the hub, but it must not steer its file access, so these stay as the deployment set them.
bool IsLocalPathSetting(const char* key) {
  static const ConfigName kPaths[] = {ConfigName::PROFILE_PATH, ConfigName::OTA_WORKING_PATH,
                                      ConfigName::SOFT_HUB_SETUP_PATH};
  for (ConfigName path : kPaths)
    if (std::strcmp(key, ConfigNameToString(path)) == 0) return true;
  return false;
}

// A configuration value arrives as text; plain numbers and booleans are taken as their text.
bool IsScalar(json_object* value) {
  return json_object_is_type(value, json_type_string) || json_object_is_type(value, json_type_int) ||
         json_object_is_type(value, json_type_double) || json_object_is_type(value, json_type_boolean);
}

}  // namespace

Status SetConfigValues(Configuration& configuration, json_object* arguments) {
  if (!json_object_is_type(arguments, json_type_array)) {
    LOG_ERROR("CommandExecutor::SET_CONFIG_VALUES(%s): missing config values", JsonText(arguments));
    return Status::INVALID_PARAM;
  }
  const size_t count = json_object_array_length(arguments);
  for (size_t i = 0; i < count; ++i) {
    json_object* element = json_object_array_get_idx(arguments, i);
    json_object* name = nullptr;
    if (!json_object_is_type(element, json_type_object) || !json_object_object_get_ex(element, "name", &name) ||
        !json_object_is_type(name, json_type_string)) {
      LOG_ERROR("CommandExecutor::SET_CONFIG_VALUES(%s): missing config name", JsonText(element));
      continue;
    }
    json_object* value = nullptr;
    if (!json_object_object_get_ex(element, "value", &value) || !IsScalar(value)) {
      LOG_ERROR("CommandExecutor::SET_CONFIG_VALUES(%s): missing config value", JsonText(element));
      continue;
    }
    const char* key = json_object_get_string(name);
    if (IsLocalPathSetting(key)) {
      LOG_ERROR("CommandExecutor::SET_CONFIG_VALUES(%s): path settings can't be set remotely", JsonText(element));
      continue;
    }
    // Stored by key text as given: a text that names no setting creates an entry nothing reads.
    configuration.SetConfigValueByKey(key, json_object_get_string(value));
  }
  configuration.LogConfigs();
  return Status::OK;
}

Status SetLogLevel(Configuration& configuration, json_object* arguments) {
  json_object* level = nullptr;
  if (!json_object_is_type(arguments, json_type_object) || !json_object_object_get_ex(arguments, "level", &level) ||
      !json_object_is_type(level, json_type_string)) {
    LOG_ERROR("CommandExecutor::SET_LOG_LEVEL(%s): missing log level", JsonText(arguments));
    return Status::INVALID_PARAM;
  }
  const std::string name = json_object_get_string(level);
  const Status status = Logger::SetLogLevel(name) == Status::OK ? Status::OK : Status::INVALID_PARAM;
  // Stored even when unknown, and applied once more through the configuration (no effect then).
  configuration.SetConfigValue(ConfigName::LOG_LEVEL, name);
  return status;
}

Status LogBleStats(const std::weak_ptr<IBleStatsSource>& source) {
  auto target = source.lock();
  if (!target) {
    LOG_WARNING("CommandExecutor::LOG_BLE_STATS(): no peripheral manager");
    return Status::NOT_FOUND;
  }
  target->LogBleStats();
  return Status::OK;
}

void RegisterConfigurationCommands(CommandExecutor& executor, std::shared_ptr<Configuration> configuration) {
  executor.RegisterCommand(CommandName::SET_LOG_LEVEL, [configuration](json_object* arguments) {
    return SetLogLevel(*configuration, arguments);
  });
  executor.RegisterCommand(CommandName::SET_CONFIG_VALUES, [configuration](json_object* arguments) {
    return SetConfigValues(*configuration, arguments);
  });
}

void RegisterLogBleStats(CommandExecutor& executor, std::weak_ptr<IBleStatsSource> source) {
  executor.RegisterCommand(CommandName::LOG_BLE_STATS,
                           [source = std::move(source)](json_object*) { return LogBleStats(source); });
}

}  // namespace CommandHandlers
}  // namespace velto
