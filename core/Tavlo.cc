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
#include <vector>

#include "core/CommandExecutor.h"
#include "core/CommandHandlers.h"
#include "core/ConnectivityManager.h"
#include "core/DeviceProfile.h"
#include "core/Endpoints.h"
#include "core/EventTask.h"
#include "core/Logger.h"
#include "core/TavloInternal.h"
#include "core/TavloStatusReporter.h"
#include "core/TavloVersion.h"
#include "ota/DeviceUpdater.h"
#include "peripherals/IBlueToothAdapter.h"
#include "peripherals/LinuxBluetoothAdapter.h"
#include "peripherals/PeripheralManager.h"
#include "softhub/IProduct.h"
#include "softhub/LinuxBluetoothPeripheral.h"
#include "wifisetup/SetupModeManager.h"

// The run loop: creates every component on the calling thread, runs the main loop until Stop(),
// then takes everything down again. The order matters in both directions: settings are complete
// (overrides, then the device profile) before any component reads them, the base exists before
// anything arms an event on it, and at shutdown every component stops while the ones it calls
// into are still alive.
namespace velto {

int Tavlo::sHubRunResultType = 0;
int Tavlo::sHubType = 0;
int Tavlo::sService = 0;

namespace {

using Callback = Tavlo::INotificationCallback;

std::atomic<bool> sRunning{false};
StopFlag sStop;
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
std::shared_ptr<DeviceProfile> sDeviceProfile;
std::shared_ptr<IProduct> sProduct;
std::shared_ptr<PeripheralManager> sPeripheralManager;
// The firmware updater: each cloud session gets it and becomes one of its delegates.
std::shared_ptr<DeviceUpdater> sDeviceUpdater;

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
class SynodStopTask : public IEventTask {
 public:
  void Run() override { TavloInternal::StopAllSessions(); }
};

}  // namespace

Status Tavlo::Run(const std::map<ConfigName, std::string>& overrides, const std::shared_ptr<Account>& account,
                  const std::shared_ptr<INotificationCallback>& callback, std::function<Status(short)> command) {
  if (!account) {
    LOG_ERROR("Tavlo::Run(): no account");
    return Status::INVALID_PARAM;
  }
  // One run at a time per process; the claim also clears the stop request.
  if (!BeginRun()) return Status::ALREADY;
  return RunClaimed(overrides, account, callback, std::move(command));
}

bool Tavlo::BeginRun() {
  if (sRunning.exchange(true)) return false;
  sStop.Clear();
  // What an earlier run (or a report before this one) left must not decide how this one ends.
  sHubRunResultType = 0;
  sHubCompleteReason = Callback::STOPPED;
  return true;
}

void Tavlo::EndRun() { sRunning = false; }

StopFlag& Tavlo::RunStopFlag() { return sStop; }

Status Tavlo::RunClaimed(const std::map<ConfigName, std::string>& overrides, const std::shared_ptr<Account>& account,
                         const std::shared_ptr<INotificationCallback>& callback, std::function<Status(short)> command) {
  // Before anything can open a TLS connection.
  const bool sslReady =
      OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                           OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG,
                       nullptr) == 1;

