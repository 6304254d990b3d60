/*
 * Keeps one device's connection state, its timers and the decision whether to connect to it. Data
 * needed only around a connection sits in a Link block that EnsureLink creates on first use and
 * ReleaseLinkIfUnused frees once the device is idle and IsUnused finds nothing left in it.
 * CheckConnectionToPeripheral takes an allowed device to CONNECTING through the manager, whose
 * callbacks start the connect timer and deliver the result; LeaveConnecting goes back to IDLE.
 * Start must succeed before the available and connect timers can be armed.
 */
#include "peripherals/Peripheral.h"

#include <utility>

#include "core/Configuration.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/PeripheralManager.h"
#include "peripherals/Settings.h"

namespace velto {

// Members are initialised in declaration order, so mConfiguration has to be declared before
// mRssiStats and mBleStats, which take their raw pointer from it.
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
         errorCounts.empty() && attempt == 0 && !awaitingAppAck && !earlyAppAck && !idleTimer.IsPending() &&
         !connectTimer.IsPending() && !heartbeatTimer.IsPending() && !disconnectTimer.IsPending() &&
         !appAckTimer.IsPending() && !retryTimer.IsPending();
}

Peripheral::Link& Peripheral::EnsureLink() {
  if (!mLink) mLink = std::make_unique<Link>(mBase);
  return *mLink;
}

// Whatever EnsureLink, ActiveHead, Attributes and ErrorCounts returned from the block dies with
// it, so do not use such references or pointers after this call.
void Peripheral::ReleaseLinkIfUnused() {
  if (mLink && mState == IDLE && mLink->IsUnused()) mLink.reset();
}

const Peripheral::Request* Peripheral::ActiveHead() const {
  return mLink && !mLink->activeQueue.empty() ? &mLink->activeQueue.front() : nullptr;
}

const std::map<unsigned, unsigned>& Peripheral::Attributes() const {
  // The shared empty map lets callers read without a null check and without creating a link block.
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

uint32_t Peripheral::IdleTimeoutSeconds() const {
  return Settings::ReadUnsigned(*mConfiguration, ConfigName::PERIPHERAL_IDLE_TIMEOUT_SECONDS, 14);
}

void Peripheral::ArmIdleTimer() {
  Link& link = EnsureLink();
  link.updateUnheeded = false;
  ArmTimer<&Peripheral::HandleIdleTimerFire>(link.idleTimer, IdleTimeoutSeconds());
}

void Peripheral::ArmAvailableTimer() { ArmAvailableTimerAt(Utils::GetSteadyTimeMillis()); }

void Peripheral::ArmAvailableTimerAt(int64_t now) {
  // Restarted by every advertisement: only the deadline moves while the timer is pending, and
  // the timer, when it comes due, waits out the rest. An earlier deadline re-arms it at once.
  const uint64_t seconds = mManager->AdvertisementSettings().availableTimeoutSeconds;
  mAvailableDeadline = now + static_cast<int64_t>(seconds * 1000);
  // With a 30 s timeout, an advertisement at 0 arms the timer for 30000. One at 10000 moves only
  // the deadline to 40000; the timer fires at 30000, finds 10000 left and arms again. Had the
  // timeout dropped to 5 s, the deadline of 15000 would lie before 30000 and the timer would be
  // re-armed here.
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

// A device that advertises slowly gets more time: with 10 seconds, a threshold of 2000 and a
// factor of 5, an interval of 2500 gives 50 seconds, while 1999 stays at 10. The handler receives
// the figure that was used.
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

// mNotConnectableTimer is outside the link block, so it is cancelled even without one. retryTimer
// is not touched, and while it is pending IsUnused keeps the block alive.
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
  mLink->earlyAppAck = false;
}

bool Peripheral::IsForgettable() const {
  return mState == IDLE && (mFlags & (ACTIVATED | MUTED | RECONNECT)) == 0 && mViewers.empty() &&
         mClaimants.empty() && !mSecret.HasSecret() && PendingCount() == 0 && ActiveCount() == 0 &&
         mAdvertisingInterval == 0;
}

// The flag is cleared before the listeners run, so a second call does nothing. |self| keeps the
// object alive if a listener drops it.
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
  // True is returned only for a device that is already connected; starting an attempt returns
  // false as well. |allowed| turns true once the Bluetooth and policy checks pass, even if the
  // back-off then prevents an attempt.
  if (allowed) *allowed = false;
  if (!mManager->IsBluetoothEnabled() || mManager->IsPeripheralMode()) {
    mFlags |= RECONNECT;
    return false;
  }
  // An override passes the muted, claimed and not-activated checks, but neither the Bluetooth
  // check above nor the back-off below.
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
  if (IsBackingOff()) {
    LOG_DEBUG("Peripheral::CheckConnectionToPeripheral(): device %s waits out its back-off after %d failures",
              mDeviceId.c_str(), static_cast<int>(mFailureCount));
    return false;
  }
  // This is the one check that |force| skips.
  if ((mUpdates & NOT_CONNECTABLE) && !force) {
    LOG_DEBUG("Peripheral::CheckConnectionToPeripheral(): latest info for %s is not connectable, waiting for one more "
              "advertising update to see if it changes, last advert %d, last rssi %d",
              mDeviceId.c_str(), mUpdates, mReportedRssi);
    mFlags |= WAITING_FOR_ADVERTISEMENT;
    return false;
  }
  mConnectStart = static_cast<uint64_t>(Utils::GetSteadyTimeMillis());
  // Set before the manager is called, so a nested check stops at CONNECTING instead of asking for
  // a second connection.
  mState = CONNECTING;
  LOG_INFO("Peripheral::CheckConnectionToPeripheral(): connecting to %s, last rssi %d", mDeviceId.c_str(),
           mReportedRssi);
  // The connect timer is armed by the first callback, so time spent waiting in the manager does
  // not count against it.
  const uint64_t attempt = mManager->Connect(
      mAddress,
      [weak = weak_from_this()](uint64_t) {
        auto self = weak.lock();
        if (!self) return;
        LOG_VERBOSE("Peripheral::CheckConnectionToPeripheral(): connection to %s actually started",
                    self->mDeviceId.c_str());
        self->ArmConnectTimer();
      },
      [weak = weak_from_this()](uint64_t id, Status status) {
        if (auto self = weak.lock()) self->HandleConnectResult(id, status);
      });
  EnsureLink().attempt = attempt;
  return false;
}

void Peripheral::AbandonAttempt() {
  if (!mLink || mLink->attempt == 0) return;
  const uint64_t attempt = mLink->attempt;
  // Cleared before the call, so a nested AbandonAttempt finds nothing left to cancel.
  mLink->attempt = 0;
  mManager->CancelConnect(attempt);
}

void Peripheral::LeaveConnecting() {
  AbandonAttempt();
  mNotConnectableTimer.Cancel();
  if (mLink) mLink->connectTimer.Cancel();
  mState = IDLE;
}

}  // namespace velto
