// The payloads of the Wi-Fi hand-over come from another hub through the service: the network
// list (and, on a target hub, the credentials and the secret). A fuzzer can't forge a GCM tag,
// so the first byte picks what the rest is:
//   0: a whole sealed payload as it arrives (length checks, tag check);
//   1: the plaintext (version byte and JSON text), sealed here under a fixed key, so the JSON
//      readers behind the tag see arbitrary input too;
//   2: the secret's JSON text.
// Oracles: a list that parses serializes and parses again to the same entries; a credential
// that parses seals and opens again to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "FormattingLogger.h"
#include "core/Crypto.h"
#include "wifisetup/WifiMessages.h"

namespace {

using Bytes = std::vector<unsigned char>;

const velto::SecretMessage& Key() {
  static const velto::SecretMessage secret(Bytes(16, 0x11), Bytes(12, 0x22));
  return secret;
}

Bytes Seal(const unsigned char* plain, size_t size) {
  Bytes sealed;
  if (velto::Crypto::AesGcmEncrypt(Key().Key(), Key().Iv(), plain, size, sealed) != velto::Status::OK) return {};
  Bytes payload{static_cast<unsigned char>(size & 0xFF), static_cast<unsigned char>((size >> 8) & 0xFF)};
  payload.insert(payload.end(), sealed.begin(), sealed.end());
  return payload;
}

void CheckList(const Bytes& payload) {
  auto list = velto::WifiSSIDList::Parse(payload, Key());
  if (!list) return;
  std::map<std::string, velto::WifiSSIDEntry> map;
  for (const auto& entry : *list) map[entry.ssid] = entry;
  auto again = velto::WifiSSIDList::Parse(velto::WifiSSIDList::Serialize(map, Key()), Key());
  if (!again || again->size() != map.size()) abort();
  for (const auto& entry : *again) {
    const auto& original = map.at(entry.ssid);
    if (entry.rssi != original.rssi || entry.secure != original.secure || entry.connected != original.connected)
      abort();
  }
}

void CheckCredential(const Bytes& payload) {
  auto credential = velto::WifiCredentialMessage::Parse(payload, Key());
  if (!credential) return;
  auto again = velto::WifiCredentialMessage::Parse(credential->Serialize(Key()), Key());
  if (!again || again->Ssid() != credential->Ssid() || again->Password() != credential->Password() ||
      again->Fgu() != credential->Fgu())
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = (fuzzsupport::InstallFormattingLogger(), true);
  (void)installed;
  if (size == 0) return 0;
  const unsigned char* rest = data + 1;
  const size_t length = size - 1;
  switch (data[0] % 3) {
    case 0: {
      const Bytes payload(rest, rest + length);
      CheckList(payload);
      CheckCredential(payload);
      break;
    }
    case 1: {
      if (length > 0xFFFF) return 0;
      const Bytes payload = Seal(rest, length);
      CheckList(payload);
      CheckCredential(payload);
      break;
    }
    default: {
      auto secret = velto::SecretMessage::Parse(std::string(reinterpret_cast<const char*>(rest), length));
      if (secret && (secret->Key().size() != 16 || secret->Iv().size() != 12)) abort();
      break;
    }
  }
  return 0;
}
