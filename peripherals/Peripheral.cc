#include "peripherals/Peripheral.h"

#include <set>
#include <utility>

#include "core/Configuration.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/PeripheralManager.h"
#include "peripherals/Settings.h"
#include "peripherals/PeripheralPayloads.h"

namespace velto {

Peripheral::Peripheral(PeripheralManager* manager, std::shared_ptr<Configuration> configuration, event_base* base,
                       std::string deviceId, std::string address)
    : mManager(manager),
      mConfiguration(std::move(configuration)),
      mBase(base),
      mDeviceId(std::move(deviceId)),
      mAddress(std::move(address)),
      mAvailableTimer(base),
      mNotConnectableTimer(base),
      mMuteTimer(base),
      mAdvertisingTimer(base),
      mRssiStats(mConfiguration.get()),
      mBleStats(mConfiguration.get()) {}

Peripheral::~Peripheral() = default;

// ---- link state ----------------------------------------------------------------------------------

bool Peripheral::Link::IsUnused() const {
  return attributes.empty() && activeQueue.empty() && pendingQueue.empty() && accumulators.empty() &&
         errorCounts.empty() && !awaitingAppAck && !idleTimer.IsPending() && !connectTimer.IsPending() &&
         !heartbeatTimer.IsPending() && !disconnectTimer.IsPending() && !appAckTimer.IsPending();
}

Peripheral::Link& Peripheral::EnsureLink() {
  if (!mLink) mLink = std::make_unique<Link>(mBase);
  return *mLink;
}

void Peripheral::ReleaseLinkIfUnused() {
  if (mLink && mState == IDLE && mLink->IsUnused()) mLink.reset();
}

const Peripheral::Request* Peripheral::ActiveHead() const {
  return mLink && !mLink->activeQueue.empty() ? &mLink->activeQueue.front() : nullptr;
}

const std::map<unsigned, unsigned>& Peripheral::Attributes() const {
  static const std::map<unsigned, unsigned> kNone;
  return mLink ? mLink->attributes : kNone;
}

const std::map<int, int>& Peripheral::ErrorCounts() const {
  static const std::map<int, int> kNone;
  return mLink ? mLink->errorCounts : kNone;
}

Status Peripheral::Start() {
  // Timers bind to the base lazily; without a base none can ever fire.
  mStarted = mBase != nullptr;
  return mStarted ? Status::OK : Status::FAIL;
}

void Peripheral::ArmIdleTimer() {
  ArmTimer<&Peripheral::HandleIdleTimerFire>(
      EnsureLink().idleTimer, Settings::ReadUnsigned(*mConfiguration, ConfigName::PERIPHERAL_IDLE_TIMEOUT_SECONDS, 14));
}

void Peripheral::ArmAvailableTimer() { ArmAvailableTimerAt(Utils::GetSteadyTimeMillis()); }

void Peripheral::ArmAvailableTimerAt(int64_t now) {
  // Restarted by every advertisement: only the deadline moves while the timer is pending, and
  // the timer, when it comes due, waits out the rest. An earlier deadline re-arms it at once.
  const uint64_t seconds = mManager->AdvertisementSettings().availableTimeoutSeconds;
  mAvailableDeadline = now + static_cast<int64_t>(seconds * 1000);
  if (mAvailableTimer.IsPending() && mAvailableTimerDue <= mAvailableDeadline) return;
  ArmAvailableTimerFor(mAvailableDeadline - now, now);
}

void Peripheral::ArmAvailableTimerFor(int64_t millis, int64_t now) {
  if (!mStarted) return;
  mAvailableTimerDue = now + millis;
  mAvailableTimer.ArmMillis(static_cast<uint64_t>(millis), [this] {
    auto self = shared_from_this();
    const int64_t now = Utils::GetSteadyTimeMillis();
    const int64_t left = self->mAvailableDeadline - now;
    if (left > 0) {
      self->ArmAvailableTimerFor(left, now);
    } else {
      self->HandleAvailableTimerFire();
    }
  });
}

void Peripheral::ArmHeartbeatTimer() {
  ArmTimer<&Peripheral::HandleHeartbeatTimerFire>(
      EnsureLink().heartbeatTimer,
      Settings::ReadUnsigned(*mConfiguration, ConfigName::PERIPHERAL_HEARTBEAT_PERIOD_SECONDS, 30));
}

void Peripheral::ArmConnectTimer() {
  unsigned seconds = Settings::ReadUnsigned(*mConfiguration, ConfigName::PERIPHERAL_MAX_CONNECT_TIME_SECONDS, 10);
  const unsigned threshold = Settings::ReadUnsigned(*mConfiguration, ConfigName::PERIPHERAL_ADVERTISING_INTERVAL_CONNECT_THRESHOLD_MILLISECONDS, 2000);
  if (mAdvertisingInterval >= threshold)
    seconds *= Settings::ReadUnsigned(*mConfiguration, ConfigName::PERIPHERAL_MAX_CONNECT_SCALE_FACTOR, 5);
  if (!mStarted) return;
  EnsureLink().connectTimer.Arm(seconds, [this, seconds] {
    auto self = shared_from_this();
    HandleConnectTimerFire(seconds);
  });
}

void Peripheral::CancelLinkTimers() {
  mNotConnectableTimer.Cancel();
  if (!mLink) return;
  // The idle timer goes too: it acts only on a connected device, and every connection arms it
  // anew, so leaving it pending would only keep the link block alive.
  mLink->idleTimer.Cancel();
  mLink->connectTimer.Cancel();
  mLink->heartbeatTimer.Cancel();
  mLink->disconnectTimer.Cancel();
  mLink->appAckTimer.Cancel();
  mLink->awaitingAppAck = false;
}

bool Peripheral::IsForgettable() const {
  return mState == IDLE && (mFlags & (ACTIVATED | MUTED | RECONNECT)) == 0 && mViewers.empty() &&
         mClaimants.empty() && !mSecret.HasSecret() && PendingCount() == 0 && ActiveCount() == 0 &&
         mAdvertisingInterval == 0;
}

void Peripheral::HandleForgotten() {
  if (!(mFlags & AVAILABLE)) return;
  auto self = shared_from_this();
  mFlags &= ~static_cast<uint64_t>(AVAILABLE);
  mAvailableTimer.Cancel();
  mManager->ForEachListener([&](IPeripheralManagerListener& listener) {
    listener.OnAvailable(mDeviceId, false, mReportedRssi, mUpdates);
  });
}

// ---- deciding to connect -----------------------------------------------------------------------

bool Peripheral::CheckConnectionToPeripheral(bool force, bool* allowed) {
  if (allowed) *allowed = false;
  if (!mManager->IsBluetoothEnabled() || mManager->IsPeripheralMode()) {
    mFlags |= RECONNECT;
    return false;
  }
  const bool override = (mUpdates & CONNECT_OVERRIDE) != 0;
  if (mFlags & ACTIVATED) {
    if ((mFlags & MUTED) && !override) {
      LOG_TRACE("Peripheral::CheckConnectionToPeripheral(): device %s is muted", mDeviceId.c_str());
      return false;
    }
    if (!(mFlags & MUTED) && !mClaimants.empty() && !override) {
      LOG_TRACE("Peripheral::CheckConnectionToPeripheral(): device %s is claimed by another", mDeviceId.c_str());
      return false;
    }
  } else if (!override) {
    LOG_INFO("Peripheral::CheckConnectionToPeripheral(): device %s not activated", mDeviceId.c_str());
    return false;
  }
  if (allowed) *allowed = true;
  switch (mState) {
    case CONNECTED:
      return true;
    case DISCONNECTING:
      mFlags |= RECONNECT;
      return false;
    case CONNECTING:
      return false;
    default:
      break;
  }
  if ((mUpdates & NOT_CONNECTABLE) && !force) {
    LOG_DEBUG("Peripheral::CheckConnectionToPeripheral(): latest info for %s is not connectable, waiting for one more "
              "advertising update to see if it changes, last advert %d, last rssi %d",
              mDeviceId.c_str(), mUpdates, mReportedRssi);
    mFlags |= WAITING_FOR_ADVERTISEMENT;
    return false;
  }
  mConnectStart = static_cast<uint64_t>(Utils::GetSteadyTimeMillis());
  mState = CONNECTING;
  LOG_INFO("Peripheral::CheckConnectionToPeripheral(): connecting to %s, last rssi %d", mDeviceId.c_str(),
           mReportedRssi);
  mManager->Connect(mAddress, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    LOG_VERBOSE("Peripheral::CheckConnectionToPeripheral(): connection to %s actually started",
                self->mDeviceId.c_str());
    self->ArmConnectTimer();
  });
  return false;
}

