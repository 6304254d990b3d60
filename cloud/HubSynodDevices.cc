#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "cloud/HubSynod.h"
#include "core/Configuration.h"
#include "core/EventTask.h"
#include "core/Logger.h"
#include "core/SecretMask.h"
#include "core/Utils.h"

// Which devices the session serves and what passes to the service: the device map with its
// visibility reports, the service's peripheral list, the access checks of enterprise hubs, the
// outbound gate with the waiting queue of product updates, the view/claim replay queues and the
// connection probe.
namespace velto {

namespace {

// The hub type for which OnAdvertisement asks the service about unknown devices; with another type
// they are ignored.
constexpr int kEnterpriseHub = 1;
// Log lines quote at most this much of a peripheral-list body.
constexpr size_t kListLogLimit = 100;

// Saturates instead of truncating: -1 becomes 0 and 4294967296 becomes 4294967295, where a plain
// cast would give 4294967295 and 0.
uint32_t ClampToUInt32(int64_t value) {
  if (value < 0) return 0;
  if (value > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

}  // namespace

// Brings a connection-probe outcome onto the loop outside the peripheral manager's call.
class HubSynod::ProbeTask : public IEventTask {
 public:
  ProbeTask(std::shared_ptr<HubSynod> session, std::string deviceId, Status status)
      : mSession(std::move(session)), mDeviceId(std::move(deviceId)), mStatus(status) {}
  void Run() override { mSession->HandleProbeResult(mDeviceId, mStatus); }

 private:
  // A strong reference, so the session outlives the queued task even if its other owners let go
  // first.
  std::shared_ptr<HubSynod> mSession;
  // A copy, because the id reaches OnProbeConnection by reference and need not live until the task
  // runs.
  std::string mDeviceId;
  Status mStatus;
};

// Masking comes before cutting: a text cut first may be broken JSON, in which a secret could go
// unrecognised.
std::string HubSynod::ForLog(json_object* object, size_t limit) {
  std::string text = SecretMask::MaskJsonText(Json::ToString(object));
  if (limit != 0 && text.size() > limit) text.resize(limit);
  return text;
}

bool HubSynod::IsServed(const std::string& deviceId) const { return mDevices.count(deviceId) != 0; }

// False both for a device outside the map and for a served one that is not activated, so use
// IsServed to tell them apart.
bool HubSynod::IsActivated(const std::string& deviceId) const {
  auto device = mDevices.find(deviceId);
  return device != mDevices.end() && device->second;
}

void HubSynod::AddAdvertisementFlags(json_object* status, int flags) {
  Json::SetInt64(status, "flags", flags);
  Json::SetBool(status, "dirty", (flags & 0x01) != 0);
  Json::SetBool(status, "rebooted", (flags & 0x02) != 0);
  // This bit has the opposite sense to the other two: set means not connectable. Flags 0x0A
  // therefore give dirty false, rebooted true and connectable false, while flags 0 give
  // connectable true.
  Json::SetBool(status, "connectable", (flags & 0x08) == 0);
}

// Does not look at mDevices, so a device already taken out of the map can still be reported as
// gone.
void HubSynod::SendVisibility(const std::string& deviceId, bool visible, int rssi, int flags) {
  JsonPtr status = Json::NewObject();
  Json::SetBool(status.get(), "visible", visible);
  if (visible) {
    // An rssi of 0 counts as no reading and leaves the field out; the flag fields are still
    // written.
    if (rssi != 0) Json::SetInt64(status.get(), "rssi", rssi);
    AddAdvertisementFlags(status.get(), flags);
  }
  JsonPtr data = Json::NewObject();
  Json::SetString(data.get(), "id", deviceId);
  Json::SetValue(data.get(), "status", std::move(status));
  SendDeviceMessage(deviceId, "status_change", std::move(data));
}

// ---- The outbound gate and the product updates waiting for it ----

int HubSynod::SendDeviceMessage(const std::string& deviceId, const std::string& event, JsonPtr data) {
  if (mGraceActive && SpoolsFor(deviceId)) {
    SpoolEvent(deviceId, event, data.get());
    return 0;
  }
  if (!mLoggedIn) {
    LOG_WARNING("HubSynod::SendDeviceMessage(): we're not logged into synod, not sending event %s, data %s for device %s",
                event.c_str(), ForLog(data.get()).c_str(), deviceId.c_str());
    ++mStats.eventsDropped;
    return 0;
  }
  if (mMuted && deviceId == OwnDeviceId()) {
    LOG_VERBOSE("HubSynod::SendDeviceMessage(): we're muted, not sending event %s data %s", event.c_str(),
                ForLog(data.get()).c_str());
    return 0;
  }
  // A reference of our own keeps the data printable after Say consumed it; serialising it for a
  // log line that is rarely written would cost every event.
  JsonPtr kept = Json::Retain(data.get());
  const int result = mSynod->Say(event, std::move(data));
  if (result < 0) {
    LOG_WARNING("HubSynod::SendDeviceMessage(%s): unable to send message %s:%s to synod", deviceId.c_str(),
                event.c_str(), ForLog(kept.get()).c_str());
    // The link broke before the line left; the leave that follows opens the grace window, whose
    // replay sends it. A line the link may have taken in part is not sent again.
    if (result == ISynod::kNotSent && mGraceSeconds > 0 && !mStopped && IsServed(deviceId)) {
      SpoolEvent(deviceId, event, kept.get());
    } else {
      ++mStats.eventsDropped;
    }
  } else {
    ++mStats.eventsRelayed;
  }
  json_object* raw = kept.release();
  if (raw != nullptr && json_object_put(raw) != 1)
    LOG_ERROR("HubSynod::SendDeviceMessage(%s): json object not freed %d", deviceId.c_str(), 1);
  return result;
}

void HubSynod::QueueWaitingUpdate(const std::vector<unsigned char>& data, uint16_t channel) {
  // Far more than a log-in gap produces; only a session that never logs in reaches it, and it
  // must not grow without end.
  if (mWaitingUpdates.size() >= kMaxWaitingUpdates) {
    LOG_ERROR("HubSynod::QueueWaitingUpdate(): waiting queue full at %d updates, dropping update for channel %d",
              static_cast<int>(mWaitingUpdates.size()), static_cast<int>(channel));
    return;
  }
  // Stores a copy of the bytes, since the caller's buffer is only borrowed. At the limit the new
  // update is the one refused, so those already queued keep their order.
  mWaitingUpdates.push_back({data, channel});
}

void HubSynod::SendProductUpdate(const std::vector<unsigned char>& data, uint16_t channel) {
  if (!mLoggedIn) {
    LOG_WARNING("HubSynod::SendProductUpdate(): logged off since the update was posted, adding to waiting queue of "
                "size %d",
                static_cast<int>(mWaitingUpdates.size()));
    QueueWaitingUpdate(data, channel);
    return;
  }
  // Takes the same path as a peripheral's attribute report, with the own device as the sender and
  // the channel in place of the attribute id.
  OnUpdateVAttribute(OwnDeviceId(), channel, data, Status::OK);
}

// ---- Viewing and claiming changes waiting for their device ----

void HubSynod::QueueChange(ChangeQueue& queue, int sessionId, const std::string& deviceId, bool value) {
  // Indexing creates the session's queue on its first change. Repeated changes of one device are
  // all kept in arrival order, not merged.
  queue[sessionId].push_back({deviceId, value});
}

// Removes the device from one session's queue and leaves other sessions alone. With A=true,
// B=true, A=false queued, forgetting A leaves B=true.
void HubSynod::ForgetQueuedChanges(ChangeQueue& queue, int sessionId, const std::string& deviceId) {
  auto session = queue.find(sessionId);
  if (session == queue.end()) return;
  auto& changes = session->second;
  changes.erase(std::remove_if(changes.begin(), changes.end(),
                               [&deviceId](const QueuedChange& change) { return change.deviceId == deviceId; }),
                changes.end());
  // An emptied session entry is removed, so a session id is not left behind with nothing queued.
  if (changes.empty()) queue.erase(session);
}

// Hands the device's queued changes to the peripheral manager, all viewing changes before all
// claiming ones, and per session in arrival order, so the latest value is applied last. The queues
// are only read here: entries stay, and are replayed at the next activation unless something drops
// them first.
void HubSynod::ReplayQueuedChanges(const std::string& deviceId) {
  const auto replay = [this, &deviceId](const ChangeQueue& queue, bool viewing) {
    for (const auto& session : queue) {
      // The queues are keyed by session id, but the peripheral manager wants the text that
      // mSessions holds for it. Without that entry the session's changes cannot be passed on and
      // are skipped.
      auto known = mSessions.find(session.first);
      if (known == mSessions.end()) {
        LOG_WARNING("HubSynod::OnAdvertisement(%s): unable to find session id %d in map", deviceId.c_str(),
                    session.first);
        continue;
      }
      for (const auto& change : session.second) {
        if (change.deviceId != deviceId) continue;
        if (viewing) {
          mPeripheralManager->ViewingStateChange(known->second, deviceId, change.value);
        } else {
          mPeripheralManager->ClaimStateChange(known->second, deviceId, change.value);
        }
      }
    }
  };
  replay(mViewQueue, true);
  replay(mClaimQueue, false);
}

// ---- Visibility of served devices ----

void HubSynod::OnAdvertisement(const std::string& deviceId, int flags, int rssi) {
  auto device = mDevices.find(deviceId);
  if (device != mDevices.end()) {
    // Only the first advertisement after a device became inactive does any work; later ones end
    // here.
    if (!device->second) ActivateServedDevice(deviceId);
    return;
  }
  // Rejected devices are filtered out before asking, otherwise each of their advertisements could
  // raise a new question. The log-in check keeps a device from being marked as pending for a
  // question that the gate would drop.
  if (mHubType == kEnterpriseHub && mLoggedIn && mAccessRejected.count(deviceId) == 0)
    AskServiceAboutDevice(deviceId, rssi, flags);
}

// The flag is set before the manager is called, so an advertisement arriving during Activate would
// not start a second activation. The replay follows Activate because the queued changes are those
// the manager could not apply earlier.
void HubSynod::ActivateServedDevice(const std::string& deviceId) {
  mDevices[deviceId] = true;
  mPeripheralManager->Activate(deviceId, true);
  ReplayQueuedChanges(deviceId);
}

void HubSynod::OnAvailable(const std::string& deviceId, bool available, int rssi, int flags) {
  auto device = mDevices.find(deviceId);
  if (device == mDevices.end() || (!available && deviceId == mLeavingDevice)) return;
  if (!available) {
    device->second = false;
    mPeripheralManager->Activate(deviceId, false);
  }
  SendVisibility(deviceId, available, rssi, flags);
}

// ---- The service's peripheral list ----

void HubSynod::HandlePeripheralList(json_object* body) {
  const std::string text = ForLog(body, kListLogLimit);
  // A list without its header is refused as a whole: the devices served so far stay as they
  // are (emptying the map here would leave them activated but forgotten).
  json_object* seq = nullptr;
  if (!json_object_object_get_ex(body, "currentSeq", &seq)) {
    LOG_ERROR("HubSynod::HandlePeripheralList(%s): no currentSeq", text.c_str());
    return;
  }
  int64_t currentTimestamp = 0;
  if (!Json::GetInt64(body, "currentTimestamp", currentTimestamp)) {
    LOG_ERROR("HubSynod::HandlePeripheralList(%s): no currentTimestamp", text.c_str());
    return;
  }

  std::map<std::string, bool> previous;
  previous.swap(mDevices);
  mDevices[OwnDeviceId()] = true;

  // No list at all means no peripherals: the old ones are let go below.
  json_object* peripherals = Json::GetArray(body, "peripherals");
  if (peripherals == nullptr) LOG_DEBUG("HubSynod::HandlePeripheralList(%s): peripheral list no devices", text.c_str());
  const size_t count = peripherals != nullptr ? json_object_array_length(peripherals) : 0;
  for (size_t index = 0; index < count; ++index) {
    json_object* entry = json_object_array_get_idx(peripherals, index);
    const std::string entryText = ForLog(entry);
    LOG_VERBOSE("HubSynod::HandlePeripheralList(): peripheral list index = %d, entry = %s", static_cast<int>(index),
                entryText.c_str());
    std::string id;
    if (!Json::GetString(entry, "id", id)) {
      LOG_ERROR("HubSynod::HandlePeripheralList(): no id for entry %s", entryText.c_str());
      continue;
    }
    Utils::ToLower(id);
    auto old = previous.find(id);
    mDevices[id] = old != previous.end() && old->second;
    ApplyAdvertisingSettings("HandlePeripheralList", id, entry, currentTimestamp);
  }

  // Back within a grace window: the spooled events of the devices still listed leave first, in
  // their order, before anything these devices report from now on.
  if (mGraceActive || !mSpool.Empty()) EndGraceWindow(WindowEnd::RECOVERED);

  for (const auto& device : mDevices) {
    mPeripheralManager->Probe(device.first);
    previous.erase(device.first);
  }
  if (previous.empty()) return;
  LOG_INFO("HubSynod::HandlePeripheralList(): previous peripheral list contained %d more entries that seem to have "
           "been removed now, deactivating...",
           static_cast<int>(previous.size()));
  for (const auto& device : previous) {
    SendVisibility(device.first, false, 0, 0);
    // Served while it is let go, so the service hears the outcome of what still waited for it.
    mDevices[device.first] = false;
    mLeavingDevice = device.first;
    mPeripheralManager->Activate(device.first, false);
    mLeavingDevice.clear();
    mDevices.erase(device.first);
  }
}

// The interval and the secret are independent: a missing interval is logged and the secret still
// applied. The secret needs its duration, hex text and link time together, so if one is missing or
// unreadable SetAdvertisingSecretData is not called.
void HubSynod::ApplyAdvertisingSettings(const char* where, const std::string& id, json_object* entry,
                                        int64_t currentTimestamp) {
  uint32_t interval = 0;
  if (Json::GetUInt32(entry, "advertisingInterval", interval)) {
    mPeripheralManager->SetAdvertisingInterval(id, interval);
  } else {
    LOG_WARNING("HubSynod::%s(): no advertisingInterval for entry %s", where, ForLog(entry).c_str());
  }

  int64_t minutes = 0;
  int64_t linked = 0;
  std::string secretHex;
  if (!Json::GetInt64(entry, "advertisingSecretDuration", minutes)) {
    LOG_WARNING("HubSynod::%s(): no advertisingSecretDuration for entry %s", where, ForLog(entry).c_str());
    return;
  }
  if (!Json::GetString(entry, "advertisingSecret", secretHex)) {
    LOG_WARNING("HubSynod::%s(): no advertisingSecret for entry %s", where, ForLog(entry).c_str());
    return;
  }
  if (!Json::GetInt64(entry, "linkedTimestamp", linked)) {
    LOG_WARNING("HubSynod::%s(): no linkedTimestamp for entry %s", where, ForLog(entry).c_str());
    return;
  }
  std::vector<unsigned char> secret;
  if (Utils::Hex2Data(secretHex, secret) < 0) {
    LOG_WARNING("HubSynod::%s(): advertisingSecret is not hexadecimal for entry %s", where, ForLog(entry).c_str());
    return;
  }
  // Out-of-range values from the service are clamped rather than wrapped into nonsense.
  const int64_t maxMinutes = std::numeric_limits<uint32_t>::max() / 60;
  // The limit is applied in minutes, before multiplying, so a huge value cannot overflow: the
  // maximum is 71582788 minutes, or 4294967280 seconds. A duration of 5 gives 300 seconds, and -5
  // gives 0.
  const uint32_t durationSeconds = ClampToUInt32(std::min(minutes, maxMinutes) * 60);
  // A link time at or after the service's current time counts as zero elapsed.
  const uint32_t sinceLink = ClampToUInt32(currentTimestamp > linked ? currentTimestamp - linked : 0);
  mPeripheralManager->SetAdvertisingSecretData(id, secret, durationSeconds, sinceLink);
}

// ---- Access checks (enterprise hubs) ----

void HubSynod::AskServiceAboutDevice(const std::string& deviceId, int rssi, int flags) {
  auto pending = mAccessPending.find(deviceId);
  if (pending != mAccessPending.end()) {
    // The question is already on its way or batched, so only the reading is refreshed;
    // HandleAccessResponse later uses the newest one.
    pending->second = {rssi, flags};
    return;
  }
  LOG_VERBOSE("HubSynod::OnAdvertisement(%s): running in non %s mode, asking service aboot device", deviceId.c_str(),
              "CONSUMER");
  mAccessPending[deviceId] = {rssi, flags};

  // At most one question per interval: devices seen meanwhile are batched for the timer.
  const int64_t now = Utils::GetSteadyTimeMillis();
  const int64_t interval =
      mConfiguration ? mConfiguration->GetConfigValueAsUInt32(ConfigName::HUB_SYNOD_MIN_ACCESS_CHECK_TIME_MILLISECONDS,
                                                               500)
                     : 500;
  const int64_t elapsed = now - mLastAccessCheck;
  // Zero means that no question was sent yet, so the first device is asked about at once. With an
  // interval of 500, a last check at 1000 and now at 1200, the timer is armed for the remaining
  // 300.
  if (mLastAccessCheck != 0 && elapsed < interval) {
    // The timer is armed only for the first device of a batch; later ones join it without pushing
    // the question back.
    if (mAccessBatch.empty()) {
      // The timer is a member of the session, so a strong reference in its callback would make the
      // session keep itself alive.
      std::weak_ptr<HubSynod> weak = weak_from_this();
      mAccessCheckTimer.ArmMillis(static_cast<uint64_t>(interval - elapsed), [weak] {
        if (auto self = weak.lock()) self->HandleAccessCheckTimerFire();
      });
    }
    mAccessBatch.insert(deviceId);
    return;
  }
  std::vector<std::string> ids{deviceId};
  // Devices still batched when the interval has run out go along with this question. The timer may
  // then find the batch empty, which HandleAccessCheckTimerFire accepts.
  ids.insert(ids.end(), mAccessBatch.begin(), mAccessBatch.end());
  mAccessBatch.clear();
  // At least 1, because 0 is reserved for no check yet.
  mLastAccessCheck = std::max<int64_t>(now, 1);
  SendAccessCheck(deviceId, ids);
}

void HubSynod::HandleAccessCheckTimerFire() {
  if (mAccessBatch.empty()) return;
  const std::vector<std::string> ids(mAccessBatch.begin(), mAccessBatch.end());
  mAccessBatch.clear();
  mLastAccessCheck = std::max<int64_t>(Utils::GetSteadyTimeMillis(), 1);
  const std::string hubId = mConfiguration ? mConfiguration->GetConfigValueAsString(ConfigName::HUB_ID, "") : "";
  SendAccessCheck(hubId, ids);
}

// The event's "id" is an array of all the devices asked about. The deviceId argument is not part
// of the event; it only serves the gate's mute check and log lines.
void HubSynod::SendAccessCheck(const std::string& deviceId, const std::vector<std::string>& ids) {
  JsonPtr list = Json::NewArray();
  for (const auto& id : ids) Json::Append(list.get(), JsonPtr(json_object_new_string(id.c_str())));
  JsonPtr data = Json::NewObject();
  Json::SetValue(data.get(), "id", std::move(list));
  SendDeviceMessage(deviceId, "access-check", std::move(data));
}

void HubSynod::HandleAccessResponse(json_object* data) {
  const std::string text = ForLog(data);
  int64_t currentTimestamp = 0;
  if (!Json::GetInt64(data, "currentTimestamp", currentTimestamp)) {
    LOG_ERROR("HubSynod::HandleAccessResponse(%s): no currentTimestamp", text.c_str());
    return;
  }
  json_object* peripherals = Json::GetArray(data, "peripherals");
  if (peripherals == nullptr) {
    LOG_WARNING("HubSynod::HandleAccessResponse(%s): no peripherals", text.c_str());
    return;
  }
  const size_t count = json_object_array_length(peripherals);
  for (size_t index = 0; index < count; ++index) {
    json_object* entry = json_object_array_get_idx(peripherals, index);
    const std::string entryText = ForLog(entry);
    LOG_VERBOSE("HubSynod::HandleAccessResponse(): peripheral list index = %d, entry = %s", static_cast<int>(index),
                entryText.c_str());
    std::string id;
    if (!Json::GetString(entry, "id", id)) {
      LOG_ERROR("HubSynod::HandleAccessResponse(): no id for entry %s", entryText.c_str());
      continue;
    }
    Utils::ToLower(id);
    auto pending = mAccessPending.find(id);
    // Answers are accepted only for devices still waiting for one, so a repeated or unrequested
    // entry changes nothing.
    if (pending == mAccessPending.end()) continue;
    bool linkable = false;
    if (!Json::GetBool(entry, "linkable", linkable)) {
      LOG_ERROR("HubSynod::HandleAccessResponse(%s): no linkable", text.c_str());
      return;
    }
    LOG_VERBOSE("HubSynod::HandleAccessResponse(): answer from service for device %s is %s", id.c_str(),
                linkable ? "true" : "false");
    // Copied before the erase, which destroys the map element it comes from.
    const LastAdvertisingData last = pending->second;
    mAccessPending.erase(pending);
    if (!linkable) {
      // From now on OnAdvertisement ignores the device, until OnPeripheralListChanged reports it
      // as added.
      mAccessRejected.insert(id);
      continue;
    }
    // The device must be in the map, as inactive, before OnAdvertisement is called below;
    // otherwise that call would ask the service again instead of activating it. The settings are
    // applied in between, so the manager has them before Activate.
    mDevices[id] = false;
    ApplyAdvertisingSettings("HandleAccessResponse", id, entry, currentTimestamp);
    // Plays the remembered advertisement again so that the device need not be heard a second time.
    // The argument order is flags then rssi, the reverse of LastAdvertisingData.
    OnAdvertisement(id, last.flags, last.rssi);
  }
}

void HubSynod::OnPeripheralListChanged(bool added, const std::string& deviceId) {
  LOG_INFO("HubSynod::OnPeripheralListChanged(%s, %s)", added ? "true" : "false", deviceId.c_str());
  if (added) {
    // Only lifts the rejection. The device enters the map later, through a peripheral list or an
    // access check.
    mAccessRejected.erase(deviceId);
    return;
  }
  mPeripheralManager->Activate(deviceId, false);
  mDevices.erase(deviceId);
  // Marked as rejected so that a removed device which keeps advertising does not start a new
  // access check.
  mAccessRejected.insert(deviceId);
}

// ---- Connection probe ----

Status HubSynod::HandleProbeConnection(json_object* arguments) {
  const std::string text = ForLog(arguments);
  // One run at a time: results are collected in shared members and sent when mProbePending
  // empties, so a second run would mix with the first.
  if (!mProbePending.empty()) {
    LOG_ERROR("HubSynod::HandleProbeConnection(%s): currently performing connection probe, remaining devices to "
              "process %d",
              text.c_str(), static_cast<int>(mProbePending.size()));
    return Status::NOT_ALLOWED;
  }
  LOG_INFO("HubSynod::HandleProbeConnection(%s): for account %s", text.c_str(), AccountId().c_str());

  std::vector<std::string> targets;
  json_object* device = nullptr;
  // A missing or null "device" selects every served device, while a value that is not text is
  // refused below.
  if (json_object_object_get_ex(arguments, "device", &device) && device != nullptr) {
    std::string id;
    if (!Json::GetString(arguments, "device", id)) {
      LOG_ERROR("HubSynod::HandleProbeConnection(%s): device is not a text", text.c_str());
      return Status::INVALID_PARAM;
    }
    Utils::ToLower(id);
    // Only this session's devices are probed through it.
    if (!IsServed(id)) {
      LOG_WARNING("HubSynod::HandleProbeConnection(%s): device %s not found", text.c_str(), id.c_str());
      return Status::NOT_FOUND;
    }
    targets.push_back(id);
  } else {
    for (const auto& entry : mDevices) targets.push_back(entry.first);
  }

  const std::string own = OwnDeviceId();
  for (const auto& id : targets) {
    if (id == own) continue;
    const Status status = mPeripheralManager->ProbeConnection(id);
    // OK means the outcome comes later through OnProbeConnection. Another status is already the
    // final result for this device and is not waited for.
    if (status == Status::OK) {
      mProbePending.insert(id);
      continue;
    }
    LOG_VERBOSE("HubSynod::HandleProbeConnection(): device %s already has status status=%s", id.c_str(),
                StatusToString(status));
    mProbeResults[id] = status;
  }
  // Nothing to wait for, so the results go out now. If the own device was the only target there
  // are none, and no event is sent.
  if (mProbePending.empty()) SendConnectionProbeResults();
  return Status::OK;
}

void HubSynod::OnProbeConnection(const std::string& deviceId, Status status) {
  // The result is handled in a later task because the manager may report while ProbeConnection is
  // still running. Handled directly, it would arrive before HandleProbeConnection had put the id
  // into mProbePending and would be ignored.
  const Status queued = EventTask::AddTask(std::make_unique<ProbeTask>(shared_from_this(), deviceId, status));
  if (queued != Status::OK)
    LOG_ERROR("HubSynod::OnProbeConnection(%s, status=%s): unable to add event task status=%s", deviceId.c_str(),
              StatusToString(status), StatusToString(queued));
}

void HubSynod::HandleProbeResult(const std::string& deviceId, Status status) {
  // Erasing doubles as the check: a result for a device not being probed, or a second one for the
  // same device, ends here without disconnecting it.
  if (mProbePending.erase(deviceId) == 0) return;
  LOG_VERBOSE("HubSynod::OnProbeConnection(%s, status=%s)", deviceId.c_str(), StatusToString(status));
  mProbeResults[deviceId] = status;
  mPeripheralManager->Disconnect(deviceId);
  // With A and B pending, the first result is only stored and the second sends both.
  if (mProbePending.empty()) SendConnectionProbeResults();
}

void HubSynod::SendConnectionProbeResults() {
  LOG_VERBOSE("HubSynod::SendConnectionProbeResults()");
  // The results are moved out first, so the members are empty for the next run before any event is
  // sent. Events that the gate drops are not kept.
  std::map<std::string, Status> results;
  results.swap(mProbeResults);
  mProbePending.clear();
  for (const auto& result : results) {
    JsonPtr data = Json::NewObject();
    Json::SetString(data.get(), "id", result.first);
    Json::SetString(data.get(), "status", StatusToString(result.second));
    SendDeviceMessage(result.first, "device:connection_probe", std::move(data));
  }
}

}  // namespace velto
