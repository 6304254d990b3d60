// Feeds arbitrary JSON text as the arguments of the remote configuration commands the run
// loop registers (SET_CONFIG_VALUES, SET_LOG_LEVEL), as the service sends them. Beyond "no
// crash": arguments of the wrong shape are refused with INVALID_PARAM, and the path settings
// never change, whatever the arguments say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/CommandHandlers.h"
#include "core/Configuration.h"
#include "core/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  velto::JsonPtr arguments = velto::Json::Parse(text);

  auto configuration = std::make_shared<velto::Configuration>();
  configuration->SetupDefaults();
  configuration->SetConfigValue(velto::ConfigName::SOFT_HUB_SETUP_PATH, "/setup/");
  configuration->SetConfigValue(velto::ConfigName::OTA_WORKING_PATH, "/ota/");

  const velto::Status values = velto::CommandHandlers::SetConfigValues(*configuration, arguments.get());
  if (!json_object_is_type(arguments.get(), json_type_array) && values != velto::Status::INVALID_PARAM) abort();
  (void)velto::CommandHandlers::SetLogLevel(*configuration, arguments.get());

  if (configuration->GetConfigValueAsString(velto::ConfigName::SOFT_HUB_SETUP_PATH, "") != "/setup/" ||
      configuration->GetConfigValueAsString(velto::ConfigName::OTA_WORKING_PATH, "") != "/ota/")
    abort();
  return 0;
}
