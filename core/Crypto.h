#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/Status.h"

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
};

}  // namespace velto
