// What the hub session does with the events the service sends: attribute writes, firmware
// updates, viewing and claiming, mutes, remote commands, probes, association results and
// attribute changes.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/HubSynod.h"
#include "core/Account.h"
#include "core/CommandExecutor.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "softhub/IAuthenticator.h"

namespace velto {

namespace {

constexpr uint16_t kChannelNegotiation = 0xFFFC;
constexpr uint16_t kChannelToHub = 0xFFFE;
constexpr unsigned kAttributeSecretDuration = 0xFDF8;
constexpr unsigned kAttributeSecret = 0xFDF9;
// Package type of Wi-Fi module images: never installed through this road.
constexpr int kImageTypeWifi = 6;
constexpr char kOtaCommand[] = "CommandName::OTA";
constexpr char kProbeCommand[] = "CommandName::PROBE_CONNECTION";

// Whole seconds for a mute of |timeoutMs| milliseconds, rounded to the nearest second. A
// negative timeout mutes for 0 seconds; a huge one is held at what the timers and the
// peripheral manager take.
int MuteSeconds(int64_t timeoutMs) {
  if (timeoutMs <= 0) return 0;
  int64_t seconds = timeoutMs / 1000 + (timeoutMs % 1000 >= 500 ? 1 : 0);
  return seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
}

// A hex text as a number (the secret duration of attr_change 65016); false when it holds
// anything but hex digits or nothing at all. Values too large for |out| are held at its maximum.
bool ParseHexNumber(const std::string& text, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    value = value > (UINT64_MAX >> 4) ? UINT64_MAX : (value << 4) | static_cast<uint64_t>(digit);
  }
  out = value;
  return true;
}

// Decodes the whole of |hex|; false on an odd length or a bad digit.
bool DecodeHex(const std::string& hex, std::vector<unsigned char>& out) {
  return hex.size() % 2 == 0 && Utils::Hex2Data(hex, out) == static_cast<int>(hex.size() / 2);
}

// Starts a firmware update and reports a refusal to the service, since nothing else will: the
// updater only reports failures of updates it has taken on. Without an updater (a build or
// run without firmware updates) the request is refused the same way.
void StartUpdate(HubSynod& session, IDeviceUpdater* updater, const std::string& deviceId, const std::string& url,
                 const char* event, const std::string& extraInfo) {
  Status status = Status::NOT_SUPPORTED;
  if (updater == nullptr) {
    LOG_ERROR("HubSynod::StartUpdate(%s): no device updater, firmware updates are not available", deviceId.c_str());
  } else {
    status = updater->PerformUpdate(deviceId, url);
    if (status == Status::OK) return;
    LOG_ERROR("HubSynod::StartUpdate(%s): unable to start update status=%s", deviceId.c_str(),
              StatusToString(status));
  }
  session.SendDeviceError(event, deviceId, status, 0, "", extraInfo);
}

}  // namespace

void HubSynod::OnPublicMessage(int seq, int sessionId, const std::string& event, json_object* data) {
  // Other hubs' reports reach every session of the channel; they are no requests for us.
  if (mOwnEventNames.count(event) != 0) return;
  if (event == "device:write") {
    HandleDeviceWrite(seq, sessionId, data);
  } else if (event == "device:ota") {
    HandleDeviceOta(seq, sessionId, data);
  } else if (event == "peripheralList") {
    HandlePeripheralList(data);
  } else if (event == "device:view") {
    HandleDeviceView(sessionId, data);
  } else if (event == "device:mute") {
    HandleDeviceMute(data);
  } else if (event == "device:claim") {
    HandleDeviceClaim(sessionId, data);
  } else {
    LOG_INFO("HubSynod::OnPublicMessage(%d, %d, %s, %s): unhandled public message", seq, sessionId, event.c_str(),
             ForLog(data).c_str());
  }
}

