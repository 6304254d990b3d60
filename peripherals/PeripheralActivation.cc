#include "peripherals/Peripheral.h"

#include <algorithm>

#include "core/Configuration.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/PeripheralManager.h"
#include "peripherals/Settings.h"

// What keeps a peripheral wanted: activation by a session, viewers and claimants, mutes and
// probes from the service.
namespace velto {

namespace {
const char* YesNo(bool value) { return value ? "true" : "false"; }

// Adds |id| to |ids| once, or takes it out.
void SetMember(std::vector<std::string>& ids, const std::string& id, bool member) {
  auto it = std::find(ids.begin(), ids.end(), id);
  if (member && it == ids.end()) {
    ids.push_back(id);
  } else if (!member && it != ids.end()) {
    ids.erase(it);
  }
}
}  // namespace

Status Peripheral::Activate(bool active) {
  auto self = shared_from_this();
  if (active) {
    if (mFlags & ACTIVATED) return Status::OK;
    mFlags |= ACTIVATED;
    mFlags &= ~static_cast<uint64_t>(FORGET_ATTRIBUTES);
    if (!mLastAdvertisement.empty()) {
      const auto last = mLastAdvertisement;
      HandleAdvertisementUpdate(last, mReportedRssi);
    }
    if (!(mFlags & DISCOVERED) || PendingCount() > 0) CheckConnectionToPeripheral(false);
    return Status::OK;
  }
  mUpdates = 0;
  mHeartbeatRequest = 0;
  mReportedRssi = 0;
  mLastAdvertisement.clear();
  if (mFlags & ACTIVATED) {
    // A device let go is not reconnected: what its closing link still holds is reported when
    // the link is down, rather than kept for a connection that never comes.
    mFlags &= ~static_cast<uint64_t>(ACTIVATED | RECONNECT);
    switch (mState) {
      case IDLE:
        if (mLink) mLink->attributes.clear();
        mFlags &= ~static_cast<uint64_t>(DISCOVERED);
        break;
      case CONNECTING:
        if (mLink) mLink->attributes.clear();
        mFlags &= ~static_cast<uint64_t>(DISCOVERED);
        LeaveConnecting();
        break;
      case CONNECTED:
        mFlags |= FORGET_ATTRIBUTES;
        Disconnect();
        break;
      default:
        break;
    }
  }
  // What waited for a connection is answered (once each: the service asked for it) before
  // anyone hears the device is gone, so a listener that reacts to that news finds nothing left
  // to drop unreported.
  DropPendingRequests(Status::DEVICE_NOT_AVAILABLE);
  if (mFlags & AVAILABLE) {
    mFlags &= ~static_cast<uint64_t>(AVAILABLE);
    LOG_DEBUG("Peripheral::Activate(%s): deactivate deviceId=%s", YesNo(false), mDeviceId.c_str());
    mManager->ForEachListener(
        [&](IPeripheralManagerListener& listener) { listener.OnAvailable(mDeviceId, false, 0, 0); });
  }
  ReleaseLinkIfUnused();
  return Status::OK;
}

Status Peripheral::ViewingStateChange(const std::string& viewingId, bool viewing) {
  const size_t before = mViewers.size();
  SetMember(mViewers, viewingId, viewing);
  const size_t after = mViewers.size();
  if ((before == 0 && after == 1) || (before == 1 && after == 0))
    LOG_DEBUG("Peripheral::ViewingStateChange(%s, %s): viewer count %d", viewingId.c_str(), YesNo(viewing),
              static_cast<int>(after));
  if (viewing) CheckConnectionToPeripheral(false);
  return Status::OK;
}

Status Peripheral::ClaimStateChange(const std::string& claimantId, bool claimed) {
  const size_t before = mClaimants.size();
  SetMember(mClaimants, claimantId, claimed);
  const size_t after = mClaimants.size();
  if ((before == 0 && after == 1) || (before == 1 && after == 0))
    LOG_DEBUG("Peripheral::ClaimStateChange(%s, %s): claimant count %d", claimantId.c_str(), YesNo(claimed),
              static_cast<int>(after));
  // Tests the whole list, not this change: if one of two claimants leaves, the other still ends an
  // open connection.
  if (!mClaimants.empty() && (mState == CONNECTING || mState == CONNECTED)) Disconnect();
  return Status::OK;
}

void Peripheral::ResetViewingState() {
  if (!mViewers.empty())
    LOG_DEBUG("Peripheral::ResetViewingState(): device id %s had %d viewers", mDeviceId.c_str(),
              static_cast<int>(mViewers.size()));
  mViewers.clear();
}

void Peripheral::ResetClaimState() {
  if (!mClaimants.empty())
    LOG_DEBUG("Peripheral::ResetClaimState(): device id %s had %d claimants", mDeviceId.c_str(),
              static_cast<int>(mClaimants.size()));
  mClaimants.clear();
}

Status Peripheral::Mute(int seconds) {
  LOG_INFO("Peripheral::Mute(): starting mute for device %s for %d seconds", mDeviceId.c_str(), seconds);
  // Negative durations become 0 before the cast, which would turn -1 into 4294967295 seconds.
  ArmTimer<&Peripheral::HandleMuteTimerFire>(mMuteTimer, seconds > 0 ? static_cast<uint32_t>(seconds) : 0);
  mFlags |= MUTED;
  if (mState == CONNECTING || mState == CONNECTED) Disconnect();
  return Status::OK;
}

Status Peripheral::Probe() {
  const bool available = (mFlags & AVAILABLE) != 0;
  mManager->ForEachListener([&](IPeripheralManagerListener& listener) {
    listener.OnAvailable(mDeviceId, available, mReportedRssi, mUpdates);
  });
  return Status::OK;
}

// OK means only that the probe was accepted: it is sent on an open link, queued while a connection
// is allowed, or answered at once to the listeners with CONNECTION_NOT_ALLOWED.
Status Peripheral::ProbeConnection() {
  if (!(mFlags & AVAILABLE)) return Status::DEVICE_NOT_AVAILABLE;
  bool allowed = false;
  const bool connected = CheckConnectionToPeripheral(false, &allowed);
  if (connected) return Send(Request(ReqType::ProbeConnection, 0));
  if (allowed) {
    EnsureLink().pendingQueue.emplace_back(ReqType::ProbeConnection, 0);
    return Status::OK;
  }
  if (mUpdates & NOT_CONNECTABLE)
    LOG_DEBUG("Peripheral::ProbeConnection(): device %s advertising as not connectable", mDeviceId.c_str());
  mManager->ForEachListener([&](IPeripheralManagerListener& listener) {
    listener.OnProbeConnection(mDeviceId, Status::CONNECTION_NOT_ALLOWED);
  });
  return Status::OK;
}

}  // namespace velto
