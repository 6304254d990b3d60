#include "core/Account.h"

#include <cstdio>
#include <string>

#include "core/Json.h"
#include "core/Utils.h"

namespace velto {
namespace {

bool NamesSecret(const char* key) {
  std::string lower = key;
  Utils::ToLower(lower);
  return lower.find("token") != std::string::npos;
}

// Replaces, in place, every text under a key that names a token with one "*" per character.
void MaskTokens(json_object* object) {
  if (json_object_is_type(object, json_type_object)) {
    json_object_object_foreach(object, key, value) {
      if (NamesSecret(key) && json_object_is_type(value, json_type_string)) {
        json_object_set_string(value, Utils::Mask(json_object_get_string(value)).c_str());
      } else {
        MaskTokens(value);
      }
    }
  } else if (json_object_is_type(object, json_type_array)) {
    const size_t count = json_object_array_length(object);
    for (size_t i = 0; i < count; ++i) MaskTokens(json_object_array_get_idx(object, i));
  }
}

// The JSON text of |object| as it may be shown: tokens masked.
std::string MaskedJson(json_object* object) {
  json_object* raw = nullptr;
  if (json_object_deep_copy(object, &raw, nullptr) != 0) return "{}";
  JsonPtr copy(raw);
  MaskTokens(copy.get());
  return Json::ToString(copy.get());
}

// A port may come as text or as a number; either way it is kept as text.
bool GetPort(json_object* object, std::string& out) {
  int64_t number = 0;
  if (Json::GetInt64(object, "port", number)) {
    out = std::to_string(number);
    return true;
  }
  return Json::GetString(object, "port", out);
}

}  // namespace

Account::Account(const std::string& accountId, const std::string& deviceId, const std::string& streamHost)
    : Account(accountId, deviceId, streamHost, "443") {}

Account::Account(const std::string& accountId, const std::string& deviceId, const std::string& streamHost,
                 const std::string& streamPort)
    : mAccountId(accountId),
      mDeviceId(deviceId),
      mSynodHost(streamHost),
      mSynodPort(streamPort),
      mCompression(true),
      mEncryption(true) {}

Account::Account(const std::string& accountId, const std::string& json) : mAccountId(accountId) {
  // The stream token must never travel in clear: TLS stays on even when the document names no
  // socket host (the stream client then uses SYNOD_HOST and SYNOD_PORT, which are TLS).
  mEncryption = true;
  JsonPtr root = Json::Parse(json);
  if (!root || !json_object_is_type(root.get(), json_type_object)) return;

  if (json_object* hosts = Json::GetArray(root.get(), "synodHosts")) {
    const size_t count = json_object_array_length(hosts);
    for (size_t i = 0; i < count; ++i) {
      json_object* entry = json_object_array_get_idx(hosts, i);
      std::string type;
      if (!Json::GetString(entry, "type", type) || type != "socket") continue;
      (void)Json::GetString(entry, "host", mSynodHost);
      (void)GetPort(entry, mSynodPort);
      mCompression = true;
      mEncryption = true;
    }
  }

  if (json_object* tokens = Json::GetArray(root.get(), "tokens")) {
    const size_t count = json_object_array_length(tokens);
    for (size_t i = 0; i < count; ++i) {
      json_object* entry = json_object_array_get_idx(tokens, i);
      json_object* client = Json::GetObject(entry, "client");
      if (client == nullptr) {
        std::printf("No client for entry %s\n", MaskedJson(entry).c_str());
        continue;
      }
      std::string type;
      if (!Json::GetString(client, "type", type)) {
        std::printf("No type object %s\n", MaskedJson(client).c_str());
        continue;
      }
      if (type != "device" && type != "softHub") continue;
      (void)Json::GetString(entry, "token", mSynodToken);
      (void)Json::GetString(entry, "channelId", mChannelId);
      (void)Json::GetString(client, "deviceId", mDeviceId);
    }
  }
}

std::string Account::ToString() const {
  std::string text = "Account(accountId=" + mAccountId + ", deviceId=" + mDeviceId;
  if (!mSynodToken.empty()) text += ", synodToken=" + Utils::Mask(mSynodToken);
  if (!mSynodHost.empty()) text += ", synodHost=" + mSynodHost;
  if (!mSynodPort.empty()) text += ", synodPort=" + mSynodPort;
  if (!mChannelId.empty()) text += ", channelId=" + mChannelId;
  return text + ")";
}

}  // namespace velto
