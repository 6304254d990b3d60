#pragma once

#include <memory>

#include "core/CommandExecutor.h"
#include "core/Configuration.h"
#include "core/Status.h"

struct json_object;

// Handlers of the commands that the run loop registers itself: SET_CONFIG_VALUES,
// SET_LOG_LEVEL and LOG_BLE_STATS. Main loop thread only.
namespace velto {

// What LOG_BLE_STATS reaches: the peripheral manager, without core depending on it.
class IBleStatsSource {
 public:
  virtual ~IBleStatsSource() = default;
  virtual void LogBleStats() = 0;
};

namespace CommandHandlers {

// Stores every {"name": key text, "value": text} element of the array |arguments| in the
// configuration, skipping bad elements and the path settings; logs the whole configuration.
// INVALID_PARAM when |arguments| is not an array, else OK.
Status SetConfigValues(Configuration& configuration, json_object* arguments);

// Sets the log level from {"level": name} and stores the name as LOG_LEVEL. INVALID_PARAM when
// the level is missing or no level name (the text is stored all the same), else OK.
Status SetLogLevel(Configuration& configuration, json_object* arguments);

// Asks |source| to log its statistics. NOT_FOUND when it is gone.
Status LogBleStats(const std::weak_ptr<IBleStatsSource>& source);

// Registers SET_LOG_LEVEL, then SET_CONFIG_VALUES, bound to |configuration|.
void RegisterConfigurationCommands(CommandExecutor& executor, std::shared_ptr<Configuration> configuration);

// Registers LOG_BLE_STATS. The source is held weakly: the peripheral manager holds the executor.
void RegisterLogBleStats(CommandExecutor& executor, std::weak_ptr<IBleStatsSource> source);

}  // namespace CommandHandlers
}  // namespace velto
