// A Peripheral's connection outcomes: a connection coming up, an attempt failing (retried
// after a back-off, given up at the limit), a connection that came up but could not be set up,
// and the end of a connection with the requests it leaves behind.
#include <set>
#include <utility>

#include "core/Configuration.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/Peripheral.h"
#include "peripherals/PeripheralManager.h"
#include "peripherals/Settings.h"

namespace velto {

// ---- connection result ---------------------------------------------------------------------------

void Peripheral::HandleConnectResult(uint64_t attempt, Status status) {
  if (mState != CONNECTING || !mLink || mLink->attempt != attempt) {
    LOG_DEBUG("Peripheral::HandleConnect(): device %s, status=%s of attempt %llu is not the current attempt, ignored",
              mDeviceId.c_str(), StatusToString(status), static_cast<unsigned long long>(attempt));
    return;
  }
  mLink->attempt = 0;
  HandleConnect(status);
}

void Peripheral::HandleConnect(Status status) {
  auto self = shared_from_this();
  // A result that did not come from the admission (a timer, a refusal) ends the attempt there.
  AbandonAttempt();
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
  // instead of burning through the retries against a closed link. So does a request the daemon
  // link could not even send (NOT_CONNECTED): the link's return brings it back.
  const bool radioGone =
      !mManager->IsBluetoothEnabled() || mManager->IsPeripheralMode() || status == Status::NOT_CONNECTED;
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
    RetryAfterFailure();
    return;
  }
  const bool notConnectable = (mUpdates & NOT_CONNECTABLE) != 0;
  if (notConnectable) {
    LOG_DEBUG("Peripheral::HandleConnect(): device %s is not connectable status=%s", mDeviceId.c_str(),
              StatusToString(status));
  } else {
    LOG_WARNING("Peripheral::HandleConnect(): connection failure limit for device %s", mDeviceId.c_str());
  }
  GiveUp(notConnectable ? Status::CONNECTION_NOT_ALLOWED : Status::CONNECTION_FAILED);
  if (!mViewers.empty()) {
    LOG_INFO("Peripheral::HandleConnect(): device %s has %d viewers, continuing connection attempts",
             mDeviceId.c_str(), static_cast<int>(mViewers.size()));
    CheckConnectionToPeripheral(false);
  }
}

void Peripheral::GiveUp(Status reported) {
  if (PendingCount() == 0) {
    const auto counts = ErrorCounts();
    mManager->ForEachListener(
        [&](IPeripheralManagerListener& listener) { listener.OnConnectionError(mDeviceId, reported, counts); });
  } else {
    RequestQueue pending;
    pending.swap(mLink->pendingQueue);
    ReportRequestErrors(pending, reported, reported);
  }
  if (mLink) {
    mLink->pendingQueue.clear();
    mLink->retryTimer.Cancel();
  }
  mFailureCount = 0;
  // Until something asks for the device again (an advertisement, a request, a viewer).
  mFlags &= ~static_cast<uint64_t>(RECONNECT);
}

uint32_t Peripheral::RetryDelaySeconds(unsigned failures) {
  // The first retry goes at once (most failures pass); then 1, 2, 4 and at most 8 seconds, so a
  // device that keeps failing costs the radio little until it is given up.
  constexpr uint32_t kMaxDelaySeconds = 8;
  if (failures <= 1) return 0;
  const unsigned doublings = failures - 2 < 3 ? failures - 2 : 3;
  const uint32_t delay = 1u << doublings;
  return delay < kMaxDelaySeconds ? delay : kMaxDelaySeconds;
}

void Peripheral::RetryAfterFailure() {
  const uint32_t delay = RetryDelaySeconds(mFailureCount);
  if (delay > 0 && ArmTimer<&Peripheral::HandleRetryTimerFire>(EnsureLink().retryTimer, delay)) {
    LOG_DEBUG("Peripheral::HandleConnect(): device %s retries in %u seconds", mDeviceId.c_str(), delay);
    return;
  }
  CheckConnectionToPeripheral(false);
}

void Peripheral::HandleRetryTimerFire() {
  LOG_DEBUG("Peripheral::HandleRetryTimerFire(): device %s, attempt after %d failures", mDeviceId.c_str(),
            static_cast<int>(mFailureCount));
  CheckConnectionToPeripheral(false);
  ReleaseLinkIfUnused();
}

