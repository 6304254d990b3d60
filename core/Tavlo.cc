#include "core/Tavlo.h"

#include <curl/curl.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "core/CommandExecutor.h"
#include "core/CommandHandlers.h"
#include "core/ConnectivityManager.h"
#include "core/Endpoints.h"
#include "core/EventTask.h"
#include "core/Logger.h"
#include "core/TavloInternal.h"

// The run loop: creates every component on the calling thread in a fixed order, runs the main
// loop until Stop(), then takes everything down in a fixed order. The start-up steps (1-29) and
// the shutdown steps (1-8) are numbered below; each component that is not built yet has its
// numbered place, saying what it is created with and how it is stopped.
namespace velto {

int Tavlo::sHubRunResultType = 0;
int Tavlo::sHubType = 0;
int Tavlo::sService = 0;

namespace {

using Callback = Tavlo::INotificationCallback;

std::atomic<bool> sRunning{false};
std::atomic<bool> sStop{false};
std::atomic<bool> sInitialized{false};
std::atomic<Callback::CompleteReason> sHubCompleteReason{Callback::STOPPED};

// Stop() and GetId() come from any thread while the run creates and frees what they touch:
// this lock guards the base pointer, the stop event and the shared component pointers. It is
// never held while calling out of this file, except into libevent.
std::mutex gStateMutex;
event_base* sMainEvent = nullptr;
// Activated by Stop(). An active event survives the start of event_base_loop (which resets a
// pending loop break), so a Stop() that lands between the loop's sStop check and the dispatch
// still ends the loop.
event* gStopEvent = nullptr;
std::shared_ptr<Configuration> sConfiguration;
std::shared_ptr<CommandExecutor> sCommandExecutor;

// Tests only: runs on the loop thread between the loop's stop check and each dispatch.
std::function<void()> gBeforeDispatch;
std::shared_ptr<ConnectivityManager> sConnectivityManager;

void OnStopEvent(int /*fd*/, short /*what*/, void* base) { event_base_loopbreak(static_cast<event_base*>(base)); }

// HUB_TYPE before the profile is loaded: the self-aware variants count as their plain type.
void ApplyInitialHubType(const std::string& type) {
  if (type.empty()) return;
  if (type == "CONSUMER" || type == "SELF_AWARE_CONSUMER") {
    Tavlo::sHubType = 0;
  } else if (type == "ENTERPRISE" || type == "SELF_AWARE_ENTERPRISE") {
    Tavlo::sHubType = 1;
  } else {
    LOG_WARNING("Tavlo::Run(): unrecognized hub type %s, using default %d", type.c_str(), Tavlo::sHubType);
  }
}

// HUB_TYPE changed by the profile: only the plain types are taken.
void ApplyProfileHubType(const std::string& initial, const std::string& type) {
  if (type == initial) return;
  LOG_INFO("Tavlo::Run(): hub type changed after loading profile, initial value %s, new value %s", initial.c_str(),
           type.c_str());
  if (type == "CONSUMER") {
    Tavlo::sHubType = 0;
  } else if (type == "ENTERPRISE") {
    Tavlo::sHubType = 1;
  } else {
    LOG_WARNING("Tavlo::Run(): unrecognized hub type %s, using default %d", type.c_str(), Tavlo::sHubType);
  }
}

// Stops every cloud session (sActiveAccounts) on the main loop.
void StopAllSessions() {
  // The per-account sessions (HubSynod, kept in sActiveAccounts) are stopped here once they
  // exist: for each session: session->Stop().
}

class SynodStopTask : public IEventTask {
 public:
  void Run() override { StopAllSessions(); }
};

}  // namespace

Status Tavlo::Run(const std::map<ConfigName, std::string>& overrides, const std::shared_ptr<Account>& account,
                  const std::shared_ptr<INotificationCallback>& callback, std::function<Status(short)> command) {
  if (!account) {
    LOG_ERROR("Tavlo::Run(): no account");
    return Status::INVALID_PARAM;
  }
  // 1.
  if (sRunning.exchange(true)) return Status::ALREADY;
  sStop = false;

  // 2. Before anything can open a TLS connection.
  const bool sslReady =
      OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                           OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG,
                       nullptr) == 1;