void HubSynod::OnPrivateMessage(int sessionId, const std::string& event, json_object* data) {
  if (event == "peripheralList") {
    HandlePeripheralList(data);
  } else if (event == "device:command") {
    HandleDeviceCommand(sessionId, data);
  } else if (event == "device:probe") {
    HandleDeviceProbe();
  } else if (event == "device:added") {
    HandleDeviceAdded(data);
  } else if (event == "attr_change") {
    HandleAttributeChange(data);
  } else if (event == "access") {
    HandleAccessResponse(data);
  } else {
    LOG_WARNING("HubSynod::OnPrivateMessage(%d, %s, %s): unhandled private message", sessionId, event.c_str(),
                ForLog(data).c_str());
  }
}

void HubSynod::HandleDeviceWrite(int seq, int sessionId, json_object* data) {
  // Writes are the busiest request; the body is serialised for the log only when a line is due.
  auto text = [data] { return ForLog(data); };
  std::string id;
  if (!Json::GetString(data, "id", id)) {
    LOG_ERROR("HubSynod::HandleDeviceWrite(%d, %d, %s): no id", seq, sessionId, text().c_str());
    return;
  }
  Utils::ToLower(id);
  auto device = mDevices.find(id);
  if (device == mDevices.end()) {
    LOG_ERROR("HubSynod::HandleDeviceWrite(%d, %d, %s): device %s not found", seq, sessionId, text().c_str(),
              id.c_str());
    return;
  }
  if (!device->second) {
    LOG_ERROR("HubSynod::HandleDeviceWrite(%d, %d, %s): device %s not activated", seq, sessionId, text().c_str(),
              id.c_str());
    return;
  }
  std::string requestId;
  if (!Json::GetString(data, "requestId", requestId)) {
    LOG_ERROR("HubSynod::HandleDeviceWrite(%d, %d, %s): request id not found", seq, sessionId, text().c_str());
    return;
  }
  json_object* payload = Json::GetObject(data, "payload");
  if (payload == nullptr) {
    LOG_ERROR("HubSynod::HandleDeviceWrite(%d, %d, %s): payload not found", seq, sessionId, text().c_str());
    return;
  }
  std::string hex;
  if (!Json::GetString(payload, "data", hex)) {
    LOG_ERROR("HubSynod::HandleDeviceWrite(%d, %d, %s): payload data not found", seq, sessionId, text().c_str());
    return;
  }
  // Attributes are 16-bit: a channel outside that range would reach the peripheral cut short.
  uint32_t channel = 0;
  if (!Json::GetUInt32(payload, "channelId", channel) || channel > 0xFFFF) {
    LOG_ERROR("HubSynod::HandleDeviceWrite(%d, %d, %s): payload channel id not found", seq, sessionId,
              text().c_str());
    return;
  }
  std::vector<unsigned char> bytes;
  if (!DecodeHex(hex, bytes)) {
    LOG_ERROR("HubSynod::HandleDeviceWrite(%d, %d, %s): payload data is no hex text", seq, sessionId, text().c_str());
    return;
  }

  Status status;
  if (id == OwnDeviceId()) {
    if (channel == kChannelToHub) {
      status = mProduct->NewVAttributeData(AccountId(), bytes, kChannelToHub);
    } else if (channel == kChannelNegotiation) {
      // Linking traffic: the authenticator answers through the stream, if the session still has one.
      std::weak_ptr<HubSynod> weak = weak_from_this();
      mAuthenticator->HandleAuthPacket(data, [weak](JsonPtr message) {
        auto self = weak.lock();
        if (!self) return;
        int result = self->mSynod->Send(std::move(message));
        if (result < 0) LOG_ERROR("HubSynod::HandleDeviceWrite(): error sending auth packet data %d", result);
      });
      return;
    } else {
      status = Status::INVALID_PARAM;
    }
  } else {
    status = mPeripheralManager->WriteVAttribute(id, channel, bytes, requestId);
  }
  // A write refused because the device may not be connected now is expected; the service
  // learns of the device's state from its status reports.
  if (status == Status::OK || status == Status::CONNECTION_NOT_ALLOWED) return;
  LOG_ERROR("HubSynod::HandleDeviceWrite(%d, %d, %s): error writing attribute %d status=%s", seq, sessionId,
            text().c_str(), static_cast<int>(channel), StatusToString(status));
  SendDeviceError("device:write", id, status, channel, requestId, "");
}