  // Built-in defaults first, then what the caller overrides.
  auto configuration = std::make_shared<Configuration>();
  configuration->SetupDefaults();
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    sConfiguration = configuration;
  }
  for (const auto& entry : overrides) configuration->SetConfigValue(entry.first, entry.second);

  // Create() resets the level, so the configured one is applied again.
  Logger::Create("tavlo");
  const std::string logLevel = configuration->GetConfigValueAsString(ConfigName::LOG_LEVEL, "");
  if (!logLevel.empty()) (void)Logger::SetLogLevel(logLevel);
  if (!sslReady) LOG_ERROR("Tavlo::Run(): unable to initialise OpenSSL");

  LOG_INFO("Tavlo::Run(): tavlo version %s", TAVLO_VERSION);

  LOG_INFO("Tavlo::Run(): running, OpenSSL version = %s, curl version = %s", OpenSSL_version(OPENSSL_VERSION),
           curl_version());

  // The hub is known to the service by the account's device id.
  configuration->SetConfigValue(ConfigName::HUB_ID, account->GetDeviceId());

  // The account's own stream host wins over both the configured and the derived one.
  if (configuration->GetConfigValueAsString(ConfigName::SYNOD_HOST, "").empty()) {
    const std::string service = configuration->GetConfigValueAsString(ConfigName::SERVICE, "");
    configuration->SetConfigValue(ConfigName::SYNOD_HOST, Endpoints::SynodHostForService(service));
  }
  if (!account->GetSynodHost().empty()) configuration->SetConfigValue(ConfigName::SYNOD_HOST, account->GetSynodHost());

  const std::string initialHubType = configuration->GetConfigValueAsString(ConfigName::HUB_TYPE, "");
  ApplyInitialHubType(initialHubType);

  // The profile and firmware paths are used as directory prefixes.
  std::string profilePath = configuration->GetConfigValueAsString(ConfigName::PROFILE_PATH, "");
  if (!profilePath.empty() && profilePath.back() != '/') {
    LOG_INFO("Tavlo::Run(): PROFILE_PATH doesn't end with a directory delim, fixing...");
    configuration->SetConfigValue(ConfigName::PROFILE_PATH, profilePath + "/");
  }

  // The device profile loads here, before any component reads a setting: the profile may change
  // configuration values, the hub type among them.
  auto profile = std::make_shared<DeviceProfile>(configuration);
  profile->LoadProfile(true);
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    sDeviceProfile = profile;
  }
  // A deployment's (or test's) own connectivity-check endpoint stands above the profile, which
  // would otherwise send every run's checks to the built-in host.
  for (const auto& knob : {std::make_pair("TAVLO_CHECK_HOST", ConfigName::CONNECTIVITY_CHECK_HOST),
                           std::make_pair("TAVLO_CHECK_PORT", ConfigName::CONNECTIVITY_CHECK_PORT)}) {
    const std::string value = Endpoints::GetEnv(knob.first);
    if (!value.empty()) configuration->SetConfigValue(knob.second, value);
  }

  ApplyProfileHubType(initialHubType, configuration->GetConfigValueAsString(ConfigName::HUB_TYPE, ""));

  // The loaded profile then carries this build's version and hardware texts.
  const std::string version = configuration->GetConfigValueAsString(ConfigName::HUB_VERSION, "");
  const Status versionSet = profile->SetAttributeValue(51100, std::vector<unsigned char>(version.begin(), version.end()));
  if (versionSet != Status::OK && versionSet != Status::NOT_FOUND)
    LOG_ERROR("Tavlo::Run(): unable to set tavlo version attribute status=%s", StatusToString(versionSet));
  const std::string hardware = configuration->GetConfigValueAsString(ConfigName::HARDWARE_INFO, "");
  if (!hardware.empty()) {
    const Status hardwareSet =
        profile->SetAttributeValue(51101, std::vector<unsigned char>(hardware.begin(), hardware.end()));
    if (hardwareSet != Status::OK && hardwareSet != Status::NOT_FOUND)
      LOG_ERROR("Tavlo::Run(): unable to set tavlo hardware attribute status=%s", StatusToString(hardwareSet));
  }

  configuration->LogConfigs();

  // Firmware images can't be handled without a working directory; a deployment that forgets it
  // must fail loudly at start rather than at the first update.
  const std::string otaPath = configuration->GetConfigValueAsString(ConfigName::OTA_WORKING_PATH, "");
  if (otaPath.empty()) {
    LOG_ERROR("Tavlo::Run(): OTA_WORKING_PATH not set!!!");
    // A library never ends its host's process: the host hears why and decides.
    profile.reset();
    configuration.reset();
    {
      std::lock_guard<std::mutex> lock(gStateMutex);
      sDeviceProfile.reset();
      sConfiguration.reset();
    }
    sHubRunResultType = 1;
    sRunning = false;
    if (callback) callback->RunComplete(Callback::START_FAILED);
    return Status::FAIL;
  }
  if (otaPath.back() != '/') {
    LOG_INFO("Tavlo::Run(): OTA_WORKING_PATH doesn't end with directory delim, fixing...");
    configuration->SetConfigValue(ConfigName::OTA_WORKING_PATH, otaPath + "/");
  }

  // Must precede the base: it is what makes AddTask and Stop safe from other threads.
  const int threads = evthread_use_pthreads();
  if (threads != 0) {
    LOG_ERROR("Tavlo::Run(): error evthread_use_pthreads() call %d", threads);
  } else {
    LOG_INFO("Tavlo::Run(): using multi-threaded libevent");
  }

  // The main base and the event that Stop() activates to break its loop.
  event_base* base = event_base_new();
  event* stopEvent = base != nullptr ? event_new(base, -1, 0, &OnStopEvent, base) : nullptr;
  if (stopEvent == nullptr) {
    LOG_ERROR("Tavlo::Run(): unable to create the main event base");
    if (base != nullptr) event_base_free(base);
    profile.reset();
    configuration.reset();
    {
      std::lock_guard<std::mutex> lock(gStateMutex);
      sDeviceProfile.reset();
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

  // Remote commands, with the handlers that only need the configuration.
  auto executor = CommandExecutor::Create(base);
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    sCommandExecutor = executor;
  }
  CommandHandlers::RegisterConfigurationCommands(*executor, configuration);

  // The peripheral side (daemon link, peripheral manager) and the product come up here, in that
  // order: the product talks to peripherals through the manager. |command| is the host's handler
  // for commands the product receives. The daemon link carries the hub's own peripheral role as
  // well.
  LinuxBluetoothAdapter::SetPeripheralRoleFactory(
      [base](std::shared_ptr<WebSocket> socket, std::shared_ptr<Configuration> settings) {
        return LinuxBluetoothPeripheral::Create(std::move(socket), std::move(settings), base);
      });
  auto adapter = IBlueToothAdapter::Create(base, configuration, executor);
  auto peripheralManager = PeripheralManager::Create(base, configuration, adapter, executor);
  adapter->SetListener(peripheralManager);
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    sPeripheralManager = peripheralManager;
  }
  auto product =
      IProduct::Create(base, configuration, executor, profile, account->GetAccountId(), peripheralManager, command);
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    sProduct = product;
  }
  // Without its association store the hub cannot serve as a device at all: a product that does
  // not start ends the run before the loop (the host hears START_FAILED).
  const Status productStarted = product->Start();
  const bool started = productStarted == Status::OK;
  if (!started) {
    LOG_ERROR("Unable to start specific product status=%s", StatusToString(productStarted));
    sHubRunResultType = 1;
    sHubCompleteReason = Callback::START_FAILED;
  }

  std::shared_ptr<ConnectivityManager> connectivity;
  std::shared_ptr<DeviceUpdater> updater;
  std::shared_ptr<SetupModeManager> setupModeManager;
  std::shared_ptr<TavloStatusReporter> statusReporter;
  if (started) {
    // The connectivity monitor starts after the product; a failure to start it is logged and
    // the hub runs on without connectivity events.
    connectivity = ConnectivityManager::Create(base, configuration);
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

    // Firmware updates follow connectivity (downloads wait out an outage) and the peripherals.
    std::shared_ptr<IPeripheralManager> peripherals = peripheralManager;
    HostProgressHook hostProgress;
    if (callback) {
      hostProgress = [callback](unsigned state, const std::string& deviceId, unsigned offset, unsigned total) {
        callback->OtaStatus(static_cast<Tavlo::OtaState>(state), deviceId, offset, total);
      };
    }
    updater = std::make_shared<DeviceUpdater>(base, peripherals, configuration, product, profile, connectivity,
                                              std::move(hostProgress));
    {
      std::lock_guard<std::mutex> lock(gStateMutex);
      sDeviceUpdater = updater;
    }
    connectivity->RegisterConnectivityWatcher(updater.get());
    peripheralManager->AddListener(updater);

    // Set-up-mode detection (and the Wi-Fi hand-over) listen to the peripheral manager too; the
    // account's cloud session is queued last, through the same task as any account a host adds,
    // so it starts on the running loop.
    TavloInternal::StartWifiCredentialManager(base, configuration, peripheralManager);
    std::weak_ptr<Callback> host = callback;
    setupModeManager = std::make_shared<SetupModeManager>(
        base, configuration, peripheralManager,
        [host](const std::string& deviceId, const std::string& associationId, unsigned long long version) {
          if (auto target = host.lock()) target->SetupModeDeviceDetected(deviceId, associationId, version);
        });
    peripheralManager->AddListener(setupModeManager);
    (void)AddAccount(account);
    CommandHandlers::RegisterLogBleStats(*executor, peripheralManager);

    // The status record that `tavlo --status` reads, in the data directory.
    statusReporter = TavloStatusReporter::Create(
        base, {configuration, adapter, peripheralManager, &TavloInternal::GetSessions},
        TavloStatusReporter::DirectoryOf(*configuration), TavloStatusReporter::PeriodFromEnvironment());
    statusReporter->Start();

    LOG_DEBUG("calling init done callback");
    sInitialized = true;
    if (callback) callback->InitializationComplete();
    LOG_DEBUG("starting main loop");

    // Runs until Stop(); an empty base does not end the loop (it would only spin).
    while (!sStop.IsRaised()) {
      if (gBeforeDispatch) gBeforeDispatch();
      if (event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY) < 0) {
        LOG_ERROR("Tavlo::Run(): main loop failed");
        break;
      }
    }
  }

  // Shutdown: the cloud sessions first, so nothing more is relayed; then the listeners of the
  // peripheral manager are unhooked and the product, the connectivity monitor, the firmware
  // updater and the peripheral manager stop, each while what it calls into still exists.
  // The last status record, with the final counts, says the hub stopped.
  if (statusReporter) statusReporter->Stop();
  statusReporter.reset();
  // A hand-over still running ends first, while the sessions can still release its claim.
  TavloInternal::StopWifiCredentialManager();
  TavloInternal::EndAllSessions();
  if (setupModeManager) (void)peripheralManager->DeleteListener(setupModeManager);
  setupModeManager.reset();
  product->Stop();
  if (connectivity) {
    const Status connectivityStopped = connectivity->Stop();
    if (connectivityStopped != Status::OK) {
      LOG_ERROR("Unable to stop connectivity manager status=%s", StatusToString(connectivityStopped));
    } else {
      LOG_INFO("ConnectivityManager stopped");
    }
  }
  if (updater) {
    updater->Stop();
    (void)peripheralManager->DeleteListener(updater);
  }
  // Stop() also unhooks the manager from the daemon link, which holds its listener strongly:
  // without that the two would keep each other alive.
  peripheralManager->Stop();

  // Released after everything has stopped, users before what they use; the configuration last.
  product.reset();
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    sProduct.reset();
  }
  connectivity.reset();
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    sConnectivityManager.reset();
  }
  updater.reset();
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    sDeviceUpdater.reset();
  }
  executor.reset();
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    sCommandExecutor.reset();
  }
  peripheralManager.reset();
  adapter.reset();
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    sPeripheralManager.reset();
  }
  profile.reset();
  configuration.reset();
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    sDeviceProfile.reset();
    sConfiguration.reset();
  }

  // Tasks still queued are destroyed with the base, never run.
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

  LOG_INFO("Tavlo::Run(): stopped");
  if (callback) callback->RunComplete(reason);
  return started ? static_cast<Status>(result) : Status::FAIL;
}