// ---- connection result ---------------------------------------------------------------------------

void Peripheral::HandleConnect(Status status) {
  auto self = shared_from_this();
  if (mLink) mLink->connectTimer.Cancel();
  mNotConnectableTimer.Cancel();
  if (status != Status::OK) {
    ConnectionFailed(status);
    ReleaseLinkIfUnused();
    return;
  }
  ConnectionUp();
}

void Peripheral::ConnectionFailed(Status status) {
  // While the radio is gone a failure is not the device's: the connection waits for the radio
  // instead of burning through the retries against a closed link.
  const bool radioGone = !mManager->IsBluetoothEnabled() || mManager->IsPeripheralMode();
  if (!(mUpdates & NOT_CONNECTABLE) && !radioGone) ++mFailureCount;
  mState = IDLE;
  LOG_WARNING("Peripheral::HandleConnect(): connected failed to %s, status=%s num failures %d, pending queue size %d",
              mDeviceId.c_str(), StatusToString(status), static_cast<int>(mFailureCount),
              static_cast<int>(PendingCount()));
  if (radioGone) {
    mFlags |= RECONNECT;
    return;
  }
  const unsigned limit =
      Settings::ReadUnsigned(*mConfiguration, ConfigName::PERIPHERAL_MAX_RETRY_CONNECTION_FAILURES, 30);
  if (status != Status::CONNECTION_NOT_ALLOWED && mFailureCount < limit) {
    CheckConnectionToPeripheral(false);
    return;
  }
  const bool notConnectable = (mUpdates & NOT_CONNECTABLE) != 0;
  if (notConnectable) {
    LOG_DEBUG("Peripheral::HandleConnect(): device %s is not connectable status=%s", mDeviceId.c_str(),
              StatusToString(status));
  } else {
    LOG_WARNING("Peripheral::HandleConnect(): connection failure limit for device %s", mDeviceId.c_str());
  }
  const Status reported = notConnectable ? Status::CONNECTION_NOT_ALLOWED : Status::CONNECTION_FAILED;
  if (PendingCount() == 0) {
    const auto counts = ErrorCounts();
    mManager->ForEachListener(
        [&](IPeripheralManagerListener& listener) { listener.OnConnectionError(mDeviceId, reported, counts); });
  } else {
    RequestQueue pending;
    pending.swap(mLink->pendingQueue);
    ReportRequestErrors(pending, reported);
  }
  if (mLink) mLink->pendingQueue.clear();
  mFailureCount = 0;
  if (!mViewers.empty()) {
    LOG_INFO("Peripheral::HandleConnect(): device %s has %d viewers, continuing connection attempts",
             mDeviceId.c_str(), static_cast<int>(mViewers.size()));
    CheckConnectionToPeripheral(false);
  }
}

