#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Status.h"
#include "core/Timer.h"
#include "peripherals/AdvertisingSecret.h"
#include "peripherals/AdvertisingStats.h"

struct event_base;

// The hub's model of one Bluetooth LE device: when to connect (Peripheral.cc), how connection
// attempts and connections end, with retries and back-off (PeripheralConnection.cc), its timers
// and the radio's state (PeripheralTimers.cc), viewers, claims and mutes
// (PeripheralActivation.cc); advertisement processing and the advertising check
// (PeripheralAdvertising.cc); the request queues, discovery, writes, reads, notifications and
// message reassembly (PeripheralTransfer.cc). Connection attempts belong to the manager's
// ConnectionAdmission: the peripheral keeps its state and its attempt's id, and gives the
// attempt back whenever it leaves CONNECTING without an outcome.
//
// Owned by the PeripheralManager, which outlives it; the peripheral reaches the radio and the
// listeners only through the manager. Main loop thread only.
namespace velto {

class Configuration;
class PeripheralManager;

class Peripheral : public std::enable_shared_from_this<Peripheral> {
 public:
  enum State : int { IDLE = 0, CONNECTING = 1, CONNECTED = 2, DISCONNECTING = 3 };

  enum Flag : uint64_t {
    AVAILABLE = 0x01,
    ACTIVATED = 0x02,
    DISCOVERED = 0x04,
    RECONNECT = 0x08,
    FORGET_ATTRIBUTES = 0x10,
    MUTED = 0x20,
    WAITING_FOR_ADVERTISEMENT = 0x40,
  };

  // Bits of the status byte of an advertisement.
  enum Update : int { UPDATE_PENDING = 0x01, REBOOTED = 0x02, CONNECT_OVERRIDE = 0x04, NOT_CONNECTABLE = 0x08 };

  using TransferFlags = uint64_t;
  static constexpr TransferFlags kStartOfMessage = 0x1;

  enum class ReqType : int { GetRssi = 0, Discover = 1, Write = 2, Read = 3, SetNotify = 4, ProbeConnection = 5 };

  struct Request {
    Request(ReqType type, uint32_t attribute) : type(type), attribute(attribute) {}
    Request(ReqType type, uint32_t attribute, std::vector<unsigned char> data, TransferFlags flags,
            std::string requestId)
        : type(type), attribute(attribute), data(std::move(data)), flags(flags), requestId(std::move(requestId)) {}
    std::string ToString() const;

    ReqType type;
    uint32_t attribute;
    std::vector<unsigned char> data;
    TransferFlags flags = kStartOfMessage;
    std::string requestId;
  };

  // Few requests wait at a time; a list costs nothing while empty, which matters for the many
  // devices that are only ever heard.
  using RequestQueue = std::list<Request>;

  struct VSPAccumulator {
    uint32_t expectedLength = 0;
    std::vector<unsigned char> buffer;
  };

  // Attributes with a fixed role.
  static constexpr unsigned kOtaDataChannel = 0xFDFF;
  static constexpr unsigned kOtaControlChannel = 0xFE00;
  static constexpr unsigned kMessageChannel = 0xFE01;
  static constexpr unsigned kHeartbeatChannel = 0xFE02;
  static constexpr unsigned kAppAckInChannel = 0xFE03;
  static constexpr unsigned kAppAckOutChannel = 0xFE04;
  static constexpr unsigned kNeverNotifyChannel = 0xFFF7;
  static constexpr unsigned kNegotiationChannel = 0xFFFC;
  // Attribute property bits.
  static constexpr unsigned kPropWriteWithResponse = 0x08;
  static constexpr unsigned kPropNotify = 0x10;
  static constexpr unsigned kPropIndicate = 0x20;

  // Reasons counted in the error counts besides the daemon's own.
  static constexpr int kReasonNone = -1;
  static constexpr int kReasonConnectTimeout = -2;
  static constexpr int kReasonLinkDown = -3;

  // |manager| owns the peripheral and must outlive it.
  Peripheral(PeripheralManager* manager, std::shared_ptr<Configuration> configuration, event_base* base,
             std::string deviceId, std::string address);
  ~Peripheral();
  Peripheral(const Peripheral&) = delete;
  Peripheral& operator=(const Peripheral&) = delete;