  // 3., 4.
  auto configuration = std::make_shared<Configuration>();
  configuration->SetupDefaults();
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    sConfiguration = configuration;
  }
  for (const auto& entry : overrides) configuration->SetConfigValue(entry.first, entry.second);

  // 5. Create() resets the level, so the configured one is applied again.
  Logger::Create("tavlo");
  const std::string logLevel = configuration->GetConfigValueAsString(ConfigName::LOG_LEVEL, "");
  if (!logLevel.empty()) (void)Logger::SetLogLevel(logLevel);
  if (!sslReady) LOG_ERROR("Tavlo::Run(): unable to initialise OpenSSL");

  // 6.
  LOG_INFO("Tavlo::Run(): running, OpenSSL version = %s, curl version = %s", OpenSSL_version(OPENSSL_VERSION),
           curl_version());

  // 7.
  configuration->SetConfigValue(ConfigName::HUB_ID, account->GetDeviceId());

  // 8. The account's own stream host wins over both the configured and the derived one.
  if (configuration->GetConfigValueAsString(ConfigName::SYNOD_HOST, "").empty()) {
    const std::string service = configuration->GetConfigValueAsString(ConfigName::SERVICE, "");
    configuration->SetConfigValue(ConfigName::SYNOD_HOST, Endpoints::SynodHostForService(service));
  }
  if (!account->GetSynodHost().empty()) configuration->SetConfigValue(ConfigName::SYNOD_HOST, account->GetSynodHost());

  // 9.
  const std::string initialHubType = configuration->GetConfigValueAsString(ConfigName::HUB_TYPE, "");
  ApplyInitialHubType(initialHubType);

  // 10.
  std::string profilePath = configuration->GetConfigValueAsString(ConfigName::PROFILE_PATH, "");
  if (!profilePath.empty() && profilePath.back() != '/') {
    LOG_INFO("Tavlo::Run(): PROFILE_PATH doesn't end with a directory delim, fixing...");
    configuration->SetConfigValue(ConfigName::PROFILE_PATH, profilePath + "/");
  }

  // 11. Device profile: DeviceProfile(configuration) and LoadProfile(true). Loading may change
  //     configuration values, HUB_TYPE among them.

  // 12.
  ApplyProfileHubType(initialHubType, configuration->GetConfigValueAsString(ConfigName::HUB_TYPE, ""));

  // 13. Profile attributes 51100 (HUB_VERSION) and 51101 (HARDWARE_INFO, when set) through
  //     DeviceProfile::SetAttributeValue; results other than OK and NOT_FOUND logged at ERROR
  //     ("unable to set tavlo version / hardware attribute").

  // 14.
  configuration->LogConfigs();

  // 15. Firmware images can't be handled without a working directory; a deployment that
  //     forgets it must fail loudly at start rather than at the first update.
  const std::string otaPath = configuration->GetConfigValueAsString(ConfigName::OTA_WORKING_PATH, "");
  if (otaPath.empty()) {
    LOG_ERROR("Tavlo::Run(): OTA_WORKING_PATH not set!!!");
    std::exit(1);
  }
  if (otaPath.back() != '/') {
    LOG_INFO("Tavlo::Run(): OTA_WORKING_PATH doesn't end with directory delim, fixing...");
    configuration->SetConfigValue(ConfigName::OTA_WORKING_PATH, otaPath + "/");
  }

  // 16. Must precede the base: it is what makes AddTask and Stop safe from other threads.
  const int threads = evthread_use_pthreads();
  if (threads != 0) {
    LOG_ERROR("Tavlo::Run(): error evthread_use_pthreads() call %d", threads);
  } else {
    LOG_INFO("Tavlo::Run(): using multi-threaded libevent");
  }

  // 17.
  event_base* base = event_base_new();
  event* stopEvent = base != nullptr ? event_new(base, -1, 0, &OnStopEvent, base) : nullptr;
  if (stopEvent == nullptr) {
    LOG_ERROR("Tavlo::Run(): unable to create the main event base");
    if (base != nullptr) event_base_free(base);
    configuration.reset();
    {
      std::lock_guard<std::mutex> lock(gStateMutex);
      sConfiguration.reset();
    }
    sRunning = false;
    if (callback) callback->RunComplete(Callback::STOPPED);
    return Status::FAIL;
  }
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    sMainEvent = base;
    gStopEvent = stopEvent;
  }
  EventTask::Initialize(base);
  EventTask::Start();

  // 18.
  auto executor = CommandExecutor::Create(base);
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    sCommandExecutor = executor;
  }
  CommandHandlers::RegisterConfigurationCommands(*executor, configuration);

  // 19. Bluetooth daemon link: IBlueToothAdapter::Create(base, configuration, executor).
  // 20. sPeripheralManager = PeripheralManager(base, configuration, adapter, executor), made the
  //     adapter's listener (SetListener).
  // 21. sProduct = IProduct::Create(base, configuration, executor, profile, account id,
  //     sPeripheralManager, command), then sProduct->Start(); failure: ERROR "Unable to start
  //     specific product status=%s" and exit status 1.
  (void)command;

  // 22. Connectivity monitor: sConnectivityManager = ConnectivityManager::Create(base,
  //     configuration), then Start(): failure ERROR "Unable to start connectivity manager
  //     status=%s" (start-up goes on), success INFO "ConnectivityManager started".
  auto connectivity = ConnectivityManager::Create(base, configuration);
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    sConnectivityManager = connectivity;
  }
  const Status connectivityStarted = connectivity->Start();
  if (connectivityStarted != Status::OK) {
    LOG_ERROR("Unable to start connectivity manager status=%s", StatusToString(connectivityStarted));
  } else {
    LOG_INFO("ConnectivityManager started");
  }

  // 23. sDeviceUpdater = DeviceUpdater(base, sPeripheralManager, configuration, sProduct,
  //     profile, sConnectivityManager, callback): appended to the connectivity watchers and
  //     added as a peripheral manager listener.
  // 24. sWifiCredentialManager = WifiCredentialManager(base, sPeripheralManager,
  //     configuration): peripheral manager listener, with a WifiCredentialManagerDelegate.
  // 25. Set-up-mode manager (local to this run): SetupModeManager(base, configuration,
  //     sPeripheralManager, callback), added as a peripheral manager listener.
  // 26. Tavlo::AddAccount(account): queues the account's cloud session.
  // 27. LOG_BLE_STATS: CommandHandlers::RegisterLogBleStats(*executor, sPeripheralManager).

  // 28.
  LOG_DEBUG("calling init done callback");
  sInitialized = true;
  if (callback) callback->InitializationComplete();
  LOG_DEBUG("starting main loop");

  // 29. Runs until Stop(); an empty base does not end the loop (it would only spin).
  while (!sStop) {
    if (gBeforeDispatch) gBeforeDispatch();
    if (event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY) < 0) {
      LOG_ERROR("Tavlo::Run(): main loop failed");
      break;
    }
  }

  // Shutdown.
  // 1.
  StopAllSessions();
  // 2. Set-up-mode manager, then Wi-Fi credential manager, removed from the peripheral manager's
  //    listeners; sWifiCredentialManager released.
  // 3. sProduct->Stop(): failure ERROR "Unable to stop specific product status=%s".
  // 4. Connectivity monitor: sConnectivityManager->Stop(): failure ERROR "Unable to stop
  //    connectivity manager status=%s", success INFO "ConnectivityManager stopped".
  const Status connectivityStopped = connectivity->Stop();
  if (connectivityStopped != Status::OK) {
    LOG_ERROR("Unable to stop connectivity manager status=%s", StatusToString(connectivityStopped));
  } else {
    LOG_INFO("ConnectivityManager stopped");
  }
  // 5. sDeviceUpdater->Stop(), the updater removed from the peripheral manager's listeners,
  //    then sPeripheralManager->Stop().

  // 6. Released in this order: product, connectivity monitor, device updater, command
  //    executor, peripheral manager, configuration.
  connectivity.reset();
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    sConnectivityManager.reset();
  }
  executor.reset();
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    sCommandExecutor.reset();
  }
  configuration.reset();
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    sConfiguration.reset();
  }

  // 7. Tasks still queued are destroyed with the base, never run.
  EventTask::Stop();
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    event_free(gStopEvent);
    gStopEvent = nullptr;
    sMainEvent = nullptr;
  }
  EventTask::FreeBase();
  const int result = sHubRunResultType;
  const Callback::CompleteReason reason = sHubCompleteReason;
  sRunning = false;

  // 8.
  LOG_INFO("Tavlo::Run(): stopped");
  if (callback) callback->RunComplete(reason);
  return static_cast<Status>(result);
}