void Peripheral::ReportRequestErrors(const RequestQueue& requests, Status status) {
  std::set<std::string> reported;
  for (const auto& request : requests) {
    if (request.type == ReqType::Write || request.type == ReqType::Read) {
      // A message written in several pieces is reported once.
      if (!reported.insert(request.requestId).second) continue;
      mManager->ForEachListener([&](IPeripheralManagerListener& listener) {
        listener.OnError(mDeviceId, status, request.attribute, request.requestId);
      });
    } else if (request.type == ReqType::ProbeConnection) {
      mManager->ForEachListener(
          [&](IPeripheralManagerListener& listener) { listener.OnProbeConnection(mDeviceId, status); });
    }
  }
}

void Peripheral::ConnectionUp() {
  const uint64_t now = static_cast<uint64_t>(Utils::GetSteadyTimeMillis());
  mBleStats.AddConnectTime(now >= mConnectStart ? now - mConnectStart : 0);
  mFailureCount = 0;
  mState = CONNECTED;
  LOG_INFO("Peripheral::HandleConnect(): connected to %s, flags %llu status=%s", mDeviceId.c_str(),
           static_cast<unsigned long long>(mFlags), StatusToString(Status::OK));
  mAvailableTimer.Cancel();
  ArmIdleTimer();
  if (mHeartbeatRequest > 0) ArmHeartbeatTimer();
  if ((mFlags & DISCOVERED) && Attributes().empty()) {
    LOG_WARNING("Peripheral::HandleConnect(): device %s done with discovery yet has no attribute channels",
                mDeviceId.c_str());
    mFlags &= ~static_cast<uint64_t>(DISCOVERED);
    mManager->ForEachListener(
        [&](IPeripheralManagerListener& listener) { listener.OnError(mDeviceId, Status::EMPTY_RESULT, 0, ""); });
  }
  if (mFlags & DISCOVERED) {
    EnableUpdates();
  } else {
    EnsureLink().attributes.clear();
    Send(Request(ReqType::Discover, 0));
  }
  mFlags &= ~static_cast<uint64_t>(RECONNECT);
  mManager->ForEachListener([&](IPeripheralManagerListener& listener) {
    listener.OnConnect(mDeviceId, true, mReportedRssi, mUpdates);
  });
}

