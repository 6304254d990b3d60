#include "peripherals/VSPMessage.h"

#include <utility>

#include "core/ByteReader.h"
#include "core/Logger.h"
#include "core/Utils.h"

namespace velto {

namespace {

// Appends |value| as two little-endian bytes.
void AppendLE16(std::vector<unsigned char>& out, size_t value) {
  // Only the low 16 bits are kept. A value length above 65535 would be cut here, but the body
  // holding that value is then too large and SerializeWithBody refuses it, so the cut length is
  // never sent.
  out.push_back(static_cast<unsigned char>(value & 0xFF));
  out.push_back(static_cast<unsigned char>((value >> 8) & 0xFF));
}

// Body of the set and Wi-Fi secret kinds: attribute id, value length, value.
std::vector<unsigned char> AttributeValueBody(uint16_t attributeId, const std::vector<unsigned char>& value) {
  std::vector<unsigned char> body;
  body.reserve(4 + value.size());
  AppendLE16(body, attributeId);
  AppendLE16(body, value.size());
  body.insert(body.end(), value.begin(), value.end());
  return body;
}

// Also lays out the error code of ErrorMessage, which has the same two-byte shape.
std::vector<unsigned char> AttributeBody(uint16_t attributeId) {
  std::vector<unsigned char> body;
  AppendLE16(body, attributeId);
  return body;
}

}  // namespace

uint8_t VSPMessage::sRequestId = 0;

uint8_t VSPMessage::NextRequestId() {
  return sRequestId++;  // unsigned 8-bit: 255 wraps to 0
}

// Nothing is validated here; an oversized |data| is only refused when the message is serialized.
VSPMessage::VSPMessage(Type type, uint8_t requestId, uint16_t attributeId, std::vector<unsigned char> data)
    : mType(type), mRequestId(requestId), mAttributeId(attributeId), mData(std::move(data)) {}

uint16_t VSPMessage::GetAttributeId() const {
  return mAttributeId;
}

// The reference points into this message, so it must not outlive it.
const std::vector<unsigned char>& VSPMessage::GetAttributeData() const {
  return mData;
}

// Suits the kinds whose mData is the complete body. A kind that keeps its attribute id or other
// fields outside mData has to override this, or those fields would be missing from the wire.
Status VSPMessage::Serialize(std::vector<unsigned char>& out) const {
  return SerializeWithBody(mData, out);
}

// Calls the virtual overload, so the subclass's layout is used even through a base reference.
std::vector<unsigned char> VSPMessage::Serialize() const {
  std::vector<unsigned char> out;
  (void)Serialize(out);  // a refused message leaves |out| empty, which is the answer
  return out;
}

// |body| must not be the same vector as |out|, because |out| is cleared before |body| is read.
// Clearing first also ensures that a refused message leaves no old bytes behind.
Status VSPMessage::SerializeWithBody(const std::vector<unsigned char>& body, std::vector<unsigned char>& out) const {
  out.clear();
  // The length field counts the type and request id too. Wrapping it would send a message
  // whose length lies about its size and desynchronise the receiver's reassembly.
  if (body.size() > kMaxLength - 2) {
    LOG_ERROR("VSPMessage::Serialize(%u): body of %zu bytes does not fit the 16-bit length field",
              static_cast<unsigned>(mType), body.size());
    return Status::INVALID_PARAM;
  }
  // The largest body that gets here is 65533 bytes, which gives a length field of 65535.
  out.reserve(kHeaderSize + body.size());
  // For example, a get of attribute 0x1234 with request id 5 has the body 34 12, so the length is
  // 4 and the message is 04 00 0C 05 34 12.
  AppendLE16(out, body.size() + 2);
  out.push_back(static_cast<unsigned char>(mType & 0xFF));
  out.push_back(mRequestId);
  out.insert(out.end(), body.begin(), body.end());
  return Status::OK;
}

SetVSPMessage::SetVSPMessage(uint16_t attributeId, uint8_t requestId, std::vector<unsigned char> value)
    : VSPMessage(SET, requestId, attributeId, std::move(value)) {}

Status SetVSPMessage::Serialize(std::vector<unsigned char>& out) const {
  // mData holds the bare value, so the id and length are added only here. Attribute 0x0102 with
  // the single value byte AA gives the body 02 01 01 00 AA.
  return SerializeWithBody(AttributeValueBody(mAttributeId, mData), out);
}

GetVSPMessage::GetVSPMessage(uint16_t attributeId, uint8_t requestId) : VSPMessage(GET, requestId, attributeId) {}

const std::vector<unsigned char>& GetVSPMessage::GetAttributeData() const {
  return VSPMessage::GetAttributeData();
}

Status GetVSPMessage::Serialize(std::vector<unsigned char>& out) const {
  return SerializeWithBody(AttributeBody(mAttributeId), out);
}

UpdateVSPMessage::UpdateVSPMessage(uint16_t attributeId, uint8_t requestId, std::vector<unsigned char> value,
                                   State state, Reason reason)
    : VSPMessage(UPDATE, requestId, attributeId, std::move(value)), mState(state), mReason(reason) {}

Status UpdateVSPMessage::Serialize(std::vector<unsigned char>& out) const {
  std::vector<unsigned char> body;
  // The 6 covers the attribute id (2), state (1), reason (1) and value length (2).
  body.reserve(6 + mData.size());
  AppendLE16(body, mAttributeId);
  body.push_back(static_cast<unsigned char>(mState & 0xFF));
  body.push_back(static_cast<unsigned char>(mReason & 0xFF));
  AppendLE16(body, mData.size());
  body.insert(body.end(), mData.begin(), mData.end());
  return SerializeWithBody(body, out);
}

AppAckVSPMessage::AppAckVSPMessage(uint16_t attributeId, uint8_t requestId)
    : VSPMessage(APP_ACK, requestId, attributeId) {}

Status AppAckVSPMessage::Serialize(std::vector<unsigned char>& out) const {
  return SerializeWithBody(AttributeBody(mAttributeId), out);
}

// The code is kept both as a number and as the two data bytes, so GetAttributeData returns what is
// sent as the body; the attribute id stays 0.
ErrorMessage::ErrorMessage(uint16_t errorCode, uint8_t requestId)
    : VSPMessage(ERROR, requestId, 0, AttributeBody(errorCode)), mErrorCode(errorCode) {}

Status ErrorMessage::Serialize(std::vector<unsigned char>& out) const {
  return SerializeWithBody(AttributeBody(mErrorCode), out);
}

WifiSetupProgressMessage::WifiSetupProgressMessage(uint8_t progress, uint8_t requestId)
    : VSPMessage(WIFI_SETUP_PROGRESS, requestId), mProgress(progress) {}

Status WifiSetupProgressMessage::Serialize(std::vector<unsigned char>& out) const {
  // The braces make a one-element vector holding the progress value, not a vector of that many
  // bytes.
  return SerializeWithBody({mProgress}, out);
}

WifiSecretMessage::WifiSecretMessage(uint16_t attributeId, uint8_t requestId, std::vector<unsigned char> value)
    : VSPMessage(WIFI_SECRET, requestId, attributeId, std::move(value)) {}

Status WifiSecretMessage::Serialize(std::vector<unsigned char>& out) const {
  return SerializeWithBody(AttributeValueBody(mAttributeId, mData), out);
}

SetupModeMessage::SetupModeMessage(uint8_t flags, uint8_t version, const std::string& associationId,
                                   uint64_t profileVersion, uint8_t requestId)
    : VSPMessage(SETUP_MODE, requestId),
      mFlags(flags),
      mVersion(version),
      mAssociationId(associationId),
      mProfileVersion(profileVersion) {
  // mData becomes the finished body, so the inherited Serialize can send it unchanged.
  mData = {flags, version};
  // With bit 0x01 set the body stays at two bytes. With it clear, a 12-byte id makes it 2 + 12 + 8
  // = 22 bytes.
  if ((flags & 0x01) == 0) {
    std::vector<unsigned char> id;
    if (Utils::Hex2Data(associationId, id) < 0)
      LOG_ERROR("SetupModeMessage::SetupModeMessage(%s): association id is not hex", associationId.c_str());
    mData.insert(mData.end(), id.begin(), id.end());
    unsigned char version64[8];
    Utils::LE64(profileVersion, version64);
    mData.insert(mData.end(), version64, version64 + sizeof(version64));
  }
}

SetupModeMessage::SetupModeMessage(uint8_t requestId, std::vector<unsigned char> data)
    : VSPMessage(SETUP_MODE, requestId, 0, std::move(data)) {}

bool SetupModeMessage::Decode(uint8_t requestId, std::vector<unsigned char> data,
                              std::shared_ptr<SetupModeMessage>& out) {
  std::shared_ptr<SetupModeMessage> message(new SetupModeMessage(requestId, std::move(data)));
  ByteReader reader(message->mData);
  if (!reader.ReadU8(message->mFlags) || !reader.ReadU8(message->mVersion)) return false;
  // Devices describe the fields in two ways: an answer (0x02) in layout version 0 carries the
  // association id and profile version, and so does any message without the request bit (0x01).
  // Neither applies once the device has left set-up mode (0x04). Fields announced only by the
  // request bit may be absent altogether; announced fields that are there are read whole.
  const uint8_t flags = message->mFlags;
  const bool leaving = (flags & 0x04) != 0;
  const bool answerLayout = (flags & 0x02) != 0 && message->mVersion == 0;
  const bool requestBitClear = (flags & 0x01) == 0;
  const bool carriesId = !leaving && (answerLayout || (requestBitClear && reader.Remaining() > 0));
  if (carriesId) {
    std::vector<unsigned char> id;
    if (!reader.ReadBytes(kAssociationIdSize, id) || !reader.ReadLE64(message->mProfileVersion)) return false;
    message->mAssociationId = Utils::Data2Hex(id);
  }
  out = std::move(message);
  return true;
}

bool MediaUploadResponse::Decode(uint8_t requestId, std::vector<unsigned char> body,
                                 std::shared_ptr<MediaUploadResponse>& out) {
  std::shared_ptr<MediaUploadResponse> message(new MediaUploadResponse());
  message->mRequestId = requestId;
  message->mData = std::move(body);
  ByteReader reader(message->mData);
  uint16_t result = 0, textLength = 0;
  uint8_t bytesLength = 0;
  // The order of the || chain matters: each length must be read before the field it sizes, and the
  // first failed read ends the decode. With both lengths 0 the shortest valid body is 2 + 2 + 1 +
  // 8 = 13 bytes.
  if (!reader.ReadLE16(result) || !reader.ReadLE16(textLength) || !reader.ReadString(textLength, message->mText) ||
      !reader.ReadU8(bytesLength) || !reader.ReadBytes(bytesLength, message->mBytes) ||
      !reader.ReadLE64(message->mValue))
    return false;
  // A result of 0x0102 is kept as 2.
  message->mResult = static_cast<uint8_t>(result & 0xFF);
  out = std::move(message);
  return true;
}

LinkingMessage::LinkingMessage(Type type, uint8_t requestId, std::vector<unsigned char> payload)
    : VSPMessage(type, requestId, 0, std::move(payload)) {}

PeripheralSessionDataMessage::PeripheralSessionDataMessage(uint8_t requestId, std::vector<unsigned char> payload)
    : VSPMessage(PERIPHERAL_SESSION_DATA, requestId, 0, std::move(payload)) {}

MessagingAvailableMessage::MessagingAvailableMessage(uint8_t requestId)
    : VSPMessage(MESSAGING_AVAILABLE, requestId) {}

// Uses the fixed request id 0, so heartbeats do not advance the shared counter.
HeartbeatVSPMessage::HeartbeatVSPMessage() : VSPMessage(HEARTBEAT, 0) {}

HeartbeatDeprecatedVSPMessage::HeartbeatDeprecatedVSPMessage() : VSPMessage(HEARTBEAT_DEPRECATED, 0) {}

ReadyMessage::ReadyMessage(uint8_t requestId) : VSPMessage(READY, requestId) {}

// The id is taken at construction, so the counter advances even if the message is never sent, and
// serializing it again repeats the same id.
OtaStartMessage::OtaStartMessage() : VSPMessage(OTA_START, NextRequestId()) {}

OtaStartMessage::OtaStartMessage(uint8_t requestId, std::vector<unsigned char> payload)
    : VSPMessage(OTA_START, requestId, 0, std::move(payload)) {}

OtaWriteMessage::OtaWriteMessage(std::vector<unsigned char> packet)
    : VSPMessage(OTA_WRITE, NextRequestId(), 0, std::move(packet)) {}

// Keeps the given request id and leaves the counter alone, unlike the constructor that takes only
// a packet.
OtaWriteMessage::OtaWriteMessage(uint8_t requestId, std::vector<unsigned char> payload)
    : VSPMessage(OTA_WRITE, requestId, 0, std::move(payload)) {}

OtaResumeMessage::OtaResumeMessage() : VSPMessage(OTA_RESUME, NextRequestId()) {}

OtaResumeMessage::OtaResumeMessage(uint8_t requestId, std::vector<unsigned char> payload)
    : VSPMessage(OTA_RESUME, requestId, 0, std::move(payload)) {}

// The payload goes out exactly as passed in, through the inherited Serialize; the same holds for
// the other info messages below.
ConnectionErrorInfo::ConnectionErrorInfo(uint8_t requestId, std::vector<unsigned char> payload)
    : VSPMessage(CONNECTION_ERROR_INFO, requestId, 0, std::move(payload)) {}

OtaProgressInfo::OtaProgressInfo(uint8_t requestId, std::vector<unsigned char> payload)
    : VSPMessage(OTA_PROGRESS_INFO, requestId, 0, std::move(payload)) {}

ClaimInfo::ClaimInfo(uint8_t requestId, std::vector<unsigned char> payload)
    : VSPMessage(CLAIM_INFO, requestId, 0, std::move(payload)) {}

PeripheralModeInfo::PeripheralModeInfo(uint8_t requestId, std::vector<unsigned char> payload)
    : VSPMessage(PERIPHERAL_MODE_INFO, requestId, 0, std::move(payload)) {}

DeviceErrorInfo::DeviceErrorInfo(uint8_t requestId, std::vector<unsigned char> payload)
    : VSPMessage(DEVICE_ERROR_INFO, requestId, 0, std::move(payload)) {}

}  // namespace velto
