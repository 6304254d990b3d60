#include "wifisetup/SetupModeManager.h"

#include <utility>

#include "core/Logger.h"
#include "peripherals/VSPMessage.h"
#include "peripherals/VSPMessageFactory.h"

namespace velto {

namespace {
// The request: flags 0x01 (asking), layout version 0, nothing else.
constexpr uint8_t kRequestFlags = 0x01;
}  // namespace

SetupModeManager::SetupModeManager(event_base* /*base*/, std::shared_ptr<Configuration> /*configuration*/,
                                   std::shared_ptr<IPeripheralManager> peripheralManager, DetectedCallback detected)
    : mPeripheralManager(std::move(peripheralManager)),
      mDetected(std::move(detected)) {}

bool SetupModeManager::HasAnswered(const std::string& deviceId) const {
  auto found = mDevices.find(deviceId);
  return found != mDevices.end() && !found->second->GetAssociationId().empty();
}

bool SetupModeManager::AwaitingAnswer(const std::string& deviceId) const {
  auto found = mDevices.find(deviceId);
  return found != mDevices.end() && found->second->GetAssociationId().empty();
}

void SetupModeManager::OnAdvertisement(const std::string& deviceId, int updates, int /*rssi*/) {
  const bool tracked = IsTracked(deviceId);
  if (!(updates & kSetupModeBit)) {
    if (tracked) {
      LOG_DEBUG("SetupModeManager::OnAdvertisement(%s): had setup mode results, forgetting now...", deviceId.c_str());
      mDevices.erase(deviceId);
    }
    return;
  }
  // Another central holds the device, or it was asked already.
  if ((updates & kCentralConnectedBit) || tracked) return;
  LOG_INFO("SetupModeManager::OnAdvertisement(%s): setup mode detected!", deviceId.c_str());
  auto request = std::make_shared<SetupModeMessage>(kRequestFlags, 0, std::string(), 0);
  std::vector<unsigned char> bytes;
  Status status = request->Serialize(bytes);
  if (status == Status::OK) status = mPeripheralManager->WriteVAttribute(deviceId, kRequestAttribute, bytes, "");
  if (status != Status::OK) {
    // Not tracked: the next setup-mode advertisement tries again.
    LOG_ERROR("SetupModeManager::OnAdvertisement(%s): unable to send setup mode message request status=%s",
              deviceId.c_str(), StatusToString(status));
    return;
  }
  mDevices[deviceId] = std::move(request);
}

void SetupModeManager::OnUpdateVAttribute(const std::string& deviceId, unsigned attribute,
                                          const std::vector<unsigned char>& data, Status status) {
  if (attribute != kAnswerAttribute || !IsTracked(deviceId)) return;
  if (status != Status::OK) {
    LOG_INFO("SetupModeManager::OnUpdateVAttribute(%s): error status=%s", deviceId.c_str(), StatusToString(status));
    mDevices.erase(deviceId);
    return;
  }
  auto message = VSPMessageFactory::CreateVSPMessage(data);
  if (!message) {
    LOG_INFO("SetupModeManager::OnUpdateVAttribute(%s): unable to parse data ", deviceId.c_str());
    mDevices.erase(deviceId);
    return;
  }
  auto answer = std::dynamic_pointer_cast<SetupModeMessage>(message);
  if (!answer) return;  // some other message of the device: not ours
  LOG_INFO("SetupModeManager::OnUpdateVAttribute(%s): flags 0x%02x, version %u, ass id %s", deviceId.c_str(),
           answer->GetFlags(), static_cast<unsigned>(answer->GetVersion()), answer->GetAssociationId().c_str());
  if (answer->GetFlags() & kDoneFlag) {
    mDevices.erase(deviceId);
    return;
  }
  // An answer without an association id tells the host nothing; the request stays, so a later
  // answer still counts and a failure still forgets the device.
  if (answer->GetAssociationId().empty()) return;
  mDevices[deviceId] = answer;
  if (mDetected) mDetected(deviceId, answer->GetAssociationId(), answer->GetProfileVersion());
}

void SetupModeManager::OnAvailable(const std::string& deviceId, bool available, int /*rssi*/, int /*updates*/) {
  if (available || !IsTracked(deviceId)) return;
  LOG_DEBUG("SetupModeManager::OnAvailable(%s): had setup mode results, forgetting now...", deviceId.c_str());
  mDevices.erase(deviceId);
}

void SetupModeManager::OnConnect(const std::string& deviceId, bool connected, int /*rssi*/, int /*updates*/) {
  if (connected || !AwaitingAnswer(deviceId)) return;
  LOG_INFO("SetupModeManager::OnConnect(%s): ", deviceId.c_str());
  mDevices.erase(deviceId);
}

void SetupModeManager::OnConnectionError(const std::string& deviceId, Status status,
                                         const std::map<int, int>& /*errorCounts*/) {
  if (!AwaitingAnswer(deviceId)) return;
  LOG_INFO("SetupModeManager::OnConnectionError(%s): status=%s", deviceId.c_str(), StatusToString(status));
  mDevices.erase(deviceId);
}

void SetupModeManager::OnError(const std::string& deviceId, Status status, unsigned /*attribute*/,
                               const std::string& /*requestId*/) {
  if (!AwaitingAnswer(deviceId)) return;
  LOG_INFO("SetupModeManager::OnError(%s): status=%s", deviceId.c_str(), StatusToString(status));
  mDevices.erase(deviceId);
}

}  // namespace velto
