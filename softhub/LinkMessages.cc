/*
 * Builds each JSON message from the inside out, filling an inner object before moving it into its
 * parent, so the caller receives one tree through a single owning pointer.
 */
#include "softhub/LinkMessages.h"

#include "core/Utils.h"
#include "peripherals/VSPMessage.h"

namespace velto {
namespace LinkMessages {

std::vector<unsigned char> LinkStartBytes() { return ErrorMessage(kLinkStartCode, 0).Serialize(); }

JsonPtr Link(const std::string& deviceId, const std::vector<unsigned char>& data) {
  JsonPtr payload = Json::NewObject();
  Json::SetInt64(payload.get(), "channelId", kHubToService);
  // Bytes such as the 0xff in the link-start code are not valid UTF-8 on their own, so the data
  // travels as hex text.
  Json::SetString(payload.get(), "data", Utils::Data2Hex(data));
  JsonPtr link = Json::NewObject();
  Json::SetString(link.get(), "id", deviceId);
  Json::SetValue(link.get(), "payload", std::move(payload));
  JsonPtr message = Json::NewObject();
  Json::SetValue(message.get(), "link", std::move(link));
  return message;
}

JsonPtr Login(const std::string& deviceId, const std::string& version, const std::string& token,
              const std::string& channelId) {
  JsonPtr login = Json::NewObject();
  // json-c keeps insertion order, so reordering these calls would reorder the keys sent.
  Json::SetString(login.get(), "type", "hub");
  Json::SetString(login.get(), "deviceId", deviceId);
  Json::SetString(login.get(), "version", version);
  Json::SetString(login.get(), "accessToken", token);
  // A string supplied by the caller, unlike the numeric "channelId" in a link payload.
  Json::SetString(login.get(), "channelId", channelId);
  Json::SetInt64(login.get(), "protocol", 2);
  JsonPtr options = Json::NewArray();
  JsonPtr option(json_object_new_string("fr"));
  Json::Append(options.get(), std::move(option));
  Json::SetValue(login.get(), "options", std::move(options));
  JsonPtr message = Json::NewObject();
  Json::SetValue(message.get(), "login", std::move(login));
  return message;
}

}  // namespace LinkMessages
}  // namespace velto