void Peripheral::LinkSetupFailed(const char* what) {
  if (mState != CONNECTED) return;
  LOG_WARNING("Peripheral::LinkSetupFailed(): device %s %s", mDeviceId.c_str(), what);
  // Reconnects when the disconnect is done, or when the back-off ends, whichever is later;
  // requests still in the active queue are reported at the disconnect when given up.
  if (CountFailedSetUp()) mFlags |= RECONNECT;
  Disconnect();
}

bool Peripheral::CountFailedSetUp() {
  // Counted even for a device that advertises itself not connectable: it did connect.
  ++mFailureCount;
  LOG_WARNING("Peripheral::HandleConnect(): connection to %s not usable, num failures %d, pending queue size %d",
              mDeviceId.c_str(), static_cast<int>(mFailureCount), static_cast<int>(PendingCount()));
  const unsigned limit =
      Settings::ReadUnsigned(*mConfiguration, ConfigName::PERIPHERAL_MAX_RETRY_CONNECTION_FAILURES, 30);
  if (mFailureCount < limit) {
    const uint32_t delay = RetryDelaySeconds(mFailureCount);
    if (delay > 0) ArmTimer<&Peripheral::HandleRetryTimerFire>(EnsureLink().retryTimer, delay);
    return true;
  }
  LOG_WARNING("Peripheral::HandleConnect(): connection failure limit for device %s", mDeviceId.c_str());
  GiveUp(Status::CONNECTION_FAILED);
  if (mViewers.empty()) return false;
  LOG_INFO("Peripheral::HandleConnect(): device %s has %d viewers, continuing connection attempts", mDeviceId.c_str(),
           static_cast<int>(mViewers.size()));
  return true;
}

void Peripheral::LinkReady() {
  mFailureCount = 0;
  if (mLink) mLink->ready = true;
}

void Peripheral::ReportRequestErrors(const RequestQueue& requests, Status status, Status probeStatus) {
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
          [&](IPeripheralManagerListener& listener) { listener.OnProbeConnection(mDeviceId, probeStatus); });
    }
  }
}

void Peripheral::DropPendingRequests(Status requestStatus) {
  if (!mLink || mLink->pendingQueue.empty()) return;
  RequestQueue dropped;
  dropped.swap(mLink->pendingQueue);
  ReportRequestErrors(dropped, requestStatus, Status::CONNECTION_FAILED);
}

void Peripheral::ConnectionUp() {
  const uint64_t now = static_cast<uint64_t>(Utils::GetSteadyTimeMillis());
  mBleStats.AddConnectTime(now >= mConnectStart ? now - mConnectStart : 0);
  // The failure count restarts once the connection is usable (LinkReady), not here: a device
  // that connects and then refuses its subscriptions is failing all the same.
  mState = CONNECTED;
  EnsureLink().ready = false;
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
    // Bounds the discovery: a daemon that drops its answer must not leave the device connected
    // with its requests waiting for ever.
    if (mState == CONNECTED && !(mFlags & DISCOVERED)) ArmConnectTimer();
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
  if (mState == CONNECTING) {
    // Nothing is connected yet: the admission ends the attempt, and the device is done at once.
    LeaveConnecting();
    HandleDisconnect(Status::OK, kReasonNone);
    return;
  }
  mState = DISCONNECTING;
  ArmTimer<&Peripheral::HandleDisconnectTimerFire>(
      EnsureLink().disconnectTimer,
      Settings::ReadUnsigned(*mConfiguration, ConfigName::PERIPHERAL_MAX_DISCONNECT_TIME_SECONDS, 10));
  mManager->DisconnectFromAddress(mAddress);
}

void Peripheral::HandleDisconnect(Status status, int reason) {
  auto self = shared_from_this();
  if (mState == CONNECTING) AbandonAttempt();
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
  } else if (mState == CONNECTED && reason != kReasonLinkDown && !(mLink && mLink->ready)) {
    // Dropped before discovery and subscriptions were done: a failed connection, backed off and
    // given up like the others rather than reconnected at once for ever.
    LOG_ERROR("Peripheral::HandleDisconnect(): device %s had a disconnect status status=%s reason 0x%X",
              mDeviceId.c_str(), StatusToString(status), static_cast<unsigned>(reason));
    reconnect = CountFailedSetUp();
    linkWasUp = true;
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
  ReportRequestErrors(failed, Status::CONNECTION_FAILED, Status::CONNECTION_FAILED);
}

}  // namespace velto
