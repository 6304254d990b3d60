#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/Crypto.h"
#include "peripherals/AdvertisingStats.h"

// The rolling advertising check of one device: the secret the cloud shared for it, and the keys
// of three consecutive time windows derived from it. A genuine advertisement carries two bytes
// of an HMAC made with the key of the device's current window; the hub accepts any of the three
// windows around its own idea of the time. A window's key is derived when the windows change.
//
// A device signs with one window at a time, so the window that matched last is tried first: a
// genuine device costs one HMAC per advertisement. No HMAC pads are kept per device (they would
// cost more than the rest of a known device): each check computes its HMAC from the 32-byte
// window key, so a known device holds its secret and three keys only. Main loop thread only.
namespace velto {

class AdvertisingSecret {
 public:
  static constexpr unsigned kInitialPeriod = 0x12345678;
  static constexpr size_t kWindows = 3;
  // A device being linked puts this in its digest field instead of a digest.
  static constexpr unsigned char kLinkingAdvertisingShaParts[2] = {0xff, 0xff};
  // Where the digest sits in an advertisement, and the HMAC bytes it carries.
  static constexpr size_t kDigestOffset = 13;
  static constexpr size_t kDigestHmacOffset = 26;
  static constexpr size_t kMessageSize = 32;

  AdvertisingSecret() = default;
  ~AdvertisingSecret();
  AdvertisingSecret(const AdvertisingSecret&) = delete;
  AdvertisingSecret& operator=(const AdvertisingSecret&) = delete;

  // A non-empty |secret| replaces the held one. A non-zero |period| replaces the window length,
  // and the first window is the one before the current window since linking. Recomputes the
  // window keys; false when no secret is held (nothing computed).
  bool Set(const std::vector<unsigned char>& secret, unsigned period, unsigned secondsSinceLink);
  // Recomputes the window keys, first moving every window on by one when |advance|. False
  // without a secret.
  bool Recalculate(bool advance);
  // Forgets the secret (a linking device gets a new one).
  void Clear();

  bool HasSecret() const { return !mMaster.empty(); }
  unsigned Period() const { return mPeriod; }
  // Low word of the counter of window |window| (0 to 2).
  uint32_t WindowIndex(size_t window) const { return mFirst.words[0] + static_cast<uint32_t>(window); }
  // The window that matched last (tried first), or -1.
  int LastMatched() const { return mLastMatched; }

  // Index of a window whose key signs |data| (its digest in bytes 13 and 14; the message is the
  // data without its last two bytes, zero-padded to 32 bytes, at most 32 used), or -1. The
  // window that matched last is tried first. |data| must be at least 15 bytes.
  int Match(const unsigned char* data, size_t size);

  // The digest a device would send in window |index| (for simulators and tests).
  static bool Digest(const std::vector<unsigned char>& secret, uint32_t index, const unsigned char* data, size_t size,
                     unsigned char digest[2]);

 private:
  bool ComputeKeys();
  void ForgetKeys();

  std::vector<unsigned char> mMaster;
  unsigned mPeriod = kInitialPeriod;
  int mLastMatched = -1;
  uint256_t mFirst;  // counter of the first window; the others follow it
  unsigned char mKeys[kWindows][Crypto::kSha256Size] = {};  // derived from the secret
};

}  // namespace velto
