#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "wifisetup/WifiSSIDEntry.h"

// The messages of the Wi-Fi hand-over to another hub: the one-operation secret (AES-128 key and
// GCM IV) handed to the target hub over Bluetooth, and the two payloads that travel through the
// service sealed with it, the credentials and the target's network list.
//
// Sealed payload: plaintext length L (16 bits, little-endian), L bytes of AES-128-GCM
// ciphertext, the 6-byte tag; nothing after it. The plaintext is a version byte (0) followed by
// the JSON text. Any thread; no shared state beyond the random-source seam.
namespace velto {

// Key and IV of one hand-over. The bytes are wiped when the object goes.
class SecretMessage {
 public:
  static constexpr size_t kKeySize = 16;
  static constexpr size_t kIvSize = 12;

  // Fills key and IV from the random source. When the source fails the object is not valid
  // (IsValid() false) and its bytes must not be used: they would be predictable.
  SecretMessage();
  SecretMessage(std::vector<unsigned char> key, std::vector<unsigned char> iv);
  ~SecretMessage();
  SecretMessage(const SecretMessage&) = delete;
  SecretMessage& operator=(const SecretMessage&) = delete;

  bool IsValid() const { return mValid; }
  const std::vector<unsigned char>& Key() const { return mKey; }
  const std::vector<unsigned char>& Iv() const { return mIv; }

  // {"key": 32 hex digits, "iv": 24 hex digits}.
  std::string Serialize() const;
  // Empty when "key" or "iv" is missing or decodes to the wrong size (logged without the text).
  static std::shared_ptr<SecretMessage> Parse(const std::string& text);

  // Tests only: replaces the random source (OpenSSL's generator); an empty function restores it.
  // The source fills |size| bytes at |out| and returns false when it cannot.
  using RandomSource = std::function<bool(unsigned char* out, size_t size)>;
  static void SetRandomSourceForTest(RandomSource source);

 private:
  std::vector<unsigned char> mKey;
  std::vector<unsigned char> mIv;
  bool mValid = false;
};

class WifiCredentialMessage {
 public:
  WifiCredentialMessage(std::string ssid, std::string password, bool fgu)
      : mSsid(std::move(ssid)), mPassword(std::move(password)), mFgu(fgu) {}
  ~WifiCredentialMessage();

  const std::string& Ssid() const { return mSsid; }
  const std::string& Password() const { return mPassword; }
  bool Fgu() const { return mFgu; }

  // The sealed payload of {"s", "p" (left out when empty), "fgu"}; empty on failure.
  std::vector<unsigned char> Serialize(const SecretMessage& secret) const;
  // Empty unless |payload| is exactly one sealed payload that opens under |secret|.
  static std::shared_ptr<WifiCredentialMessage> Parse(const std::vector<unsigned char>& payload,
                                                     const SecretMessage& secret);

 private:
  std::string mSsid;
  std::string mPassword;
  bool mFgu;
};

// The target hub's network list: [{"s": ssid, "b": rssi, "S": 0/1, "c": 0/1}, ...].
class WifiSSIDList {
 public:
  // Sealed payload of the entries (keyed by ssid); empty on failure.
  static std::vector<unsigned char> Serialize(const std::map<std::string, WifiSSIDEntry>& entries,
                                              const SecretMessage& secret);
  // Empty unless |payload| is exactly one sealed payload that opens under |secret| and holds a
  // JSON array. Elements that lack one of the four keys are skipped.
  static std::shared_ptr<std::vector<WifiSSIDEntry>> Parse(const std::vector<unsigned char>& payload,
                                                           const SecretMessage& secret);
};

}  // namespace velto
