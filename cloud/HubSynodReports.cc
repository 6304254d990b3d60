// What the hub session tells the service: peripheral status, relayed attribute data, BLE
// statistics, connection and device errors, update progress, claims, peripheral mode, messages
// to other devices, and the soft hub's own product updates. Enterprise hubs send several of these
// as attribute info messages, encrypted by the product, instead of JSON events.
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/HubSynod.h"
#include "core/Configuration.h"
#include "core/EventTask.h"
#include "core/Logger.h"
#include "core/SecretMask.h"
#include "core/Utils.h"
#include "peripherals/VSPMessage.h"

namespace velto {

namespace {

// The mHubType value that selects binary info messages in the reports below. Any other value takes
// the JSON path.
constexpr int kEnterpriseHub = 1;
// Channel under which SendInfoMessage passes its finished frames to OnVAttributeUpdate, next to
// the updates the product hands in with a channel of its own.
constexpr uint16_t kChannelFromHub = 0xFFFD;
// Attribute updates of the firmware transfer and key exchange stay between hub and peripheral.
constexpr unsigned kFirstPrivateAttribute = 0xFDFF;
// Both ends belong to the range, so the five attributes 0xFDFF to 0xFE03 are held back while
// 0xFDFE and 0xFE04 are relayed.
constexpr unsigned kLastPrivateAttribute = 0xFE03;
// Write errors of the firmware transfer attributes reach the service through the updater.
constexpr unsigned kOtaControlAttribute = 0xFDFF;
constexpr unsigned kOtaDataAttribute = 0xFE00;

// Appends the low byte first and drops everything above 16 bits: 0x1234 becomes 34 12.
void PutLE16(std::vector<unsigned char>& out, unsigned value) {
  out.push_back(static_cast<unsigned char>(value & 0xFF));
  out.push_back(static_cast<unsigned char>((value >> 8) & 0xFF));
}

// Appends four bytes, lowest first. Signed values are cast by the callers and keep their two's
// complement form, so -1 becomes FF FF FF FF.
void PutLE32(std::vector<unsigned char>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>((value >> shift) & 0xFF));
}

// Starts an info message's data: the device id's length (one byte) and its bytes. False when the
// id is no hex text or too long for the length byte.
bool StartInfo(const std::string& deviceId, std::vector<unsigned char>& out) {
  std::vector<unsigned char> id;
  // The odd length is tested first because size() / 2 rounds down, so "ABC" could otherwise pass
  // as one byte. Comparing the converted count with half the length rejects text that converts
  // only in part. The longest id that fits is 510 hex digits, which is 255 bytes.
  if (deviceId.size() % 2 != 0 || Utils::Hex2Data(deviceId, id) != static_cast<int>(deviceId.size() / 2) ||
      id.size() > 0xFF) {
    LOG_ERROR("HubSynod::StartInfo(%s): device id does not fit an info message", deviceId.c_str());
    return false;
  }
  // Nothing is written to the output before the checks have passed, so a refused id leaves it as
  // it was. "A1B2" yields 02 A1 B2, and the caller appends its own fields behind that.
  out.push_back(static_cast<unsigned char>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
  return true;
}

// Event codes of device error info messages.
uint8_t DeviceErrorEventCode(const std::string& event, bool& known) {
  // An empty event is a mapped case with its own code 5. Only unmapped text clears the flag and
  // yields 0, and SendDeviceError then logs a warning but still sends the message with code 0.
  known = true;
  if (event == "device:write") return 1;
  if (event == "device:ota") return 2;
  if (event == "device:command") return 3;
  if (event == "device:mute") return 4;
  if (event.empty()) return 5;
  known = false;
  return 0;
}

// A BLE statistic as JSON: a number, or the text "NaN" where no value exists (json-c would write
// a bare NaN or Infinity, which no JSON reader accepts).
JsonPtr StatValue(double value) {
  // isfinite is false for both infinities as well as for NaN, so all of them end up as the text.
  if (std::isfinite(value)) return JsonPtr(json_object_new_double(value));
  return JsonPtr(json_object_new_string("NaN"));
}

}  // namespace

// Reports a connection change for a device listed in mDevices. The entry itself is needed, not
// just its presence, because its value is the visible flag that decides how much the report
// contains.
void HubSynod::OnConnect(const std::string& deviceId, bool connected, int rssi, int flags) {
  auto device = mDevices.find(deviceId);
  if (device == mDevices.end()) return;
  std::string limited;
  // Only a setting that was read and parses to a nonzero number suppresses the report. Without a
  // configuration, or when the value cannot be read, the change is reported.
  if (mConfiguration &&
      mConfiguration->GetConfigValue(ConfigName::PERIPHERAL_LIMITED_STATUS_CHANGE_REPORTING, limited) == Status::OK &&
      Utils::Parse<long long>(limited) != 0)
    return;
  const bool visible = device->second;
  JsonPtr status = Json::NewObject();
  Json::SetBool(status.get(), "connected", connected);
  Json::SetBool(status.get(), "visible", visible);
  // Signal strength and advertisement flags go out only for a visible device; otherwise the two
  // fields are absent rather than zero.
  if (visible) {
    Json::SetInt64(status.get(), "rssi", rssi);
    AddAdvertisementFlags(status.get(), flags);
  }
  JsonPtr data = Json::NewObject();
  Json::SetString(data.get(), "id", deviceId);
  Json::SetValue(data.get(), "status", std::move(status));
  SendDeviceMessage(deviceId, "status_change", std::move(data));
}

// Relays attribute bytes as hex text under their attribute number. A status other than OK ends
// here without a report, since failures reach the service through OnError and SendDeviceError.
void HubSynod::OnUpdateVAttribute(const std::string& deviceId, unsigned attribute,
                                  const std::vector<unsigned char>& data, Status status) {
  if (status != Status::OK || (attribute >= kFirstPrivateAttribute && attribute <= kLastPrivateAttribute)) return;
  if (!IsServed(deviceId)) return;
  JsonPtr payload = Json::NewObject();
  Json::SetInt64(payload.get(), "channelId", attribute);
  Json::SetString(payload.get(), "data", Utils::Data2Hex(data));
  JsonPtr event = Json::NewObject();
  Json::SetString(event.get(), "id", deviceId);
  Json::SetValue(event.get(), "payload", std::move(payload));
  SendDeviceMessage(deviceId, "encrypted", std::move(event));
}

// Signal strength is only logged here; nothing goes to the service.
void HubSynod::OnRSSI(const std::string& deviceId, int rssi) {
  if (!IsServed(deviceId)) return;
  LOG_INFO("HubSynod::onRSSI(%s, %d)", deviceId.c_str(), rssi);
}

// All three statistics are present in each report. One without a value is sent as the text from
// StatValue instead of being left out, so a reader must accept a number or a string.
void HubSynod::OnBLEStats(const std::string& deviceId, double advertisingPeriodMs, double connectTimeMeanMs,
                          double connectTimeStdDevMs) {
  if (!IsServed(deviceId)) return;
  JsonPtr data = Json::NewObject();
  Json::SetString(data.get(), "id", deviceId);
  Json::SetValue(data.get(), "advert_period_ms", StatValue(advertisingPeriodMs));
  Json::SetValue(data.get(), "connect_time_ms", StatValue(connectTimeMeanMs));
  Json::SetValue(data.get(), "connect_time_stddev_ms", StatValue(connectTimeStdDevMs));
  SendDeviceMessage(deviceId, "device:ble_stats", std::move(data));
}

// Reports failed connection attempts with a count per reason. A connection that was not allowed is
// dropped without a log line, as in OnError.
void HubSynod::OnConnectionError(const std::string& deviceId, Status status, const std::map<int, int>& errorCounts) {
  if (status == Status::CONNECTION_NOT_ALLOWED || !IsServed(deviceId)) return;
  LOG_WARNING("HubSynod::OnConnectionError(%s, %s)", deviceId.c_str(), StatusToString(status));
  if (mHubType == kEnterpriseHub) {
    std::vector<unsigned char> info;
    // Starts as a failure so that an id refused by StartInfo reaches the same error log below as a
    // message the product could not prepare.
    Status prepared = Status::INVALID_PARAM;
    if (StartInfo(deviceId, info)) {
      // The count is one byte: a device with more distinct reasons reports the lowest 255.
      const size_t count = errorCounts.size() < 0xFF ? errorCounts.size() : 0xFF;
      info.push_back(static_cast<unsigned char>(count));
      size_t written = 0;
      // The loop stops at the same count that was written in front, so the count byte always
      // matches the pairs behind it. Each pair takes eight bytes, reason before occurrences: {8:
      // 2} is written as 01, 08 00 00 00, 02 00 00 00.
      for (auto it = errorCounts.begin(); it != errorCounts.end() && written < count; ++it, ++written) {
        PutLE32(info, static_cast<uint32_t>(it->first));
        PutLE32(info, static_cast<uint32_t>(it->second));
      }
      // The leading 0 stands where SendDeviceError passes a request number; no request led to this
      // message.
      prepared = SendInfoMessage(std::make_shared<ConnectionErrorInfo>(0, std::move(info)));
    }
    if (prepared != Status::OK)
      LOG_ERROR("HubSynod::OnConnectionError(%s, %u): unable to prepare connection error message status=%s",
                deviceId.c_str(), static_cast<unsigned>(status), StatusToString(prepared));
    return;
  }
  JsonPtr data = Json::NewObject();
  Json::SetString(data.get(), "event", "device:connect");
  Json::SetString(data.get(), "id", deviceId);
  Json::SetString(data.get(), "status", StatusToString(status));
  // With no counts the field is left out entirely, whereas the binary form above carries a count
  // byte of 0.
  if (!errorCounts.empty()) {
    // std::map keeps the reasons in ascending order.
    JsonPtr reasons = Json::NewArray();
    for (const auto& entry : errorCounts) {
      JsonPtr reason = Json::NewObject();
      Json::SetInt64(reason.get(), "reason", entry.first);
      Json::SetInt64(reason.get(), "occurrences", entry.second);
      Json::Append(reasons.get(), std::move(reason));
    }
    Json::SetValue(data.get(), "reasons", std::move(reasons));
  }
  SendDeviceMessage(deviceId, "device:error", std::move(data));
}

// The request id decides the kind of error. With one, it is the answer to a write request and goes
// out as "device:write", code 1. Without one the event is empty, which means code 5 in the binary
// form and no "event" field in JSON.
void HubSynod::OnError(const std::string& deviceId, Status status, unsigned attribute, const std::string& requestId) {
  if (attribute == kOtaControlAttribute || attribute == kOtaDataAttribute) return;
  if (status == Status::CONNECTION_NOT_ALLOWED) return;
  SendDeviceError(requestId.empty() ? "" : "device:write", deviceId, status, attribute, requestId, "");
}

// Channel 0 means that no attribute is involved: JSON leaves the field out, while the binary form
// carries two zero bytes.
void HubSynod::OnAdvertisingCheckFail(const std::string& deviceId) {
  SendDeviceError("", deviceId, Status::SECURITY_CHECK_FAIL, 0, "", "");
}

void HubSynod::OnOTAError(const std::string& deviceId, Status status, unsigned attributeId) {
  SendDeviceError("device:ota", deviceId, status, attributeId, "", "");
}

// The binary form is the id, one byte of state, then offset and total with four bytes each. The
// JSON form carries the same values as numbers.
void HubSynod::OnOTAProgress(unsigned state, const std::string& deviceId, unsigned offset, unsigned total) {
  if (!IsServed(deviceId)) return;
  if (mHubType == kEnterpriseHub) {
    std::vector<unsigned char> info;
    Status prepared = Status::INVALID_PARAM;
    if (StartInfo(deviceId, info)) {
      info.push_back(static_cast<unsigned char>(state));
      PutLE32(info, offset);
      PutLE32(info, total);
      prepared = SendInfoMessage(std::make_shared<OtaProgressInfo>(0, std::move(info)));
    }
    if (prepared != Status::OK)
      LOG_ERROR("HubSynod::OnOTAProgress(%u, %s, %u, %u): unable to prepare progress message status=%s", state,
                deviceId.c_str(), offset, total, StatusToString(prepared));
    return;
  }
  JsonPtr data = Json::NewObject();
  Json::SetInt64(data.get(), "state", state);
  Json::SetString(data.get(), "id", deviceId);
  Json::SetInt64(data.get(), "offset", offset);
  Json::SetInt64(data.get(), "total", total);
  SendDeviceMessage(deviceId, "device:ota_progress", std::move(data));
}

// Common end of OnError, OnAdvertisingCheckFail and OnOTAError. It drops reports for devices that
// fail IsServed, then builds either the binary message or the JSON event from the same arguments.
void HubSynod::SendDeviceError(const std::string& event, const std::string& deviceId, Status status,
                               unsigned channelId, const std::string& requestId, const std::string& extraInfo) {
  const char* statusText = StatusToString(status);
  if (!IsServed(deviceId)) {
    LOG_WARNING("HubSynod::SendDeviceError(%s, %s, %s, %d, %s): unable to send since device not found", event.c_str(),
                deviceId.c_str(), statusText, static_cast<int>(channelId), requestId.c_str());
    return;
  }
  LOG_WARNING("HubSynod::SendDeviceError(%s, %s, %s, %d, %s)", event.c_str(), deviceId.c_str(), statusText,
              static_cast<int>(channelId), requestId.c_str());
  // The request id travels as text on the request and as a number in the report.
  const int64_t requestNumber = requestId.empty() ? 0 : Utils::Parse<int64_t>(requestId);

  if (mHubType == kEnterpriseHub) {
    bool known = true;
    const uint8_t code = DeviceErrorEventCode(event, known);
    if (!known)
      LOG_WARNING("HubSynod::SendDeviceError(%s, %s, %s, %d, %s): unhandled event mapping", event.c_str(),
                  deviceId.c_str(), statusText, static_cast<int>(channelId), requestId.c_str());
    std::vector<unsigned char> info;
    Status prepared = Status::INVALID_PARAM;
    if (StartInfo(deviceId, info)) {
      // After the id come status (4 bytes), event code (1), channel (2), text length (1) and the
      // text. An update error on channel 0xFE00 without extra text therefore ends in 02, 00 FE,
      // 00. Changing the order or a width changes the format the receiver has to read.
      PutLE32(info, static_cast<uint32_t>(static_cast<int32_t>(status)));
      info.push_back(code);
      PutLE16(info, channelId & 0xFFFF);
      // The length is one byte: longer extra information is cut to what it can describe.
      const size_t extraLength = extraInfo.size() < 0xFF ? extraInfo.size() : 0xFF;
      info.push_back(static_cast<unsigned char>(extraLength));
      // Copies exactly as many bytes as the length byte announces: a text of 300 bytes is sent as
      // 255. An empty text adds nothing, but its zero length byte is still there.
      info.insert(info.end(), extraInfo.begin(), extraInfo.begin() + static_cast<std::ptrdiff_t>(extraLength));
      // The message's request id field is one byte; the service's ids for hub requests fit it.
      prepared = SendInfoMessage(
          std::make_shared<DeviceErrorInfo>(static_cast<uint8_t>(requestNumber & 0xFF), std::move(info)));
    }
    if (prepared != Status::OK)
      LOG_ERROR("HubSynod::SendDeviceError(%s, %s, %s, %d, %s): unable to prepare device error message status=%s",
                event.c_str(), deviceId.c_str(), statusText, static_cast<int>(channelId), requestId.c_str(),
                StatusToString(prepared));
    return;
  }

  JsonPtr data = Json::NewObject();
  if (!event.empty()) Json::SetString(data.get(), "event", event);
  Json::SetString(data.get(), "id", deviceId);
  Json::SetString(data.get(), "status", statusText);
  // Optional fields are left out rather than sent empty. The request id is judged by its text
  // below, so a request numbered "0" is still reported.
  if (channelId != 0) Json::SetInt64(data.get(), "channelId", channelId);
  if (!requestId.empty()) Json::SetInt64(data.get(), "requestId", requestNumber);
  if (!extraInfo.empty()) Json::SetString(data.get(), "extraInfo", extraInfo);
  SendDeviceMessage(deviceId, "device:error", std::move(data));
}

// Enterprise hubs send the full 16-bit value and skip the IsServed check; other hubs need a served
// device and reduce the value to a boolean. A value of 2 is thus 02 00 in one form and true in the
// other. OK means the message was handed on, not that it arrived.
Status HubSynod::ClaimDevice(const std::string& deviceId, unsigned short claiming) {
  if (mHubType == kEnterpriseHub) {
    std::vector<unsigned char> info;
    Status prepared = Status::INVALID_PARAM;
    if (StartInfo(deviceId, info)) {
      PutLE16(info, claiming);
      prepared = SendInfoMessage(std::make_shared<ClaimInfo>(0, std::move(info)));
    }
    if (prepared != Status::OK)
      LOG_ERROR("HubSynod::ClaimDevice(%s, %u): unable to prepare claim message status=%s", deviceId.c_str(),
                static_cast<unsigned>(claiming), StatusToString(prepared));
    return prepared;
  }
  if (!IsServed(deviceId)) {
    LOG_WARNING("HubSynod::ClaimDevice(%s, %u): unable to send message since device not found", deviceId.c_str(),
                static_cast<unsigned>(claiming));
    return Status::NOT_FOUND;
  }
  JsonPtr data = Json::NewObject();
  Json::SetString(data.get(), "id", deviceId);
  Json::SetBool(data.get(), "claiming", claiming != 0);
  SendDeviceMessage(deviceId, "device:claim", std::move(data));
  return Status::OK;
}

// Only enterprise hubs send this, as the id and one byte of 1 or 0, and without an IsServed check.
// For other hubs the result tells a served device (INVALID_PARAM) from an unknown one (NOT_FOUND).
Status HubSynod::SendPeripheralModeChange(const std::string& deviceId, bool mode) {
  const char* modeText = mode ? "true" : "false";
  if (mHubType == kEnterpriseHub) {
    std::vector<unsigned char> info;
    Status prepared = Status::INVALID_PARAM;
    if (StartInfo(deviceId, info)) {
      info.push_back(mode ? 1 : 0);
      prepared = SendInfoMessage(std::make_shared<PeripheralModeInfo>(0, std::move(info)));
    }
    if (prepared != Status::OK)
      LOG_ERROR("HubSynod::SendPeripheralModeChange(%s, %s): unable to prepare peripheral mode message status=%s",
                deviceId.c_str(), modeText, StatusToString(prepared));
    return prepared;
  }
  // Consumer hubs have no event for this; the caller learns that it was not sent.
  if (IsServed(deviceId)) return Status::INVALID_PARAM;
  LOG_WARNING("HubSynod::SendPeripheralModeChange(%s, %s): unable to send peripheral mode message since device not found",
              deviceId.c_str(), modeText);
  return Status::NOT_FOUND;
}

// Whispers an event to every session of a device. Returns 0 when at least one send succeeded, 1
// when the device fails IsServed, the NOT_ALLOWED status as a number when it has no session, and
// -1 when the data does not parse or no send succeeded.
int HubSynod::SendMessageToDevice(const std::string& deviceId, const std::string& event, const std::string& data) {
  // The data can carry credentials for the other device: logged with its secrets masked.
  auto text = [&data] { return SecretMask::MaskJsonText(data); };
  if (!IsServed(deviceId)) {
    LOG_WARNING("HubSynod::SendMessageToDevice(%s, %s, %s): unable to send message since device not found",
                deviceId.c_str(), event.c_str(), text().c_str());
    return 1;
  }
  // A device can have several sessions, as mSessions maps session id to device id. The ids are
  // copied first, so the loop that sends does not iterate over mSessions.
  std::vector<int> targets;
  for (const auto& session : mSessions)
    if (session.second == deviceId) targets.push_back(session.first);
  if (targets.empty()) {
    LOG_INFO("HubSynod::SendMessageToDevice(%s, %s, %s): unable to send message since device isn't online at the moment",
             deviceId.c_str(), event.c_str(), text().c_str());
    return static_cast<int>(Status::NOT_ALLOWED);
  }
  bool sent = false;
  for (int sessionId : targets) {
    // Each message consumes its own object.
    JsonPtr object = Json::Parse(data);
    if (!object) {
      LOG_WARNING("HubSynod::SendMessageToDevice(%s, %s, %s): data is no JSON text", deviceId.c_str(), event.c_str(),
                  text().c_str());
      // The same text is parsed for each target, so a parse failure shows at the first one, before
      // anything was sent.
      return -1;
    }
    if (mSynod->SendPrivateMessage(sessionId, event, std::move(object)) > 0) sent = true;
  }
  return sent ? 0 : -1;
}

void HubSynod::OnNewBarcodeScan(const std::string& text) {
  LOG_INFO("HubSynod::OnNewBarcodeScan(%s)", text.c_str());
  JsonPtr data = Json::NewObject();
  Json::SetString(data.get(), "assId", text);
  // The scan result is awaited by the user at the app; it is sent whatever the gate says.
  mSynod->Say("device:add", std::move(data));
}

// Entry point for the product's own updates and for the frames of SendInfoMessage, so info
// messages also wait in the queue until the session is logged in.
void HubSynod::OnVAttributeUpdate(const std::vector<unsigned char>& data, uint16_t channel) {
  if (!mLoggedIn) {
    // The size is taken before the new update is added.
    LOG_WARNING("HubSynod::OnVAttributeUpdate(): not logged into synod at the moment, adding to waiting queue of size %d",
                static_cast<int>(mWaitingUpdates.size()));
    QueueWaitingUpdate(data, channel);
    return;
  }
  // The product calls from inside its own message handling; the update leaves on a later turn
  // of the loop, in the order the product produced it.
  class UpdateTask : public IEventTask {
   public:
    // The task needs its own copy of the bytes: the caller's vector is only borrowed, and the
    // frame in SendInfoMessage is gone before the task runs.
    UpdateTask(std::shared_ptr<HubSynod> session, std::vector<unsigned char> data, uint16_t channel)
        : mSession(std::move(session)), mData(std::move(data)), mChannel(channel) {}
    void Run() override { mSession->SendProductUpdate(mData, mChannel); }

   private:
    // Shared ownership keeps the session alive until the task is destroyed, even if its other
    // owners let go in the meantime.
    std::shared_ptr<HubSynod> mSession;
    std::vector<unsigned char> mData;
    uint16_t mChannel;
  };
  // shared_from_this requires that the session is already owned by a shared_ptr.
  Status status = EventTask::AddTask(std::make_unique<UpdateTask>(shared_from_this(), data, channel));
  if (status != Status::OK)
    LOG_ERROR("HubSynod::OnVAttributeUpdate(): unable to add event task status=%s", StatusToString(status));
}

// Lets the product turn the message into a frame, then sends that frame the way product updates
// go. The status covers the preparation only: OK says nothing about queueing or delivery. mProduct
// must be set before any info message is sent.
Status HubSynod::SendInfoMessage(std::shared_ptr<VSPMessage> message) {
  std::vector<unsigned char> frame;
  Status status = mProduct->PrepareOutboundData(AccountId(), std::move(message), frame);
  if (status == Status::OK) OnVAttributeUpdate(frame, kChannelFromHub);
  return status;
}

// One handler per attribute id. A second registration leaves the first in place and returns
// ALREADY; to replace a handler, unregister it first.
Status HubSynod::RegisterAttributeChangeHandler(int attributeId, std::shared_ptr<IAttributeChangeHandler> handler) {
  if (mAttributeChangeHandlers.count(attributeId) != 0) {
    LOG_ERROR("HubSynod::RegisterAttributeChangeHandler(%d): handler already registered", attributeId);
    return Status::ALREADY;
  }
  mAttributeChangeHandlers[attributeId] = std::move(handler);
  return Status::OK;
}

// Returns 0 when a handler was removed and 1 when none was registered, so a repeated call does no
// harm.
int HubSynod::UnRegisterAttributeChangeHandler(int attributeId) {
  return mAttributeChangeHandlers.erase(attributeId) == 0 ? 1 : 0;
}

}  // namespace velto
