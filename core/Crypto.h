#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Status.h"

struct evp_md_ctx_st;

// Cryptographic primitives shared by the advertising check, the secure attribute session and the
// Wi-Fi credential exchange, on OpenSSL's EVP interfaces. Any thread; no shared state.
namespace velto {

class Crypto {
 public:
  static constexpr size_t kSha256Size = 32;
  static constexpr size_t kAesKeySize = 16;  // AES-128
  static constexpr size_t kGcmIvSize = 12;
  static constexpr size_t kGcmTagSize = 6;  // truncated tag, as the peers send it

  // HMAC-SHA-256 of |data| under |key| into |out| (32 bytes). OK or FAIL.
  [[nodiscard]] static Status HmacSha256(const std::vector<unsigned char>& key, const unsigned char* data,
                                         size_t size, std::vector<unsigned char>& out);

  // AES-128-GCM with a 12-byte IV, a 6-byte tag and no additional data. |key| must be 16 bytes
  // and |iv| 12 bytes (INVALID_PARAM otherwise). Encrypt writes ciphertext followed by the tag;
  // Decrypt takes ciphertext followed by the tag and fails (FAIL, |out| cleared) when the tag does
  // not verify, so no unauthenticated plaintext ever leaves it.
  [[nodiscard]] static Status AesGcmEncrypt(const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                                            const unsigned char* plain, size_t size, std::vector<unsigned char>& out);
  [[nodiscard]] static Status AesGcmDecrypt(const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                                            const unsigned char* sealed, size_t size, std::vector<unsigned char>& out);

  // OpenSSL's text for the oldest error it queued on this thread (the queue is emptied), or
  // "no OpenSSL error".
  static std::string OpenSslErrorText();
};

// HMAC-SHA-256 under one fixed key, for keys that sign many short messages (the advertising
// check computes up to three per advertisement). The key's inner and outer pads are hashed once
// when the key is set, so each message costs two SHA-256 compressions of its own instead of
// four. The object holds only the two pad states; the context a message is hashed in is one per
// thread, shared by all keys. One thread at a time per object.
class HmacSha256Key {
 public:
  HmacSha256Key();
  ~HmacSha256Key();
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;

  // Keys longer than one SHA-256 block are hashed first, as HMAC requires. OK or FAIL (the key
  // is then unset).
  [[nodiscard]] Status SetKey(const unsigned char* key, size_t size);
  bool IsSet() const { return mSet; }
  // Unsets the key and frees the pad states (wiped as they are freed); SetKey makes them anew.
  void Clear();
  // The 32-byte HMAC of |data| into |out|. FAIL when no key is set or OpenSSL fails.
  [[nodiscard]] Status Compute(const unsigned char* data, size_t size, unsigned char* out);
  // The 32-byte HMAC of |data| under |key| into |out|, keeping nothing: for a key used once,
  // cheaper than making its pads and then computing.
  [[nodiscard]] static Status ComputeOnce(const unsigned char* key, size_t keySize, const unsigned char* data,
                                          size_t size, unsigned char* out);

 private:
  struct Release {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  using Ctx = std::unique_ptr<evp_md_ctx_st, Release>;
  Ctx mInner;    // SHA-256 state after the inner pad
  Ctx mOuter;    // SHA-256 state after the outer pad
  bool mSet = false;
};

}  // namespace velto
