#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/Status.h"

struct event_base;
struct json_object;

// The registry of remote commands: maps a command's key text to the handler that carries it
// out. Components register while they start; the cloud session runs a command by its key text.
// Main loop thread only. Always owned through std::shared_ptr (the facade's, shared by the
// components that register).
namespace velto {

enum class CommandName : unsigned {
  SET_CONFIG_VALUES = 0,
  SET_LOG_LEVEL = 1,
  OTA = 2,
  SET_HUB_PERIPHERAL_MODE = 3,
  LOG_BLE_STATS = 4,
  PROBE_CONNECTION = 5,
  LIMITED_TIME_RSSI_REPORTING = 6,
};

constexpr unsigned kCommandNameCount = 7;

// "CommandName::SET_CONFIG_VALUES" etc.; "unknown command name" from 7 upward.
const char* CommandNameToString(CommandName name);

// A handler gets the command's arguments (may be null; borrowed for the call) and returns the
// status reported back to the service.
using CommandHandler = std::function<Status(json_object* arguments)>;

class CommandExecutor {
 public:
  // The platform's executor for the main loop's |base| (not owned; must outlive the executor).
  static std::shared_ptr<CommandExecutor> Create(event_base* base);

  virtual ~CommandExecutor() = default;
  CommandExecutor(const CommandExecutor&) = delete;
  CommandExecutor& operator=(const CommandExecutor&) = delete;

  // Stores |handler| under the key text of |name|, replacing an earlier one.
  void RegisterCommand(CommandName name, CommandHandler handler);
  // Removes the handler of |name|, if any.
  void UnregisterCommand(CommandName name);
  bool IsRegistered(CommandName name) const;

  // Runs the handler registered under |name| (a key text from the service) with |arguments|;
  // NOT_FOUND when none is. Logs the outcome at INFO. A handler may register or unregister
  // commands, itself included, while it runs.
  Status ExecuteCommand(const std::string& name, json_object* arguments);

 protected:
  CommandExecutor() = default;

 private:
  std::map<std::string, CommandHandler> mCommands;
};

}  // namespace velto
