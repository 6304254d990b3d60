// The account-less run for host applications: the hub finds (or makes) its own association in
// SOFT_HUB_SETUP_PATH and runs for the account that association yields.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/Endpoints.h"
#include "core/Logger.h"
#include "core/Tavlo.h"
#include "core/TavloInternal.h"
#include "core/Utils.h"
#include "softhub/SoftHubSetup.h"

namespace velto {

namespace {

using Callback = std::shared_ptr<Tavlo::INotificationCallback>;
using CompleteReason = Tavlo::INotificationCallback::CompleteReason;

// Code the product passes to the command function when the service no longer knows the hub.
constexpr short kAssociationNeededCode = -100;

void Complete(const Callback& callback, CompleteReason reason) {
  if (callback) callback->RunComplete(reason);
}

// Creates every level of |path| (which ends in "/") that does not exist, owner-only: the
// directory holds the hub's private key. Existing directories are taken as they are.
bool CreateSetupPath(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string level = path.substr(0, slash);
    struct stat info {};
    if (stat(level.c_str(), &info) != 0) {
      if (mkdir(level.c_str(), 0700) == 0) continue;
      if (errno != EEXIST || stat(level.c_str(), &info) != 0) {
        const int error = errno;
        LOG_ERROR("Tavlo::Run(): cannot create setup directory [%s] : %s", level.c_str(), strerror(error));
        errno = error;
        return false;
      }
    }
    if (!S_ISDIR(info.st_mode)) {
      LOG_ERROR("Tavlo::Run(): setup path [%s] not a dir", level.c_str());
      errno = ENOTDIR;
      return false;
    }
  }
  return true;
}

SoftHubSetup::HubType SetupHubTypeFor(const std::map<ConfigName, std::string>& overrides) {
  auto it = overrides.find(ConfigName::HUB_TYPE);
  const std::string value = it == overrides.end() ? std::string() : it->second;
  int type = 1;
  if (value == "ENTERPRISE")
    type = 2;
  else if (value == "SELF_AWARE_CONSUMER")
    type = 5;
  else if (value == "SELF_AWARE_ENTERPRISE")
    type = 6;
  return static_cast<SoftHubSetup::HubType>(type);
}

CompleteReason ReasonForFailedSetup(Status status) {
  if (Tavlo::sHubRunResultType == 3) return CompleteReason::ASSOCIATION_REMOVED;
  if (status == Status::SERVICE_ISSUE) return CompleteReason::SERVICE_ISSUE;
  if (status == Status::NOT_SUPPORTED) return CompleteReason::NOT_SUPPORTED;
  return CompleteReason::ASSOCIATION_FAILED;
}

// Loads the association in |setup| or, when there is none, performs it; the host hears the
// association id so that its owner can confirm the hub.
// A Stop() during the association ends it (|stop| is the run's stop request).
Status LoadOrAssociate(SoftHubSetup& setup, const std::string& apiBaseUrl, const Callback& callback, StopFlag& stop) {
  if (setup.Load() == Status::OK) return Status::OK;
  setup.SetService(Tavlo::sService);
  setup.SetStopFlag(&stop);
  return setup.Setup(apiBaseUrl, [callback](const std::string& associationId) {
    if (callback) callback->SecureHubAssociationNeeded(associationId);
  });
}

// The overrides the run gets: the normalised setup path, and no SERVICE for the production
// service (the stream host then comes from the account or the default).
std::map<ConfigName, std::string> RunOverrides(const std::map<ConfigName, std::string>& overrides,
                                               const std::string& path) {
  std::map<ConfigName, std::string> copy = overrides;
  copy[ConfigName::SOFT_HUB_SETUP_PATH] = path;
  if (Tavlo::sService == 0) copy.erase(ConfigName::SERVICE);
  return copy;
}

// The store knows only the stream host: a host that names the stream port (a private
// deployment, a test bed) has the account use it.
std::string StreamPort(const std::map<ConfigName, std::string>& overrides) {
  auto port = overrides.find(ConfigName::SYNOD_PORT);
  return port != overrides.end() && !port->second.empty() ? port->second : "443";
}

}  // namespace