// ---- disconnecting -------------------------------------------------------------------------------

void Peripheral::Disconnect() {
  if (mState == IDLE || mState == DISCONNECTING) return;
  LOG_DEBUG("Peripheral::Disconnect(): disconnecting from device id %s", mDeviceId.c_str());
  mState = DISCONNECTING;
  ArmTimer<&Peripheral::HandleDisconnectTimerFire>(
      EnsureLink().disconnectTimer,
      Settings::ReadUnsigned(*mConfiguration, ConfigName::PERIPHERAL_MAX_DISCONNECT_TIME_SECONDS, 10));
  mManager->DisconnectFromAddress(mAddress);
}

void Peripheral::HandleDisconnect(Status status, int reason) {
  auto self = shared_from_this();
  // Counted for a link that was coming or up; for an idle or leaving one the counts are
  // cleared below anyway.
  if (mState == CONNECTING || mState == CONNECTED) ++EnsureLink().errorCounts[reason];
  if (mState == CONNECTING && reason != kReasonLinkDown) {
    LOG_DEBUG("Peripheral::HandleDisconnect(): device %s is connecting, giving to HandleConnect to deal with",
              mDeviceId.c_str());
    if (status == Status::OK) {
      LOG_INFO("Peripheral::HandleDisconnect(): device %s is connecting, disconnect reason %d, tweaking status = "
               "status=%s",
               mDeviceId.c_str(), reason, StatusToString(status));
      status = Status::CONNECTION_FAILED;
    }
    HandleConnect(status);
    return;
  }
  CancelLinkTimers();
  bool reconnect = (mFlags & RECONNECT) != 0;
  bool linkWasUp = false;
  if (mState == IDLE || mState == DISCONNECTING) {
    mUnrequestedDisconnects = 0;
    if (mLink) mLink->errorCounts.clear();
    linkWasUp = mState == DISCONNECTING;
  } else {
    if (!(status == Status::OK && reason == kReasonNone))
      LOG_ERROR("Peripheral::HandleDisconnect(): device %s had a disconnect status status=%s reason 0x%X",
                mDeviceId.c_str(), StatusToString(status), static_cast<unsigned>(reason));
    // Losing the daemon link is not the device's doing: it does not count towards giving up.
    if (reason != kReasonLinkDown) ++mUnrequestedDisconnects;
    LOG_INFO("Peripheral::HandleDisconnect(): disconnected from %s but not triggered by us, our state %d, trigger "
             "connect again, unrequested disconnects %d",
             mDeviceId.c_str(), mState, static_cast<int>(mUnrequestedDisconnects));
    const unsigned limit =
        Settings::ReadUnsigned(*mConfiguration, ConfigName::PERIPHERAL_MAX_RETRY_UNREQUESTED_DISCONNECTION, 30);
    if (mUnrequestedDisconnects < limit) {
      reconnect = true;
    } else {
      LOG_WARNING("Peripheral::HandleDisconnect(): unrequested disconnect failure limit for device %s",
                  mDeviceId.c_str());
      mUnrequestedDisconnects = 0;
      const auto counts = ErrorCounts();
      mManager->ForEachListener([&](IPeripheralManagerListener& listener) {
        listener.OnConnectionError(mDeviceId, Status::CONNECTION_FAILED, counts);
      });
      if (!mViewers.empty()) {
        LOG_INFO("Peripheral::HandleDisconnect(): device %s has %d viewers, continuing connection attempts",
                 mDeviceId.c_str(), static_cast<int>(mViewers.size()));
        reconnect = true;
      }
    }
    linkWasUp = mState == CONNECTED;
  }
  mState = IDLE;
  mManager->DeviceDisconnected(mDeviceId);
  HandleLeftoverRequests(reconnect);
  if (mManager->DiscoverAfterEveryConnect()) mFlags &= ~static_cast<uint64_t>(DISCOVERED);
  if (mLink) {
    for (const auto& entry : mLink->accumulators) {
      LOG_ERROR("Peripheral::HandleDisconnect(): device %s unfinished read accumulations for attribute %d, length so "
                "far %d, expected length %d",
                mDeviceId.c_str(), static_cast<int>(entry.first), static_cast<int>(entry.second->buffer.size()),
                static_cast<int>(entry.second->expectedLength));
    }
    mLink->accumulators.clear();
  }
  if (reconnect || (mFlags & RECONNECT)) {
    LOG_INFO("Peripheral::HandleDisconnect(): reconnect set for %s: connecting", mDeviceId.c_str());
    CheckConnectionToPeripheral(true);
  }
  if (linkWasUp) {
    mManager->ForEachListener([&](IPeripheralManagerListener& listener) {
      listener.OnConnect(mDeviceId, false, mReportedRssi, mUpdates);
    });
  }
  if (mFlags & FORGET_ATTRIBUTES) {
    if (mLink) mLink->attributes.clear();
    mFlags &= ~static_cast<uint64_t>(FORGET_ATTRIBUTES | DISCOVERED);
  } else if (mFlags & ACTIVATED) {
    ArmAvailableTimer();
  }
  ReleaseLinkIfUnused();
}

