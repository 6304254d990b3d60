// Feeds arbitrary bytes to the secure session's frame reader. The first input byte picks the
// form: even, the rest is a raw frame (the tag cannot verify, so nothing may be accepted and the
// inbound counter may not move); odd, bytes 1-4 are the counters and the rest is a plaintext that
// is sealed here with the session's key, so the fuzzer reaches the message parser behind the tag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/Crypto.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/VSPMessage.h"
#include "softhub/VSPSession.h"

namespace {

const std::vector<unsigned char> kRecord = {
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10,  // key
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00,                          // IV base
    0x10, 0x00,                                                                                      // inbound 16
    0x00, 0x00};

std::vector<unsigned char> Seal(const uint8_t* counters, const uint8_t* plain, size_t size) {
  std::vector<unsigned char> frame;
  unsigned char iv[velto::Crypto::kGcmIvSize];
  if (size > 0xFFFF - 10 || !velto::VSPSession::AddToIv(kRecord.data() + 16, counters, iv)) return frame;
  std::vector<unsigned char> sealed;
  if (velto::Crypto::AesGcmEncrypt(std::vector<unsigned char>(kRecord.begin(), kRecord.begin() + 16),
                                   std::vector<unsigned char>(iv, iv + sizeof(iv)), plain, size,
                                   sealed) != velto::Status::OK)
    abort();
  frame.resize(2);
  velto::Utils::LE16(static_cast<int>(size + 10), frame.data());
  frame.insert(frame.end(), counters, counters + 4);
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velto::Logger::sLogLevel.store(velto::Logger::NONE);
  if (size == 0) return 0;
  velto::VSPSessionSoftHub session(nullptr, nullptr);
  if (session.RestoreSessionInfo(kRecord) != velto::Status::OK) abort();
  const bool sealed = data[0] & 1;
  std::vector<unsigned char> frame;
  if (sealed) {
    if (size < 5) return 0;
    frame = Seal(data + 1, data + 5, size - 5);
    if (frame.empty()) return 0;
  } else {
    frame.assign(data + 1, data + size);
  }
  std::shared_ptr<velto::VSPMessage> message;
  const velto::Status status = session.OnNewMessagingData(frame, message);
  if (status == velto::Status::OK) {
    if (!sealed || !message || session.GetLastInboundCounter() != velto::Utils::LE16(frame.data() + 2)) abort();
    // What the session accepted serializes again.
    std::vector<unsigned char> again;
    if (message->Serialize(again) != velto::Status::OK) abort();
  } else if (!sealed || status != velto::Status::FAIL) {
    // Refused before or at the tag: the counter stays.
    if (session.GetLastInboundCounter() != 0x10 || message) abort();
  }
  return 0;
}
