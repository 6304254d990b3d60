#pragma once

#include <cstddef>
#include <vector>

// The stream client's receive buffer: bytes from the transport go in at the free end, complete
// "\n"-ended lines come out at the front. One buffer, reused: a line is handed out in place
// (its "\n" replaced by a NUL) and the remainder moves to the front once per read pass.
//
// A line can never be longer than the buffer. When the buffer fills without a "\n", the line is
// discarded up to the next "\n" (however many reads that takes) instead of being cut into a
// wrong message; Next() reports it once so the owner can log it.
//
// Main loop thread only (owned by one Synod).
namespace velto {

class SynodLineBuffer {
 public:
  static constexpr size_t kInitialSize = 4096;
  // Sizes a server may set.
  static constexpr size_t kMinSize = 4096;
  static constexpr size_t kMaxSize = 1024 * 1024;

  enum class Item {
    NONE,       // no complete line buffered
    HEARTBEAT,  // an empty line
    LINE,       // a line; |line| is NUL-terminated and valid until the next call
    OVERLONG,   // the buffer is full of one line; it is being skipped up to its "\n"
  };

  explicit SynodLineBuffer(size_t size = kInitialSize) : mBuffer(size) {}

  size_t Size() const { return mBuffer.size(); }
  // Bytes held (lines not yet taken and a partial line).
  size_t Fill() const { return mFill - mHead; }

  // Where the next read may write, and how much; Commit() adds what it wrote.
  char* FreeStart() { return mBuffer.data() + mFill; }
  size_t FreeSpace() const { return mBuffer.size() - mFill; }
  void Commit(size_t count);

  // Takes the next item off the front. After NONE, the unread bytes have moved to the front.
  Item Next(const char*& line, size_t& length);

  // Sets the size; refused (false, nothing changed) outside kMinSize..kMaxSize or below Fill().
  bool Resize(size_t size);

  // Drops everything held, the skip of an overlong line included.
  void Clear();

 private:
  void Compact();

  std::vector<char> mBuffer;
  // Bytes before mHead have been handed out; [mHead, mFill) are held.
  size_t mHead = 0;
  size_t mFill = 0;
  // Inside an overlong line: bytes are dropped up to and including the next "\n".
  bool mSkipping = false;
};

}  // namespace velto
