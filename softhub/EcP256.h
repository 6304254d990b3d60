#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/Status.h"

typedef struct evp_pkey_st EVP_PKEY;

// P-256 keys and ECDSA/SHA-256 signatures in the raw forms the service uses on the wire: public
// keys as X then Y (32 bytes each, big-endian), signatures as r then s (32 bytes each,
// big-endian, right-aligned). OpenSSL 3 EVP interfaces only. Thread-safe (no shared state).
namespace velto {
namespace EcP256 {

constexpr size_t kRawKeySize = 64;
constexpr size_t kRawSignatureSize = 64;

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// A fresh key pair on prime256v1 (named curve). Empty on failure.
KeyPtr Generate();

// The public key X||Y; empty when |xy| is not a point on the curve.
KeyPtr PublicKeyFromRaw(const unsigned char* xy);

// X||Y of |key|'s public point (64 bytes). False when |key| is not a P-256 key.
bool RawPublicKey(EVP_PKEY* key, std::vector<unsigned char>& xy);

// True when |key| is an EC key on P-256.
bool IsP256(EVP_PKEY* key);

enum class SignResult { OK, SIGN_FAILED, R_FAILED, S_FAILED };

// ECDSA over SHA-256 of |data| with |key|'s private key; |rs| receives r||s (64 bytes).
SignResult SignSha256(EVP_PKEY* key, const unsigned char* data, size_t size, std::vector<unsigned char>& rs);

// Verifies the r||s signature |rs| (64 bytes) over SHA-256 of |data|. OpenSSL's convention:
// 1 valid, 0 not valid, negative on an error.
int VerifySha256(EVP_PKEY* key, const unsigned char* data, size_t size, const unsigned char* rs);

// 1 -> OK, 0 -> CRYPTO_VERIFY_FAILD, -1 -> CRYPTO_ERROR, anything else -> FAIL.
Status VerifyResultToStatus(int result);

// PEM forms of the setup files: SubjectPublicKeyInfo ("PUBLIC KEY") and the traditional EC
// private key ("EC PRIVATE KEY", unencrypted, named curve, with the public point).
bool WritePublicPem(EVP_PKEY* key, std::string& pem);
bool WritePrivatePem(EVP_PKEY* key, std::string& pem);
// Parse one PEM key; empty on bad PEM or a key that is not on P-256.
KeyPtr ReadPublicPem(const std::string& pem);
KeyPtr ReadPrivatePem(const std::string& pem);

// The text of OpenSSL's most recent error (empty queue: "no OpenSSL error"); clears the queue.
std::string ErrorText();

}  // namespace EcP256
}  // namespace velto
