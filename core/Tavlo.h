#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Account.h"
#include "core/ConfigName.h"
#include "core/Status.h"
#include "core/TavloExport.h"
#include "wifisetup/SetupWifiState.h"
#include "wifisetup/WifiSSIDEntry.h"

// The hub facade: static operations through which the executable or a host application runs
// and stops the whole hub. Run() is called on the thread that becomes the main loop thread
// and returns only when the hub has stopped; Stop() may be called from any thread.
//
// Installed with the shared library: this header and the ones it includes are the whole
// interface a host sees, so they include nothing of the hub's internals (those are in
// core/TavloInternal.h).
namespace velto {

class StopFlag;

class TAVLO_EXPORT Tavlo {
 public:
  enum OtaState { OTA_START = 0, OTA_PROGRESS = 1, OTA_END = 2 };

  // The host's report on the soft hub association (see SecureHubAssociationCompleted).
  enum AssociationStatus { ASSOCIATION_OK = 1, ASSOCIATION_ERROR = 2, ASSOCIATION_DELETED = 3 };

  // Implemented by the host, owned by it through a shared pointer. Called on the main loop.
  class INotificationCallback {
   public:
    enum CompleteReason {
      STOPPED = 0,
      NO_SETUP_PATH = 1,
      UNHANDLED_SERVICE = 2,
      SETUP_PATH_ERROR = 3,
      ASSOCIATION_FAILED = 4,
      ASSOCIATION_REMOVED = 5,
      SERVICE_ISSUE = 6,
      NOT_SUPPORTED = 7,
      // The run could not start (no OTA_WORKING_PATH, or the product did not start); Run returns
      // FAIL and sHubRunResultType is 1.
      START_FAILED = 8,
      // The hub installed a new device profile and stopped to take it up: start it again.
      PROFILE_INSTALLED = 9,
    };

    virtual ~INotificationCallback() = default;
    virtual void InitializationComplete() = 0;
    virtual void RunComplete(CompleteReason reason) = 0;
    virtual void OtaStatus(OtaState state, const std::string& deviceId, unsigned offset, unsigned total) = 0;
    virtual void SecureHubAssociationNeeded(const std::string& associationId) = 0;
    virtual void SetupModeDeviceDetected(const std::string& deviceId, const std::string& associationId,
                                         unsigned long long profileVersion) = 0;
  };

  // Runs the hub for one account. ALREADY when a run is in progress; FAIL when the hub could not
  // start (RunComplete(START_FAILED), sHubRunResultType 1); otherwise, once the loop has ended,
  // the value of sHubRunResultType. Each run starts with a result of 0 and the reason STOPPED.
  static Status Run(const std::map<ConfigName, std::string>& overrides, const std::shared_ptr<Account>& account,
                    const std::shared_ptr<INotificationCallback>& callback, std::function<Status(short)> command);

  // For host applications: loads or performs the soft hub association in SOFT_HUB_SETUP_PATH,
  // then runs the hub for the account it yields.
  static Status Run(const std::map<ConfigName, std::string>& overrides,
                    const std::shared_ptr<INotificationCallback>& callback);

  // Asks the loop to end. Never lost, whatever the loop is doing when it arrives.
  static void Stop();

  // HUB_ID, or "" when there is no configuration or no such entry.
  static std::string GetId();

  // Cloud accounts, one session each. Any thread: each queues its work for the main loop and
  // returns at once; refused (SHUTDOWN, false) before Run has started its loop and after it.
  // Adds the account's session (an account already served takes the new data instead).
  static Status AddAccount(const std::shared_ptr<Account>& account);
  // Queues the update: the served account of the same id takes the new data (an account not
  // served is logged and left alone on the main loop). True when queued.
  static bool UpdateAccount(const std::shared_ptr<Account>& account);
  // Queues the removal: the account's session stops and is dropped (an account not served is
  // logged and left alone on the main loop). True when queued.
  static bool RemoveAccount(const std::string& accountId);

