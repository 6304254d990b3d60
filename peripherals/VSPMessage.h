#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Status.h"

// The VSP attribute message: the one binary message format exchanged with peripherals (attribute
// writes, reads and notifications), with the hub's local peripheral role and, inside the secure
// session, with the service.
//
// Wire form (little-endian): length L (2, bytes that follow the field), type (1), request id (1),
// body (L - 2) laid out by type. Messages arrive in 20-byte attribute fragments; a receiver has a
// whole message once it holds L + 2 bytes.
//
// Messages are built on the main loop thread and owned through std::shared_ptr.
// VSPMessageFactory::CreateVSPMessage turns received bytes into the right subclass.
namespace velto {

class VSPMessage {
 public:
  // The type code; only its low 8 bits go on the wire.
  enum Type : uint32_t {
    ERROR = 1,
    SET = 11,
    GET = 12,
    UPDATE = 13,
    LINKING_SESSION_DATA = 21,
    PERIPHERAL_SESSION_DATA = 22,
    LINKING_CONFIRMATION = 23,
    MESSAGING_AVAILABLE = 24,
    LINKING_25 = 25,
    HEARTBEAT_DEPRECATED = 26,
    CONNECTION_ERROR_INFO = 101,
    OTA_PROGRESS_INFO = 102,
    CLAIM_INFO = 103,
    PERIPHERAL_MODE_INFO = 104,
    DEVICE_ERROR_INFO = 105,
    MEDIA_UPLOAD_RESPONSE = 113,
    APP_ACK = 234,
    WIFI_SETUP_PROGRESS = 247,
    SETUP_MODE = 248,
    READY = 249,
    OTA_RESUME = 250,
    OTA_WRITE = 251,
    OTA_START = 252,
    HEARTBEAT = 253,
    WIFI_SECRET = 254,
  };

  // Bytes of the header: the length field, the type and the request id.
  static constexpr size_t kHeaderSize = 4;
  // Largest L the 16-bit length field holds.
  static constexpr size_t kMaxLength = 0xFFFF;

  // Process-wide counter of fresh request ids (main loop thread). Senders that need a new id
  // take it through NextRequestId().
  static uint8_t sRequestId;
  // Returns the current counter value and advances it, wrapping from 255 to 0.
  static uint8_t NextRequestId();

  VSPMessage(Type type, uint8_t requestId, uint16_t attributeId = 0,
             std::vector<unsigned char> data = {});
  // Virtual although every instance is held by a shared_ptr of its concrete class: deleting
  // through a base pointer must stay safe for the subclasses that own strings and vectors.
  virtual ~VSPMessage() = default;

  Type GetType() const { return mType; }
  uint8_t GetRequestId() const { return mRequestId; }
  void SetRequestId(uint8_t requestId) { mRequestId = requestId; }

  virtual uint16_t GetAttributeId() const;
  // The value (set, update, Wi-Fi secret) or the opaque payload of the other kinds.
  virtual const std::vector<unsigned char>& GetAttributeData() const;
  // Replaces |out| with the wire form. A message too large for the 16-bit length field is
  // refused: |out| is left empty, an ERROR is logged and INVALID_PARAM returned.
  virtual Status Serialize(std::vector<unsigned char>& out) const;
  // Convenience form: the wire bytes, empty when the message is refused.
  std::vector<unsigned char> Serialize() const;

 protected:
  // Writes the header and |body| into |out|; |body| is what follows the request id.
  Status SerializeWithBody(const std::vector<unsigned char>& body, std::vector<unsigned char>& out) const;

