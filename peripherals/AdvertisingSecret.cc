/*
 * Derives the keys of three consecutive windows from a device's secret and tells which of them
 * signed an advertisement. Set and Recalculate place the windows and end in ComputeKeys, which
 * turns each counter into a key by an HMAC under the secret; Match then uses those keys to sign
 * the padded message and compares two bytes. The first counter, the keys and the last matched
 * index describe the same windows, so they have to change together.
 */
#include "peripherals/AdvertisingSecret.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

namespace velto {

namespace {
// The signed part of an advertisement: all but its last two bytes, at most 32, zero-padded.
void Message(const unsigned char* data, size_t size, unsigned char (&message)[AdvertisingSecret::kMessageSize]) {
  std::memset(message, 0, sizeof message);
  // Callers have checked for at least 15 bytes, so the subtraction can't wrap. A 15-byte
  // advertisement gives 13 message bytes and 19 zeros.
  const size_t used = std::min(size - 2, sizeof message);
  std::memcpy(message, data, used);
}

// Whether the window key |key| signs |message| with the digest bytes of |data|.
bool Signs(const unsigned char (&key)[Crypto::kSha256Size],
           const unsigned char (&message)[AdvertisingSecret::kMessageSize], const unsigned char* data) {
  unsigned char mac[Crypto::kSha256Size];
  // A failed HMAC counts as no match.
  if (HmacSha256Key::ComputeOnce(key, sizeof key, message, sizeof message, mac) != Status::OK) return false;
  return mac[AdvertisingSecret::kDigestHmacOffset] == data[AdvertisingSecret::kDigestOffset] &&
         mac[AdvertisingSecret::kDigestHmacOffset + 1] == data[AdvertisingSecret::kDigestOffset + 1];
}
}  // namespace

AdvertisingSecret::~AdvertisingSecret() { Clear(); }

void AdvertisingSecret::Clear() {
  // Wiped before clear(), which sets the size to 0 and would leave the bytes in the buffer.
  if (!mMaster.empty()) OPENSSL_cleanse(mMaster.data(), mMaster.size());
  mMaster.clear();
  ForgetKeys();
}

void AdvertisingSecret::ForgetKeys() {
  OPENSSL_cleanse(mKeys, sizeof mKeys);
  mLastMatched = -1;
}

bool AdvertisingSecret::Set(const std::vector<unsigned char>& secret, unsigned period, unsigned secondsSinceLink) {
  if (!secret.empty()) {
    Clear();
    mMaster = secret;
  }
  uint32_t first = 0;
  if (period > 0) {
    mPeriod = period;
    const unsigned windows = secondsSinceLink / period;
    // Starts one window early to tolerate clock drift: with a period of 900 and 2000 seconds since
    // linking, 2 windows have passed and the keys cover 1, 2 and 3. In window 0 there is no
    // earlier one, so they cover 0, 1 and 2.
    first = windows == 0 ? 0 : windows - 1;
  }
  if (mMaster.empty()) return false;
  mFirst = uint256_t::FromUInt32(first);
  // The old index referred to windows that may have just moved.
  mLastMatched = -1;
  return ComputeKeys();
}

bool AdvertisingSecret::Recalculate(bool advance) {
  if (mMaster.empty()) return false;
  if (advance) {
    Inc256(&mFirst, &mFirst);
    // The window that matched last moves down one place with its counter, or leaves.
    mLastMatched = mLastMatched > 0 ? mLastMatched - 1 : -1;
  }
  return ComputeKeys();
}

bool AdvertisingSecret::ComputeKeys() {
  // Needed only while the windows change, so not kept.
  HmacSha256Key master;
  bool ok = master.SetKey(mMaster.data(), mMaster.size()) == Status::OK;
  uint256_t counter = mFirst;
  for (size_t k = 0; ok && k < kWindows; ++k) {
    const auto bytes = counter.Bytes();
    // The counter is hashed as 32 little-endian bytes, so counter 1 is 01 followed by 31 zeros.
    ok = master.Compute(bytes.data(), bytes.size(), mKeys[k]) == Status::OK;
    Inc256(&counter, &counter);
  }
  if (!ok) ForgetKeys();
  return ok;
}

int AdvertisingSecret::Match(const unsigned char* data, size_t size) {
  if (size < kDigestOffset + 2 || mMaster.empty()) return -1;
  unsigned char message[kMessageSize];
  Message(data, size, message);
  auto signs = [&](int k) { return Signs(mKeys[k], message, data); };
  if (mLastMatched >= 0 && signs(mLastMatched)) return mLastMatched;
  for (int k = 0; k < static_cast<int>(kWindows); ++k) {
    // The last matched window was already tried above.
    if (k == mLastMatched || !signs(k)) continue;
    mLastMatched = k;
    return k;
  }
  return -1;
}

bool AdvertisingSecret::Digest(const std::vector<unsigned char>& secret, uint32_t index, const unsigned char* data,
                               size_t size, unsigned char digest[2]) {
  if (size < kDigestOffset + 2) return false;
  HmacSha256Key master;
  HmacSha256Key window;
  const auto counter = uint256_t::FromUInt32(index).Bytes();
  unsigned char key[Crypto::kSha256Size];
  unsigned char mac[Crypto::kSha256Size];
  unsigned char message[kMessageSize];
  Message(data, size, message);
  // Same two steps as ComputeKeys and Signs, so the result matches a window whose counter is the
  // index.
  if (master.SetKey(secret.data(), secret.size()) != Status::OK ||
      master.Compute(counter.data(), counter.size(), key) != Status::OK ||
      window.SetKey(key, sizeof key) != Status::OK || window.Compute(message, sizeof message, mac) != Status::OK)
    return false;
  digest[0] = mac[kDigestHmacOffset];
  digest[1] = mac[kDigestHmacOffset + 1];
  return true;
}

}  // namespace velto