  // Wi-Fi set-up of another hub nearby (one operation at a time). Any thread: each queues its
  // work for the main loop and returns the queuing status (SHUTDOWN outside a run). The outcome
  // arrives through |onState| on the main loop: 0 started, 1 target seen, 2 connected, 3 done,
  // 4 cancelled, 5 to 8 timed out, 9 failed (also when the operation could not start), and the
  // target's own progress reports with their top bit flipped. |onResult| sends a payload to an
  // attribute of the target through the service (hub id, attribute id, "attribute_write", hex
  // value) and returns whether it went out; it must not block the loop for long.
  using SetupWifiState = ::velto::SetupWifiState;
  using WifiStateCallback = std::function<void(const std::string&, SetupWifiState)>;
  using WifiResultCallback = std::function<bool(const std::string&, int, const std::string&, const std::string&)>;
  using WifiListCallback = std::function<void(const std::string&, const std::vector<WifiSSIDEntry>&)>;
  static Status SendWifiCredentialToHub(const std::string& hubId, const std::string& ssid, const std::string& password,
                                        WifiStateCallback onState, WifiResultCallback onResult);
  // The target's networks arrive through |onList| right before |onState| reports 3.
  static Status GetWifiSSIDListFromHub(const std::string& hubId, WifiStateCallback onState,
                                       WifiResultCallback onResult, WifiListCallback onList);
  static Status CancelSendWifiCredentialToHub(const std::string& hubId);
  static Status CancelGetWifiSSIDListFromHub(const std::string& hubId);

  // The host's own user is (or stops) viewing |deviceId|: the hub keeps it connected meanwhile.
  // Any thread; queues the change; SHUTDOWN outside a run.
  static Status LocalViewingStateChange(const std::string& deviceId, bool viewing);

  // The host's report on the association. Before start-up has completed it only decides the run
  // result (ASSOCIATION_ERROR: 1, ASSOCIATION_DELETED: 3). Afterwards, on the main loop:
  // ASSOCIATION_OK starts every cloud session again; ASSOCIATION_ERROR stops the hub with
  // ASSOCIATION_FAILED; ASSOCIATION_DELETED deletes the association files and stops the hub with
  // ASSOCIATION_REMOVED. Any thread.
  static void SecureHubAssociationCompleted(AssociationStatus status);

  // Signal bars for |rssi|: below -99: 0; -99..-90: 1; -89..-80: 2; -79..-70: 3; -69..-60: 4;
  // -59..-1: 5; 0 and above (no reading): the value itself. Any thread.
  static int ConvertRSSIToBars(signed char rssi);

  static int sHubRunResultType;
  static int sHubType;
  static int sService;

 private:
  // Shared by the facade's own source files (the run loop, the account-less run, the facade
  // operations); not exported from the shared library.
  // sInitialized: set once start-up has made the initialisation callback; cleared by Stop.
  TAVLO_HIDDEN static void ClearInitialized();
  TAVLO_HIDDEN static bool IsInitialized();
  // Queues the SynodStop task, which stops every cloud session on the main loop. A refusal is
  // logged.
  TAVLO_HIDDEN static void QueueSynodStop();

  // A run is claimed (sRunning) for its whole length, association included, so that a Stop()
  // at any moment of it is kept. BeginRun() claims it and clears the stop request; false when a
  // run is in progress. EndRun() gives it back. RunStopFlag() is the stop request itself,
  // which the association flow watches before the loop exists.
  TAVLO_HIDDEN static bool BeginRun();
  TAVLO_HIDDEN static void EndRun();
  TAVLO_HIDDEN static StopFlag& RunStopFlag();
  // The first Run() overload after its claim: start-up, loop and shutdown; gives the run back.
  TAVLO_HIDDEN static Status RunClaimed(const std::map<ConfigName, std::string>& overrides,
                                        const std::shared_ptr<Account>& account,
                                        const std::shared_ptr<INotificationCallback>& callback,
                                        std::function<Status(short)> command);
};

}  // namespace velto
