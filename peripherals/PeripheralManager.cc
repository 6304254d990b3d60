#include "peripherals/PeripheralManager.h"

#include <algorithm>
#include <utility>

#include "core/CommandExecutor.h"
#include "core/Configuration.h"
#include "core/EventTask.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/Peripheral.h"

namespace velto {

namespace {

// A device that has not been heard yet keeps one change per viewer or claimant, the latest: a
// service toggling a view on a silent device must not grow the list without end.
template <typename Entry>
void RememberLatest(std::vector<Entry>& entries, std::string Entry::*id, Entry entry) {
  // Replaces in place, so an entry keeps the position of its first change: A on, B on, A off
  // leaves A off, then B on.
  for (auto& existing : entries) {
    if (existing.*id == entry.*id) {
      existing = std::move(entry);
      return;
    }
  }
  entries.push_back(std::move(entry));
}

}  // namespace

namespace {
constexpr size_t kPieceSize = 20;
constexpr size_t kDeviceIdOffset = 3;
constexpr size_t kDeviceIdSize = 8;
// 3 + 8 = 11 bytes, which makes indexes 0 to 10 readable and so covers both the status byte at 2
// and the id.
constexpr size_t kMinAdvertisementSize = kDeviceIdOffset + kDeviceIdSize;
constexpr unsigned kOtaV2Channels[] = {0xFE01, 0xFE02};

const char* YesNo(bool value) { return value ? "yes" : "no"; }

// True when |peripheral|'s device id is the id in |data| (at least kMinAdvertisementSize bytes).
bool HasDeviceId(const Peripheral& peripheral, const std::vector<unsigned char>& data) {
  // Compares digit by digit without building a string: byte 0x4f needs '4' followed by 'f'. The
  // digits are lower case; an id written otherwise does not match here, and the caller then falls
  // back to building the text.
  static const char kDigits[] = "0123456789abcdef";
  const std::string& id = peripheral.DeviceId();
  // Guards the indexing below, which reads 16 characters.
  if (id.size() != 2 * kDeviceIdSize) return false;
  for (size_t i = 0; i < kDeviceIdSize; ++i) {
    const unsigned char byte = data[kDeviceIdOffset + i];
    if (id[2 * i] != kDigits[byte >> 4] || id[2 * i + 1] != kDigits[byte & 0xf]) return false;
  }
  return true;
}
}  // namespace

// The command handler is registered here rather than in the constructor because it needs a
// weak_ptr, which exists only once a shared_ptr owns the manager. Holding it weakly keeps the
// executor from prolonging the manager's life; a command that arrives after its end gets
// NOT_FOUND. Adapter and executor may both be null here.
std::shared_ptr<PeripheralManager> PeripheralManager::Create(event_base* base,
                                                             std::shared_ptr<Configuration> configuration,
                                                             std::shared_ptr<IBlueToothAdapter> adapter,
                                                             std::shared_ptr<CommandExecutor> executor) {
  auto manager = std::make_shared<PeripheralManager>(base, std::move(configuration), std::move(adapter),
                                                     std::move(executor));
  if (manager->mAdapter) manager->mAdapter->StartScan();
  if (manager->mCommandExecutor) {
    manager->mCommandExecutor->RegisterCommand(
        CommandName::LIMITED_TIME_RSSI_REPORTING, [weak = std::weak_ptr<PeripheralManager>(manager)](json_object* args) {
          auto self = weak.lock();
          return self ? self->HandleLimitedTimeRssiReporting(args) : Status::NOT_FOUND;
        });
  }
  return manager;
}

PeripheralManager::PeripheralManager(event_base* base, std::shared_ptr<Configuration> configuration,
                                     std::shared_ptr<IBlueToothAdapter> adapter,
                                     std::shared_ptr<CommandExecutor> executor)
    : mBase(base),
      mConfiguration(std::move(configuration)),
      mAdapter(std::move(adapter)),
      mCommandExecutor(std::move(executor)),
      mAdmission(base, mConfiguration, mAdapter.get()),
      mRssiLimitedTimer(base),
      mSweepTimer(base) {
  if (mConfiguration) {
    (void)mConfiguration->GetConfigValue(ConfigName::PERIPHERAL_RSSI_SAMPLE_PERIOD_SECONDS, mSavedRssiSamplePeriod);
    (void)mConfiguration->GetConfigValue(ConfigName::PERIPHERAL_RSSI_CHANGE_REPORT_THRESHOLD,
                                         mSavedRssiChangeThreshold);
  }
}

PeripheralManager::~PeripheralManager() {
  Stop();
  // Peripherals reach the manager through a plain pointer: they go first.
  mPeripheralsByAddress.clear();
  // The list holds pointers to the entries of mPeripherals, so it is emptied before the map that
  // owns them.
  mHeardOrder.clear();
  mPeripherals.clear();
}

void PeripheralManager::Start() {
  mStopped = false;
  if (mAdapter) mAdapter->StartScan();
}

void PeripheralManager::Stop() {
  if (mStopped) return;
  mStopped = true;
  LOG_DEBUG("PeripheralManager::Stop()");
  if (mAdapter) mAdapter->StopScan();
  for (auto& entry : mPeripherals) {
    auto peripheral = entry.second.peripheral;
    if (peripheral->GetState() != Peripheral::IDLE && peripheral->GetState() != Peripheral::DISCONNECTING)
      peripheral->Disconnect();
  }
  mAdmission.LinkDown();
  mRssiLimitedTimer.Cancel();
  mSweepTimer.Cancel();
  mWaitingRoom.clear();
  if (mCommandExecutor) mCommandExecutor->UnregisterCommand(CommandName::LIMITED_TIME_RSSI_REPORTING);
  // The link holds its listener strongly; unhooking lets both go.
  if (mAdapter) mAdapter->SetListener(nullptr);
}

std::shared_ptr<Peripheral> PeripheralManager::Find(const std::string& deviceId) const {
  auto it = mPeripherals.find(deviceId);
  return it == mPeripherals.end() ? nullptr : it->second.peripheral;
}

std::shared_ptr<Peripheral> PeripheralManager::GetPeripheral(const std::string& deviceId) const {
  return Find(deviceId);
}

std::shared_ptr<Peripheral> PeripheralManager::FindByAddress(const std::string& address, const char* operation) {
  auto it = mPeripheralsByAddress.find(address);
  if (it != mPeripheralsByAddress.end()) return it->second->peripheral;
  if (operation) LOG_ERROR("PeripheralManager::%s(%s): address not found", operation, address.c_str());
  return nullptr;
}

void PeripheralManager::ForEachListener(const std::function<void(IPeripheralManagerListener&)>& call) {
  // Calls go over a copy, so a listener may add or delete listeners while it is being called. A
  // listener deleted in mid-round stays alive through the copy and can still receive this call.
  const auto listeners = mListeners;
  for (const auto& listener : listeners) call(*listener);
}

// ---- IPeripheralManager ----------------------------------------------------------------------------

void PeripheralManager::AddListener(std::shared_ptr<IPeripheralManagerListener> listener) {
  if (listener) mListeners.push_back(std::move(listener));
}

Status PeripheralManager::DeleteListener(std::shared_ptr<IPeripheralManagerListener> listener) {
  // Takes out the first match only: a listener added twice must be deleted twice.
  auto it = std::find(mListeners.begin(), mListeners.end(), listener);
  if (it == mListeners.end()) return Status::NOT_FOUND;
  mListeners.erase(it);
  LOG_VERBOSE("PeripheralManager::DeleteListener");
  return Status::OK;
}

// Unlike views and claims, an activation for a device not heard yet is not remembered: the caller
// gets NOT_FOUND and has to try again once the device has appeared.
Status PeripheralManager::Activate(const std::string& deviceId, bool active) {
  LOG_VERBOSE("PeripheralManager::Activate(deviceId=%s, active=%s)", deviceId.c_str(), YesNo(active));
  auto peripheral = Find(deviceId);
  if (!peripheral) return Status::NOT_FOUND;
  LOG_INFO("PeripheralManager::Activate(deviceId=%s, active=%s): %s peripheral ", deviceId.c_str(), YesNo(active),
           active ? "activating" : "deactivating");
  return peripheral->Activate(active);
}

Status PeripheralManager::WriteVAttribute(const std::string& deviceId, unsigned attribute,
                                          const std::vector<unsigned char>& data, const std::string& requestId) {
  LOG_VERBOSE("PeripheralManager::WriteVAttribute(deviceId=%s, vAttribute=%d, dataLen=%d, requestId=%s)",
              deviceId.c_str(), static_cast<int>(attribute), static_cast<int>(data.size()), requestId.c_str());
  auto peripheral = Find(deviceId);
  if (!peripheral) return Status::NOT_FOUND;
  LOG_VERBOSE("PeripheralManager::WriteVAttribute(deviceId=%s, vAttribute=%d, dataLen=%d, requestId=%s) writing data "
              "to peripheral",
              deviceId.c_str(), static_cast<int>(attribute), static_cast<int>(data.size()), requestId.c_str());
  Status status = Status::OK;
  // Splits the data into pieces: 45 bytes become 20, 20 and 5, and only the first carries
  // kStartOfMessage, which marks where the message begins. Empty data gives no piece at all, so
  // nothing is queued and the result is OK.
  for (size_t offset = 0; offset < data.size(); offset += kPieceSize) {
    const size_t end = std::min(data.size(), offset + kPieceSize);
    const std::vector<unsigned char> piece(data.begin() + static_cast<long>(offset),
                                           data.begin() + static_cast<long>(end));
    status = peripheral->Write(attribute, piece, offset == 0 ? Peripheral::kStartOfMessage : 0, requestId);
    // Stops at the first refused piece so that no later piece follows a gap. Pieces accepted
    // before it are not taken back.
    if (status != Status::OK) {
      if (data.size() > kPieceSize)
        LOG_ERROR("PeripheralManager::WriteVAttribute(deviceId=%s, vAttribute=%d, dataLen=%d, requestId=%s) only "
                  "queued up %d bytes of data before getting error status=%s",
                  deviceId.c_str(), static_cast<int>(attribute), static_cast<int>(data.size()), requestId.c_str(),
                  static_cast<int>(end), StatusToString(status));
      break;
    }
  }
  return status;
}

Status PeripheralManager::ReadVAttribute(const std::string& deviceId, unsigned attribute,
                                         const std::string& requestId) {
  LOG_VERBOSE("PeripheralManager::ReadVAttribute(deviceId=%s vAttribute=%d, requestId=%s)", deviceId.c_str(),
              static_cast<int>(attribute), requestId.c_str());
  auto peripheral = Find(deviceId);
  if (!peripheral) return Status::NOT_FOUND;
  return peripheral->Read(attribute, 0, requestId);
}

Status PeripheralManager::Probe(const std::string& deviceId) {
  LOG_VERBOSE("PeripheralManager::Probe(deviceId=%s)", deviceId.c_str());
  auto peripheral = Find(deviceId);
  if (!peripheral) return Status::NOT_FOUND;
  return peripheral->Probe();
}

Status PeripheralManager::ProbeConnection(const std::string& deviceId) {
  LOG_VERBOSE("PeripheralManager::ProbeConnection(deviceId=%s)", deviceId.c_str());
  auto peripheral = Find(deviceId);
  if (!peripheral) return Status::NOT_FOUND;
  return peripheral->ProbeConnection();
}

// Answers OK whether or not the device is known: for an unknown one the change waits until
// HandleAdvertisementEvent replays it.
Status PeripheralManager::ViewingStateChange(const std::string& viewingId, const std::string& deviceId,
                                             bool viewing) {
  LOG_TRACE("PeripheralManager::ViewingStateChange(viewingId=%s, deviceId=%s, viewing=%s)", viewingId.c_str(),
            deviceId.c_str(), viewing ? "true" : "false");
  if (auto peripheral = Find(deviceId)) {
    (void)peripheral->ViewingStateChange(viewingId, viewing);
  } else {
    RememberLatest(mWaitingViewers[deviceId], &WaitingViewer::viewingId, {viewingId, viewing});
  }
  return Status::OK;
}

// Counts changes, not devices: one device with two waiting viewers and one waiting claimant adds
// 3.
size_t PeripheralManager::WaitingViewAndClaimChanges() const {
  size_t count = 0;
  for (const auto& device : mWaitingViewers) count += device.second.size();
  for (const auto& device : mWaitingClaimants) count += device.second.size();
  return count;
}

void PeripheralManager::ResetAllViewingStates() {
  for (auto& entry : mPeripherals) entry.second.peripheral->ResetViewingState();
  // Without this, a view recorded before the reset would come back with the device's first
  // advertisement.
  mWaitingViewers.clear();
}

Status PeripheralManager::Disconnect(const std::string& deviceId) {
  LOG_VERBOSE("PeripheralManager::Disconnect(deviceId=%s)", deviceId.c_str());
  auto peripheral = Find(deviceId);
  if (!peripheral) return Status::NOT_FOUND;
  // Being disconnected already, or on the way there, counts as success.
  if (peripheral->GetState() != Peripheral::IDLE && peripheral->GetState() != Peripheral::DISCONNECTING)
    peripheral->Disconnect();
  return Status::OK;
}

Status PeripheralManager::MuteDevice(const std::string& deviceId, int seconds) {
  LOG_VERBOSE("PeripheralManager::MuteDevice(deviceId=%s, timeoutSeconds=%d)", deviceId.c_str(), seconds);
  auto peripheral = Find(deviceId);
  if (!peripheral) return Status::NOT_FOUND;
  return peripheral->Mute(seconds);
}

// True only when both channels are in the discovered attribute table, so a device whose table is
// still empty yields false with status OK. On NOT_FOUND |output| is left untouched.
Status PeripheralManager::SupportsOTAV2(const std::string& deviceId, bool& output) {
  LOG_VERBOSE("PeripheralManager::SupportsOTAV2(deviceId=%s)", deviceId.c_str());
  auto peripheral = Find(deviceId);
  if (!peripheral) return Status::NOT_FOUND;
  const auto& attributes = peripheral->Attributes();
  output = std::all_of(std::begin(kOtaV2Channels), std::end(kOtaV2Channels),
                       [&](unsigned attribute) { return attributes.count(attribute) != 0; });
  return Status::OK;
}

Status PeripheralManager::ClaimStateChange(const std::string& claimantId, const std::string& deviceId,
                                           bool claimed) {
  LOG_TRACE("PeripheralManager::ClaimStateChange(claimant=%s, deviceId=%s): %s", claimantId.c_str(), deviceId.c_str(),
            claimed ? "claimed" : "disclaimed");
  if (auto peripheral = Find(deviceId)) {
    (void)peripheral->ClaimStateChange(claimantId, claimed);
  } else {
    // Held apart from the waiting viewers, but replayed at the same point, after them.
    RememberLatest(mWaitingClaimants[deviceId], &WaitingClaimant::claimantId, {claimantId, claimed});
  }
  return Status::OK;
}

void PeripheralManager::ResetAllClaimStates() {
  for (auto& entry : mPeripherals) entry.second.peripheral->ResetClaimState();
  // A claim still waiting for its device belongs to a session that is gone as well: applied at
  // the device's first advertisement it would keep the device away for good.
  mWaitingClaimants.clear();
}

// ---- adapter events, on the main loop ----------------------------------------------------------------

void PeripheralManager::HandleAdvertisementEvent(const std::string& address, const std::vector<unsigned char>& data,
                                                 int rssi) {
  HandleAdvertisementEvent(address, data, rssi, Utils::GetSteadyTimeMillis());
}

void PeripheralManager::HandleAdvertisementEvent(const std::string& address, const std::vector<unsigned char>& data,
                                                 int rssi, int64_t now) {
  if (data.size() < kMinAdvertisementSize) {
    LOG_DEBUG("PeripheralManager::OnAdvertisement(%s): advertisement of %d bytes carries no device id, dropped",
              address.c_str(), static_cast<int>(data.size()));
    return;
  }
  const int updates = data[2];
  // The steady stream comes from devices already known under this address: found with one
  // lookup and without building the id text.
  Entry* entry = nullptr;
  std::string builtId;
  auto byAddress = mPeripheralsByAddress.find(address);
  if (byAddress != mPeripheralsByAddress.end() && HasDeviceId(*byAddress->second->peripheral, data)) {
    entry = byAddress->second;
  } else {
    builtId = Utils::Data2Hex(data.data() + kDeviceIdOffset, static_cast<int>(kDeviceIdSize));
    auto found = mPeripherals.find(builtId);
    if (found != mPeripherals.end()) entry = &found->second;
  }
  std::shared_ptr<Peripheral> peripheral;  // keeps the id text below alive
  if (entry) {
    peripheral = entry->peripheral;
    entry->lastHeardMillis = now;
    mHeardOrder.splice(mHeardOrder.end(), mHeardOrder, entry->heard);
  } else {
    LOG_INFO("PeripheralManager::OnAdvertisement(%s): adding device id %s", address.c_str(), builtId.c_str());
    EvictForNewPeripheral();
    peripheral = std::make_shared<Peripheral>(this, mConfiguration, mBase, builtId, address);
    const Status started = peripheral->Start();
    if (started != Status::OK)
      LOG_ERROR("PeripheralManager::OnAdvertisement(%s): error starting peripheral for device id %s status=%s",
                address.c_str(), builtId.c_str(), StatusToString(started));
    Entry& added = mPeripherals[peripheral->DeviceId()];
    added.peripheral = peripheral;
    added.heard = mHeardOrder.insert(mHeardOrder.end(), &added);
    added.lastHeardMillis = now;
    // A device heard before at this address under another id gives way.
    mPeripheralsByAddress.erase(address);
    mPeripheralsByAddress.emplace(peripheral->Address(), &added);
    if (!mSweepTimer.IsPending()) ArmSweepTimer();
  }
  const std::string& deviceId = peripheral->DeviceId();
  LOG_TRACE("PeripheralManager::OnAdvertisement(%s):deviceId=%s updates=0x%0x rssi=%d", address.c_str(),
            deviceId.c_str(), static_cast<unsigned>(updates), rssi);
  peripheral->HandleAdvertisementUpdate(data, rssi, now);
  if (!mListeners.empty()) {
    ForEachListener(
        [&](IPeripheralManagerListener& listener) { listener.OnAdvertisement(deviceId, updates, rssi); });
  }
  auto viewers = mWaitingViewers.find(deviceId);
  if (viewers != mWaitingViewers.end()) {
    const auto pending = std::move(viewers->second);
    mWaitingViewers.erase(viewers);
    for (const auto& viewer : pending) (void)peripheral->ViewingStateChange(viewer.viewingId, viewer.viewing);
  }
  auto claimants = mWaitingClaimants.find(deviceId);
  if (claimants != mWaitingClaimants.end()) {
    const auto pending = std::move(claimants->second);
    mWaitingClaimants.erase(claimants);
    for (const auto& claimant : pending) (void)peripheral->ClaimStateChange(claimant.claimantId, claimant.claimed);
  }
  auto waiting = mWaitingRoom.find(deviceId);
  if (waiting != mWaitingRoom.end()) {
    LOG_VERBOSE("PeripheralManager::OnAdvertisement(%s): device %s has entry in waiting room, updating/removing now",
                address.c_str(), deviceId.c_str());
    const std::unique_ptr<WaitingPeripheral> entry = std::move(waiting->second);
    mWaitingRoom.erase(waiting);
    peripheral->SetAdvertisingSecretData(entry->secret, entry->period, entry->period * entry->windowCounter);
    peripheral->SetAdvertisingInterval(entry->advertisingInterval);
  }
}

}  // namespace velto
