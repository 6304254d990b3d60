#include "cloud/SynodLineBuffer.h"

#include <cstring>

namespace velto {

void SynodLineBuffer::Commit(size_t count) {
  if (count > FreeSpace()) count = FreeSpace();
  mFill += count;
}

SynodLineBuffer::Item SynodLineBuffer::Next(const char*& line, size_t& length) {
  while (mHead < mFill) {
    char* start = mBuffer.data() + mHead;
    const size_t held = mFill - mHead;
    char* newline = static_cast<char*>(memchr(start, '\n', held));
    if (mSkipping) {
      if (newline == nullptr) {
        mHead = mFill = 0;  // still inside the overlong line: drop all of it
        return Item::NONE;
      }
      mHead += static_cast<size_t>(newline - start) + 1;
      mSkipping = false;
      continue;
    }
    if (newline == start) {
      ++mHead;
      return Item::HEARTBEAT;
    }
    if (newline == nullptr) {
      if (held < mBuffer.size()) break;  // partial line: wait for more
      // The whole buffer is one line without an end: it can never be completed here.
      mHead = mFill = 0;
      mSkipping = true;
      return Item::OVERLONG;
    }
    *newline = '\0';
    line = start;
    length = static_cast<size_t>(newline - start);
    mHead += length + 1;
    return Item::LINE;
  }
  Compact();
  return Item::NONE;
}

bool SynodLineBuffer::Resize(size_t size) {
  if (size < kMinSize || size > kMaxSize || size < Fill()) return false;
  Compact();
  mBuffer.resize(size);
  return true;
}

void SynodLineBuffer::Clear() {
  mHead = mFill = 0;
  mSkipping = false;
}

void SynodLineBuffer::Compact() {
  if (mHead == 0) return;
  const size_t held = mFill - mHead;
  if (held > 0) memmove(mBuffer.data(), mBuffer.data() + mHead, held);
  mHead = 0;
  mFill = held;
}

}  // namespace velto