void HubSynod::HandleDeviceOta(int seq, int sessionId, json_object* data) {
  const std::string text = ForLog(data);
  std::string id;
  if (!Json::GetString(data, "id", id)) {
    LOG_ERROR("HubSynod::HandleDeviceOta(%d, %d, %s): no id given", seq, sessionId, text.c_str());
    return;
  }
  Utils::ToLower(id);
  json_object* packages = Json::GetArray(data, "packageInfos");
  if (packages == nullptr) {
    LOG_ERROR("HubSynod::HandleDeviceOta(%d, %d, %s): no packageInfos given", seq, sessionId, text.c_str());
    return;
  }
  const bool own = id == OwnDeviceId();
  // Every package is handled on its own: one malformed entry does not hold back the others.
  const size_t count = json_object_array_length(packages);
  for (size_t i = 0; i < count; ++i) {
    json_object* package = json_object_array_get_idx(packages, i);
    const int index = static_cast<int>(i);
    std::string url;
    if (!Json::GetString(package, "downloadUrl", url)) {
      LOG_ERROR("HubSynod::HandleDeviceOta(%d, %d, %s): attribute %d downloadUrl not found", seq, sessionId,
                text.c_str(), index);
      continue;
    }
    int type = 0;
    if (!Json::GetInt(package, "packageTypeId", type)) {
      LOG_ERROR("HubSynod::HandleDeviceOta(%d, %d, %s): attribute %d packageTypeId not found", seq, sessionId,
                text.c_str(), index);
      continue;
    }
    if (type == kImageTypeWifi) {
      LOG_INFO("HubSynod::HandleDeviceOta(%d, %d, %s): ignoring image type IMAGE_TYPE_WIFI", seq, sessionId,
               text.c_str());
      continue;
    }
    if (!own) {
      if (IsServed(id) && IsActivated(id)) {
        StartUpdate(*this, mDeviceUpdater.get(), id, url, "device:ota", "");
      } else {
        LOG_WARNING("HubSynod::HandleDeviceOta(%d, %d, %s): device id %s not found", seq, sessionId, text.c_str(),
                    id.c_str());
      }
      continue;
    }
    int64_t version = 0;
    if (!Json::GetInt64(package, "versionNumber", version)) {
      LOG_WARNING("HubSynod::HandleDeviceOta(%d, %d, %s): missing versionNumber", seq, sessionId, text.c_str());
    } else if (!mProduct->LocalOtaAllowed(type, static_cast<uint64_t>(version))) {
      LOG_INFO("HubSynod::HandleDeviceOta(%d, %d, %s): not allowed to do local OTA", seq, sessionId, text.c_str());
      continue;
    }
    StartUpdate(*this, mDeviceUpdater.get(), id, url, "device:ota", "");
  }
}