  // Binds the timers to the event base. FAIL when that is impossible; the peripheral then works
  // without timers.
  Status Start();

  // ---- connection state machine ----
  Status Activate(bool active);
  // Decides on and starts a connection; true only when already connected. |allowed| (optional)
  // says whether a connection may be made at all.
  bool CheckConnectionToPeripheral(bool force, bool* allowed = nullptr);
  void HandleConnect(Status status);
  // The admission's outcome of connection attempt |attempt|; applied only while it is the
  // device's current attempt.
  void HandleConnectResult(uint64_t attempt, Status status);
  void HandleDisconnect(Status status, int reason);
  void Disconnect();
  Status Mute(int seconds);
  Status ViewingStateChange(const std::string& viewingId, bool viewing);
  Status ClaimStateChange(const std::string& claimantId, bool claimed);
  void ResetViewingState();
  void ResetClaimState();
  Status Probe();
  Status ProbeConnection();
  void HandleBluetoothStateChange(bool enabled);
  void HandlePeripheralModeChange(bool on);
  Status PrepareForPeripheralMode();

  // ---- advertisements and the advertising check ----
  // The caller holds a reference to the peripheral for the call.
  void HandleAdvertisementUpdate(const std::vector<unsigned char>& data, int rssi);
  // The same, heard at |nowMillis| on the steady clock (one reading serves a batch).
  void HandleAdvertisementUpdate(const std::vector<unsigned char>& data, int rssi, int64_t nowMillis);
  void SetAdvertisingSecretData(const std::vector<unsigned char>& secret, unsigned periodSeconds,
                                unsigned secondsSinceLink);
  void RecalculateAdvertisingData(bool advance);
  void TattleOnDevice(const char* reason);
  void ResetStats();

  // ---- requests and attribute transfer ----
  Status Write(unsigned attribute, const std::vector<unsigned char>& data, TransferFlags flags,
               const std::string& requestId);
  Status Read(unsigned attribute, TransferFlags flags, const std::string& requestId);
  void HandleDiscovery(unsigned attribute, unsigned properties, bool done);
  void HandleWrite(unsigned attribute, Status status);
  void HandleRead(unsigned attribute, const std::vector<unsigned char>& data, Status status);
  void HandleSetNotify(unsigned attribute, Status status);
  void HandleNotification(unsigned attribute, const std::vector<unsigned char>& data);

  // ---- read by the manager ----
  const std::string& DeviceId() const { return mDeviceId; }
  const std::string& Address() const { return mAddress; }
  int GetState() const { return mState; }
  uint64_t GetFlags() const { return mFlags; }
  bool HasFlag(Flag flag) const { return (mFlags & flag) != 0; }
  // The discovered attribute table; empty while the device has no link state.
  const std::map<unsigned, unsigned>& Attributes() const;
  size_t ViewerCount() const { return mViewers.size(); }
  size_t ClaimantCount() const { return mClaimants.size(); }
  int ReportedRssi() const { return mReportedRssi; }
  int Updates() const { return mUpdates; }
  void SetAdvertisingInterval(unsigned millis) { mAdvertisingInterval = millis; }
  unsigned AdvertisingInterval() const { return mAdvertisingInterval; }
  BLEStats& Stats() { return mBleStats; }
  size_t PendingCount() const { return mLink ? mLink->pendingQueue.size() : 0; }
  size_t ActiveCount() const { return mLink ? mLink->activeQueue.size() : 0; }
  unsigned FailureCount() const { return mFailureCount; }
  unsigned UnrequestedDisconnects() const { return mUnrequestedDisconnects; }
  const std::map<int, int>& ErrorCounts() const;
  bool HasSecret() const { return mSecret.HasSecret(); }
  const AdvertisingSecret& Secret() const { return mSecret; }
  bool IsCheckPending() const { return mCheckPending; }
  // Nothing about the device matters beyond having heard it: it may be forgotten.
  bool IsForgettable() const;
  // The manager forgets the device: a device reported available is reported unavailable first.
  void HandleForgotten();

