#include "peripherals/AdvertisingSecret.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

namespace velto {

namespace {
// The signed part of an advertisement: all but its last two bytes, at most 32, zero-padded.
void Message(const unsigned char* data, size_t size, unsigned char (&message)[AdvertisingSecret::kMessageSize]) {
  std::memset(message, 0, sizeof message);
  const size_t used = std::min(size - 2, sizeof message);
  std::memcpy(message, data, used);
}
}  // namespace

AdvertisingSecret::~AdvertisingSecret() { Clear(); }

void AdvertisingSecret::Clear() {
  if (!mMaster.empty()) OPENSSL_cleanse(mMaster.data(), mMaster.size());
  mMaster.clear();
  ForgetKeys();
  // The pads are derived from the forgotten secret too.
  DropPads();
}

void AdvertisingSecret::DropPads() {
  for (auto& window : mWindows) {
    window.key.Clear();
    window.padsReady = false;
  }
}

void AdvertisingSecret::ForgetKeys() {
  for (auto& window : mWindows) {
    OPENSSL_cleanse(window.raw, sizeof window.raw);
    window.padsReady = false;
  }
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
    first = windows == 0 ? 0 : windows - 1;
  }
  if (mMaster.empty()) return false;
  for (size_t k = 0; k < kWindows; ++k) mWindows[k].counter = uint256_t::FromUInt32(first + static_cast<uint32_t>(k));
  return ComputeKeys();
}

bool AdvertisingSecret::Recalculate(bool advance) {
  if (mMaster.empty()) return false;
  if (advance) {
    for (auto& window : mWindows) Inc256(&window.counter, &window.counter);
  }
  return ComputeKeys();
}

bool AdvertisingSecret::ComputeKeys() {
  ForgetKeys();
  // Needed only while the windows change, so not kept.
  HmacSha256Key master;
  if (master.SetKey(mMaster.data(), mMaster.size()) != Status::OK) return false;
  bool ok = true;
  for (auto& window : mWindows) {
    const auto counter = window.counter.Bytes();
    ok = ok && master.Compute(counter.data(), counter.size(), window.raw) == Status::OK;
  }
  if (!ok) ForgetKeys();
  return ok;
}

int AdvertisingSecret::Match(const unsigned char* data, size_t size) {
  if (size < kDigestOffset + 2 || mMaster.empty()) return -1;
  unsigned char message[kMessageSize];
  Message(data, size, message);
  for (size_t k = 0; k < kWindows; ++k) {
    auto& window = mWindows[k];
    if (!window.padsReady) window.padsReady = window.key.SetKey(window.raw, sizeof window.raw) == Status::OK;
    unsigned char mac[Crypto::kSha256Size];
    if (!window.padsReady || window.key.Compute(message, sizeof message, mac) != Status::OK) continue;
    if (mac[kDigestHmacOffset] == data[kDigestOffset] && mac[kDigestHmacOffset + 1] == data[kDigestOffset + 1])
      return static_cast<int>(k);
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
  if (master.SetKey(secret.data(), secret.size()) != Status::OK ||
      master.Compute(counter.data(), counter.size(), key) != Status::OK ||
      window.SetKey(key, sizeof key) != Status::OK || window.Compute(message, sizeof message, mac) != Status::OK)
    return false;
  digest[0] = mac[kDigestHmacOffset];
  digest[1] = mac[kDigestHmacOffset + 1];
  return true;
}

}  // namespace velto