void HubSynod::HandleDeviceView(int sessionId, json_object* data) {
  const std::string text = ForLog(data);
  std::string id;
  if (!Json::GetString(data, "deviceId", id)) {
    LOG_ERROR("HubSynod::HandleDeviceView(%s): no deviceId", text.c_str());
    return;
  }
  Utils::ToLower(id);
  if (!IsServed(id)) {
    LOG_ERROR("HubSynod::HandleDeviceView(%s): device %s not found", text.c_str(), id.c_str());
    return;
  }
  bool viewing = false;
  if (!Json::GetBool(data, "viewing", viewing)) {
    LOG_ERROR("HubSynod::HandleDeviceView(%s): no viewing", text.c_str());
    return;
  }
  auto session = mSessions.find(sessionId);
  if (session == mSessions.end()) {
    LOG_WARNING("HubSynod::HandleDeviceView(%s): unable to find session id %d in map", text.c_str(), sessionId);
    return;
  }
  const std::string viewer = session->second;
  if (id == OwnDeviceId()) {
    mProduct->ViewingStateChange(viewer, viewing);
    return;
  }
  Status status = mPeripheralManager->ViewingStateChange(viewer, id, viewing);
  if (status == Status::OK) {
    // An older change still queued for this pair would undo this one when the device is next
    // activated.
    ForgetQueuedChanges(mViewQueue, sessionId, id);
    return;
  }
  LOG_WARNING("HubSynod::HandleDeviceView(%s): unable to change viewing state status=%s", text.c_str(),
              StatusToString(status));
  QueueChange(mViewQueue, sessionId, id, viewing);
}

void HubSynod::HandleDeviceClaim(int sessionId, json_object* data) {
  const std::string text = ForLog(data);
  if (sessionId == mOwnSessionId) {
    LOG_VERBOSE("HubSynod::HandleDeviceClaim(%s): ignoring self claim", text.c_str());
    return;
  }
  std::string id;
  if (!Json::GetString(data, "id", id)) {
    LOG_ERROR("HubSynod::HandleDeviceClaim(%s): no id", text.c_str());
    return;
  }
  Utils::ToLower(id);
  if (!IsServed(id)) {
    LOG_ERROR("HubSynod::HandleDeviceClaim(%s): device %s not found", text.c_str(), id.c_str());
    return;
  }
  bool claiming = false;
  if (!Json::GetBool(data, "claiming", claiming)) {
    LOG_ERROR("HubSynod::HandleDeviceClaim(%s): no claiming", text.c_str());
    return;
  }
  auto session = mSessions.find(sessionId);
  if (session == mSessions.end()) {
    LOG_WARNING("HubSynod::HandleDeviceClaim(%s): unable to find session id %d in map", text.c_str(), sessionId);
    return;
  }
  Status status = mPeripheralManager->ClaimStateChange(session->second, id, claiming);
  if (status == Status::OK) {
    ForgetQueuedChanges(mClaimQueue, sessionId, id);
    return;
  }
  LOG_WARNING("HubSynod::HandleDeviceClaim(%s): unable to change claiming state status=%s", text.c_str(),
              StatusToString(status));
  QueueChange(mClaimQueue, sessionId, id, claiming);
}

void HubSynod::HandleDeviceMute(json_object* data) {
  const std::string text = ForLog(data);
  std::string id;
  if (!Json::GetString(data, "id", id)) {
    LOG_ERROR("HubSynod::HandleDeviceMute(%s): no id", text.c_str());
    return;
  }
  int64_t timeout = 0;
  if (!Json::GetInt64(data, "timeout", timeout)) {
    LOG_ERROR("HubSynod::HandleDeviceMute(%s): no timeout", text.c_str());
    return;
  }
  const int seconds = MuteSeconds(timeout);
  if (id == OwnDeviceId()) {
    LOG_INFO("HubSynod::HandleDeviceMute(): mute is for us, for timeout %lld ms", static_cast<long long>(timeout));
    mMuted = true;
    std::weak_ptr<HubSynod> weak = weak_from_this();
    mMuteTimer.Arm(static_cast<uint32_t>(seconds), [weak] {
      if (auto self = weak.lock()) self->HandleMuteTimerFire();
    });
    return;
  }
  Utils::ToLower(id);
  auto device = mDevices.find(id);
  if (device == mDevices.end()) {
    LOG_ERROR("HubSynod::HandleDeviceMute(%s): device %s not found", text.c_str(), id.c_str());
    return;
  }
  if (!device->second) {
    LOG_ERROR("HubSynod::HandleDeviceMute(%s): device %s not activated", text.c_str(), id.c_str());
    return;
  }
  Status status = mPeripheralManager->MuteDevice(id, seconds);
  if (status == Status::OK || status == Status::NOT_FOUND || status == Status::CONNECTION_NOT_ALLOWED) return;
  LOG_ERROR("HubSynod::HandleDeviceMute(%s): error muting device %s status=%s", text.c_str(), id.c_str(),
            StatusToString(status));
  SendDeviceError("device:mute", id, status, 0, "", "");
}