Status Tavlo::Run(const std::map<ConfigName, std::string>& overrides, const Callback& callback) {
  auto pathEntry = overrides.find(ConfigName::SOFT_HUB_SETUP_PATH);
  if (pathEntry == overrides.end()) {
    Complete(callback, CompleteReason::NO_SETUP_PATH);
    return static_cast<Status>(1);
  }

  // The run is claimed before the association, so a Stop() while it talks to the service is
  // kept. Every end before the loop gives the claim back before the host hears of the end.
  if (!BeginRun()) return Status::ALREADY;
  auto endBeforeLoop = [&callback](CompleteReason reason, Status result) {
    EndRun();
    Complete(callback, reason);
    return result;
  };
  // Stopped while associating: the loop never starts.
  auto stopped = [] {
    if (!RunStopFlag().IsRaised()) return false;
    LOG_INFO("Tavlo::Run(): stopped during the association");
    return true;
  };

  ClearInitialized();
  // A host run always serves the production service, whatever SERVICE holds.
  sService = 0;
  const std::string apiBaseUrl = Endpoints::ApiBaseUrl();

  std::string path = pathEntry->second;
  if (path.empty() || path.back() != '/') path.push_back('/');
  if (!CreateSetupPath(path)) return endBeforeLoop(CompleteReason::SETUP_PATH_ERROR, static_cast<Status>(1));

  const SoftHubSetup::HubType hubType = SetupHubTypeFor(overrides);
  auto legion = overrides.find(ConfigName::SELF_AWARE_LEGION_COUNT);

  if (legion == overrides.end() || legion->second.empty()) {
    SoftHubSetup setup(path, hubType);
    const Status status = LoadOrAssociate(setup, apiBaseUrl, callback, RunStopFlag());
    if (stopped()) return endBeforeLoop(CompleteReason::STOPPED, static_cast<Status>(sHubRunResultType));
    if (status != Status::OK) return endBeforeLoop(ReasonForFailedSetup(status), Status::OK);

    auto runOverrides = RunOverrides(overrides, path);
    std::string& type = runOverrides[ConfigName::HUB_TYPE];
    const char* storedType = static_cast<int>(setup.GetHubType()) == 2 ? "ENTERPRISE" : "CONSUMER";
    if (type != storedType) type = storedType;

    auto account =
        std::make_shared<Account>(setup.GetAccountId(), setup.GetDeviceId(), setup.GetSynodHost(), StreamPort(overrides));
    const std::string associationId = setup.GetAssociationId();
    auto command = [callback, associationId](short code) {
      if (code != kAssociationNeededCode) return Status::FAIL;
      QueueSynodStop();
      if (callback) callback->SecureHubAssociationNeeded(associationId);
      return Status::OK;
    };
    return RunClaimed(runOverrides, account, callback, command);
  }

  // A legion: several soft hubs, one directory each, served through the first one's account.
  const unsigned count = Utils::Parse<unsigned>(legion->second);
  std::string accountId, deviceId, synodHost;
  for (unsigned i = 0; i < count; ++i) {
    SoftHubSetup setup(path + Utils::ToString(i) + "/", hubType);
    const Status status = LoadOrAssociate(setup, apiBaseUrl, callback, RunStopFlag());
    if (stopped()) return endBeforeLoop(CompleteReason::STOPPED, static_cast<Status>(sHubRunResultType));
    if (status != Status::OK) return endBeforeLoop(ReasonForFailedSetup(status), Status::OK);
    if (i == 0) {
      accountId = setup.GetAccountId() + ":" + setup.GetDeviceId();
      deviceId = setup.GetDeviceId();
      synodHost = setup.GetSynodHost();
    }
  }
  auto account = std::make_shared<Account>(accountId, deviceId, synodHost, StreamPort(overrides));
  auto command = [](short code) {
    if (code != kAssociationNeededCode) return Status::FAIL;
    QueueSynodStop();
    return Status::OK;
  };
  return RunClaimed(RunOverrides(overrides, path), account, callback, command);
}

}  // namespace velto