void Tavlo::Stop() {
  LOG_INFO("Tavlo::Stop(): stopping");
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    sStop = true;
    sInitialized = false;
    sHubCompleteReason = Callback::STOPPED;
    if (sMainEvent != nullptr) {
      started = true;
      event_base_loopbreak(sMainEvent);
      event_active(gStopEvent, EV_TIMEOUT, 0);
    }
  }
  if (!started) LOG_WARNING("Tavlo::Stop(): not started!");
}

std::string Tavlo::GetId() {
  auto configuration = TavloInternal::GetConfiguration();
  if (!configuration) return std::string();
  return configuration->GetConfigValueAsString(ConfigName::HUB_ID, "");
}

void Tavlo::ClearInitialized() { sInitialized = false; }

bool Tavlo::IsInitialized() { return sInitialized; }

void Tavlo::QueueSynodStop() {
  const Status status = EventTask::AddTask(std::make_unique<SynodStopTask>());
  if (status != Status::OK) LOG_ERROR("Tavlo::SynodStop(): unable to add event task status=%s", StatusToString(status));
}

namespace TavloInternal {

std::shared_ptr<Configuration> GetConfiguration() {
  std::lock_guard<std::mutex> lock(gStateMutex);
  return sConfiguration;
}

std::shared_ptr<CommandExecutor> GetCommandExecutor() {
  std::lock_guard<std::mutex> lock(gStateMutex);
  return sCommandExecutor;
}

event_base* GetMainEvent() {
  std::lock_guard<std::mutex> lock(gStateMutex);
  return sMainEvent;
}

void SetBeforeDispatchHook(std::function<void()> hook) { gBeforeDispatch = std::move(hook); }

}  // namespace TavloInternal
}  // namespace velto
