// Advertisement processing of a Peripheral: signal strength, availability, advertising
// statistics, the connections an advertisement asks for, and the rolling advertising check.
#include <cstdlib>

#include "core/Configuration.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/Peripheral.h"
#include "peripherals/PeripheralManager.h"
#include "peripherals/Settings.h"

namespace velto {

namespace {
// Shorter data carries no complete device id.
constexpr size_t kMinAdvertisementSize = 11;
// The status byte lies within the minimum size, but the next two offsets do not: 11 bytes end at
// index 10, so reads at 11 and 12 need their own length check.
constexpr size_t kUpdatesOffset = 2;
constexpr size_t kHeartbeatOffset = 11;
constexpr size_t kLinkingOffset = 12;
// Data of 13 or 14 bytes holds at most one digest byte: it counts as carrying none.
constexpr size_t kMinDigestSize = AdvertisingSecret::kDigestOffset + 2;
}  // namespace

// The prefix holds two format fields, so each use passes updates and rssi before its own
// arguments.
#define ADV_LOG_PREFIX "Peripheral::HandleAdvertisementUpdate(updates=%d, rssi=%d): "

void Peripheral::HandleAdvertisementUpdate(const std::vector<unsigned char>& data, int rssi) {
  HandleAdvertisementUpdate(data, rssi, Utils::GetSteadyTimeMillis());
}

void Peripheral::HandleAdvertisementUpdate(const std::vector<unsigned char>& data, int rssi, int64_t nowMillis) {
  const size_t n = data.size();
  if (n < kMinAdvertisementSize) {
    LOG_DEBUG("Peripheral::HandleAdvertisementUpdate(%s): advertisement of %d bytes dropped", mDeviceId.c_str(),
              static_cast<int>(n));
    return;
  }
  // The caller holds the peripheral while listeners hear of it (they may let it go).
  const int updates = data[kUpdatesOffset];
  const bool sameAsBefore = data == mLastAdvertisement;
  const int previous = mUpdates;
  mUpdates = updates;
  mReportedRssi = rssi;
  mHeartbeatRequest = n > kHeartbeatOffset ? data[kHeartbeatOffset] : 0;
  mLastAdvertisement = data;
  if (mState == CONNECTING) LOG_DEBUG(ADV_LOG_PREFIX "for device %s", updates, rssi, mDeviceId.c_str());
  if (!(mFlags & ACTIVATED)) {
    // A device nobody serves costs nothing more than its stored advertisement, unless it asks
    // to be connected to (a device in setup mode): it is then followed like a served device,
    // so the listeners hear when it falls silent and again when it comes back.
    if ((updates & CONNECT_OVERRIDE) || (mFlags & AVAILABLE)) FollowUnservedDevice(updates, rssi);
    return;
  }

  // Signal strength: a closed sample window whose mean moved far enough is worth a report.
  bool significant = false;
  int mean = 0;
  int deviation = 0;
  if (mRssiStats.AddSample(rssi, static_cast<uint64_t>(nowMillis / 1000), mean, deviation)) {
    const unsigned threshold = mManager->AdvertisementSettings().rssiChangeReportThreshold;
    significant = static_cast<unsigned>(std::abs(mLastMeanRssi - mean)) > threshold;
    mLastMeanRssi = mean;
    if (significant) {
      LOG_DEBUG(ADV_LOG_PREFIX "device %s, RSSI mean = %d, RSSI stddev = %d", updates, rssi, mDeviceId.c_str(), mean,
                deviation);
      mReportedRssi = mean;
    }
  }
  if (mReportedRssi < mManager->AdvertisementSettings().rssiThreshold) return;

  mBleStats.AddAdvertisement(static_cast<uint64_t>(nowMillis));
  if (mSecret.HasSecret() && (!sameAsBefore || mCheckPending)) CheckAdvertisement(data, updates);

  if (mFlags & WAITING_FOR_ADVERTISEMENT) {
    LOG_DEBUG(ADV_LOG_PREFIX "device %s was waiting for advertisement", updates, rssi, mDeviceId.c_str());
    mFlags &= ~static_cast<uint64_t>(WAITING_FOR_ADVERTISEMENT);
    if (updates & NOT_CONNECTABLE) {
      HandleConnect(Status::CONNECTION_NOT_ALLOWED);
    } else {
      CheckConnectionToPeripheral(false);
    }
  }
  if (updates & REBOOTED) {
    mManager->RebootDetected(mAddress);
    if (!CheckConnectionToPeripheral(false)) {
      LOG_INFO(ADV_LOG_PREFIX "reboot on %s detected; reloading characteristics", updates, rssi, mDeviceId.c_str());
      mFlags &= ~static_cast<uint64_t>(DISCOVERED);
    }
  } else if (updates & UPDATE_PENDING) {
    if (!CheckConnectionToPeripheral(false))
      LOG_INFO(ADV_LOG_PREFIX "update on %s detected, flags = %llu", updates, rssi, mDeviceId.c_str(),
               static_cast<unsigned long long>(mFlags));
  }
  if ((updates & NOT_CONNECTABLE) && !(previous & NOT_CONNECTABLE) && mState == CONNECTING) {
    LOG_INFO(ADV_LOG_PREFIX "device %s switched to not connectable", updates, rssi, mDeviceId.c_str());
    ArmTimer<&Peripheral::HandleNotConnectableTimerFire>(
        mNotConnectableTimer,
        Settings::ReadUnsigned(*mConfiguration, ConfigName::PERIPHERAL_NOT_CONNECTABLE_CONNECTED_TIMEOUT_SECONDS, 5));
  }
  ArmAvailableTimerAt(nowMillis);

  const bool limited = mManager->AdvertisementSettings().limitedStatusChangeReporting;
  const bool statusChanged = limited ? ((previous ^ updates) & REBOOTED) != 0 : previous != updates;
  if (mFlags & AVAILABLE) {
    if (!statusChanged && !significant) return;
  } else if (!mViewers.empty()) {
    LOG_INFO(ADV_LOG_PREFIX "device %s just became available with %d viewers, attempting connection", updates, rssi,
             mDeviceId.c_str(), static_cast<int>(mViewers.size()));
    CheckConnectionToPeripheral(false);
  }
  mFlags |= AVAILABLE;
  const int reported = mReportedRssi;
  mManager->ForEachListener([&](IPeripheralManagerListener& listener) {
    listener.OnAvailable(mDeviceId, true, reported, updates);
  });
}

void Peripheral::FollowUnservedDevice(int updates, int rssi) {
  ArmAvailableTimerAt(Utils::GetSteadyTimeMillis());
  if (mFlags & AVAILABLE) return;
  mFlags |= AVAILABLE;
  mManager->ForEachListener([&](IPeripheralManagerListener& listener) {
    listener.OnAvailable(mDeviceId, true, rssi, updates);
  });
}

void Peripheral::CheckAdvertisement(const std::vector<unsigned char>& data, int updates) {
  const int rssi = mReportedRssi;
  const size_t n = data.size();
  auto linking = [&] {
    LOG_VERBOSE(ADV_LOG_PREFIX "device %s is linking ignoring advertising check", updates, rssi, mDeviceId.c_str());
    mSecret.Clear();
    mCheckPending = true;
  };
  if (n < kMinDigestSize) {
    if (!mTattled) TattleOnDevice("missing data");
    mCheckPending = false;
    return;
  }
  const unsigned char linkingByte = data[kLinkingOffset];
  const bool marker = data[AdvertisingSecret::kDigestOffset] == AdvertisingSecret::kLinkingAdvertisingShaParts[0] &&
                      data[AdvertisingSecret::kDigestOffset + 1] == AdvertisingSecret::kLinkingAdvertisingShaParts[1];
  // Dropping the secret turns the check off until a new one arrives, so only the linking marker
  // or a rebooted device that still signs with the secret may do it: anybody can set the
  // REBOOTED bit, and a forged advertisement that does is a failed check like any other.
  if (marker && linkingByte == 0 && (updates & REBOOTED)) {
    linking();
    return;
  }
  if (marker && linkingByte == 0 && !mCheckPending) {
    if (!mTattled) TattleOnDevice("data/flag mismatch");
    mCheckPending = false;
    return;
  }
  if (mSecret.Match(data.data(), n) >= 0) {
    LOG_TRACE(ADV_LOG_PREFIX "device %s passed security check", updates, rssi, mDeviceId.c_str());
    if (updates & REBOOTED) {
      linking();
      return;
    }
  } else if (!mTattled) {
    TattleOnDevice("sha data mismatch");
  }
  mCheckPending = false;
}

void Peripheral::TattleOnDevice(const char* reason) {
  auto self = shared_from_this();
  mTattled = true;
  LOG_WARNING("Peripheral::TattleOnDevice(updates=%d, rssi=%d): device %s failed advertising check due to %s",
              mUpdates, mReportedRssi, mDeviceId.c_str(), reason);
  mManager->ForEachListener([&](IPeripheralManagerListener& listener) { listener.OnAdvertisingCheckFail(mDeviceId); });
}

void Peripheral::SetAdvertisingSecretData(const std::vector<unsigned char>& secret, unsigned periodSeconds,
                                          unsigned secondsSinceLink) {
  // A refused secret leaves the pending check and the running timer as they were.
  if (!mSecret.Set(secret, periodSeconds, secondsSinceLink)) return;
  mCheckPending = true;
  ArmAdvertisingTimer();
}

void Peripheral::ArmAdvertisingTimer() {
  // A device never given a period has no windows to advance.
  if (mSecret.Period() == AdvertisingSecret::kInitialPeriod) return;
  ArmTimer<&Peripheral::HandleAdvertisingTimerFire>(mAdvertisingTimer, mSecret.Period());
}

void Peripheral::RecalculateAdvertisingData(bool advance) {
  if (!mSecret.HasSecret()) {
    LOG_ERROR("Peripheral::RecalculateAdvertisingData(%s): device %s missing master secret", advance ? "true" : "false",
              mDeviceId.c_str());
  } else {
    (void)mSecret.Recalculate(advance);
  }
  // Makes the next advertisement count even if its bytes are unchanged.
  mCheckPending = true;
}

// Moves on one period and re-arms itself. Clearing mTattled lets a device that still fails be
// reported again in the new period.
void Peripheral::HandleAdvertisingTimerFire() {
  LOG_VERBOSE("Peripheral::HandleAdvertisingTimerFire(): device %s", mDeviceId.c_str());
  RecalculateAdvertisingData(true);
  mTattled = false;
  ArmAdvertisingTimer();
}

// The figures are discarded and mLastMeanRssi stays, so the next window is still compared with the
// mean from before the reset.
void Peripheral::ResetStats() {
  int mean = 0;
  int deviation = 0;
  (void)mRssiStats.CalculateStats(mean, deviation);
}

}  // namespace velto