  Type mType;
  uint8_t mRequestId;
  uint16_t mAttributeId;
  std::vector<unsigned char> mData;
};

// Type 11: writes |value| to an attribute. Body: attribute id (2), value length N (2), value (N).
class SetVSPMessage : public VSPMessage {
 public:
  SetVSPMessage(uint16_t attributeId, uint8_t requestId, std::vector<unsigned char> value);
  using VSPMessage::Serialize;
  Status Serialize(std::vector<unsigned char>& out) const override;
};

// Type 12: reads an attribute. Body: attribute id (2).
class GetVSPMessage : public VSPMessage {
 public:
  explicit GetVSPMessage(uint16_t attributeId, uint8_t requestId = 0);
  const std::vector<unsigned char>& GetAttributeData() const override;
  using VSPMessage::Serialize;
  Status Serialize(std::vector<unsigned char>& out) const override;
};

// Type 13: an attribute's value as reported by its owner. Body: attribute id (2), state (1),
// reason (1), value length N (2), value (N).
class UpdateVSPMessage : public VSPMessage {
 public:
  // Values travel as one byte; any byte read from the wire is kept as it is.
  enum State : uint32_t {
    STATE_OK = 0,
  };
  enum Reason : uint32_t {
    REASON_NONE = 0,
    REASON_RESPONSE = 2,        // answers a get or set
    REASON_ALL_ATTRIBUTES = 9,  // part of a full profile upload
  };

  UpdateVSPMessage(uint16_t attributeId, uint8_t requestId, std::vector<unsigned char> value,
                   State state, Reason reason);

  State GetState() const { return mState; }
  Reason GetReason() const { return mReason; }
  using VSPMessage::Serialize;
  Status Serialize(std::vector<unsigned char>& out) const override;

 private:
  State mState;
  Reason mReason;
};

// Type 234: the application-level acknowledgement of a write to an attribute. Body: attribute
// id (2).
class AppAckVSPMessage : public VSPMessage {
 public:
  explicit AppAckVSPMessage(uint16_t attributeId, uint8_t requestId = 0);
  using VSPMessage::Serialize;
  Status Serialize(std::vector<unsigned char>& out) const override;
};

// Type 1: an error code (2). The data holds the code as two little-endian bytes.
class ErrorMessage : public VSPMessage {
 public:
  explicit ErrorMessage(uint16_t errorCode, uint8_t requestId = 0);
  uint16_t GetErrorCode() const { return mErrorCode; }
  using VSPMessage::Serialize;
  Status Serialize(std::vector<unsigned char>& out) const override;

 private:
  uint16_t mErrorCode;
};

// Type 247: progress of a Wi-Fi set-up on the target hub. Body: progress (1).
class WifiSetupProgressMessage : public VSPMessage {
 public:
  explicit WifiSetupProgressMessage(uint8_t progress, uint8_t requestId = 0);
  uint8_t GetProgress() const { return mProgress; }
  using VSPMessage::Serialize;
  Status Serialize(std::vector<unsigned char>& out) const override;

 private:
  uint8_t mProgress;
};

// Type 254: the Wi-Fi secret handed to another hub; laid out like a set message.
class WifiSecretMessage : public VSPMessage {
 public:
  WifiSecretMessage(uint16_t attributeId, uint8_t requestId, std::vector<unsigned char> value);
  using VSPMessage::Serialize;
  Status Serialize(std::vector<unsigned char>& out) const override;
};

// Type 248: a device's set-up-mode data. The data is the whole body: flags (1), version (1) and,
// for an answer that carries them, the association id (12) and the profile version (8).
class SetupModeMessage : public VSPMessage {
 public:
  static constexpr size_t kAssociationIdSize = 12;
  // Flags + version + association id + profile version.
  static constexpr size_t kFullDataSize = 2 + kAssociationIdSize + 8;

  // Builds a message for sending. The association id (hex) and the profile version are part of
  // the data only when flag bit 0x01 is clear.
  SetupModeMessage(uint8_t flags, uint8_t version, const std::string& associationId,
                   uint64_t profileVersion, uint8_t requestId = 0);
  // Decodes a received body. Fails (returns false) when the data is shorter than the fields
  // that its flags announce.
  static bool Decode(uint8_t requestId, std::vector<unsigned char> data,
                     std::shared_ptr<SetupModeMessage>& out);

  uint8_t GetFlags() const { return mFlags; }
  // The second flag byte.
  uint8_t GetVersion() const { return mVersion; }
  // Lower-case hex; empty unless the flags announce it.
  const std::string& GetAssociationId() const { return mAssociationId; }
  uint64_t GetProfileVersion() const { return mProfileVersion; }

