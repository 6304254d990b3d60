/*
 * Keeps handlers in a map keyed by text and runs them on request. Registration turns the enum into
 * its key through CommandNameToString(), while execution looks up the received text directly, so
 * both sides depend on the same strings.
 */
#include "core/CommandExecutor.h"

#include <json-c/json.h>

#include <utility>

#include "core/Logger.h"

namespace velto {

const char* CommandNameToString(CommandName name) {
  // The order must follow the enum values, which serve as the index.
  static const char* const kKeys[kCommandNameCount] = {
      "CommandName::SET_CONFIG_VALUES",
      "CommandName::SET_LOG_LEVEL",
      "CommandName::OTA",
      "CommandName::SET_HUB_PERIPHERAL_MODE",
      "CommandName::LOG_BLE_STATS",
      "CommandName::PROBE_CONNECTION",
      "CommandName::LIMITED_TIME_RSSI_REPORTING",
  };
  const unsigned index = static_cast<unsigned>(name);
  return index < kCommandNameCount ? kKeys[index] : "unknown command name";
}

void CommandExecutor::RegisterCommand(CommandName name, CommandHandler handler) {
  mCommands[CommandNameToString(name)] = std::move(handler);
}

void CommandExecutor::UnregisterCommand(CommandName name) { mCommands.erase(CommandNameToString(name)); }

bool CommandExecutor::IsRegistered(CommandName name) const {
  return mCommands.count(CommandNameToString(name)) != 0;
}

// The prefix is part of the key: "CommandName::OTA" can match, plain "OTA" gives NOT_FOUND.
Status CommandExecutor::ExecuteCommand(const std::string& name, json_object* arguments) {
  Status status = Status::NOT_FOUND;
  auto it = mCommands.find(name);
  // An empty handler counts as not found; calling it would throw std::bad_function_call.
  if (it != mCommands.end() && it->second) {
    // Run a copy: the handler may replace or remove its own registration.
    CommandHandler handler = it->second;
    status = handler(arguments);
  }
  LOG_INFO("CommandExecutor::ExecuteCommand(%s, %s): status=%s", name.c_str(),
           arguments != nullptr ? json_object_to_json_string_ext(arguments, JSON_C_TO_STRING_PLAIN) : "",
           StatusToString(status));
  return status;
}

}  // namespace velto
