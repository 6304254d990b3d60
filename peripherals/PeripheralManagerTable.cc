#include "peripherals/PeripheralManager.h"

#include "core/Configuration.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/Peripheral.h"

// The bounded device table: a device the hub has only heard is forgotten once it has been quiet
// for the available timeout, and a full table makes room by forgetting the least recently heard
// device that nothing ties to the hub.
namespace velto {

void PeripheralManager::Forget(Table::iterator it) {
  // A forgotten device that was reported available is reported gone, so that a listener
  // following it hears of it again when it comes back.
  std::shared_ptr<Peripheral> peripheral = it->second.peripheral;
  auto byAddress = mPeripheralsByAddress.find(it->second.peripheral->Address());
  if (byAddress != mPeripheralsByAddress.end() && byAddress->second == &it->second)
    mPeripheralsByAddress.erase(byAddress);
  mHeardOrder.erase(it->second.heard);
  mPeripherals.erase(it);
  peripheral->HandleForgotten();
}

void PeripheralManager::EvictForNewPeripheral() {
  if (mPeripherals.size() < kMaxIdlePeripherals) return;
  // Oldest first; a device that can't be forgotten goes to the back, so each one is looked at
  // once per round and the walk stays short however many such devices there are.
  size_t budget = mHeardOrder.size();
  while (budget-- > 0 && !mHeardOrder.empty()) {
    auto it = mPeripherals.find(mHeardOrder.front()->peripheral->DeviceId());
    if (it == mPeripherals.end()) {
      mHeardOrder.pop_front();
      continue;
    }
    if (it->second.peripheral->IsForgettable()) {
      LOG_DEBUG("PeripheralManager::OnAdvertisement(%s): table full, forgetting least recently heard device %s",
                it->second.peripheral->Address().c_str(), it->second.peripheral->DeviceId().c_str());
      Forget(it);
      return;
    }
    mHeardOrder.splice(mHeardOrder.end(), mHeardOrder, it->second.heard);
  }
}

void PeripheralManager::ArmSweepTimer() {
  const unsigned seconds =
      mConfiguration->GetConfigValueAsUInt32(ConfigName::PERIPHERAL_AVAILABLE_TIMEOUT_SECONDS, 30);
  mSweepTimer.Arm(seconds ? seconds : 1, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->HandleSweepTimerFire();
  });
}

void PeripheralManager::HandleSweepTimerFire() {
  const int64_t timeout =
      static_cast<int64_t>(mConfiguration->GetConfigValueAsUInt32(ConfigName::PERIPHERAL_AVAILABLE_TIMEOUT_SECONDS, 30)) *
      1000;
  const int64_t now = Utils::GetSteadyTimeMillis();
  size_t budget = mHeardOrder.size();
  size_t forgotten = 0;
  while (budget-- > 0 && !mHeardOrder.empty()) {
    auto it = mPeripherals.find(mHeardOrder.front()->peripheral->DeviceId());
    if (it == mPeripherals.end()) {
      mHeardOrder.pop_front();
      continue;
    }
    if (now - it->second.lastHeardMillis < timeout) break;
    if (it->second.peripheral->IsForgettable()) {
      Forget(it);
      ++forgotten;
    } else {
      mHeardOrder.splice(mHeardOrder.end(), mHeardOrder, it->second.heard);
    }
  }
  if (forgotten)
    LOG_DEBUG("PeripheralManager::HandleSweepTimerFire(): forgot %u devices unheard for %u seconds, %u left",
              static_cast<unsigned>(forgotten), static_cast<unsigned>(timeout / 1000),
              static_cast<unsigned>(mPeripherals.size()));
  if (!mPeripherals.empty()) ArmSweepTimer();
}

// ---- the waiting room: secrets and intervals of devices not heard yet -------------------------------

void PeripheralManager::SetAdvertisingSecretData(const std::string& deviceId,
                                                 const std::vector<unsigned char>& secret,
                                                 unsigned secretDurationSeconds, unsigned secondsSinceLink) {
  // The secret itself is never logged.
  LOG_VERBOSE("PeripheralManager::SetAdvertisingSecretData(deviceId=%s, secretDurationSeconds=%d, "
              "secondsSinceLink=%d)",
              deviceId.c_str(), static_cast<int>(secretDurationSeconds), static_cast<int>(secondsSinceLink));
  if (auto peripheral = Find(deviceId)) {
    peripheral->SetAdvertisingSecretData(secret, secretDurationSeconds, secondsSinceLink);
    return;
  }
  LOG_VERBOSE("PeripheralManager::SetAdvertisingSecretData(deviceId=%s, secretDurationSeconds=%d, "
              "secondsSinceLink=%d): device unseen at the moment",
              deviceId.c_str(), static_cast<int>(secretDurationSeconds), static_cast<int>(secondsSinceLink));
  auto& entry = mWaitingRoom[deviceId];
  if (!entry) entry = std::make_unique<WaitingPeripheral>(mBase);
  entry->secret = secret;
  entry->period = secretDurationSeconds;
  entry->windowCounter = secretDurationSeconds ? secondsSinceLink / secretDurationSeconds : 0;
  ArmWaitingRoomTimer(deviceId);
}

void PeripheralManager::ArmWaitingRoomTimer(const std::string& deviceId) {
  auto it = mWaitingRoom.find(deviceId);
  if (it == mWaitingRoom.end()) return;
  WaitingPeripheral& entry = *it->second;
  // A period of 0 has no windows to count.
  if (entry.period == 0) {
    entry.timer.Cancel();
    return;
  }
  entry.timer.Arm(entry.period, [weak = weak_from_this(), deviceId] {
    auto self = weak.lock();
    if (!self) return;
    auto found = self->mWaitingRoom.find(deviceId);
    if (found == self->mWaitingRoom.end()) return;
    ++found->second->windowCounter;
    self->ArmWaitingRoomTimer(deviceId);
  });
}

void PeripheralManager::SetAdvertisingInterval(const std::string& deviceId, unsigned intervalMs) {
  LOG_VERBOSE("PeripheralManager::SetAdvertisingInterval(deviceId=%s, intervalMs=%d)", deviceId.c_str(),
              static_cast<int>(intervalMs));
  if (auto peripheral = Find(deviceId)) {
    peripheral->SetAdvertisingInterval(intervalMs);
    return;
  }
  LOG_VERBOSE("PeripheralManager::SetAdvertisingInterval(deviceId=%s, intervalMs=%d): unseen at the moment",
              deviceId.c_str(), static_cast<int>(intervalMs));
  auto& entry = mWaitingRoom[deviceId];
  if (!entry) entry = std::make_unique<WaitingPeripheral>(mBase);
  entry->advertisingInterval = intervalMs;
}

}  // namespace velto