 private:
  SetupModeMessage(uint8_t requestId, std::vector<unsigned char> data);

  uint8_t mFlags = 0;
  uint8_t mVersion = 0;
  std::string mAssociationId;
  uint64_t mProfileVersion = 0;
};

// Type 113: a device's answer to a media upload. Body: result (2, only the low byte kept), text
// length N (2), text (N), byte-string length M (1), byte string (M), 64-bit value (8). The data
// keeps the whole body.
class MediaUploadResponse : public VSPMessage {
 public:
  // Decodes a received body; false when a length in it runs past the body.
  static bool Decode(uint8_t requestId, std::vector<unsigned char> body,
                     std::shared_ptr<MediaUploadResponse>& out);

  uint8_t GetResult() const { return mResult; }
  const std::string& GetText() const { return mText; }
  const std::vector<unsigned char>& GetBytes() const { return mBytes; }
  uint64_t GetValue() const { return mValue; }

 private:
  MediaUploadResponse() : VSPMessage(MEDIA_UPLOAD_RESPONSE, 0) {}

  uint8_t mResult = 0;
  std::string mText;
  std::vector<unsigned char> mBytes;
  uint64_t mValue = 0;
};

// Negotiation messages of the secure session (21, 23 and 25 from the service). Keeps the type it
// was given; the data is the opaque payload.
class LinkingMessage : public VSPMessage {
 public:
  LinkingMessage(Type type, uint8_t requestId, std::vector<unsigned char> payload);
};

// Type 22: the soft hub's session data answering a type-21 linking message.
class PeripheralSessionDataMessage : public VSPMessage {
 public:
  PeripheralSessionDataMessage(uint8_t requestId, std::vector<unsigned char> payload);
};

// Type 24: the soft hub's answer to a type-23 linking message; no payload.
class MessagingAvailableMessage : public VSPMessage {
 public:
  explicit MessagingAvailableMessage(uint8_t requestId);
};

// Type 253: keeps a peripheral connection alive; no payload (02 00 FD 00).
class HeartbeatVSPMessage : public VSPMessage {
 public:
  HeartbeatVSPMessage();
};

// Type 26: the heartbeat of older peripherals; no payload (02 00 1A 00).
class HeartbeatDeprecatedVSPMessage : public VSPMessage {
 public:
  HeartbeatDeprecatedVSPMessage();
};

// Type 249: a device that takes firmware says it is ready; no payload.
class ReadyMessage : public VSPMessage {
 public:
  explicit ReadyMessage(uint8_t requestId = 0);
};

// Firmware transfer messages; the data is the opaque payload. The constructors without a request
// id take a fresh one from sRequestId.
class OtaStartMessage : public VSPMessage {
 public:
  OtaStartMessage();
  OtaStartMessage(uint8_t requestId, std::vector<unsigned char> payload);
};

class OtaWriteMessage : public VSPMessage {
 public:
  explicit OtaWriteMessage(std::vector<unsigned char> packet);
  OtaWriteMessage(uint8_t requestId, std::vector<unsigned char> payload);
};

class OtaResumeMessage : public VSPMessage {
 public:
  OtaResumeMessage();
  OtaResumeMessage(uint8_t requestId, std::vector<unsigned char> payload);
};

// Info messages that an enterprise hub sends to the service about a peripheral (request id 0 except
// for the device error); the sender lays out the payload.
class ConnectionErrorInfo : public VSPMessage {
 public:
  ConnectionErrorInfo(uint8_t requestId, std::vector<unsigned char> payload);
};

class OtaProgressInfo : public VSPMessage {
 public:
  OtaProgressInfo(uint8_t requestId, std::vector<unsigned char> payload);
};

class ClaimInfo : public VSPMessage {
 public:
  ClaimInfo(uint8_t requestId, std::vector<unsigned char> payload);
};

class PeripheralModeInfo : public VSPMessage {
 public:
  PeripheralModeInfo(uint8_t requestId, std::vector<unsigned char> payload);
};

class DeviceErrorInfo : public VSPMessage {
 public:
  DeviceErrorInfo(uint8_t requestId, std::vector<unsigned char> payload);
};

}  // namespace velto