void Peripheral::HandleLeftoverRequests(bool reconnect) {
  if (ActiveCount() == 0) return;
  LOG_ERROR("Peripheral::HandleDisconnect(): device %s queue not empty:size = %d", mDeviceId.c_str(),
            static_cast<int>(ActiveCount()));
  RequestQueue leftover;
  leftover.swap(mLink->activeQueue);
  RequestQueue failed;
  bool midMessage = true;  // continuation pieces at the head belong to a message already broken
  for (auto& request : leftover) {
    const std::string description = request.ToString();
    LOG_ERROR("Peripheral::HandleDisconnect(): device %s, %s task left in queue", mDeviceId.c_str(),
              description.c_str());
    if (midMessage && !(request.flags & kStartOfMessage)) {
      LOG_INFO("Peripheral::HandleDisconnect(): device %s, %s task left in queue is mid task, skipping",
               mDeviceId.c_str(), description.c_str());
      continue;
    }
    midMessage = false;
    if (!reconnect) {
      failed.push_back(std::move(request));
      continue;
    }
    const unsigned attribute = request.attribute;
    if (attribute == kOtaDataChannel || attribute == kOtaControlChannel || attribute == kHeartbeatChannel) {
      LOG_INFO("Peripheral::HandleDisconnect(): device %s, %s task left in queue is for OTA channel, skipping",
               mDeviceId.c_str(), description.c_str());
    } else if (attribute == kNegotiationChannel) {
      LOG_INFO("Peripheral::HandleDisconnect(): device %s, %s task left in queue is for negotiation channel, skipping",
               mDeviceId.c_str(), description.c_str());
    } else if (request.type != ReqType::SetNotify && request.type != ReqType::Discover) {
      EnsureLink().pendingQueue.push_back(std::move(request));
    }
  }
  ReportRequestErrors(failed, Status::CONNECTION_FAILED);
}

