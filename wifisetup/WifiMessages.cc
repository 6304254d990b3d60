#include "wifisetup/WifiMessages.h"

#include <climits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/ByteReader.h"
#include "core/Crypto.h"
#include "core/Json.h"
#include "core/Logger.h"
#include "core/Utils.h"

namespace velto {

namespace {

constexpr uint8_t kPayloadVersion = 0;
std::mutex gRandomMutex;
SecretMessage::RandomSource gRandomSource;

bool FillRandom(unsigned char* out, size_t size) {
  SecretMessage::RandomSource source;
  {
    std::lock_guard<std::mutex> lock(gRandomMutex);
    source = gRandomSource;
  }
  if (source) return source(out, size);
  return RAND_bytes(out, static_cast<int>(size)) == 1;
}

void Wipe(std::vector<unsigned char>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void Wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
}

// Version byte and |json| sealed under |secret| as one payload; empty on failure. |name| is the
// class for the log lines.
std::vector<unsigned char> Seal(const char* name, std::string json, const SecretMessage& secret) {
  std::vector<unsigned char> plain;
  plain.reserve(json.size() + 1);
  plain.push_back(kPayloadVersion);
  plain.insert(plain.end(), json.begin(), json.end());
  Wipe(json);
  LOG_DEBUG("%s::Serialize(): serializing version %d", name, kPayloadVersion);
  if (plain.size() > UINT16_MAX) {
    LOG_ERROR("%s::Serialize(): plaintext of %u bytes does not fit the length field", name,
              static_cast<unsigned>(plain.size()));
    Wipe(plain);
    return {};
  }
  std::vector<unsigned char> sealed;
  const Status status = Crypto::AesGcmEncrypt(secret.Key(), secret.Iv(), plain.data(), plain.size(), sealed);
  const size_t length = plain.size();
  Wipe(plain);
  if (status != Status::OK) {
    LOG_ERROR("%s::Serialize(): error encrypting data, ret = %d", name, static_cast<int>(status));
    return {};
  }
  std::vector<unsigned char> payload;
  payload.reserve(2 + sealed.size());
  payload.push_back(static_cast<unsigned char>(length & 0xFF));
  payload.push_back(static_cast<unsigned char>(length >> 8));
  payload.insert(payload.end(), sealed.begin(), sealed.end());
  return payload;
}

// Opens one payload into its JSON text: the exactly L - 1 bytes after the version byte. False
// (logged) when the payload is not exactly one sealed plaintext, does not open under |secret|
// or carries another version.
bool Open(const char* name, const std::vector<unsigned char>& payload, const SecretMessage& secret,
          std::string& json) {
  ByteReader reader(payload);
  uint16_t length = 0;
  if (!reader.ReadLE16(length) || length == 0 || reader.Remaining() != size_t{length} + Crypto::kGcmTagSize) {
    LOG_ERROR("%s::Parse(): payload of %u bytes does not hold a sealed plaintext of length %u", name,
              static_cast<unsigned>(payload.size()), static_cast<unsigned>(length));
    return false;
  }
  std::vector<unsigned char> plain;
  const Status status = Crypto::AesGcmDecrypt(secret.Key(), secret.Iv(), reader.Current(), reader.Remaining(), plain);
  if (status != Status::OK || plain.size() != length) {
    LOG_ERROR("%s::Parse(): error decrypting data, ret = %d", name, static_cast<int>(status));
    Wipe(plain);
    return false;
  }
  LOG_DEBUG("%s::Parse(): got version %d", name, plain[0]);
  if (plain[0] != kPayloadVersion) {
    LOG_INFO("%s::Parse(): unsupported version %d", name, plain[0]);
    Wipe(plain);
    return false;
  }
  json.assign(reinterpret_cast<const char*>(plain.data()) + 1, plain.size() - 1);
  Wipe(plain);
  return true;
}

// "S" and "c" are integers (non-zero is true); a boolean is taken as well.
bool GetFlag(json_object* object, const char* key, bool& out) {
  int64_t number = 0;
  if (Json::GetInt64(object, key, number)) {
    out = number != 0;
    return true;
  }
  return Json::GetBool(object, key, out);
}

}  // namespace

// ---- SecretMessage --------------------------------------------------------------------------------

SecretMessage::SecretMessage() : mKey(kKeySize, 0), mIv(kIvSize, 0) {
  bool valid = true;
  if (!FillRandom(mKey.data(), mKey.size())) {
    LOG_ERROR("SecretMessage(): unable to generate random bytes for key!!!");
    valid = false;
  }
  if (!FillRandom(mIv.data(), mIv.size())) {
    LOG_ERROR("SecretMessage(): unable to generate random bytes for iv!!!");
    valid = false;
  }
  mValid = valid;
}

SecretMessage::SecretMessage(std::vector<unsigned char> key, std::vector<unsigned char> iv)
    : mKey(std::move(key)), mIv(std::move(iv)), mValid(mKey.size() == kKeySize && mIv.size() == kIvSize) {}

SecretMessage::~SecretMessage() {
  Wipe(mKey);
  Wipe(mIv);
}

std::string SecretMessage::Serialize() const {
  JsonPtr object = Json::NewObject();
  Json::SetString(object.get(), "key", Utils::Data2Hex(mKey));
  Json::SetString(object.get(), "iv", Utils::Data2Hex(mIv));
  return Json::ToString(object.get());
}

std::shared_ptr<SecretMessage> SecretMessage::Parse(const std::string& text) {
  JsonPtr object = Json::Parse(text, 4096);
  std::string keyHex, ivHex;
  if (!Json::GetString(object.get(), "key", keyHex) || !Json::GetString(object.get(), "iv", ivHex)) {
    LOG_ERROR("SecretMessage::Parse(): no key or iv");
    return nullptr;
  }
  std::vector<unsigned char> key, iv;
  const bool keyDecoded = Utils::Hex2Data(keyHex, key) >= 0 && keyHex.size() % 2 == 0;
  const bool ivDecoded = Utils::Hex2Data(ivHex, iv) >= 0 && ivHex.size() % 2 == 0;
  Wipe(keyHex);
  Wipe(ivHex);
  if (!keyDecoded || key.size() != kKeySize) {
    LOG_ERROR("SecretMessage::Parse(): key has the wrong size %u", static_cast<unsigned>(keyHex.size() / 2));
    Wipe(key);
    Wipe(iv);
    return nullptr;
  }
  if (!ivDecoded || iv.size() != kIvSize) {
    LOG_ERROR("SecretMessage::Parse(): iv has the wrong size %u", static_cast<unsigned>(ivHex.size() / 2));
    Wipe(key);
    Wipe(iv);
    return nullptr;
  }
  return std::make_shared<SecretMessage>(std::move(key), std::move(iv));
}

void SecretMessage::SetRandomSourceForTest(RandomSource source) {
  std::lock_guard<std::mutex> lock(gRandomMutex);
  gRandomSource = std::move(source);
}

// ---- WifiCredentialMessage ------------------------------------------------------------------------

WifiCredentialMessage::~WifiCredentialMessage() { Wipe(mPassword); }

std::vector<unsigned char> WifiCredentialMessage::Serialize(const SecretMessage& secret) const {
  JsonPtr object = Json::NewObject();
  Json::SetString(object.get(), "s", mSsid);
  if (!mPassword.empty()) Json::SetString(object.get(), "p", mPassword);
  Json::SetBool(object.get(), "fgu", mFgu);
  return Seal("WifiCredentialMessage", Json::ToString(object.get()), secret);
}

std::shared_ptr<WifiCredentialMessage> WifiCredentialMessage::Parse(const std::vector<unsigned char>& payload,
                                                                   const SecretMessage& secret) {
  std::string json;
  if (!Open("WifiCredentialMessage", payload, secret, json)) return nullptr;
  JsonPtr object = Json::Parse(json);
  Wipe(json);
  if (!object || !json_object_is_type(object.get(), json_type_object)) {
    LOG_ERROR("WifiCredentialMessage::Parse(): payload is no JSON object");
    return nullptr;
  }
  std::string ssid, password;
  bool fgu = false;
  Json::GetString(object.get(), "s", ssid);
  Json::GetString(object.get(), "p", password);
  Json::GetBool(object.get(), "fgu", fgu);
  auto message = std::make_shared<WifiCredentialMessage>(std::move(ssid), password, fgu);
  Wipe(password);
  return message;
}

// ---- WifiSSIDList ---------------------------------------------------------------------------------

std::vector<unsigned char> WifiSSIDList::Serialize(const std::map<std::string, WifiSSIDEntry>& entries,
                                                   const SecretMessage& secret) {
  JsonPtr array = Json::NewArray();
  for (const auto& entry : entries) {
    JsonPtr element = Json::NewObject();
    Json::SetString(element.get(), "s", entry.first);
    Json::SetInt64(element.get(), "b", entry.second.rssi);
    Json::SetInt64(element.get(), "S", entry.second.secure ? 1 : 0);
    Json::SetInt64(element.get(), "c", entry.second.connected ? 1 : 0);
    Json::Append(array.get(), std::move(element));
  }
  return Seal("WifiSSIDList", Json::ToString(array.get()), secret);
}

std::shared_ptr<std::vector<WifiSSIDEntry>> WifiSSIDList::Parse(const std::vector<unsigned char>& payload,
                                                                const SecretMessage& secret) {
  if (payload.empty()) {
    LOG_WARNING("WifiSSIDList::Parse(): data is empty!!!");
    return nullptr;
  }
  std::string json;
  if (!Open("WifiSSIDList", payload, secret, json)) return nullptr;
  JsonPtr array = Json::Parse(json);
  if (!array || !json_object_is_type(array.get(), json_type_array)) {
    LOG_ERROR("WifiSSIDList::Parse(): payload is no JSON array");
    return nullptr;
  }
  auto entries = std::make_shared<std::vector<WifiSSIDEntry>>();
  const size_t count = json_object_array_length(array.get());
  for (size_t i = 0; i < count; ++i) {
    json_object* element = json_object_array_get_idx(array.get(), i);
    const std::string text = Json::ToString(element);
    WifiSSIDEntry entry;
    int rssi = 0;
    if (!Json::GetString(element, "s", entry.ssid)) {
      LOG_WARNING("WifiSSIDList::Parse(): no ssid for entry %s", text.c_str());
      continue;
    }
    if (!Json::GetInt(element, "b", rssi) || rssi < INT16_MIN || rssi > INT16_MAX) {
      LOG_WARNING("WifiSSIDList::Parse(): no rssi for entry %s", text.c_str());
      continue;
    }
    if (!GetFlag(element, "S", entry.secure)) {
      LOG_WARNING("WifiSSIDList::Parse(): no secure for entry %s", text.c_str());
      continue;
    }
    if (!GetFlag(element, "c", entry.connected)) {
      LOG_WARNING("WifiSSIDList::Parse(): no connected for entry %s", text.c_str());
      continue;
    }
    entry.rssi = static_cast<int16_t>(rssi);
    LOG_VERBOSE("WifiSSIDList::Parse(): snapshot index = %d, entry = %s", static_cast<int>(i), text.c_str());
    entries->push_back(std::move(entry));
  }
  return entries;
}

}  // namespace velto