 private:
  // What only a connection, a connection attempt or waiting requests use. Made when the first of
  // them needs it and released by ReleaseLinkIfUnused once the device is idle with nothing left
  // in it, so a device that is only heard, or known and resting, carries one pointer instead.
  // A filled attribute table keeps it: a discovered device keeps its block between connections.
  struct Link {
    explicit Link(event_base* base)
        : idleTimer(base),
          connectTimer(base),
          heartbeatTimer(base),
          disconnectTimer(base),
          appAckTimer(base),
          retryTimer(base) {}
    // Nothing held, nothing queued, no timer pending: the block may go.
    bool IsUnused() const;

    std::map<unsigned, unsigned> attributes;
    RequestQueue activeQueue;
    RequestQueue pendingQueue;
    std::map<unsigned, std::shared_ptr<VSPAccumulator>> accumulators;
    // Disconnect reasons and connect time-outs since the last requested disconnect.
    std::map<int, int> errorCounts;
    Timer idleTimer;
    // Bounds a connection attempt while connecting, and the discovery once connected.
    Timer connectTimer;
    Timer heartbeatTimer;
    Timer disconnectTimer;
    // Bounds the wait of a write for the device's application acknowledgement.
    Timer appAckTimer;
    // Holds the next connection attempt back after a failure.
    Timer retryTimer;
    // The device's connection attempt at the manager's admission; 0 when none.
    uint64_t attempt = 0;
    // Steady ms of the latest update that left the idle timer alone because another device
    // waited for a slot; meaningful while |updateUnheeded|, which arming the timer clears.
    int64_t unheededUpdateMillis = 0;
    bool awaitingAppAck = false;
    // The device acknowledged the head write before the radio confirmed sending it.
    bool earlyAppAck = false;
    // Discovery and subscriptions of the current connection are done.
    bool ready = false;
    bool updateUnheeded = false;
  };
  Link& EnsureLink();
  // Frees the link block when the device is idle and the block holds nothing. Called only where
  // no reference into the block is held up the stack.
  void ReleaseLinkIfUnused();
  // The request at the head of the active queue; null when none.
  const Request* ActiveHead() const;

  // Connection state machine.
  // Gives the current connection attempt back to the admission, which ends it at the radio.
  void AbandonAttempt();
  // Leaves CONNECTING without an outcome: attempt abandoned, its timers stopped, state IDLE.
  void LeaveConnecting();
  void ConnectionFailed(Status status);
  // Reports what waited for a connection (or the device itself) after the last retry.
  void GiveUp(Status reported);
  // A connection that came up but could not be made usable counts as a failed attempt.
  void LinkSetupFailed(const char* what);
  // Counts such a failure and arms the back-off; false when the device is given up.
  bool CountFailedSetUp();
  // Discovery and subscriptions are done: the connection counts as made.
  void LinkReady();
  // Seconds to wait before attempt |failures| + 1; 0 for at once.
  static uint32_t RetryDelaySeconds(unsigned failures);
  // Starts the next attempt after a failure, at once or after the back-off.
  void RetryAfterFailure();
  void HandleRetryTimerFire();
  bool IsBackingOff() const { return mLink && mLink->retryTimer.IsPending(); }
  void ConnectionUp();
  void HandleLeftoverRequests(bool reconnect);
  // The radio is back for the device (|operation| names the event in the log): reconnects when
  // requests wait or a reconnection is due.
  void ResumeWantedConnection(const char* operation);
  // Reports each write and read of |requests| once with |status| (a message written in several
  // pieces once), each connection probe with |probeStatus|.
  void ReportRequestErrors(const RequestQueue& requests, Status status, Status probeStatus);
  // Empties the pending queue (the device was let go or went quiet). Each queued connection
  // probe is reported failed, since its owner waits for exactly one answer; each queued write
  // and read once with |requestStatus|.
  void DropPendingRequests(Status requestStatus);
  // True (logged) when a radio answer comes while no connection is open or a new one is being
  // made: it belongs to a connection that has closed.
  bool AnswersAClosedConnection(const char* operation, unsigned attribute) const;
  void ArmIdleTimer();
  uint32_t IdleTimeoutSeconds() const;
  void ArmAvailableTimer();
  // |now| is the steady time in milliseconds the caller already read.
  void ArmAvailableTimerAt(int64_t now);
  void ArmAvailableTimerFor(int64_t millis, int64_t now);
  void ArmHeartbeatTimer();
  void ArmConnectTimer();
  void CancelLinkTimers();
  void HandleConnectTimerFire(unsigned seconds);
  void HandleNotConnectableTimerFire();
  void HandleIdleTimerFire();
  void HandleAvailableTimerFire();
  void HandleDisconnectTimerFire();
  void HandleHeartbeatTimerFire();
  void HandleMuteTimerFire();
  void HandleAdvertisingTimerFire();
  void HandleAppAckTimerFire();
  void ArmAdvertisingTimer();
  // Arms |timer| to call |Handler| with the peripheral held alive for the call. The timer is a
  // member, so it never fires after the peripheral is gone, and the callback holds only |this|:
  // small enough to live inside the timer's record instead of a heap block of its own.
  template <void (Peripheral::*Handler)()>
  bool ArmTimer(Timer& timer, uint32_t seconds) {
    return ArmTimerMillis<Handler>(timer, static_cast<uint64_t>(seconds) * 1000);
  }
  template <void (Peripheral::*Handler)()>
  bool ArmTimerMillis(Timer& timer, uint64_t millis) {
    if (!mStarted) return false;
    return timer.ArmMillis(millis, [this] {
      auto self = shared_from_this();
      (this->*Handler)();
    });
  }