void HubSynod::HandleMuteTimerFire() {
  LOG_INFO("HubSynod::HandleMuteTimerFire(): mute timer fired, unmuting ourselves");
  mMuted = false;
}

void HubSynod::HandleDeviceCommand(int sessionId, json_object* data) {
  const std::string text = ForLog(data);
  std::string command;
  if (!Json::GetString(data, "command", command) || command.empty()) {
    LOG_ERROR("HubSynod::HandleDeviceCommand(%d, %s): no command", sessionId, text.c_str());
    return;
  }
  json_object* args = nullptr;
  if (json_object_get_type(data) == json_type_object) json_object_object_get_ex(data, "args", &args);

  if (command != kOtaCommand) {
    // A connection probe is this account's business: it runs on this session and its devices,
    // never through the hub-wide registry, where another account's session would answer it.
    Status status = command == kProbeCommand ? HandleProbeConnection(args)
                    : mCommandExecutor       ? mCommandExecutor->ExecuteCommand(command, args)
                                             : Status::NOT_FOUND;
    if (status == Status::OK) return;
    LOG_ERROR("HubSynod::HandleDeviceCommand(%d, %s): error executing command %s, status=%s", sessionId, text.c_str(),
              command.c_str(), StatusToString(status));
    SendDeviceError("device:command", OwnDeviceId(), status, 0, "", command);
    return;
  }

  if (json_object_get_type(args) != json_type_object) {
    LOG_ERROR("HubSynod::HandleDeviceCommand(%d, %s): no args given", sessionId, text.c_str());
    return;
  }
  std::string id;
  if (!Json::GetString(args, "id", id)) {
    LOG_ERROR("HubSynod::HandleDeviceCommand(%d, %s): no id given", sessionId, text.c_str());
    return;
  }
  Utils::ToLower(id);
  std::string url;
  if (!Json::GetString(args, "url", url)) {
    LOG_ERROR("HubSynod::HandleDeviceCommand(%d, %s): no url given", sessionId, text.c_str());
    return;
  }
  if (id != OwnDeviceId() && !(IsServed(id) && IsActivated(id))) {
    LOG_WARNING("HubSynod::HandleDeviceCommand(%d, %s): device id %s not found", sessionId, text.c_str(), id.c_str());
    return;
  }
  StartUpdate(*this, mDeviceUpdater.get(), id, url, "device:command", command);
}

void HubSynod::HandleDeviceProbe() {
  // Probing reports availability back to this session at once; work on a copy of the ids so
  // those reports cannot disturb the walk.
  std::vector<std::string> ids;
  ids.reserve(mDevices.size());
  for (const auto& device : mDevices) ids.push_back(device.first);
  for (const auto& id : ids) mPeripheralManager->Probe(id);
}

void HubSynod::HandleDeviceAdded(json_object* data) {
  const std::string text = ForLog(data);
  std::string associationId;
  if (!Json::GetString(data, "assId", associationId)) {
    LOG_ERROR("HubSynod::HandleDeviceAdded(%s): no assId", text.c_str());
    return;
  }
  bool success = false;
  if (!Json::GetBool(data, "success", success)) {
    LOG_ERROR("HubSynod::HandleDeviceAdded(%s): no success", text.c_str());
    return;
  }
  mProduct->NewBarcodeScanResult(associationId, success ? 1 : 0);
}

