#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <vector>

// The zlib pair of one connection: a deflate stream for what is sent (level 9, one partial flush
// per message) and an inflate stream for what is received, sharing one work buffer. The buffer
// bounds each zlib call, never a message: a message larger than it simply takes more calls.
//
// Receiving keeps what the caller has not taken yet: input not inflated so far, and inflated
// text not yet handed out. Inflate() stops as soon as the text wanted is there, so a small input
// that inflates to a lot (a bomb) grows memory only by what the caller asks for plus one buffer;
// the rest stays inside zlib until the caller comes back. Main loop thread only; |socket| in the
// calls below only names the connection in log lines.
namespace velto {

class ZlibCodec {
 public:
  static constexpr size_t kDefaultBufferSize = 4096;

  ZlibCodec();
  ~ZlibCodec();
  ZlibCodec(const ZlibCodec&) = delete;
  ZlibCodec& operator=(const ZlibCodec&) = delete;

  // Fresh streams for a new connection (each starts with a new zlib header); drops anything
  // buffered from the last one.
  void Reset(int socket);
  // Drops buffered input and text (the connection is gone), keeping the streams.
  void ClearReceived();

  size_t BufferSize() const { return mBuffer.size(); }
  void ResizeBuffer(size_t size) { mBuffer.resize(size, 0); }

  // Deflates |data| with a partial flush, appending the output to |out|. False (logged) when
  // the stream is unusable or zlib fails.
  bool Deflate(int socket, const char* data, size_t size, std::string& out);

  // False (logged) when the inflate stream is unusable.
  bool CanInflate(int socket) const;
  // Nothing is left to inflate: the next text needs more input.
  bool NeedsInput() const { return mInputHead == mInput.size() && !mOutputFull; }
  void AddInput(const char* data, size_t size) { mInput.append(data, size); }
  // Inflates buffered input until |wanted| bytes of text are pending or no more can be made.
  // -1 (logged) on corrupt input; 0 otherwise.
  int Inflate(int socket, size_t wanted);
  size_t PendingText() const { return mText.size() - mTextHead; }
  // Moves up to |size| pending bytes of text to |buffer|; returns the count.
  size_t TakeText(char* buffer, size_t size);
  // Text, input or held-back output waits: the caller should come back without new input.
  bool HasBuffered() const { return PendingText() > 0 || !NeedsInput(); }

 private:
  int InitStream(bool inflate);

  std::vector<unsigned char> mBuffer;
  z_stream mInflate{};
  z_stream mDeflate{};
  bool mInflateReady = false;
  bool mDeflateReady = false;
  // Received bytes not yet inflated, and inflated text not yet handed out.
  std::string mInput;
  size_t mInputHead = 0;
  std::string mText;
  size_t mTextHead = 0;
  // The last inflate call filled the buffer: zlib may hold more output for this input.
  bool mOutputFull = false;
};

}  // namespace velto
