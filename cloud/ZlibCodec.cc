/*
 * Compresses outgoing messages into a caller's string and inflates received bytes in bounded
 * steps. Received data moves from mInput through the shared work buffer into mText, and TakeText()
 * hands it out from there. The two head offsets mark how far each string has been used, so partial
 * reads need no shifting. CanInflate() has to succeed before Inflate(), which does not check the
 * stream itself, and Reset() comes before a new connection's data.
 */
#include "cloud/ZlibCodec.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/Logger.h"

namespace velto {

// A failed init leaves its ready flag false instead of throwing; Deflate() and CanInflate() then
// refuse work until a Reset() succeeds.
ZlibCodec::ZlibCodec() : mBuffer(kDefaultBufferSize, 0) {
  int result = inflateInit(&mInflate);
  if (result != Z_OK)
    LOG_ERROR("WebSocket::WebSocket(): error initializing inflate zlib stream %d:%s", result, zError(result));
  else
    mInflateReady = true;
  result = deflateInit(&mDeflate, 9);
  if (result != Z_OK)
    LOG_ERROR("WebSocket::WebSocket(): error initializing deflate zlib stream %d:%s", result, zError(result));
  else
    mDeflateReady = true;
}

ZlibCodec::~ZlibCodec() {
  // The flags keep the end calls away from a stream that was never set up or was already ended.
  if (mInflateReady) inflateEnd(&mInflate);
  if (mDeflateReady) deflateEnd(&mDeflate);
}

int ZlibCodec::InitStream(bool inflate) {
  // Zeroing selects zlib's default allocators, but it also forgets any state the stream owned, so
  // Reset() ends a live stream before coming here.
  z_stream* stream = inflate ? &mInflate : &mDeflate;
  *stream = z_stream{};
  return inflate ? inflateInit(stream) : deflateInit(stream, 9);
}

void ZlibCodec::Reset(int socket) {
  struct Direction {
    const char* name;
    z_stream* stream;
    bool* ready;
    bool inflate;
  } directions[] = {{"inflate", &mInflate, &mInflateReady, true}, {"deflate", &mDeflate, &mDeflateReady, false}};
  for (auto& d : directions) {
    if (*d.ready) {
      int result = d.inflate ? inflateReset(d.stream) : deflateReset(d.stream);
      // A successful reset keeps the allocated state. Otherwise the stream is ended and built anew
      // below, the same path a stream takes that was not ready.
      if (result == Z_OK) continue;
      LOG_WARNING("WebSocket::Connect(%d): error resetting %s zlib stream %d:%s", socket, d.name, result, zError(result));
      result = d.inflate ? inflateEnd(d.stream) : deflateEnd(d.stream);
      if (result != Z_OK)
        LOG_WARNING("WebSocket::Connect(%d): error ending %s zlib stream %d:%s, %s", socket, d.name, result,
                    zError(result), d.stream->msg != nullptr ? d.stream->msg : "");
      *d.ready = false;
    }
    const int result = InitStream(d.inflate);
    *d.ready = result == Z_OK;
    if (!*d.ready)
      LOG_WARNING("WebSocket::Connect(%d): error initializing %s zlib stream %d:%s", socket, d.name, result,
                  zError(result));
  }
  ClearReceived();
}

// Each head returns to zero with its string; a head beyond the size would make the unsigned
// subtraction in PendingText() wrap.
void ZlibCodec::ClearReceived() {
  mInput.clear();
  mInputHead = 0;
  mText.clear();
  mTextHead = 0;
  mOutputFull = false;
}

bool ZlibCodec::Deflate(int socket, const char* data, size_t size, std::string& out) {
  // ResizeBuffer(0) can empty the buffer. avail_out would then stay 0 and the loop below would
  // never end.
  if (!mDeflateReady || mBuffer.empty()) {
    LOG_WARNING("WebSocket::Send(%d): error compressing data %d:%s", socket, Z_STREAM_ERROR, zError(Z_STREAM_ERROR));
    return false;
  }
  mDeflate.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  mDeflate.avail_in = static_cast<uInt>(size);
  // Call again while the buffer comes back full: the flush may not have fitted.
  do {
    mDeflate.next_out = mBuffer.data();
    mDeflate.avail_out = static_cast<uInt>(mBuffer.size());
    const int result = deflate(&mDeflate, Z_PARTIAL_FLUSH);
    // Z_BUF_ERROR is no failure here: a repeated call may simply find nothing left to write.
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
      LOG_WARNING("WebSocket::Send(%d): error compressing data %d:%s", socket, result, zError(result));
      mDeflate.next_in = nullptr;
      mDeflate.avail_in = 0;
      return false;
    }
    // With a 4096-byte buffer, 5000 bytes of output append 4096 and then 904; the second round
    // leaves avail_out at 3192, which ends the loop.
    out.append(reinterpret_cast<const char*>(mBuffer.data()), mBuffer.size() - mDeflate.avail_out);
  } while (mDeflate.avail_out == 0);
  // The input belongs to the caller, so no pointer to it stays in the stream.
  mDeflate.next_in = nullptr;
  return true;
}

