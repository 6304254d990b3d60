#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Json.h"

// The JSON messages of the stream log-in and device linking, and the link-start VSP message.
// Stateless; any thread.
namespace velto {
namespace LinkMessages {

// "channelId" values inside a link payload.
constexpr int kHubToService = 65531;      // link start and secure-session replies
constexpr int kNegotiation = 65532;       // negotiation messages for the secure session
constexpr int kAttributeData = 65534;     // attribute data for the soft hub product
// The error code of the link-start message.
constexpr uint16_t kLinkStartCode = 0xFF31;

// The serialised link-start message: a VSP error message, request id 0, code 0xff31.
std::vector<unsigned char> LinkStartBytes();

// {"link": {"id": |deviceId|, "payload": {"channelId": 65531, "data": hex of |data|}}}.
JsonPtr Link(const std::string& deviceId, const std::vector<unsigned char>& data);

// {"login": {"type": "hub", "deviceId", "version", "accessToken", "channelId", "protocol": 2,
// "options": ["fr"]}}, keys in this order. Holds the token: never log it unmasked.
JsonPtr Login(const std::string& deviceId, const std::string& version, const std::string& token,
              const std::string& channelId);

}  // namespace LinkMessages
}  // namespace velto
