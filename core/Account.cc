#include "core/Account.h"

#include <json-c/json.h>

#include <cstdio>
#include <string>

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
  json_object* copy = nullptr;
  if (json_object_deep_copy(object, &copy, nullptr) != 0) return "{}";
  MaskTokens(copy);
  std::string text = json_object_to_json_string_ext(copy, JSON_C_TO_STRING_PLAIN);
  json_object_put(copy);
  return text;
}

bool GetString(json_object* object, const char* key, std::string& out) {
  json_object* value = nullptr;
  if (!json_object_object_get_ex(object, key, &value) || !json_object_is_type(value, json_type_string)) return false;
  out = json_object_get_string(value);
  return true;
}

// A port may come as text or as a number; either way it is kept as text.
bool GetPort(json_object* object, std::string& out) {
  json_object* value = nullptr;
  if (!json_object_object_get_ex(object, "port", &value)) return false;
  if (!json_object_is_type(value, json_type_string) && !json_object_is_type(value, json_type_int)) return false;
  out = json_object_get_string(value);
  return true;
}

}  // namespace

Account::Account(const std::string& accountId, const std::string& deviceId, const std::string& streamHost)
    : mAccountId(accountId),
      mDeviceId(deviceId),
      mSynodHost(streamHost),
      mSynodPort("443"),
      mCompression(true),
      mEncryption(true) {}

Account::Account(const std::string& accountId, const std::string& json) : mAccountId(accountId) {
  // The stream token must never travel in clear: TLS stays on even when the document names no
  // socket host (the stream client then uses SYNOD_HOST and SYNOD_PORT, which are TLS).
  mEncryption = true;
  json_object* root = json_tokener_parse(json.c_str());
  if (root == nullptr) return;
  if (!json_object_is_type(root, json_type_object)) {
    json_object_put(root);
    return;
  }

  json_object* hosts = nullptr;
  if (json_object_object_get_ex(root, "synodHosts", &hosts) && json_object_is_type(hosts, json_type_array)) {
    const size_t count = json_object_array_length(hosts);
    for (size_t i = 0; i < count; ++i) {
      json_object* entry = json_object_array_get_idx(hosts, i);
      std::string type;
      if (!json_object_is_type(entry, json_type_object) || !GetString(entry, "type", type)) continue;
      if (type != "socket") continue;
      (void)GetString(entry, "host", mSynodHost);
      (void)GetPort(entry, mSynodPort);
      mCompression = true;
      mEncryption = true;
    }
  }

  json_object* tokens = nullptr;
  if (json_object_object_get_ex(root, "tokens", &tokens) && json_object_is_type(tokens, json_type_array)) {
    const size_t count = json_object_array_length(tokens);
    for (size_t i = 0; i < count; ++i) {
      json_object* entry = json_object_array_get_idx(tokens, i);
      json_object* client = nullptr;
      if (!json_object_is_type(entry, json_type_object) || !json_object_object_get_ex(entry, "client", &client) ||
          !json_object_is_type(client, json_type_object)) {
        std::printf("No client for entry %s\n", MaskedJson(entry).c_str());
        continue;
      }
      std::string type;
      if (!GetString(client, "type", type)) {
        std::printf("No type object %s\n", MaskedJson(client).c_str());
        continue;
      }
      if (type != "device" && type != "softHub") continue;
      (void)GetString(entry, "token", mSynodToken);
      (void)GetString(entry, "channelId", mChannelId);
      (void)GetString(client, "deviceId", mDeviceId);
    }
  }
  json_object_put(root);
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