bool ZlibCodec::CanInflate(int socket) const {
  if (mInflateReady && !mBuffer.empty()) return true;
  LOG_ERROR("WebSocket::Read(%d): error uncompressing data %d:%s", socket, Z_STREAM_ERROR, zError(Z_STREAM_ERROR));
  return false;
}

int ZlibCodec::Inflate(int socket, size_t wanted) {
  if (mTextHead == mText.size()) {
    mText.clear();
    mTextHead = 0;
  }
  size_t produced = 0;
  size_t consumed = 0;
  while (PendingText() < wanted) {
    // avail_in is a uInt, so larger input is fed in several rounds.
    const size_t available = std::min<size_t>(mInput.size() - mInputHead, UINT_MAX);
    // Without input, another call is worthwhile only if the last one filled the buffer.
    if (available == 0 && !mOutputFull) break;
    mInflate.next_in = reinterpret_cast<Bytef*>(&mInput[0] + mInputHead);
    mInflate.avail_in = static_cast<uInt>(available);
    mInflate.next_out = mBuffer.data();
    mInflate.avail_out = static_cast<uInt>(mBuffer.size());
    const int result = inflate(&mInflate, Z_SYNC_FLUSH);
    const size_t used = available - mInflate.avail_in;
    const size_t made = mBuffer.size() - mInflate.avail_out;
    // Progress is recorded before the result is judged, so text made ahead of an error stays
    // pending.
    mInputHead += used;
    consumed += used;
    produced += made;
    mText.append(reinterpret_cast<const char*>(mBuffer.data()), made);
    mInflate.next_in = nullptr;
    mInflate.avail_in = 0;
    if (result == Z_BUF_ERROR) {  // no progress possible until more input arrives
      // Clearing the flag makes NeedsInput() true, so HasBuffered() stops asking the caller to
      // return once the text is taken.
      mOutputFull = false;
      break;
    }
    if (result != Z_OK && result != Z_STREAM_END) {
      LOG_ERROR("WebSocket::Read(%d): error uncompressing data %d:%s", socket, result, zError(result));
      return -1;
    }
    // If 10000 bytes of text are due, 5000 are wanted and the buffer holds 4096, two calls leave
    // 8192 pending and this flag set; the last 1808 come with a later call.
    mOutputFull = mInflate.avail_out == 0;
    if (result == Z_STREAM_END) {
      // The peer ended its stream; nothing after the end belongs to it.
      if (mInputHead < mInput.size())
        LOG_WARNING("WebSocket::Read(%d): %llu bytes after the end of the compressed stream dropped", socket,
                    static_cast<unsigned long long>(mInput.size() - mInputHead));
      mInputHead = mInput.size();
      mOutputFull = false;
      break;
    }
  }
  // Storage is released once all input is used; until then the used prefix stays and AddInput()
  // appends behind it.
  if (mInputHead == mInput.size()) {
    mInput.clear();
    mInputHead = 0;
  }
  if (consumed > 0 || produced > 0)
    LOG_VERBOSE("WebSocket::Read(%d): uncompressed data from %d to %llu", socket, static_cast<int>(consumed),
                static_cast<unsigned long long>(produced));
  return 0;
}

// Hands out only text that is already inflated, so a count below size does not mean the input is
// exhausted.
size_t ZlibCodec::TakeText(char* buffer, size_t size) {
  const size_t count = std::min(size, PendingText());
  if (count == 0) return 0;
  memcpy(buffer, mText.data() + mTextHead, count);
  mTextHead += count;
  if (mTextHead == mText.size()) {
    mText.clear();
    mTextHead = 0;
  }
  return count;
}

}  // namespace velto
