// The receive path of the cloud stream: compressed bytes from the network, cut anywhere, pulled
// as text in reads of any size. Corrupt input must end in an error, never a crash, and however
// far a small input inflates, the codec may hold only what was asked for plus one buffer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cloud/ZlibCodec.h"

namespace {

// Text pulled per input at most: enough to pass every buffer size many times over, small enough
// that a bomb read one byte at a time doesn't eat the run's budget.
constexpr size_t kMaxText = 1 << 20;

// Feeds |wire| in pieces of the sizes |pieces| gives and returns the text pulled out; stops at
// the first corrupt byte or after kMaxText.
template <typename Pieces>
std::string InflateAll(velto::ZlibCodec& codec, const std::string& wire, size_t readSize, Pieces pieces) {
  std::string text;
  std::vector<char> buffer(readSize);
  size_t offset = 0;
  while (offset < wire.size()) {
    const size_t piece = std::min(pieces(), wire.size() - offset);
    codec.AddInput(wire.data() + offset, piece);
    offset += piece;
    do {
      if (codec.Inflate(0, readSize) < 0) return text;
      if (codec.PendingText() > readSize + codec.BufferSize()) abort();  // the memory bound
      text.append(buffer.data(), codec.TakeText(buffer.data(), buffer.size()));
      if (text.size() > kMaxText) return text;
    } while (codec.PendingText() > 0 || !codec.NeedsInput());
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const size_t bufferSize = provider.ConsumeIntegralInRange<size_t>(16, 65536);
  const size_t readSize = provider.ConsumeIntegralInRange<size_t>(1, 16384);
  const size_t piece = provider.ConsumeIntegralInRange<size_t>(1, 4096);
  const bool roundTrip = provider.ConsumeBool();
  std::string bytes = provider.ConsumeRemainingBytesAsString();
  if (roundTrip && bytes.size() > kMaxText) bytes.resize(kMaxText);

  // One pair for the whole run, reset per input like a new connection: setting up level-9
  // streams would otherwise cost more than the input itself.
  static velto::ZlibCodec codec;
  static velto::ZlibCodec sender;
  codec.ResizeBuffer(bufferSize);
  codec.Reset(0);
  if (!roundTrip) {
    (void)InflateAll(codec, bytes, readSize, [&] { return piece; });
    return 0;
  }
  // What our own deflate side sends, message by message, must come back byte for byte.
  sender.ResizeBuffer(bufferSize);
  sender.Reset(0);
  std::string wire;
  for (size_t offset = 0; offset < bytes.size(); offset += piece)
    if (!sender.Deflate(0, bytes.data() + offset, std::min(piece, bytes.size() - offset), wire)) abort();
  if (InflateAll(codec, wire, readSize, [&] { return piece; }) != bytes) abort();
  return 0;
}
