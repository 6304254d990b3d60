#include "wifisetup/WifiCredentialManager.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include <openssl/crypto.h>

#include "core/Json.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/VSPMessage.h"
#include "peripherals/VSPMessageFactory.h"

namespace velto {

namespace {

// Advertisement status bits of a hub.
constexpr int kUpdatesNotLinked = 0x02;
constexpr int kUpdatesRemoteConnected = 0x08;

constexpr uint8_t kProgressDone = 0xFF;
constexpr int kProgressFlip = 0x80;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool SameSecret(const SecretMessage& a, const SecretMessage& b) {
  return a.Key() == b.Key() && a.Iv() == b.Iv();
}

}  // namespace

std::shared_ptr<WifiCredentialManager> WifiCredentialManager::Create(event_base* base,
                                                                     std::shared_ptr<IPeripheralManager> manager,
                                                                     std::shared_ptr<Configuration> configuration,
                                                                     int hubType) {
  return std::make_shared<WifiCredentialManager>(base, std::move(manager), std::move(configuration), hubType);
}

WifiCredentialManager::WifiCredentialManager(event_base* base, std::shared_ptr<IPeripheralManager> manager,
                                             std::shared_ptr<Configuration> configuration, int hubType)
    : mPeripheralManager(std::move(manager)),
      mConfiguration(std::move(configuration)),
      mHubType(hubType),
      mTimer(base) {}

WifiCredentialManager::~WifiCredentialManager() {
  if (!mPendingData.empty()) OPENSSL_cleanse(mPendingData.data(), mPendingData.size());
}

Status WifiCredentialManager::SendCredentialToHub(const std::string& hubId, const std::string& ssid,
                                                  const std::string& password, StateCallback onState,
                                                  ServiceWriteCallback onWrite) {
  const std::string args = hubId + ", " + ssid + ", " + Utils::Mask(password);
  if (mState != IDLE) {
    LOG_ERROR("WifiCredentialManager::SendCredentialToHub(%s): already busy talking to hub %s, state %d", args.c_str(),
              mTargetHubId.c_str(), mState);
    return Status::NOT_ALLOWED;
  }
  return Start(hubId, std::make_shared<WifiCredentialMessage>(ssid, password, true), std::move(onState),
               std::move(onWrite), nullptr, args);
}

Status WifiCredentialManager::GetSSIDListFromHub(const std::string& hubId, StateCallback onState,
                                                 ServiceWriteCallback onWrite, ListCallback onList) {
  if (mState != IDLE) {
    LOG_ERROR("WifiCredentialManager::GetSSIDListFromHub(%s): already busy talking to hub %s, state %d", hubId.c_str(),
              mTargetHubId.c_str(), mState);
    return Status::NOT_ALLOWED;
  }
  return Start(hubId, nullptr, std::move(onState), std::move(onWrite), std::move(onList), hubId);
}

Status WifiCredentialManager::Start(const std::string& hubId, std::shared_ptr<WifiCredentialMessage> credential,
                                    StateCallback onState, ServiceWriteCallback onWrite, ListCallback onList,
                                    const std::string& logArgs) {
  const char* name = credential ? "SendCredentialToHub" : "GetSSIDListFromHub";
  if (hubId.empty() || !onState || !onWrite || (!credential && !onList)) {
    LOG_ERROR("WifiCredentialManager::%s(%s): missing hub id or callback", name, logArgs.c_str());
    return Status::INVALID_PARAM;
  }
  if (!mDelegate) {
    LOG_ERROR("WifiCredentialManager::%s(%s): no way to reach the service", name, logArgs.c_str());
    return Status::FAIL;
  }
  // A secret the random generator could not fill is predictable: nothing is written with it.
  auto secret = std::make_shared<SecretMessage>();
  if (!secret->IsValid()) {
    LOG_ERROR("WifiCredentialManager::%s(%s): unable to create the secret", name, logArgs.c_str());
    return Status::FAIL;
  }
  // Device ids are lower-case hex everywhere in the hub.
  mTargetHubId = Lower(hubId);
  mSecret = std::move(secret);
  mCredential = std::move(credential);
  mStateCallback = std::move(onState);
  mWriteCallback = std::move(onWrite);
  mListCallback = std::move(onList);
  mConnectionError = false;
  mClaimed = false;
  LOG_INFO("WifiCredentialManager::%s(%s)", name, logArgs.c_str());

  PreparePendingData();
  auto known = mAvailability.find(mTargetHubId);
  const bool available = known != mAvailability.end() && known->second;
  if (available) {
    const Status written = WriteSecret();
    if (written == Status::CONNECTION_NOT_ALLOWED) {
      mState = WAITING_TO_CONNECT;
      StartTimer();
    } else if (written != Status::OK) {
      if (mCredential)
        LOG_ERROR("WifiCredentialManager::%s(%s): error writing hub status=%s", name, logArgs.c_str(),
                  StatusToString(written));
      else
        LOG_WARNING("WifiCredentialManager::%s(%s): error writing hub status=%s", name, logArgs.c_str(),
                    StatusToString(written));
      ClearOperation();
      return written;
    } else {
      mState = WAITING_FOR_ACK;
      StartTimer();
      mPendingData.clear();
    }
  } else {
    const Status requested = RequestAdvertisingChange(true);
    if (requested != Status::OK) {
      LOG_ERROR("WifiCredentialManager::%s(%s): unable to start advertising status=%s", name, logArgs.c_str(),
                StatusToString(requested));
      ClearOperation();
      return requested;
    }
    mState = WAITING_FOR_ADVERTISING;
    StartTimer();
  }

  // A callback may end the operation (a cancel from inside it): stop once it has.
  auto self = shared_from_this();
  const std::string target = mTargetHubId;
  ReportState(SETUP_WIFI_STARTED);
  if (available && mTargetHubId == target) ReportState(SETUP_WIFI_HUB_AVAILABLE);
  if (mTargetHubId != target || mState == IDLE) return Status::OK;

  const Status viewed = mPeripheralManager->ViewingStateChange(ViewerId(), mTargetHubId, true);
  if (viewed != Status::OK)
    LOG_WARNING("WifiCredentialManager::%s(%s): unable to mark hub viewed status=%s", name, logArgs.c_str(),
                StatusToString(viewed));

  if (!(mHubType == 1 && mState == WAITING_FOR_ADVERTISING)) {
    const Status claimed = Claim(ClaimSeconds());
    if (claimed == Status::OK) {
      mClaimed = true;
    } else {
      LOG_WARNING("WifiCredentialManager::%s(%s): error claiming device status=%s", name, logArgs.c_str(),
                  StatusToString(claimed));
    }
  }
  return Status::OK;
}

void WifiCredentialManager::ClearOperation() {
  mTargetHubId.clear();
  mCredential.reset();
  mSecret.reset();
  if (!mPendingData.empty()) OPENSSL_cleanse(mPendingData.data(), mPendingData.size());
  mPendingData.clear();
  mStateCallback = nullptr;
  mWriteCallback = nullptr;
  mListCallback = nullptr;
  mConnectionError = false;
  mClaimed = false;
}

void WifiCredentialManager::PreparePendingData() {
  if (!mSecret) return;
  const std::string json = mSecret->Serialize();
  WifiSecretMessage message(kSecretAttribute, 0, std::vector<unsigned char>(json.begin(), json.end()));
  if (!mPendingData.empty()) OPENSSL_cleanse(mPendingData.data(), mPendingData.size());
  if (message.Serialize(mPendingData) != Status::OK) mPendingData.clear();
}

Status WifiCredentialManager::WriteSecret() {
  if (mPendingData.empty()) PreparePendingData();
  if (mPendingData.empty()) return Status::FAIL;
  return mPeripheralManager->WriteVAttribute(mTargetHubId, kWriteChannel, mPendingData, std::string());
}

bool WifiCredentialManager::SecretWritten(const char* event, Status written) {
  if (written != Status::OK) {
    LOG_ERROR("WifiCredentialManager::%s(%s): error writing to hub status=%s", event, mTargetHubId.c_str(),
              StatusToString(written));
    Done(written);
    return false;
  }
  mState = WAITING_FOR_ACK;
  StartTimer();
  return true;
}

Status WifiCredentialManager::RequestAdvertisingChange(bool enable) {
  if (!mDelegate) return Status::FAIL;
  if (mHubType == 1) return mDelegate->SendPeripheralModeChange(mTargetHubId, enable);
  JsonPtr message = Json::NewObject();
  Json::SetString(message.get(), "command", "CommandName::SET_HUB_PERIPHERAL_MODE");
  JsonPtr args = Json::NewObject();
  Json::SetBool(args.get(), "enable", enable);
  Json::SetValue(message.get(), "args", std::move(args));
  return mDelegate->SendMessageToDevice(mTargetHubId, "device:command", Json::ToString(message.get()));
}

Status WifiCredentialManager::Claim(uint16_t seconds) {
  if (!mDelegate) return Status::FAIL;
  return mDelegate->ClaimDevice(mTargetHubId, seconds);
}

uint32_t WifiCredentialManager::TimeoutSeconds() const {
  return mConfiguration->GetConfigValueAsUInt32(ConfigName::WIFI_CREDENTIAL_HUB_COMMUNICATION_TIMEOUT_SECONDS, 60);
}

uint16_t WifiCredentialManager::ClaimSeconds() const {
  const uint64_t seconds = uint64_t{TimeoutSeconds()} * 2;
  return static_cast<uint16_t>(std::min<uint64_t>(seconds, UINT16_MAX));
}

std::string WifiCredentialManager::ViewerId() const {
  return mConfiguration->GetConfigValueAsString(ConfigName::HUB_ID, "");
}

void WifiCredentialManager::StartTimer() {
  mTimer.Arm(TimeoutSeconds(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->HandleTimerFire();
  });
}

void WifiCredentialManager::HandleTimerFire() {
  LOG_INFO("WifiCredentialManager::HandleTimerFire(): state=%d", mState);
  if (mState == IDLE) return;
  Done(Status::TIMED_OUT);
}

void WifiCredentialManager::ReportState(int value) {
  // A copy: the callback may start or end an operation, which replaces the member.
  StateCallback callback = mStateCallback;
  if (callback) callback(mTargetHubId, static_cast<SetupWifiState>(value));
}

// ---- peripheral events ----------------------------------------------------------------------------

void WifiCredentialManager::OnAvailable(const std::string& deviceId, bool available, int /*rssi*/, int /*updates*/) {
  auto known = mAvailability.find(deviceId);
  const bool wasAvailable = known != mAvailability.end() && known->second;
  // Only devices seen available are kept: the map stays as small as the set of nearby devices.
  if (available)
    mAvailability[deviceId] = true;
  else if (known != mAvailability.end())
    mAvailability.erase(known);
  if (mState == IDLE || deviceId != mTargetHubId) return;

  if (!available) {
    // Once the target has acknowledged the secret, the Bluetooth part is over: a target that
    // leaves now (it changes networks, it restarts) is doing what it was asked to.
    if (!wasAvailable || mState > WAITING_FOR_ACK) return;
    LOG_INFO("WifiCredentialManager::OnAvailable(%s): hub we're interested in just went unavailable, attempting to "
             "start advertising, state %d",
             deviceId.c_str(), mState);
    const Status requested = RequestAdvertisingChange(true);
    if (requested != Status::OK) {
      LOG_ERROR("WifiCredentialManager::OnAvailable(%s): unable to start advertising status=%s", deviceId.c_str(),
                StatusToString(requested));
      return;
    }
    mState = WAITING_FOR_ADVERTISING;
    if (!mPendingData.empty())
      LOG_INFO("WifiCredentialManager::OnAvailable(%s): hub had waiting data to send (size %d) but we're starting over",
               deviceId.c_str(), static_cast<int>(mPendingData.size()));
    PreparePendingData();
    StartTimer();
    return;
  }
  if (!wasAvailable) ReportState(SETUP_WIFI_HUB_AVAILABLE);
}

void WifiCredentialManager::OnAdvertisement(const std::string& deviceId, int updates, int /*rssi*/) {
  if (mState == IDLE || deviceId != mTargetHubId) return;
  auto self = shared_from_this();
  if (!mClaimed) {
    const Status claimed = Claim(ClaimSeconds());
    if (claimed == Status::OK) {
      mClaimed = true;
    } else {
      LOG_WARNING("WifiCredentialManager::OnAdvertisement(%s): error claiming device status=%s", deviceId.c_str(),
                  StatusToString(claimed));
    }
  }

  const bool linking = (updates & kUpdatesNotLinked) != 0;
  if (mState == WAITING_FOR_LINKING) {
    if (linking) return;
    LOG_INFO("WifiCredentialManager::OnAdvertisement(%s): hub has finished linking", deviceId.c_str());
    const Status written = WriteSecret();
    mPendingData.clear();
    (void)SecretWritten("OnAdvertisement", written);
    return;
  }
  // A target that is not linked yet can't take the payloads from the service: wait for it.
  // Once the secret is on its way, a target re-linking (as it does when it changes networks)
  // does not restart the exchange.
  if (linking && (mState == WAITING_FOR_ADVERTISING || mState == WAITING_TO_CONNECT)) {
    mState = WAITING_FOR_LINKING;
    StartTimer();
    return;
  }
  if (mState == WAITING_TO_CONNECT && !mPendingData.empty() && (updates & kUpdatesRemoteConnected) == 0) {
    LOG_INFO("WifiCredentialManager::OnAdvertisement(%s): hub we're waiting to connect is available to us",
             deviceId.c_str());
    const Status written = WriteSecret();
    if (written == Status::CONNECTION_NOT_ALLOWED) {
      LOG_INFO("WifiCredentialManager::OnAdvertisement(%s): error writing to hub status=%s but we'll try again later...",
               deviceId.c_str(), StatusToString(written));
      return;
    }
    if (SecretWritten("OnAdvertisement", written)) mPendingData.clear();
  }
}

void WifiCredentialManager::OnConnect(const std::string& deviceId, bool connected, int /*rssi*/, int /*updates*/) {
  if (mState == IDLE || deviceId != mTargetHubId) return;
  auto self = shared_from_this();
  if (connected) {
    ReportState(SETUP_WIFI_HUB_CONNECTED);
    if (mState == WAITING_FOR_LINKING) {
      LOG_INFO("WifiCredentialManager::OnConnect(%s): hub has connected but still waiting for linking to finish",
               deviceId.c_str());
    } else if ((mState == WAITING_FOR_ADVERTISING || mState == WAITING_TO_CONNECT) && !mPendingData.empty()) {
      LOG_INFO("WifiCredentialManager::OnConnect(%s): hub has connected!", deviceId.c_str());
      const Status written = WriteSecret();
      mPendingData.clear();
      (void)SecretWritten("OnConnect", written);
    }
    return;
  }
  if (mState == WAITING_FOR_ACK) {
    // The echo can't come over a link that is gone: the same secret goes out again once the
    // target is reachable.
    LOG_INFO("WifiCredentialManager::OnConnect(%s): hub has disconnected!", deviceId.c_str());
    PreparePendingData();
    mState = WAITING_TO_CONNECT;
  } else if (mState == SETUP_PROGRESS) {
    Done(Status::OK);
  } else {
    LOG_INFO("WifiCredentialManager::OnConnect(%s): hub has disconnected while in state %d", deviceId.c_str(), mState);
  }
}

void WifiCredentialManager::OnUpdateVAttribute(const std::string& deviceId, unsigned attribute,
                                               const std::vector<unsigned char>& data, Status /*status*/) {
  if (mState == IDLE || deviceId != mTargetHubId || attribute != kIndicateChannel) return;
  auto self = shared_from_this();
  auto message = VSPMessageFactory::CreateVSPMessage(data);
  if (!message) {
    LOG_ERROR("WifiCredentialManager::OnUpdateVAttribute(%s, %d): unable to parse VSP message data length = %d",
              deviceId.c_str(), static_cast<int>(attribute), static_cast<int>(data.size()));
    return;
  }
  if (mState == WAITING_FOR_ACK && message->GetType() == VSPMessage::WIFI_SECRET &&
      message->GetAttributeId() == kSecretAttribute) {
    // Only the echo of this operation's own secret acknowledges it.
    const auto& value = message->GetAttributeData();
    auto echoed = SecretMessage::Parse(std::string(value.begin(), value.end()));
    if (!echoed || !mSecret || !SameSecret(*echoed, *mSecret)) {
      LOG_WARNING("WifiCredentialManager::OnUpdateVAttribute(%s, %d): echo does not match the secret sent",
                  deviceId.c_str(), static_cast<int>(attribute));
      return;
    }
    mTimer.Cancel();
    WifiCredentialManager::ServiceWriteCallback write = mWriteCallback;
    bool sent = false;
    int next = IDLE;
    if (mCredential) {
      const std::vector<unsigned char> payload = mCredential->Serialize(*mSecret);
      sent = !payload.empty() && write && write(mTargetHubId, kCredentialAttribute, "attribute_write",
                                                Utils::Data2Hex(payload));
      next = WAITING_FOR_CREDENTIAL_CHANGE;
    } else {
      sent = write && write(mTargetHubId, kListAttribute, "attribute_write", "");
      next = WAITING_FOR_LIST;
    }
    if (mState != WAITING_FOR_ACK || deviceId != mTargetHubId) return;  // the callback ended it
    if (!sent) {
      LOG_ERROR("WifiCredentialManager::OnUpdateVAttribute(%s, %d): unable to send data to server", deviceId.c_str(),
                static_cast<int>(attribute));
      Done(Status::FAIL);
      return;
    }
    mState = next;
    StartTimer();
    return;
  }
  if (mState != WAITING_FOR_ACK && message->GetType() == VSPMessage::WIFI_SETUP_PROGRESS) {
    const uint8_t progress = std::static_pointer_cast<WifiSetupProgressMessage>(message)->GetProgress();
    LOG_INFO("WifiCredentialManager::OnUpdateVAttribute(%s): wifi setup progress state %d", deviceId.c_str(),
             static_cast<int>(progress));
    mState = SETUP_PROGRESS;
    if (progress == kProgressDone) {
      Done(Status::OK);
      return;
    }
    // A target still making progress is not stuck: each report gives the next step its time.
    StartTimer();
    ReportState(progress ^ kProgressFlip);
  }
}

void WifiCredentialManager::OnError(const std::string& deviceId, Status status, unsigned attribute,
                                    const std::string& /*requestId*/) {
  if (mState == IDLE || deviceId != mTargetHubId) return;
  LOG_ERROR("WifiCredentialManager::OnError(%s, %s, %d): state %d", deviceId.c_str(), StatusToString(status),
            static_cast<int>(attribute), mState);
  if (mState == WAITING_FOR_ACK || mState == WAITING_FOR_CREDENTIAL_CHANGE) {
    LOG_INFO("WifiCredentialManager::OnError(%s, %s, %d): was waiting for remote ack, need to start process over again "
             "when remote connects",
             deviceId.c_str(), StatusToString(status), static_cast<int>(attribute));
    PreparePendingData();
    StartTimer();
    mState = WAITING_TO_CONNECT;
  }
}

void WifiCredentialManager::OnConnectionError(const std::string& deviceId, Status status,
                                              const std::map<int, int>& /*errorCounts*/) {
  if (mState == IDLE || deviceId != mTargetHubId) return;
  LOG_ERROR("WifiCredentialManager::OnConnectionError(%s, %s)", deviceId.c_str(), StatusToString(status));
  mConnectionError = true;
}

// ---- service events -------------------------------------------------------------------------------

void WifiCredentialManager::AttributeChanged(const std::string& deviceId, unsigned attributeId,
                                             const std::vector<unsigned char>& data) {
  if (mState == IDLE || Lower(deviceId) != mTargetHubId) return;
  auto self = shared_from_this();
  if (attributeId == kCredentialAttribute) {
    // Only a change after this hub handed the credentials over is the target taking them.
    if (mState != WAITING_FOR_CREDENTIAL_CHANGE) {
      LOG_INFO("WifiCredentialManager::AttributeChanged(): credential change of hub %s ignored in state %d",
               deviceId.c_str(), mState);
      return;
    }
    Done(Status::OK);
    return;
  }
  if (attributeId != kListAttribute) return;
  if (mState != WAITING_FOR_LIST) {
    LOG_INFO("WifiCredentialManager::AttributeChanged(): not in correct state %d, no list for you!!!", mState);
    return;
  }
  auto entries = mSecret ? WifiSSIDList::Parse(data, *mSecret) : nullptr;
  if (!entries) {
    // An unreadable list is no empty list: the caller must not think the target sees no networks.
    LOG_ERROR("WifiCredentialManager::AttributeChanged(): network list of hub %s unreadable", deviceId.c_str());
    Done(Status::FAIL);
    return;
  }
  ListCallback callback = mListCallback;
  const std::string target = mTargetHubId;
  if (callback) callback(target, *entries);
  if (mState == WAITING_FOR_LIST && mTargetHubId == target) Done(Status::OK);
}

// ---- cancel and end -------------------------------------------------------------------------------

Status WifiCredentialManager::CancelSendCredentialToHub(const std::string& hubId) {
  return Cancel("CancelSendCredentialToHub", hubId, WAITING_FOR_LIST);
}

Status WifiCredentialManager::CancelGetSSIDListFromHub(const std::string& hubId) {
  return Cancel("CancelGetSSIDListFromHub", hubId, WAITING_FOR_CREDENTIAL_CHANGE);
}

Status WifiCredentialManager::Cancel(const char* name, const std::string& hubId, int refusedState) {
  if (mState == IDLE || Lower(hubId) != mTargetHubId) {
    LOG_ERROR("WifiCredentialManager::%s(%s): unable to cancel since we're working on a different hub %s", name,
              hubId.c_str(), mTargetHubId.c_str());
    return Status::INVALID_PARAM;
  }
  if (mState == refusedState) {
    LOG_ERROR("WifiCredentialManager::%s(%s): unable to cancel since we're not in the correct state %d", name,
              hubId.c_str(), mState);
    return Status::INVALID_PARAM;
  }
  Done(Status::CANCELLED);
  return Status::OK;
}

void WifiCredentialManager::Shutdown() {
  if (mState != IDLE) Done(Status::CANCELLED);
}

void WifiCredentialManager::Done(Status status) {
  auto self = shared_from_this();
  LOG_INFO("WifiCredentialManager::Done(%s): hub %s done", StatusToString(status), mTargetHubId.c_str());
  mTimer.Cancel();
  int result = SETUP_WIFI_FAILED;
  if (status == Status::OK) {
    result = SETUP_WIFI_SUCCEEDED;
  } else if (status == Status::CANCELLED) {
    result = SETUP_WIFI_CANCELLED;
  } else if (status == Status::TIMED_OUT) {
    if (mConnectionError) {
      result = SETUP_WIFI_TIMED_OUT_CONNECTING;
    } else {
      switch (mState) {
        case WAITING_FOR_ADVERTISING:
          result = SETUP_WIFI_TIMED_OUT_ADVERTISING;
          break;
        case WAITING_TO_CONNECT:
          result = SETUP_WIFI_TIMED_OUT_CONNECTING;
          break;
        case WAITING_FOR_ACK:
        case WAITING_FOR_CREDENTIAL_CHANGE:
        case WAITING_FOR_LIST:
          result = SETUP_WIFI_TIMED_OUT_WAITING;
          break;
        default:
          result = SETUP_WIFI_TIMED_OUT_OTHER;
          break;
      }
    }
  }
  // Everything of the operation is gone before the caller hears of it, so the state callback
  // may start the next operation at once.
  const std::string target = mTargetHubId;
  StateCallback callback = std::move(mStateCallback);
  mState = IDLE;
  ClearOperation();

  const Status unviewed = mPeripheralManager->ViewingStateChange(ViewerId(), target, false);
  if (unviewed != Status::OK)
    LOG_WARNING("WifiCredentialManager::Done(%s): unable to clear viewing of hub %s status=%s", StatusToString(status),
                target.c_str(), StatusToString(unviewed));
  if (mDelegate) {
    const Status released = mDelegate->ClaimDevice(target, 0);
    if (released != Status::OK)
      LOG_WARNING("WifiCredentialManager::Done(%s): error disclaiming device %s, status=%s", StatusToString(status),
                  target.c_str(), StatusToString(released));
  }
  if (callback) callback(target, static_cast<SetupWifiState>(result));
}

}  // namespace velto
