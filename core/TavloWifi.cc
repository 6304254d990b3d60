#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "cloud/HubSynod.h"
#include "core/EventTask.h"
#include "core/Logger.h"
#include "core/Tavlo.h"
#include "core/TavloInternal.h"
#include "core/Utils.h"
#include "peripherals/IPeripheralManager.h"
#include "wifisetup/IWifiCredentialManagerDelegate.h"
#include "wifisetup/WifiCredentialManager.h"

// The facade's Wi-Fi operations: handing credentials to another hub, fetching its network list
// and cancelling either, all carried out by the run's WifiCredentialManager on the main loop;
// and the delegate through which that manager reaches the other hub over the cloud sessions.
namespace velto {

namespace {

std::mutex gWifiMutex;
std::shared_ptr<WifiCredentialManager> sWifiCredentialManager;

constexpr int kWifiAttributes[] = {static_cast<int>(WifiCredentialManager::kCredentialAttribute),
                                   static_cast<int>(WifiCredentialManager::kListAttribute)};

// Reaches another hub through whichever cloud session will take the request, in account-id
// order.
class WifiCredentialManagerDelegate : public IWifiCredentialManagerDelegate {
 public:
  Status SendPeripheralModeChange(const std::string& deviceId, bool enable) override {
    return TryEachSession([&](HubSynod& session) { return session.SendPeripheralModeChange(deviceId, enable); },
                          [&](const std::string& account) {
                            LOG_INFO("WifiCredentialManagerDelegate::PeripheralModeChange(%s, %s): sent via account %s",
                                     deviceId.c_str(), enable ? "true" : "false", account.c_str());
                          });
  }
  Status SendMessageToDevice(const std::string& deviceId, const std::string& name,
                             const std::string& message) override {
    return TryEachSession(
        [&](HubSynod& session) { return static_cast<Status>(session.SendMessageToDevice(deviceId, name, message)); },
        [&](const std::string& account) {
          LOG_INFO("WifiCredentialManagerDelegate::SendMessageToDevice(%s, %s, %s): sent via account %s",
                   deviceId.c_str(), name.c_str(), message.c_str(), account.c_str());
        });
  }
  Status ClaimDevice(const std::string& deviceId, uint16_t seconds) override {
    return TryEachSession([&](HubSynod& session) { return session.ClaimDevice(deviceId, seconds); },
                          [&](const std::string& account) {
                            LOG_INFO("WifiCredentialManagerDelegate::ClaimDevice(%s, %u): sent via account %s",
                                     deviceId.c_str(), static_cast<unsigned>(seconds), account.c_str());
                          });
  }

 private:
  template <typename Attempt, typename Sent>
  static Status TryEachSession(Attempt attempt, Sent sent) {
    Status status = Status::FAIL;
    for (const auto& entry : TavloInternal::GetSessions()) {
      status = attempt(*entry.second);
      if (status == Status::OK) {
        sent(entry.first);
        return Status::OK;
      }
    }
    return status;
  }
};

std::shared_ptr<WifiCredentialManager> Manager() {
  std::lock_guard<std::mutex> lock(gWifiMutex);
  return sWifiCredentialManager;
}

class SendCredentialTask : public IEventTask {
 public:
  SendCredentialTask(std::string hubId, std::string ssid, std::string password, Tavlo::WifiStateCallback onState,
                     Tavlo::WifiResultCallback onResult)
      : mHubId(std::move(hubId)),
        mSsid(std::move(ssid)),
        mPassword(std::move(password)),
        mOnState(std::move(onState)),
        mOnResult(std::move(onResult)) {}
  ~SendCredentialTask() override {
    if (!mPassword.empty()) OPENSSL_cleanse(&mPassword[0], mPassword.size());
  }
  void Run() override {
    auto manager = Manager();
    const Status status = manager ? manager->SendCredentialToHub(mHubId, mSsid, mPassword, mOnState, mOnResult)
                                  : Status::SHUTDOWN;
    if (status != Status::OK && mOnState) mOnState(mHubId, SETUP_WIFI_FAILED);
  }

 private:
  std::string mHubId;
  std::string mSsid;
  std::string mPassword;
  Tavlo::WifiStateCallback mOnState;
  Tavlo::WifiResultCallback mOnResult;
};

class GetListTask : public IEventTask {
 public:
  GetListTask(std::string hubId, Tavlo::WifiStateCallback onState, Tavlo::WifiResultCallback onResult,
              Tavlo::WifiListCallback onList)
      : mHubId(std::move(hubId)), mOnState(std::move(onState)), mOnResult(std::move(onResult)), mOnList(std::move(onList)) {}
  void Run() override {
    auto manager = Manager();
    const Status status =
        manager ? manager->GetSSIDListFromHub(mHubId, mOnState, mOnResult, mOnList) : Status::SHUTDOWN;
    if (status != Status::OK && mOnState) mOnState(mHubId, SETUP_WIFI_FAILED);
  }

