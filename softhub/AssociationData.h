#pragma once

#include <cstdint>
#include <vector>

#include "core/Status.h"
#include "softhub/EcP256.h"

// The signed association data the service hands over in its "serviceAssociationData" stage, and
// the built-in root authenticator record that anchors its signature chain. Parsed with bounds
// checks from bytes that come from outside; pure functions, any thread.
namespace velto {

// Signer key id (2 bytes, little-endian), 4 bytes not interpreted, P-256 public key X||Y.
struct RootAuthenticator {
  static constexpr size_t kSize = 70;
  uint16_t signerId = 0;
  std::vector<unsigned char> key;  // 64 bytes
};

// The 406 bytes the hub interprets (bytes after them are ignored).
struct AssociationData {
  static constexpr size_t kSize = 406;
  static constexpr size_t kAuthenticatorCertSize = 80;
  static constexpr size_t kServerAuthenticatorCertSize = 70;

  // Authenticator certificate: 12 bytes not interpreted, signer key id, 2 bytes not
  // interpreted, authenticator public key; signed by the server authenticator key.
  std::vector<unsigned char> authenticatorCert;
  uint16_t authenticatorSignerId = 0;
  std::vector<unsigned char> authenticatorKey;
  std::vector<unsigned char> authenticatorCertSignature;
  // Server authenticator certificate (the root record's layout); signed by the root key.
  std::vector<unsigned char> serverAuthenticatorCert;
  uint16_t serverAuthenticatorSignerId = 0;
  std::vector<unsigned char> serverAuthenticatorKey;
  std::vector<unsigned char> serverAuthenticatorCertSignature;
  // The server's own public key, signed by the authenticator key.
  std::vector<unsigned char> serverKey;
  std::vector<unsigned char> serverKeySignature;
};

// OK, or INVALID_PARAM when |bytes| is not exactly one record.
[[nodiscard]] Status ParseRootAuthenticator(const std::vector<unsigned char>& bytes, RootAuthenticator& out);

// OK, or NOT_SUPPORTED when |bytes| is shorter than kSize (the service sent a form this hub
// doesn't know). Nothing is verified here.
[[nodiscard]] Status ParseAssociationData(const std::vector<unsigned char>& bytes, AssociationData& out);

// The signer key ids the selected service may use, inclusive; |service| is 0 (production) or 1.
struct SignerPolicy {
  int service = 0;
  unsigned low = 0;
  unsigned high = 0;
};

// Checks the chain root -> server authenticator -> authenticator -> server key and the signer
// key id against |policy|; on OK |serverKey| holds the proven server key. Each failure is
// written to standard error and returned (a signature that does not verify:
// CRYPTO_VERIFY_FAILD; a bad id or service: INVALID_PARAM; a key that is not a point:
// CRYPTO_ERROR).
[[nodiscard]] Status VerifyAssociationData(const AssociationData& data, const RootAuthenticator& root,
                                           const SignerPolicy& policy, EcP256::KeyPtr& serverKey);

}  // namespace velto
