#include "peripherals/VSPMessageFactory.h"

#include "core/ByteReader.h"
#include "core/Logger.h"

namespace velto {

namespace {

// Reads the attribute id, value length and value of the set and Wi-Fi secret kinds.
bool ReadAttributeValue(ByteReader& body, uint16_t& attributeId, std::vector<unsigned char>& value) {
  uint16_t length = 0;
  return body.ReadLE16(attributeId) && body.ReadLE16(length) && body.ReadBytes(length, value);
}

// Builds the message of |type| from its body, or returns empty when a field of the body is
// missing or a length inside it runs past the body.
std::shared_ptr<VSPMessage> ParseBody(uint8_t type, uint8_t requestId, const unsigned char* bodyBytes,
                                      size_t bodySize) {
  ByteReader body(bodyBytes, bodySize);
  std::vector<unsigned char> payload(bodyBytes, bodyBytes + bodySize);
  uint16_t attributeId = 0;
  std::vector<unsigned char> value;
  switch (type) {
    case VSPMessage::ERROR: {
      uint16_t code = 0;
      if (!body.ReadLE16(code)) return nullptr;
      return std::make_shared<ErrorMessage>(code, requestId);
    }
    case VSPMessage::SET:
      if (!ReadAttributeValue(body, attributeId, value)) return nullptr;
      return std::make_shared<SetVSPMessage>(attributeId, requestId, std::move(value));
    case VSPMessage::GET:
      if (!body.ReadLE16(attributeId)) return nullptr;
      return std::make_shared<GetVSPMessage>(attributeId, requestId);
    case VSPMessage::UPDATE: {
      uint8_t state = 0, reason = 0;
      uint16_t length = 0;
      if (!body.ReadLE16(attributeId) || !body.ReadU8(state) || !body.ReadU8(reason) || !body.ReadLE16(length) ||
          !body.ReadBytes(length, value))
        return nullptr;
      return std::make_shared<UpdateVSPMessage>(attributeId, requestId, std::move(value),
                                                static_cast<UpdateVSPMessage::State>(state),
                                                static_cast<UpdateVSPMessage::Reason>(reason));
    }
    case VSPMessage::LINKING_SESSION_DATA:
    case VSPMessage::LINKING_CONFIRMATION:
    case VSPMessage::LINKING_25:
      return std::make_shared<LinkingMessage>(static_cast<VSPMessage::Type>(type), requestId, std::move(payload));
    case VSPMessage::MEDIA_UPLOAD_RESPONSE: {
      std::shared_ptr<MediaUploadResponse> message;
      if (!MediaUploadResponse::Decode(requestId, std::move(payload), message)) return nullptr;
      return message;
    }
    case VSPMessage::APP_ACK:
      if (!body.ReadLE16(attributeId)) return nullptr;
      return std::make_shared<AppAckVSPMessage>(attributeId, requestId);
    case VSPMessage::WIFI_SETUP_PROGRESS: {
      uint8_t progress = 0;
      if (!body.ReadU8(progress)) return nullptr;
      return std::make_shared<WifiSetupProgressMessage>(progress, requestId);
    }
    case VSPMessage::SETUP_MODE: {
      std::shared_ptr<SetupModeMessage> message;
      if (!SetupModeMessage::Decode(requestId, std::move(payload), message)) return nullptr;
      return message;
    }
    case VSPMessage::READY:
      return std::make_shared<ReadyMessage>(requestId);
    case VSPMessage::OTA_RESUME:
      return std::make_shared<OtaResumeMessage>(requestId, std::move(payload));
    case VSPMessage::OTA_WRITE:
      return std::make_shared<OtaWriteMessage>(requestId, std::move(payload));
    case VSPMessage::OTA_START:
      return std::make_shared<OtaStartMessage>(requestId, std::move(payload));
    case VSPMessage::HEARTBEAT: {
      auto message = std::make_shared<HeartbeatVSPMessage>();
      message->SetRequestId(requestId);
      return message;
    }
    case VSPMessage::WIFI_SECRET:
      if (!ReadAttributeValue(body, attributeId, value)) return nullptr;
      return std::make_shared<WifiSecretMessage>(attributeId, requestId, std::move(value));
    default:
      return nullptr;
  }
}

bool IsReceivedType(uint8_t type) {
  switch (type) {
    case VSPMessage::ERROR:
    case VSPMessage::SET:
    case VSPMessage::GET:
    case VSPMessage::UPDATE:
    case VSPMessage::LINKING_SESSION_DATA:
    case VSPMessage::LINKING_CONFIRMATION:
    case VSPMessage::LINKING_25:
    case VSPMessage::MEDIA_UPLOAD_RESPONSE:
    case VSPMessage::APP_ACK:
    case VSPMessage::WIFI_SETUP_PROGRESS:
    case VSPMessage::SETUP_MODE:
    case VSPMessage::READY:
    case VSPMessage::OTA_RESUME:
    case VSPMessage::OTA_WRITE:
    case VSPMessage::OTA_START:
    case VSPMessage::HEARTBEAT:
    case VSPMessage::WIFI_SECRET:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::shared_ptr<VSPMessage> VSPMessageFactory::CreateVSPMessage(const std::vector<unsigned char>& bytes) {
  ByteReader reader(bytes);
  const int size = static_cast<int>(bytes.size() > 0x7FFFFFFF ? 0x7FFFFFFF : bytes.size());
  if (VSPMessage::kHeaderSize > reader.Remaining()) {
    LOG_ERROR("VSPMessageFactory::CreateVSPMessage(): total length %d is longer than data length %d",
              static_cast<int>(VSPMessage::kHeaderSize), size);
    return nullptr;
  }
  uint16_t length = 0;
  uint8_t type = 0, requestId = 0;
  (void)reader.ReadLE16(length);  // cannot fail: the header is present
  // The length counts the bytes after its own field, so a buffer of exactly L bytes is still two
  // short. Above the buffer size the numbers logged are L and the buffer size; in the two-byte
  // band below it they are the message size L + 2 and the buffer size.
  if (length > reader.Remaining()) {
    LOG_ERROR("VSPMessageFactory::CreateVSPMessage(): total length %d is longer than data length %d",
              length > bytes.size() ? static_cast<int>(length) : static_cast<int>(length) + 2, size);
    return nullptr;
  }
  if (length < 2) {
    LOG_ERROR("VSPMessageFactory::CreateVSPMessage(): length %d leaves no room for type and request id",
              static_cast<int>(length));
    return nullptr;
  }
  (void)reader.ReadU8(type);
  (void)reader.ReadU8(requestId);
  if (!IsReceivedType(type)) {
    LOG_ERROR("VSPMessageFactory::CreateVSPMessage(): unhandled msg type %d", type);
    return nullptr;
  }
  // Fields are read from the message's own body only: bytes after it belong to nobody (padding of
  // the last fragment, zeros after a decrypted message).
  const size_t bodySize = length - 2u;
  std::shared_ptr<VSPMessage> message = ParseBody(type, requestId, reader.Current(), bodySize);
  if (!message) {
    LOG_ERROR("VSPMessageFactory::CreateVSPMessage(): fields of msg type %d run past its body of %d bytes", type,
              static_cast<int>(bodySize));
    return nullptr;
  }
  return message;
}

}  // namespace velto