  // Advertisements.
  // A device not activated that advertises CONNECT_OVERRIDE (or was followed already): available
  // until the available timeout passes without an advertisement.
  void FollowUnservedDevice(int updates, int rssi);
  void CheckAdvertisement(const std::vector<unsigned char>& data, int updates);

  // Request queues.
  Status Send(Request request);
  Status Next();
  void DequeueRequest();
  void DoPendingOps();
  void EnableUpdates();
  void HandleUpdate(unsigned attribute, const std::vector<unsigned char>& data);
  bool IsAwaitingAppAck() const { return mLink && mLink->awaitingAppAck; }
  Status QueueRequest(Request request, const char* operation);

  // Grouped by alignment so the fields leave no padding.
  PeripheralManager* mManager;
  std::shared_ptr<Configuration> mConfiguration;
  event_base* mBase;
  std::string mDeviceId;
  std::string mAddress;
  uint64_t mFlags = 0;
  std::unique_ptr<Link> mLink;
  Timer mAvailableTimer;
  Timer mNotConnectableTimer;
  Timer mMuteTimer;
  Timer mAdvertisingTimer;
  int64_t mAvailableDeadline = 0;  // steady ms; the available timeout ends here
  int64_t mAvailableTimerDue = 0;  // steady ms; when the pending available timer fires
  // Steady ms of the latest connection attempt. Kept here, not in the link block: a connection
  // may still complete after the block went with an attempt the device gave up on.
  uint64_t mConnectStart = 0;
  RSSIStatCalculator mRssiStats;  // points at *mConfiguration, which outlives it
  BLEStats mBleStats;
  std::vector<unsigned char> mLastAdvertisement;
  // Viewers and claimants are few and only counted: a vector costs half an empty set.
  std::vector<std::string> mViewers;
  std::vector<std::string> mClaimants;
  AdvertisingSecret mSecret;
  unsigned mFailureCount = 0;
  unsigned mUnrequestedDisconnects = 0;
  int mReportedRssi = 0;
  int mLastMeanRssi = 0;
  unsigned mAdvertisingInterval = 0;
  // Bytes: a State, and the status and heartbeat-request bytes of the latest advertisement.
  uint8_t mState = IDLE;
  uint8_t mUpdates = 0;
  uint8_t mHeartbeatRequest = 0;
  bool mStarted = false;
  bool mCheckPending = false;
  bool mTattled = false;
};

}  // namespace velto
