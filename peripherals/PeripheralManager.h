#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/CommandHandlers.h"
#include "core/Status.h"
#include "core/Timer.h"
#include "peripherals/AdapterEventBatch.h"
#include "peripherals/ConnectionAdmission.h"
#include "peripherals/IBlueToothAdapter.h"
#include "peripherals/IPeripheralManager.h"
#include "peripherals/Settings.h"

struct event_base;
struct json_object;

// The hub's single owner of the Bluetooth peripherals. Listens to the daemon link (its events
// are gathered into a batch that one task handles on the main loop, so nothing the adapter
// reports re-enters the manager mid-change, and the link reads no more while a batch waits),
// creates a Peripheral per advertising device, admits connection attempts through its
// ConnectionAdmission (at most the adapter's maximum at once, one at a time when the adapter
// serialises them) and fans the peripherals' events out to its listeners.
//
// Memory stays bounded under any advertising traffic: a device the hub only ever heard is
// forgotten once it has been silent for the available timeout, and the table of such devices
// has a hard cap, the least recently heard being evicted first.
//
// Create with Create(), then make it the adapter's listener; call Stop() and unhook it from the
// adapter (SetListener(nullptr)) at shutdown. Main loop thread only, except the adapter
// listener operations, which only queue tasks.
namespace velto {

class CommandExecutor;
class Configuration;
class Peripheral;

class PeripheralManager : public IPeripheralManager,
                          public IBlueToothAdapterListener,
                          public IBleStatsSource,
                          public std::enable_shared_from_this<PeripheralManager> {
 public:
  // Most devices kept that nothing but their advertisements ties to the hub.
  static constexpr size_t kMaxIdlePeripherals = 1024;

  static std::shared_ptr<PeripheralManager> Create(event_base* base, std::shared_ptr<Configuration> configuration,
                                                   std::shared_ptr<IBlueToothAdapter> adapter,
                                                   std::shared_ptr<CommandExecutor> executor);
  // Use Create().
  PeripheralManager(event_base* base, std::shared_ptr<Configuration> configuration,
                    std::shared_ptr<IBlueToothAdapter> adapter, std::shared_ptr<CommandExecutor> executor);
  ~PeripheralManager() override;
  PeripheralManager(const PeripheralManager&) = delete;
  PeripheralManager& operator=(const PeripheralManager&) = delete;

  void Start();
  void Stop();

  // ---- IPeripheralManager ----
  void AddListener(std::shared_ptr<IPeripheralManagerListener> listener) override;
  Status DeleteListener(std::shared_ptr<IPeripheralManagerListener> listener) override;
  Status Activate(const std::string& deviceId, bool active) override;
  Status WriteVAttribute(const std::string& deviceId, unsigned attribute, const std::vector<unsigned char>& data,
                         const std::string& requestId) override;
  Status ReadVAttribute(const std::string& deviceId, unsigned attribute, const std::string& requestId) override;
  Status Probe(const std::string& deviceId) override;
  Status ProbeConnection(const std::string& deviceId) override;
  Status ViewingStateChange(const std::string& viewingId, const std::string& deviceId, bool viewing) override;
  void ResetAllViewingStates() override;
  Status Disconnect(const std::string& deviceId) override;
  Status MuteDevice(const std::string& deviceId, int seconds) override;
  void SetAdvertisingSecretData(const std::string& deviceId, const std::vector<unsigned char>& secret,
                                unsigned secretDurationSeconds, unsigned secondsSinceLink) override;
  void SetAdvertisingInterval(const std::string& deviceId, unsigned intervalMs) override;
  Status SupportsOTAV2(const std::string& deviceId, bool& output) override;
  Status ClaimStateChange(const std::string& claimantId, const std::string& deviceId, bool claimed) override;
  void ResetAllClaimStates() override;
  void PrepareForPeripheralMode(std::function<void()> callback) override;

  // ---- IBlueToothAdapterListener: each adds to the pending batch ----
  void OnConnect(const std::string& address, Status status) override;
  void OnDisconnect(const std::string& address, Status status, int reason) override;
  void OnDiscovery(const std::string& address, unsigned attribute, unsigned properties, bool done) override;
  void OnSetNotify(const std::string& address, unsigned attribute, Status status) override;
  void OnRead(const std::string& address, unsigned attribute, const std::vector<unsigned char>& data,
              Status status) override;
  void OnWrite(const std::string& address, unsigned attribute, Status status) override;
  void OnAdvertisement(const std::string& address, const std::vector<unsigned char>& data, int rssi) override;
  void OnNotification(const std::string& address, unsigned attribute, const std::vector<unsigned char>& data) override;
  void OnBluetoothStateChange(bool up) override;
  void OnPeripheralModeChange(bool enabled) override;
  bool DeferUntilEventsHandled(std::function<void()> handled) override;

  // LOG_BLE_STATS.
  void LogBleStats() override;

  // ---- offered to the peripherals ----
  // Connection attempts go through the admission (see ConnectionAdmission).
  ConnectionAdmission::AttemptId Connect(const std::string& address, ConnectionAdmission::Started started,
                                         ConnectionAdmission::Done done);
  void CancelConnect(ConnectionAdmission::AttemptId attempt);
  void TimeOutConnect(ConnectionAdmission::AttemptId attempt);
  // The close of |address|'s connection was never confirmed: its slot and the link's record of
  // it go.
  void ReleaseConnection(const std::string& address);
  void DiscoverServices(const std::string& address);
  void Read(const std::string& address, unsigned attribute);
  void Write(const std::string& address, unsigned attribute, const std::vector<unsigned char>& data);
  void SetNotify(const std::string& address, unsigned attribute);
  void DisconnectFromAddress(const std::string& address);
  void DeviceDisconnected(const std::string& deviceId);
  void Unavailable(const std::string& address);
  void RebootDetected(const std::string& address);
  bool DiscoverAfterEveryConnect();
  // The settings of the advertisement path, as the configuration holds them now.
  const Settings::Advertisement& AdvertisementSettings() { return mAdvertisementSettings.Get(*mConfiguration); }
  // Some connection attempt waits for a slot: a connected device that only sends updates of its
  // own accord gives its slot up once idle.
  bool IsSlotWanted() const { return mAdmission.WaitingForSlotCount() > 0; }
  // The attempts waiting for a slot beyond the connections already closing, which free one each.
  size_t SlotsStillWanted() const;
  bool IsBluetoothEnabled() const { return mBluetoothEnabled; }
  bool IsPeripheralMode() const { return mPeripheralMode; }
  // Calls |call| on every listener, in registration order, on a copy of the list (a listener
  // may remove itself).
  void ForEachListener(const std::function<void(IPeripheralManagerListener&)>& call);

  // ---- handlers of the queued adapter events ----
  // Runs the pending batch, then tells those waiting for it.
  void HandlePendingAdapterEvents();
  void HandleAdapterEvents(const AdapterEventBatch& batch);
  // The pending batch's task was destroyed unrun: its events are dropped.
  void DropPendingAdapterEvents();
  void HandleConnectEvent(const std::string& address, Status status);
  void HandleDisconnectEvent(const std::string& address, Status status, int reason);
  void HandleAdvertisementEvent(const std::string& address, const std::vector<unsigned char>& data, int rssi);
  // The same, heard at |nowMillis| on the steady clock (one reading serves a batch).
  void HandleAdvertisementEvent(const std::string& address, const std::vector<unsigned char>& data, int rssi,
                                int64_t nowMillis);
  void HandleBluetoothStateChange(bool enabled);
  void HandlePeripheralModeChange(bool enabled);
  // The peripheral of |address|, or null after logging |operation|'s "address not found".
  std::shared_ptr<Peripheral> FindByAddress(const std::string& address, const char* operation);

  // LIMITED_TIME_RSSI_REPORTING.
  Status HandleLimitedTimeRssiReporting(json_object* arguments);

  // For diagnostics and tests.
  std::shared_ptr<Peripheral> GetPeripheral(const std::string& deviceId) const;
  size_t PeripheralCount() const { return mPeripherals.size(); }
  size_t CurrentConnectionCount() const { return mAdmission.SlotsInUse(); }
  size_t WaitingConnectionCount() const { return mAdmission.WaitingCount(); }
  const ConnectionAdmission& Admission() const { return mAdmission; }
  size_t WaitingRoomSize() const { return mWaitingRoom.size(); }
  // View and claim changes held for devices not heard yet.
  size_t WaitingViewAndClaimChanges() const;
  std::string ConnectingAddress() const { return mAdmission.InFlightAddress(); }

 private:
  struct WaitingViewer {
    std::string viewingId;
    bool viewing;
  };
  struct WaitingClaimant {
    std::string claimantId;
    bool claimed;
  };
  struct WaitingPeripheral {
    explicit WaitingPeripheral(event_base* base) : timer(base) {}
    unsigned advertisingInterval = 0;
    std::vector<unsigned char> secret;
    unsigned period = 0;
    unsigned windowCounter = 0;
    Timer timer;
  };
  // One device of the table, with its place in the heard-order list.
  struct Entry {
    std::shared_ptr<Peripheral> peripheral;
    std::list<Entry*>::iterator heard;
    int64_t lastHeardMillis = 0;
  };
  // Keyed by the peripheral's own id text, which lives as long as its entry.
  using Table = std::unordered_map<std::string_view, Entry>;

  std::shared_ptr<Peripheral> Find(const std::string& deviceId) const;
  void ArmWaitingRoomTimer(const std::string& deviceId);
  void HandleRSSILimitedChangeTimer();
  // Removes a device from the table (both names, heard order).
  void Forget(Table::iterator it);
  // Makes room for one more device by forgetting the least recently heard forgettable one.
  void EvictForNewPeripheral();
  void ArmSweepTimer();
  void HandleSweepTimerFire();
  // Adds an adapter event to the pending batch and queues its task when none is queued;
  // |operation| names the event in the error line when the loop refuses the task.
  void Deliver(const AdapterEventBatch::Event& event, const std::string& address, const unsigned char* data,
               size_t size, const char* operation);
  // Hands a report of the manager's own failure to the peripheral as a task, so it never
  // re-enters the peripheral in the middle of the operation that asked.
  void ReportToPeripheral(const std::string& address, std::function<void(Peripheral&)> call);

  event_base* mBase;
  std::shared_ptr<Configuration> mConfiguration;
  Settings::AdvertisementCache mAdvertisementSettings;
  std::shared_ptr<IBlueToothAdapter> mAdapter;
  std::shared_ptr<CommandExecutor> mCommandExecutor;
  // Holds a plain pointer to *mAdapter, declared above it.
  ConnectionAdmission mAdmission;
  std::vector<std::shared_ptr<IPeripheralManagerListener>> mListeners;
  Table mPeripherals;  // by device id
  // The entry of the device last heard at an address, keyed by that peripheral's own address
  // text; it leaves with the entry.
  std::unordered_map<std::string_view, Entry*> mPeripheralsByAddress;
  // The table's entries, least recently heard first.
  std::list<Entry*> mHeardOrder;
  bool mBluetoothEnabled = true;
  bool mPeripheralMode = false;
  std::map<std::string, std::unique_ptr<WaitingPeripheral>> mWaitingRoom;
  std::map<std::string, std::vector<WaitingViewer>> mWaitingViewers;
  std::map<std::string, std::vector<WaitingClaimant>> mWaitingClaimants;
  std::string mSavedRssiSamplePeriod;
  std::string mSavedRssiChangeThreshold;
  std::function<void()> mPeripheralModeCallback;
  Timer mRssiLimitedTimer;
  Timer mSweepTimer;
  std::set<std::string> mNotYetDisconnected;
  // Set while PrepareForPeripheralMode disconnects, so the callback runs once, at its end.
  bool mPreparingPeripheralMode = false;
  bool mStopped = false;

  // Adapter events: the batch that waits for its task, and the one being handled.
  AdapterEventBatch mPendingEvents;
  AdapterEventBatch mRunningEvents;
  bool mEventsTaskQueued = false;
  std::vector<std::function<void()>> mEventsHandledCallbacks;
  // Events from any other thread travel in a task of their own.
  const std::thread::id mLoopThread = std::this_thread::get_id();
  // The current event's address and data, in storage reused from one event to the next.
  std::string mEventAddress;
  std::vector<unsigned char> mEventData;
};

}  // namespace velto