void Tavlo::Stop() { TavloInternal::StopRun(Callback::STOPPED); }

void TavloInternal::StopRun(Callback::CompleteReason reason) {
  LOG_INFO("Tavlo::Stop(): stopping");
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    sStop.Raise();
    sInitialized = false;
    sHubCompleteReason = reason;
    if (sMainEvent != nullptr) {
      started = true;
      event_base_loopbreak(sMainEvent);
      event_active(gStopEvent, EV_TIMEOUT, 0);
    }
  }
  // A run still associating has no loop yet; it watches the stop request itself.
  if (!started && !sRunning) LOG_WARNING("Tavlo::Stop(): not started!");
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

std::shared_ptr<DeviceProfile> GetDeviceProfile() {
  std::lock_guard<std::mutex> lock(gStateMutex);
  return sDeviceProfile;
}

event_base* GetMainEvent() {
  std::lock_guard<std::mutex> lock(gStateMutex);
  return sMainEvent;
}

std::shared_ptr<IPeripheralManager> GetPeripheralManager() {
  std::lock_guard<std::mutex> lock(gStateMutex);
  return sPeripheralManager;
}

std::shared_ptr<IProduct> GetProduct() {
  std::lock_guard<std::mutex> lock(gStateMutex);
  return sProduct;
}

std::shared_ptr<ConnectivityManager> GetConnectivityManager() {
  std::lock_guard<std::mutex> lock(gStateMutex);
  return sConnectivityManager;
}

std::shared_ptr<DeviceUpdater> GetDeviceUpdater() {
  std::lock_guard<std::mutex> lock(gStateMutex);
  return sDeviceUpdater;
}

void SetBeforeDispatchHook(std::function<void()> hook) { gBeforeDispatch = std::move(hook); }

}  // namespace TavloInternal
}  // namespace velto
