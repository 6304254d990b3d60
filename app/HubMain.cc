#include "app/HubMain.h"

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

// An account for the stored association, on the stream port named by the variable when set.
std::shared_ptr<Account> MakeAccount(const SoftHubSetup& setup, const std::string& port) {
  return std::make_shared<Account>(setup.GetAccountId(), setup.GetDeviceId(), setup.GetSynodHost(),
                                   port.empty() ? "443" : port);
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