// ---- timers --------------------------------------------------------------------------------------

void Peripheral::HandleConnectTimerFire(unsigned seconds) {
  if (mState != CONNECTING) {
    ReleaseLinkIfUnused();
    return;
  }
  LOG_INFO("Peripheral::HandleConnectTimerFire(): couldn't connect to %s in the allotted time of %d seconds",
           mDeviceId.c_str(), static_cast<int>(seconds));
  ++EnsureLink().errorCounts[kReasonConnectTimeout];
  mManager->CancelConnect(mAddress);
}

void Peripheral::HandleNotConnectableTimerFire() {
  LOG_INFO("Peripheral::HandleNotConnectableTimerFire(): didn't connect to %s in the allotted timer of %d seconds "
           "after device switched to not connectable",
           mDeviceId.c_str(),
           static_cast<int>(Settings::ReadUnsigned(*mConfiguration, ConfigName::PERIPHERAL_NOT_CONNECTABLE_CONNECTED_TIMEOUT_SECONDS, 5)));
  if (mState == CONNECTING) mManager->CancelConnect(mAddress);
}

void Peripheral::HandleIdleTimerFire() {
  if (mState != CONNECTED) return;
  if (!mViewers.empty()) {
    LOG_DEBUG("Peripheral::HandleIdleTimerFire(): delaying disconnect of device=%s due to %d viewers",
              mDeviceId.c_str(), static_cast<int>(mViewers.size()));
    ArmIdleTimer();
    return;
  }
  LOG_DEBUG("Peripheral::HandleIdleTimerFire(): disconnecting on timeout deviceId=%s", mDeviceId.c_str());
  Disconnect();
}

void Peripheral::HandleAvailableTimerFire() {
  auto self = shared_from_this();
  if (mState == CONNECTED) {
    LOG_INFO("Peripheral::HandleAvailableTimerFire(): unavailable on timeout for deviceId=%s but we're still "
             "connected, state = %d, ignoring and starting timer again",
             mDeviceId.c_str(), mState);
    ArmAvailableTimer();
    return;
  }
  if (mFlags & AVAILABLE) {
    mFlags &= ~static_cast<uint64_t>(AVAILABLE);
    LOG_DEBUG("Peripheral::HandleAvailableTimerFire(): unavailable on timeout deviceId=%s, state=%d",
              mDeviceId.c_str(), mState);
    mManager->ForEachListener([&](IPeripheralManagerListener& listener) {
      listener.OnAvailable(mDeviceId, false, mReportedRssi, mUpdates);
    });
  }
  if (mState == DISCONNECTING) {
    LOG_DEBUG("Peripheral::HandleAvailableTimerFire(): unavailable device %s was disconnecting...", mDeviceId.c_str());
    HandleDisconnect(Status::OK, 0);
  }
  mState = IDLE;
  mFailureCount = 0;
  mUnrequestedDisconnects = 0;
  if (mLink) mLink->pendingQueue.clear();
  ReleaseLinkIfUnused();
  mManager->Unavailable(mAddress);
}

