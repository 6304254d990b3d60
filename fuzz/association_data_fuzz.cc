// Feeds arbitrary bytes to the association data parser and the signature chain check, as the
// service's "serviceAssociationData" stage hands them over (after hex decoding). Beyond "no
// crash": a parse succeeds exactly when there are enough bytes, every parsed field has its
// fixed size, and the chain never verifies against a root key that signed nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "softhub/AssociationData.h"

namespace {

const velto::RootAuthenticator& Root() {
  static const velto::RootAuthenticator root = [] {
    velto::RootAuthenticator record;
    velto::EcP256::KeyPtr key = velto::EcP256::Generate();
    record.signerId = 1;
    if (!key || !velto::EcP256::RawPublicKey(key.get(), record.key)) abort();
    return record;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> bytes(data, data + size);

  velto::RootAuthenticator root;
  if ((velto::ParseRootAuthenticator(bytes, root) == velto::Status::OK) != (size == velto::RootAuthenticator::kSize))
    abort();

  velto::AssociationData parsed;
  const velto::Status status = velto::ParseAssociationData(bytes, parsed);
  if ((status == velto::Status::OK) != (size >= velto::AssociationData::kSize)) abort();
  if (status != velto::Status::OK) return 0;
  if (parsed.authenticatorCert.size() != 80 || parsed.authenticatorKey.size() != 64 ||
      parsed.serverAuthenticatorCert.size() != 70 || parsed.serverAuthenticatorKey.size() != 64 ||
      parsed.serverKey.size() != 64 || parsed.serverKeySignature.size() != 64)
    abort();

  velto::SignerPolicy policy{0, 0, 0xFFFF};
  velto::EcP256::KeyPtr serverKey;
  if (velto::VerifyAssociationData(parsed, Root(), policy, serverKey) == velto::Status::OK) abort();
  return 0;
}
