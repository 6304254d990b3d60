#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Bytes handed to the transport that the connection has not taken yet, written in order when it
// can take more. A TLS write that had to wait must be retried with the same bytes at the same
// place, so queued bytes are always written from the head and new bytes only go behind them.
// Main loop thread only.
namespace velto {

class SendQueue {
 public:
  // Writes up to |length| bytes: >0 bytes taken, 0 would block, <0 connection broken.
  using Writer = std::function<int(const char* data, size_t length)>;

  // Writes |data| until the writer stops taking bytes; |written| counts what it took.
  // False when the writer reported the connection broken.
  static bool WriteSome(const char* data, size_t length, const Writer& write, size_t& written);

  size_t Pending() const { return mBytes.size() - mHead; }
  bool Empty() const { return Pending() == 0; }
  void Append(const char* data, size_t length) { mBytes.append(data, length); }
  // Writes from the head until the writer stops taking bytes. False when it reported the
  // connection broken (the queue is left as it was for the caller to drop).
  bool Flush(const Writer& write);
  void Clear();

 private:
  std::string mBytes;
  size_t mHead = 0;
};

}  // namespace velto
