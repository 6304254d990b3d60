// A Peripheral's timer expiries (connect, not-connectable, idle, available, disconnect,
// heartbeat, mute) and its reactions to the radio going away and to the hub's own peripheral
// mode.
#include "core/Configuration.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/Peripheral.h"
#include "peripherals/PeripheralManager.h"
#include "peripherals/PeripheralPayloads.h"
#include "peripherals/Settings.h"

namespace velto {

// ---- timers --------------------------------------------------------------------------------------

void Peripheral::HandleConnectTimerFire(unsigned seconds) {
  if (mState == CONNECTED && !(mFlags & DISCOVERED)) {
    LOG_INFO("Peripheral::HandleConnectTimerFire(): discovery of %s did not finish in %d seconds", mDeviceId.c_str(),
             static_cast<int>(seconds));
    LinkSetupFailed("did not finish its discovery");
    return;
  }
  if (mState != CONNECTING) {
    ReleaseLinkIfUnused();
    return;
  }
  LOG_INFO("Peripheral::HandleConnectTimerFire(): couldn't connect to %s in the allotted time of %d seconds",
           mDeviceId.c_str(), static_cast<int>(seconds));
  ++EnsureLink().errorCounts[kReasonConnectTimeout];
  // The outcome comes back as the attempt's result: CANCELLED, or the connection if the radio
  // made it first.
  mManager->TimeOutConnect(mLink->attempt);
}

void Peripheral::HandleNotConnectableTimerFire() {
  LOG_INFO("Peripheral::HandleNotConnectableTimerFire(): didn't connect to %s in the allotted timer of %d seconds "
           "after device switched to not connectable",
           mDeviceId.c_str(),
           static_cast<int>(Settings::ReadUnsigned(*mConfiguration, ConfigName::PERIPHERAL_NOT_CONNECTABLE_CONNECTED_TIMEOUT_SECONDS, 5)));
  if (mState == CONNECTING && mLink) mManager->TimeOutConnect(mLink->attempt);
}

void Peripheral::HandleIdleTimerFire() {
  if (mState != CONNECTED) return;
  if (!mViewers.empty()) {
    LOG_DEBUG("Peripheral::HandleIdleTimerFire(): delaying disconnect of device=%s due to %d viewers",
              mDeviceId.c_str(), static_cast<int>(mViewers.size()));
    ArmIdleTimer();
    return;
  }
  if (mLink && mLink->updateUnheeded) {
    // Updates came while another device waited for a slot. If none waits any more (beyond the
    // connections already closing), they count as they always do: idle only a full timeout
    // after the latest of them.
    if (mManager->SlotsStillWanted() == 0) {
      const int64_t left = mLink->unheededUpdateMillis + static_cast<int64_t>(IdleTimeoutSeconds()) * 1000 -
                           Utils::GetSteadyTimeMillis();
      if (left > 0) {
        mLink->updateUnheeded = false;
        ArmTimerMillis<&Peripheral::HandleIdleTimerFire>(mLink->idleTimer, static_cast<uint64_t>(left));
        return;
      }
    } else {
      LOG_INFO("Peripheral::HandleIdleTimerFire(): device %s sends only updates, giving its slot up to a waiting "
               "connection",
               mDeviceId.c_str());
    }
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
  // What waits for the device is answered before anyone hears it is gone: a listener that lets
  // the device go on that news (the session deactivates it) would otherwise drop it unreported.
  DropPendingRequests(Status::DEVICE_NOT_AVAILABLE);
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
    mManager->ReleaseConnection(mAddress);
    HandleDisconnect(Status::OK, 0);
  }
  if (mState == CONNECTING) LeaveConnecting();
  mState = IDLE;
  mFailureCount = 0;
  mUnrequestedDisconnects = 0;
  DropPendingRequests(Status::DEVICE_NOT_AVAILABLE);
  if (mLink) mLink->retryTimer.Cancel();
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
  // The daemon never confirmed the close: its slot and connection id go all the same.
  mManager->ReleaseConnection(mAddress);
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
  ResumeWantedConnection("HandleBluetoothStateChange");
}

void Peripheral::HandlePeripheralModeChange(bool on) {
  if (on) {
    if (mState == CONNECTING || mState == CONNECTED) Disconnect();
    return;
  }
  ResumeWantedConnection("HandlePeripheralModeChange");
}

void Peripheral::ResumeWantedConnection(const char* operation) {
  if (PendingCount() > 0) {
    LOG_INFO("Peripheral::%s(%s): have non-zero requests pending(%d), trying to connect", operation,
             mDeviceId.c_str(), static_cast<int>(PendingCount()));
    CheckConnectionToPeripheral(false);
  }
  if (mFlags & RECONNECT) {
    LOG_INFO("Peripheral::%s(%s): reconnect flag set %d, trying to connect", operation, mDeviceId.c_str(),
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
