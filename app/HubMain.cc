#include "app/HubMain.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "app/HubOptions.h"
#include "app/NotificationHandler.h"
#include "app/StatusView.h"
#include "app/StopSignals.h"
#include "core/Endpoints.h"
#include "core/Tavlo.h"
#include "core/TavloVersion.h"
#include "core/Utils.h"
#include "softhub/SoftHubSetup.h"

using velto::Account;
using velto::ConfigName;
using velto::SoftHubSetup;
using velto::Status;
using velto::StatusToString;
using velto::Tavlo;

namespace {

// The association store knows only the stream host; a stream service on another port than 443
// (a test bed, a private deployment) is named by this variable.
constexpr const char* kSynodPortVariable = "TAVLO_SYNOD_PORT";

// An account for the stored association. Without a port override it is the store's plain
// account (port 443); with one it is built from an access document naming host and port, the
// one form of the account record that carries a port.
std::shared_ptr<Account> MakeAccount(const SoftHubSetup& setup, const std::string& port) {
  if (port.empty())
    return std::make_shared<Account>(setup.GetAccountId(), setup.GetDeviceId(), setup.GetSynodHost());

  json_object* document = json_object_new_object();
  json_object* hosts = json_object_new_array();
  json_object* host = json_object_new_object();
  json_object_object_add(host, "type", json_object_new_string("socket"));
  json_object_object_add(host, "host", json_object_new_string(setup.GetSynodHost().c_str()));
  json_object_object_add(host, "port", json_object_new_string(port.c_str()));
  json_object_array_add(hosts, host);
  json_object_object_add(document, "synodHosts", hosts);
  json_object* tokens = json_object_new_array();
  json_object* token = json_object_new_object();
  json_object* client = json_object_new_object();
  json_object_object_add(client, "type", json_object_new_string("softHub"));
  json_object_object_add(client, "deviceId", json_object_new_string(setup.GetDeviceId().c_str()));
  json_object_object_add(token, "client", client);
  json_object_array_add(tokens, token);
  json_object_object_add(document, "tokens", tokens);
  const std::string text = json_object_to_json_string_ext(document, JSON_C_TO_STRING_PLAIN);
  json_object_put(document);
  return std::make_shared<Account>(setup.GetAccountId(), text);
}

int RunSetupOnly(SoftHubSetup& setup, const std::string& apiBaseUrl) {
  if (setup.Load() == Status::OK) return 0;
  const Status status = setup.Setup(apiBaseUrl, nullptr);
  if (status != Status::OK) {
    fprintf(stderr, "Error setting up soft hub status=%s \n", StatusToString(status));
    return -1;
  }
  return 0;
}

int RunHub(SoftHubSetup& setup, std::map<ConfigName, std::string>& overrides) {
  const Status loaded = setup.Load();
  if (loaded != Status::OK) {
    fprintf(stderr, "Error loading up soft hub configs status=%s \n", StatusToString(loaded));
    return -1;
  }

  const std::string port = velto::Endpoints::GetEnv(kSynodPortVariable);
  if (!port.empty() && !velto::app::IsValidPort(port)) {
    fprintf(stderr, "Error in %s: [%s] is not a port number \n", kSynodPortVariable, port.c_str());
    return -1;
  }

  overrides[ConfigName::SYNOD_HOST] = setup.GetSynodHost();
  if (!port.empty()) overrides[ConfigName::SYNOD_PORT] = port;
  std::string& hubType = overrides[ConfigName::HUB_TYPE];
  const char* storedType = static_cast<int>(setup.GetHubType()) == 4 ? "ENTERPRISE" : "CONSUMER";
  if (hubType != storedType) hubType = storedType;

  auto account = MakeAccount(setup, port);
  auto handler = std::make_shared<velto::app::NotificationHandler>();
  std::function<Status(short)> command = [](short) { return Status::FAIL; };

  {
    // Only the run itself turns SIGINT/SIGTERM into a clean stop; earlier, while waiting for
    // the internet or loading the association, their default effect is the right one.
    velto::app::StopSignalWatcher watcher([] { Tavlo::Stop(); });
    (void)Tavlo::Run(overrides, account, handler, command);
  }
  return Tavlo::sHubRunResultType;
}

}  // namespace

int hubMain(int argc, const char** argv) {
  // The two long options stand apart from the hub's own command line.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    printf("tavlo %s\n", TAVLO_VERSION);
    return 0;
  }
  if (velto::app::WantsStatus(argc, argv)) {
    velto::app::StatusOptions options;
    if (!velto::app::ParseStatusCommandLine(argc, argv, options, stderr)) return -1;
    return velto::app::RunStatusCommand(options, stdout, stderr, velto::Utils::GetCurrentTimeMillis());
  }

  velto::app::CommandLine commandLine;
  if (!velto::app::ParseCommandLine(argc, argv, commandLine)) return -1;

  velto::app::WaitForInternet(velto::Endpoints::InternetProbeUrl(), [] { sleep(1); });

  // The executable knows only the production service; TAVLO_API_URL points it elsewhere.
  const std::string apiBaseUrl = velto::Endpoints::ApiBaseUrl();

  auto overrides = velto::app::BuildOverrides(commandLine, velto::app::GetHWInfo());
  const auto hubType = static_cast<SoftHubSetup::HubType>(velto::app::SetupHubType(overrides));
  SoftHubSetup setup(overrides[ConfigName::SOFT_HUB_SETUP_PATH], hubType);

  if (commandLine.setupOnly) return RunSetupOnly(setup, apiBaseUrl);
  return RunHub(setup, overrides);
}