namespace {

// A copy of an attr_change body for log lines, the attribute's data shown as a run of "*" of
// its length whatever the attribute (it can be an advertising secret); nullptr when the body
// carries no such data and can be logged as it is.
JsonPtr MaskedAttributeChange(json_object* data) {
  std::string value;
  if (!Json::GetString(Json::GetObject(data, "attribute"), "data", value)) return nullptr;
  JsonPtr copy = Json::Parse(Json::ToString(data));
  Json::SetString(Json::GetObject(copy.get(), "attribute"), "data", Utils::Mask(value));
  return copy;
}

}  // namespace

void HubSynod::HandleAttributeChange(json_object* data) {
  JsonPtr masked = MaskedAttributeChange(data);
  const std::string text = ForLog(masked ? masked.get() : data);
  std::string id;
  if (!Json::GetString(data, "id", id)) {
    LOG_ERROR("HubSynod::HandleAttributeChange(%s): no id", text.c_str());
    return;
  }
  json_object* attribute = Json::GetObject(data, "attribute");
  if (attribute == nullptr) {
    LOG_ERROR("HubSynod::HandleAttributeChange(%s): no attribute", text.c_str());
    return;
  }
  uint32_t attributeId = 0;
  if (!Json::GetUInt32(attribute, "id", attributeId)) {
    LOG_ERROR("HubSynod::HandleAttributeChange(%s): no attribute id", text.c_str());
    return;
  }
  std::string hex;
  Json::GetString(attribute, "data", hex);
  LOG_DEBUG("HubSynod::HandleAttributeChange(): device %s has update for attribute %d, data %s", id.c_str(),
            static_cast<int>(attributeId), Utils::Mask(hex).c_str());

  if (attributeId == kAttributeSecret || attributeId == kAttributeSecretDuration) {
    // The advertising check of another session's devices is none of this session's business.
    if (!IsServed(id)) {
      LOG_WARNING("HubSynod::HandleAttributeChange(): ignoring attribute %d for device %s not served here",
                  static_cast<int>(attributeId), id.c_str());
      return;
    }
    if (hex.empty()) {
      LOG_WARNING("HubSynod::HandleAttributeChange(): ignoring attribute %d for device %s since it's empty",
                  static_cast<int>(attributeId), id.c_str());
      return;
    }
    if (attributeId == kAttributeSecret) {
      std::vector<unsigned char> secret;
      if (!DecodeHex(hex, secret)) {
        LOG_ERROR("HubSynod::HandleAttributeChange(): attribute %d for device %s is no hex text",
                  static_cast<int>(attributeId), id.c_str());
        return;
      }
      mPeripheralManager->SetAdvertisingSecretData(id, secret, 0, 0);
      return;
    }
    uint64_t minutes = 0;
    if (!ParseHexNumber(hex, minutes)) {
      LOG_ERROR("HubSynod::HandleAttributeChange(): attribute %d for device %s is no hex number",
                static_cast<int>(attributeId), id.c_str());
      return;
    }
    const uint64_t seconds = minutes > UINT_MAX / 60 ? UINT_MAX : minutes * 60;
    mPeripheralManager->SetAdvertisingSecretData(id, {}, static_cast<unsigned>(seconds), 0);
    return;
  }

  auto handler = mAttributeChangeHandlers.find(static_cast<int>(attributeId));
  if (handler == mAttributeChangeHandlers.end() || !handler->second) return;
  std::vector<unsigned char> bytes;
  if (!DecodeHex(hex, bytes)) {
    LOG_ERROR("HubSynod::HandleAttributeChange(): attribute %d for device %s is no hex text",
              static_cast<int>(attributeId), id.c_str());
    return;
  }
  // The handler may unregister itself; keep it alive for the call.
  std::shared_ptr<IAttributeChangeHandler> keep = handler->second;
  keep->AttributeChanged(id, attributeId, bytes);
}

}  // namespace velto
