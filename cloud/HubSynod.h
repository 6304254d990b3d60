#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cloud/IAttributeChangeHandler.h"
#include "cloud/ISynod.h"
#include "cloud/SessionStats.h"
#include "cloud/OutageSpool.h"
#include "cloud/SynodDelegate.h"
#include "core/ConnectivityManager.h"
#include "core/Json.h"
#include "core/Status.h"
#include "core/Timer.h"
#include "ota/IDeviceUpdater.h"
#include "peripherals/IPeripheralManager.h"
#include "softhub/IProduct.h"

struct event_base;
struct json_object;

// One account's cloud session: owns the account's stream client and turns what the service says
// into peripheral operations, and what peripherals and the soft hub product report into events
// for the service.
//
// It decides which devices the hub serves (the device map: the own device once logged in, the
// peripherals of the service's peripheral list, and on enterprise hubs the devices the service
// declared linkable on request), keeps the log-in state (hello, welcome, join, leave), follows the
// network, reports when the service cannot be reached, and passes every outgoing event through
// one gate (logged in; not muted for the own device).
//
// Sources by job (all one class, split so each file stays readable):
//   HubSynod.cc          construction, start/stop, network and account changes, start timer,
//                        hello/welcome/join/leave, server errors, the stop task
//   HubSynodDevices.cc   device map and visibility, peripheral list, enterprise access checks,
//                        product peripheral-list changes, the outbound gate, the waiting queue of
//                        product updates, view/claim replay queues, connection probe
//   HubSynodEvents.cc    public and private events from the service (write, ota, view, claim,
//                        mute, command, probe, added, attr_change) and the mute timer; a
//                        connection probe command runs on the session it arrived on
//   HubSynodReports.cc   reports to the service (status, attribute data, BLE stats, connection and
//                        device errors, OTA progress, claims, peripheral mode, messages to other
//                        devices), product updates, attribute-change handlers, info messages
//   HubSynodOutage.cc    riding through outages: the grace window that keeps the devices served
//                        when the stream is lost, and the spool of their events meanwhile
//
// Outages. When the stream is lost (the connection broke, its heartbeats stopped, or the network
// went down; not a Stop, an account change or an error that ends the session) the devices stay
// served, activated and connected for a grace window. Their events are spooled meanwhile
// (OutageSpool) and sent in order once the hub is logged in again and the service's peripheral
// list says which devices are still served; that ends the window. A window that runs out lets go
// of every device, as a lost stream did without one.
//
// Main loop thread only. Create through std::make_shared (timer callbacks and tasks hold weak or
// shared references); call Stop() before the last reference goes.
namespace velto {

class Account;
class CommandExecutor;
class Configuration;
class IAuthenticator;
class VSPMessage;

class HubSynod : public SynodDelegate,
                 public IPeripheralManagerListener,
                 public ConnectivityManager::IConnectivityWatcher,
                 public IProductDelegate,
                 public IDeviceUpdaterDelegate,
                 public std::enable_shared_from_this<HubSynod> {
 public:
  // Makes the stream client for the session (tests supply a fake); by default a Synod.
  using SynodFactory = std::function<std::shared_ptr<ISynod>(
      event_base* base, std::shared_ptr<Configuration> configuration, std::shared_ptr<IAuthenticator> authenticator)>;

  // Product updates held while logged out, at most this many; later ones are dropped (logged).
  static constexpr size_t kMaxWaitingUpdates = 4096;
  // Length of the grace window after a lost stream, unless TAVLO_OUTAGE_GRACE_SECONDS says
  // otherwise.
  static constexpr unsigned kDefaultGraceSeconds = 120;

  // What outages cost, for status views. The per-outage counts are those of the current outage,
  // or of the last one when none is running.
  struct OutageStats {
    bool inWindow = false;
    // Wall clock (milliseconds since the epoch) when the current or last outage began; 0 before
    // the first.
    int64_t startMillis = 0;
    uint64_t spooled = 0;
    // Dropped by the spool's bounds, for devices no longer served, or when the window ran out.
    uint64_t dropped = 0;
    uint64_t replayed = 0;
    // Events in the spool now.
    size_t held = 0;
    // Over the session's life: grace windows opened, and log-ins that ended one.
    uint64_t outages = 0;
    uint64_t reconnects = 0;
  };

  // {rssi, flags} of the last advertisement of a device the service is being asked about.
  struct LastAdvertisingData {
    int rssi = 0;
    int flags = 0;
  };
  // A viewing or claiming change the peripheral manager could not apply yet.
  struct QueuedChange {
    std::string deviceId;
    bool value = false;
  };
  using ViewData = QueuedChange;
  using ClaimData = QueuedChange;
  // Per session id, its changes in arrival order.
  using ChangeQueue = std::map<int, std::deque<QueuedChange>>;

  // |base| is the main loop (not owned, outlives the session). |deviceUpdater| may be empty (no
  // firmware updates then). |hubType| 0 consumer, 1 enterprise. Nothing connects until Start().
  HubSynod(std::shared_ptr<IPeripheralManager> peripheralManager, std::shared_ptr<IDeviceUpdater> deviceUpdater,
           event_base* base, std::shared_ptr<ConnectivityManager> connectivityManager,
           std::shared_ptr<Configuration> configuration, std::shared_ptr<CommandExecutor> commandExecutor,
           std::shared_ptr<IAuthenticator> authenticator, std::shared_ptr<IProduct> product, int hubType,
           const SynodFactory& synodFactory = SynodFactory());
  ~HubSynod() override;
  HubSynod(const HubSynod&) = delete;
  HubSynod& operator=(const HubSynod&) = delete;

  // --- Lifecycle (HubSynod.cc) ---
  // Watches the network and opens the stream when it is up. 0, or the open's result.
  int Start();
  int Stop();
  // A new account (token, host, channel): re-authenticates when only the token changed,
  // reconnects otherwise; starts a stopped session.
  void UpdateAccount(std::shared_ptr<Account> account);
  std::shared_ptr<Account> GetAccount() const;

  // SynodDelegate (HubSynod.cc, but the two event dispatchers: HubSynodEvents.cc)
  void OnMessage(const std::string& type, json_object* body) override;
  void OnHello() override;
  void OnWelcome(int seq, int sessionId, const std::string& channelId) override;
  void OnJoin(int sessionId, const std::string& type, const std::string& deviceId) override;
  void OnLeave(int sessionId, const std::string& type, const std::string& deviceId) override;
  void OnPublicMessage(int seq, int sessionId, const std::string& event, json_object* data) override;
  void OnPrivateMessage(int sessionId, const std::string& event, json_object* data) override;
  void OnEcho(json_object* body) override;
  void OnError(int code, const std::string& message, json_object* body) override;
  // Lines the stream never sent go back into the spool (HubSynodOutage.cc).
  void OnUnsentLines(const std::string& lines) override;

  // IPeripheralManagerListener. OnAdvertisement, OnAvailable, OnProbeConnection:
  // HubSynodDevices.cc; the rest: HubSynodReports.cc.
  void OnAdvertisement(const std::string& deviceId, int flags, int rssi) override;
  void OnAvailable(const std::string& deviceId, bool available, int rssi, int flags) override;
  void OnConnect(const std::string& deviceId, bool connected, int rssi, int flags) override;
  void OnUpdateVAttribute(const std::string& deviceId, unsigned attribute, const std::vector<unsigned char>& data,
                          Status status) override;
  void OnRSSI(const std::string& deviceId, int rssi) override;
  void OnProbeConnection(const std::string& deviceId, Status status) override;
  void OnBLEStats(const std::string& deviceId, double advertisingPeriodMs, double connectTimeMeanMs,
                  double connectTimeStdDevMs) override;
  void OnConnectionError(const std::string& deviceId, Status status, const std::map<int, int>& errorCounts) override;
  void OnError(const std::string& deviceId, Status status, unsigned attribute, const std::string& requestId) override;
  void OnAdvertisingCheckFail(const std::string& deviceId) override;

  // ConnectivityManager::IConnectivityWatcher (HubSynod.cc)
  void OnConnectivityChange(bool connected) override;

  // IProductDelegate. OnPeripheralListChanged: HubSynodDevices.cc; the rest: HubSynodReports.cc.
  void OnNewBarcodeScan(const std::string& text) override;
  // Logged out: QueueWaitingUpdate. Logged in: posts a task that calls SendProductUpdate.
  void OnVAttributeUpdate(const std::vector<unsigned char>& data, uint16_t channel) override;
  void OnPeripheralListChanged(bool added, const std::string& deviceId) override;

  // IDeviceUpdaterDelegate (HubSynodReports.cc)
  void OnOTAError(const std::string& deviceId, Status status, unsigned attributeId) override;
  void OnOTAProgress(unsigned state, const std::string& deviceId, unsigned offset, unsigned total) override;

  // --- The outbound gate (HubSynodDevices.cc) ---
  // Publishes |data| as event |event| about |deviceId| when logged in (and, for the own device,
  // not muted); consumes |data| in every case. The Say result, or 0 when dropped.
  int SendDeviceMessage(const std::string& deviceId, const std::string& event, JsonPtr data);

  // --- Reports and facade operations (HubSynodReports.cc) ---
  void SendDeviceError(const std::string& event, const std::string& deviceId, Status status, unsigned channelId,
                       const std::string& requestId, const std::string& extraInfo);
  Status ClaimDevice(const std::string& deviceId, unsigned short claiming);
  Status SendPeripheralModeChange(const std::string& deviceId, bool mode);
  int SendMessageToDevice(const std::string& deviceId, const std::string& event, const std::string& data);
  Status RegisterAttributeChangeHandler(int attributeId, std::shared_ptr<IAttributeChangeHandler> handler);
  int UnRegisterAttributeChangeHandler(int attributeId);

  // The "CommandName::PROBE_CONNECTION" command of this account's service (HubSynodDevices.cc):
  // probes the given device, or every device this session serves. The results are reported to
  // this session's service. NOT_ALLOWED while a probe runs.
  Status HandleProbeConnection(json_object* arguments);

  // --- Riding through outages (HubSynodOutage.cc) ---
  // The grace window's length in seconds; 0 lets go of the devices at once when the stream is
  // lost. Takes effect at the next outage.
  void SetGraceWindowSeconds(unsigned seconds) { mGraceSeconds = seconds; }
  unsigned GetGraceWindowSeconds() const { return mGraceSeconds; }
  // TAVLO_OUTAGE_GRACE_SECONDS (0 to 3600) when set and valid, else kDefaultGraceSeconds.
  static unsigned GraceSecondsFromEnvironment();
  OutageStats GetOutageStats() const;
  bool IsInGraceWindow() const { return mGraceActive; }

  // --- Inspection for tests and diagnostics (HubSynod.cc) ---
  bool IsStopped() const { return mStopped; }
  bool IsOpened() const { return mOpened; }
  bool IsLoggedIn() const { return mLoggedIn; }
  bool IsMuted() const { return mMuted; }
  int GetOwnSessionId() const { return mOwnSessionId; }
  const std::map<std::string, bool>& GetDevices() const { return mDevices; }
  const std::map<int, std::string>& GetSessions() const { return mSessions; }
  const ChangeQueue& GetViewQueue() const { return mViewQueue; }
  const ChangeQueue& GetClaimQueue() const { return mClaimQueue; }
  size_t GetWaitingUpdateCount() const { return mWaitingUpdates.size(); }
  const std::set<std::string>& GetAccessRejected() const { return mAccessRejected; }
  const std::map<std::string, LastAdvertisingData>& GetAccessPending() const { return mAccessPending; }
  const std::shared_ptr<ISynod>& GetSynod() const { return mSynod; }
  // Log-ins, event counts and the last error, for the status record.
  const SessionStats& GetStats() const { return mStats; }

 private:
  struct WaitingUpdate {
    std::vector<unsigned char> data;
    uint16_t channel = 0;
  };
  class StopTask;
  class ProbeTask;

  // --- HubSynod.cc ---
  // The own device id (the soft hub's id in the account); "" without an account.
  std::string OwnDeviceId() const;
  std::string AccountText() const;
  std::string AccountId() const;
  int OpenSynod();
  void ArmStartTimer();
  void HandleStartTimerFire();
  void HandleOwnSessionLeft();
  void HandleStopAfterError(int code, const std::string& message);

  // --- HubSynodDevices.cc ---
  void HandlePeripheralList(json_object* body);
  void HandleAccessResponse(json_object* data);
  // Applies "advertisingInterval" and the advertising secret fields of one list or access entry;
  // |where| names the handler in the log lines.
  void ApplyAdvertisingSettings(const char* where, const std::string& id, json_object* entry, int64_t currentTimestamp);
  // Activates a served device that advertises and replays its queued view and claim changes.
  void ActivateServedDevice(const std::string& deviceId);
  void ReplayQueuedChanges(const std::string& deviceId);
  void AskServiceAboutDevice(const std::string& deviceId, int rssi, int flags);
  void HandleAccessCheckTimerFire();
  void SendAccessCheck(const std::string& deviceId, const std::vector<std::string>& ids);
  // "status_change" {"id", "status": {"visible": true, ["rssi"], flag fields}} or
  // {"visible": false}.
  void SendVisibility(const std::string& deviceId, bool visible, int rssi, int flags);
  // Whether |deviceId| is in the device map.
  bool IsServed(const std::string& deviceId) const;
  bool IsActivated(const std::string& deviceId) const;
  // Appends {deviceId, value} to |sessionId|'s FIFO of |queue|.
  static void QueueChange(ChangeQueue& queue, int sessionId, const std::string& deviceId, bool value);
  // Drops |sessionId|'s queued changes of |deviceId| (a direct change succeeded meanwhile).
  static void ForgetQueuedChanges(ChangeQueue& queue, int sessionId, const std::string& deviceId);
  // Holds a product update while logged out (bounded, see kMaxWaitingUpdates).
  void QueueWaitingUpdate(const std::vector<unsigned char>& data, uint16_t channel);
  // Publishes a product update as the own device's "encrypted" event; queues it instead when
  // the session logged out since the update was posted.
  void SendProductUpdate(const std::vector<unsigned char>& data, uint16_t channel);
  void HandleProbeResult(const std::string& deviceId, Status status);
  void SendConnectionProbeResults();
  // Adds "flags", "dirty", "rebooted" and "connectable" from an advertisement's flags.
  static void AddAdvertisementFlags(json_object* status, int flags);
  // |text| with secrets masked and cut to |limit| characters (0: no cut), for log lines.
  static std::string ForLog(json_object* object, size_t limit = 0);

  // --- HubSynodOutage.cc ---
  // How a grace window ends: the peripheral list after a log-in, the window running out, or the
  // session letting go of its devices for another reason (a stop, an account change).
  enum class WindowEnd { RECOVERED, EXPIRED, ABANDONED };
  // Whether a lost stream opens (or continues) a grace window rather than letting go now.
  bool RidesOutOutage() const;
  void StartGraceWindow();
  void HandleGraceWindowExpired();
  void EndGraceWindow(WindowEnd how);
  // Ends a running window and lets go of the devices (the session stops or changes account).
  void AbandonGraceWindow();
  // Whether the gate spools the events of |deviceId| now instead of sending them.
  bool SpoolsFor(const std::string& deviceId) const;
  void SpoolEvent(const std::string& deviceId, const std::string& event, json_object* data);
  // Sends |events| in order; the ones a broken link did not take go back into the spool.
  // Returns how many were sent.
  size_t ReplaySpooled(std::vector<OutageSpool::Event> events);
  // Deactivates and forgets the served devices; the own device stays when |keepOwn|.
  void LetGoOfDevices(bool keepOwn);

  // --- HubSynodEvents.cc ---
  void HandleDeviceWrite(int seq, int sessionId, json_object* data);
  void HandleDeviceOta(int seq, int sessionId, json_object* data);
  void HandleDeviceView(int sessionId, json_object* data);
  void HandleDeviceMute(json_object* data);
  void HandleDeviceClaim(int sessionId, json_object* data);
  void HandleDeviceCommand(int sessionId, json_object* data);
  void HandleDeviceProbe();
  void HandleDeviceAdded(json_object* data);
  void HandleAttributeChange(json_object* data);
  void HandleMuteTimerFire();

  // --- HubSynodReports.cc ---
  // Encrypts an info message with the product and hands the frame to OnVAttributeUpdate on the
  // own device's encrypted channel. Returns the preparation status; callers log their own
  // failure text.
  Status SendInfoMessage(std::shared_ptr<VSPMessage> message);

  std::map<std::string, bool> mDevices;
  // A device left out of a new peripheral list while it is let go: still served for the
  // outcomes of what waited for it; its status change is the list handling's, sent once.
  std::string mLeavingDevice;
  event_base* mBase;
  std::shared_ptr<IPeripheralManager> mPeripheralManager;
  std::shared_ptr<ISynod> mSynod;
  std::shared_ptr<IDeviceUpdater> mDeviceUpdater;
  std::shared_ptr<ConnectivityManager> mConnectivityManager;
  std::shared_ptr<Configuration> mConfiguration;
  std::shared_ptr<CommandExecutor> mCommandExecutor;
  std::shared_ptr<IAuthenticator> mAuthenticator;
  std::shared_ptr<IProduct> mProduct;
  int mHubType;
  std::set<std::string> mOwnEventNames;
  bool mStopped = true;
  bool mOpened = false;
  int mOwnSessionId = 0;
  std::map<int, std::string> mSessions;
  ChangeQueue mViewQueue;
  ChangeQueue mClaimQueue;
  Timer mStartTimer;
  Timer mMuteTimer;
  bool mLoggedIn = false;
  bool mMuted = false;
  std::vector<WaitingUpdate> mWaitingUpdates;
  std::set<std::string> mProbePending;
  std::map<std::string, Status> mProbeResults;
  std::map<int, std::shared_ptr<IAttributeChangeHandler>> mAttributeChangeHandlers;
  std::map<std::string, LastAdvertisingData> mAccessPending;
  std::set<std::string> mAccessRejected;
  int64_t mLastAccessCheck = 0;
  std::set<std::string> mAccessBatch;
  Timer mAccessCheckTimer;
  SessionStats mStats;
  // Riding through outages.
  unsigned mGraceSeconds;
  Timer mGraceTimer;
  OutageSpool mSpool;
  bool mGraceActive = false;
  // Logged in again within the window, the peripheral list not there yet.
  bool mAwaitingList = false;
  // The session itself closes the stream for good reasons of its own (account change).
  bool mDeliberateClose = false;
  int64_t mOutageStartSteady = 0;
  OutageStats mOutage;
};

}  // namespace velto
