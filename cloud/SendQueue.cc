/*
 * Keeps unsent bytes in one string behind a head offset, which Flush moves forward by what the
 * writer took.
 */
#include "cloud/SendQueue.h"

namespace velto {

bool SendQueue::WriteSome(const char* data, size_t length, const Writer& write, size_t& written) {
  written = 0;
  while (written < length) {
    const int count = write(data + written, length - written);
    if (count < 0) return false;
    if (count == 0) break;
    written += static_cast<size_t>(count);
  }
  return true;
}

bool SendQueue::Flush(const Writer& write) {
  size_t written = 0;
  const bool alive = WriteSome(mBytes.data() + mHead, Pending(), write, written);
  mHead += written;
  // With 100 bytes stored and the head at 60, the remaining 40 move to the front; at 50 nothing
  // moves.
  if (mHead == mBytes.size()) {
    Clear();
  } else if (mHead > mBytes.size() / 2) {
    // Compact once the written part dominates, so a long-lived queue doesn't only grow.
    mBytes.erase(0, mHead);
    mHead = 0;
  }
  return alive;
}

void SendQueue::Clear() {
  mBytes.clear();
  mHead = 0;
}

}  // namespace velto
