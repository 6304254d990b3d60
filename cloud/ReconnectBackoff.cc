/*
 * Keeps a multiplier that turns the start interval into the next wait, stepping through 0, 1, 2, 4
 * as delays are requested and returning to 0 on a reset or after a link that lasted.
 */
#include "cloud/ReconnectBackoff.h"

#include <algorithm>

namespace velto {

ReconnectBackoff::ReconnectBackoff() : mGenerator(std::random_device{}()) {}

uint32_t ReconnectBackoff::NextDelaySeconds(uint32_t startSeconds, uint32_t maxSeconds) {
  uint64_t delay = std::min<uint64_t>(static_cast<uint64_t>(startSeconds) * mMultiplier, maxSeconds);
  // Jitter follows the cap, so a maximum of 60 can become 48 to 72. A delay below 5 has spread 0.
  const int64_t spread = static_cast<int64_t>(delay / 5);
  std::uniform_int_distribution<int64_t> jitter(-spread, spread);
  delay = static_cast<uint64_t>(static_cast<int64_t>(delay) + jitter(mGenerator));

  if (mMultiplier == 0)
    mMultiplier = 1;
  else if (mMultiplier < (1u << 30))
    mMultiplier *= 2;
  return static_cast<uint32_t>(std::min<uint64_t>(delay, UINT32_MAX));
}

void ReconnectBackoff::Reset() {
  mMultiplier = 0;
  mLinkUpMillis = -1;
}

void ReconnectBackoff::OnLinkUp(int64_t nowMillis) { mLinkUpMillis = nowMillis; }

void ReconnectBackoff::OnLinkLost(int64_t nowMillis, uint32_t startSeconds) {
  if (mLinkUpMillis < 0) return;
  if (nowMillis - mLinkUpMillis >= static_cast<int64_t>(startSeconds) * 1000) mMultiplier = 0;
  mLinkUpMillis = -1;
}

}  // namespace velto