void Peripheral::HandleDisconnectTimerFire() {
  std::string text;
  unsigned seconds = 0;
  if (mConfiguration->GetConfigValue(ConfigName::PERIPHERAL_MAX_DISCONNECT_TIME_SECONDS, text) == Status::OK)
    seconds = Utils::Parse<unsigned>(text);
  LOG_WARNING("Peripheral::HandleDisconnectTimerFire(): disconnect timeout of %u seconds elapsed for device %s",
              seconds, mDeviceId.c_str());
  HandleDisconnect(Status::OK, 0);
}

void Peripheral::HandleHeartbeatTimerFire() {
  const bool current = Attributes().count(kHeartbeatChannel) != 0;
  const Status status = current ? Write(kHeartbeatChannel, PeripheralPayloads::Heartbeat(), 0, "")
                                : Write(kNegotiationChannel, PeripheralPayloads::HeartbeatDeprecated(), 0, "");
  if (status != Status::OK) {
    LOG_ERROR("Peripheral::HandleHeartbeatTimerFire(): error sending heartbeat to device %s status=%s",
              mDeviceId.c_str(), StatusToString(status));
  } else {
    LOG_VERBOSE("Peripheral::HandleHeartbeatTimerFire(): sent heartbeat to device %s", mDeviceId.c_str());
  }
  ArmHeartbeatTimer();
}

void Peripheral::HandleMuteTimerFire() {
  LOG_INFO("Peripheral::HandleMuteTimerFire(): device %s is being unmuted", mDeviceId.c_str());
  mFlags &= ~static_cast<uint64_t>(MUTED);
}

// ---- radio and peripheral mode -------------------------------------------------------------------

void Peripheral::HandleBluetoothStateChange(bool enabled) {
  if (!enabled) {
    HandleDisconnect(Status::OK, kReasonLinkDown);
    mFlags &= ~static_cast<uint64_t>(DISCOVERED);
    return;
  }
  if (PendingCount() > 0) {
    LOG_INFO("Peripheral::HandleBluetoothStateChange(%s): have non-zero requests pending(%d), trying to connect",
             mDeviceId.c_str(), static_cast<int>(PendingCount()));
    CheckConnectionToPeripheral(false);
  }
  if (mFlags & RECONNECT) {
    LOG_INFO("Peripheral::HandleBluetoothStateChange(%s): reconnect flag set %d, trying to connect", mDeviceId.c_str(),
             static_cast<int>(mFlags));
    CheckConnectionToPeripheral(false);
  }
}

void Peripheral::HandlePeripheralModeChange(bool on) {
  if (on) {
    if (mState == CONNECTING || mState == CONNECTED) Disconnect();
    return;
  }
  if (PendingCount() > 0) {
    LOG_INFO("Peripheral::HandlePeripheralModeChange(%s): have non-zero requests pending(%d), trying to connect",
             mDeviceId.c_str(), static_cast<int>(PendingCount()));
    CheckConnectionToPeripheral(false);
  }
  if (mFlags & RECONNECT) {
    LOG_INFO("Peripheral::HandlePeripheralModeChange(%s): reconnect flag set %d, trying to connect", mDeviceId.c_str(),
             static_cast<int>(mFlags));
    CheckConnectionToPeripheral(false);
  }
}

Status Peripheral::PrepareForPeripheralMode() {
  if (mState != CONNECTING && mState != CONNECTED) return Status::OK;
  LOG_INFO("Peripheral::PrepareForPeripheralMode(): device %s connected at the moment, disconnecting now...",
           mDeviceId.c_str());
  Disconnect();
  return Status::BUSY;
}

}  // namespace velto
