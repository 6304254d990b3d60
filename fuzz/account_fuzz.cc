// Feeds arbitrary text to the account's reader of the stream access document (the "synod.token"
// file, delivered by the service). Beyond "no crash": TLS stays on whatever the document says,
// and the account's printable form carries the token masked, one "*" per character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/Account.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string document(reinterpret_cast<const char*>(data), size);
  velto::Account account("account", document);
  if (!account.GetEncryption()) abort();
  const std::string text = account.ToString();
  const std::string& token = account.GetSynodToken();
  if (!token.empty() && text.find(", synodToken=" + std::string(token.size(), '*') + ",") == std::string::npos &&
      text.find(", synodToken=" + std::string(token.size(), '*') + ")") == std::string::npos)
    abort();
  return 0;
}