 private:
  std::string mHubId;
  Tavlo::WifiStateCallback mOnState;
  Tavlo::WifiResultCallback mOnResult;
  Tavlo::WifiListCallback mOnList;
};

class CancelTask : public IEventTask {
 public:
  CancelTask(std::string hubId, bool credential) : mHubId(std::move(hubId)), mCredential(credential) {}
  void Run() override {
    auto manager = Manager();
    if (mCredential) {
      const Status status = manager ? manager->CancelSendCredentialToHub(mHubId) : Status::SHUTDOWN;
      if (status != Status::OK)
        LOG_ERROR("CancelSendCredentialToHub(%s): unable to cancel send credential to hub status=%s", mHubId.c_str(),
                  StatusToString(status));
    } else {
      const Status status = manager ? manager->CancelGetSSIDListFromHub(mHubId) : Status::SHUTDOWN;
      if (status != Status::OK)
        LOG_ERROR("CancelGetWifiSSIDListFromHub(%s): unable to cancel get ssid list from hub status=%s",
                  mHubId.c_str(), StatusToString(status));
    }
  }

 private:
  std::string mHubId;
  bool mCredential;
};

}  // namespace

Status Tavlo::SendWifiCredentialToHub(const std::string& hubId, const std::string& ssid, const std::string& password,
                                      WifiStateCallback onState, WifiResultCallback onResult) {
  const Status status =
      EventTask::AddTask(std::make_unique<SendCredentialTask>(hubId, ssid, password, std::move(onState),
                                                              std::move(onResult)));
  if (status != Status::OK)
    LOG_ERROR("Tavlo::SendCredentialToHub(%s, %s, %s): unable to add event task status=%s", hubId.c_str(),
              ssid.c_str(), Utils::Mask(password).c_str(), StatusToString(status));
  return status;
}

Status Tavlo::GetWifiSSIDListFromHub(const std::string& hubId, WifiStateCallback onState, WifiResultCallback onResult,
                                     WifiListCallback onList) {
  const Status status = EventTask::AddTask(
      std::make_unique<GetListTask>(hubId, std::move(onState), std::move(onResult), std::move(onList)));
  if (status != Status::OK)
    LOG_ERROR("Tavlo::GetWifiSSIDListFromHub(%s): unable to add event task status=%s", hubId.c_str(),
              StatusToString(status));
  return status;
}

Status Tavlo::CancelSendWifiCredentialToHub(const std::string& hubId) {
  const Status status = EventTask::AddTask(std::make_unique<CancelTask>(hubId, true));
  if (status != Status::OK)
    LOG_ERROR("Tavlo::CancelSendCredentialToHub(%s): unable to add event task status=%s", hubId.c_str(),
              StatusToString(status));
  return status;
}

Status Tavlo::CancelGetWifiSSIDListFromHub(const std::string& hubId) {
  const Status status = EventTask::AddTask(std::make_unique<CancelTask>(hubId, false));
  if (status != Status::OK)
    LOG_ERROR("Tavlo::CancelGetWifiSSIDListFromHub(%s): unable to add event task status=%s", hubId.c_str(),
              StatusToString(status));
  return status;
}

namespace TavloInternal {

void StartWifiCredentialManager(event_base* base, std::shared_ptr<Configuration> configuration,
                                std::shared_ptr<IPeripheralManager> peripheralManager) {
  auto manager = WifiCredentialManager::Create(base, peripheralManager, std::move(configuration), Tavlo::sHubType);
  manager->SetDelegate(std::make_shared<WifiCredentialManagerDelegate>());
  peripheralManager->AddListener(manager);
  std::lock_guard<std::mutex> lock(gWifiMutex);
  sWifiCredentialManager = std::move(manager);
}

void StopWifiCredentialManager() {
  std::shared_ptr<WifiCredentialManager> manager;
  {
    std::lock_guard<std::mutex> lock(gWifiMutex);
    manager.swap(sWifiCredentialManager);
  }
  if (!manager) return;
  manager->Shutdown();
  if (auto peripherals = GetPeripheralManager()) (void)peripherals->DeleteListener(manager);
  manager->SetDelegate(nullptr);
}

std::shared_ptr<WifiCredentialManager> GetWifiCredentialManager() { return Manager(); }

void RegisterWifiAttributes(const std::shared_ptr<HubSynod>& session) {
  auto manager = Manager();
  if (!manager || !session) return;
  for (int attribute : kWifiAttributes) (void)session->RegisterAttributeChangeHandler(attribute, manager);
}

void UnregisterWifiAttributes(const std::shared_ptr<HubSynod>& session) {
  if (!session) return;
  for (int attribute : kWifiAttributes) (void)session->UnRegisterAttributeChangeHandler(attribute);
}

}  // namespace TavloInternal
}  // namespace velto
