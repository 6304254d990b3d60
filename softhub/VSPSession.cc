#include "softhub/VSPSession.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/ByteReader.h"
#include "core/Crypto.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/VSPMessage.h"
#include "peripherals/VSPMessageFactory.h"

namespace velto {

namespace {
// Bytes after the length field that are not ciphertext: both counters and the tag.
constexpr size_t kLengthOverhead = 10;
constexpr uint16_t kLastOutboundCounter = 0xFFFF;

// The IV of the frame whose counter bytes are |counters|; false (logged with the direction's
// |rolledOver| text) when the addition carries out of the top byte.
bool FrameIv(const unsigned char* ivBase, const unsigned char* counters, const char* rolledOver,
             std::vector<unsigned char>& iv) {
  iv.resize(Crypto::kGcmIvSize);
  if (VSPSession::AddToIv(ivBase, counters, iv.data())) return true;
  LOG_ERROR("add_to_iv: Failure with result=%d", -1);
  LOG_WARNING("%s", rolledOver);
  return false;
}
}  // namespace

VSPSession::VSPSession(ErrorHandler errorHandler) : mErrorHandler(std::move(errorHandler)) {}

VSPSession::~VSPSession() {
  // Key material does not stay behind in freed memory.
  OPENSSL_cleanse(mSessionKey, sizeof(mSessionKey));
  OPENSSL_cleanse(mIvBase, sizeof(mIvBase));
}

bool VSPSession::AddToIv(const unsigned char* ivBase, const unsigned char* counters, unsigned char* iv) {
  std::memcpy(iv, ivBase, Crypto::kGcmIvSize);
  // The four counter bytes, least significant first, go onto IV bytes 11 down to 8; the carry
  // then runs on towards byte 0. A carry out of byte 0 would wrap the IV onto values already used.
  unsigned carry = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned sum = iv[11 - i] + counters[i] + carry;
    iv[11 - i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
  for (int i = 7; i >= 0 && carry != 0; --i) {
    const unsigned sum = iv[i] + carry;
    iv[i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
  return carry == 0;
}

Status VSPSession::OnNewMessagingData(const std::vector<unsigned char>& frame, std::shared_ptr<VSPMessage>& message) {
  if (!mHasKey) {
    LOG_ERROR("VSPSession::OnNewMessagingData(): no session key yet, frame of %zu bytes refused", frame.size());
    return Status::NOT_CONNECTED;
  }
  ByteReader reader(frame);
  uint16_t length = 0, counter = 0, second = 0;
  if (!reader.ReadLE16(length) || !reader.ReadLE16(counter) || !reader.ReadLE16(second) ||
      length < kLengthOverhead || static_cast<size_t>(length) - 4 > reader.Remaining()) {
    LOG_ERROR("VSPSession::OnNewMessagingData(): malformed frame, length field %d, %zu bytes received",
              static_cast<int>(length), frame.size());
    return Status::INVALID_PARAM;
  }
  if (counter != 0 && counter <= mLastInboundCounter) {
    LOG_ERROR("VSPSession::OnNewMessagingData(): server counter %d less than previous server counter %d",
              static_cast<int>(counter), static_cast<int>(mLastInboundCounter));
    return Status::CRYPTO_REPLAY_ERROR;
  }
  // Counter 0 is the service starting its count again; taking it makes every lower counter valid
  // once more, so under one key it is taken once. A second one is a replay, and only a new key
  // gets the two sides counting afresh.
  if (counter == 0 && mInboundZeroSeen) {
    LOG_ERROR("VSPSession::OnNewMessagingData(): server counter 0 again under this key, previous server counter %d",
              static_cast<int>(mLastInboundCounter));
    AskForRenegotiation();
    return Status::CRYPTO_REPLAY_ERROR;
  }
  std::vector<unsigned char> iv;
  if (!FrameIv(mIvBase, frame.data() + 2, "VSPSession::OnNewMessagingData(): counter rolled over", iv))
    return Status::INVALID_PARAM;
  // Ciphertext and tag lie back to back after the header.
  std::vector<unsigned char> plain;
  if (Crypto::AesGcmDecrypt(Key(), iv, frame.data() + kFrameHeaderSize, length - 4u, plain) != Status::OK) {
    LOG_ERROR("VSPSession::OnNewMessagingData(): error decrypting data, ret = %d", 0);
    return Status::FAIL;
  }
  // The factory reads the message's own length; the zeros after the plaintext belong to nobody.
  plain.resize(length, 0);
  auto parsed = VSPMessageFactory::CreateVSPMessage(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!parsed) {
    // The tag verified: the frame is the service's, and its counter is used.
    mLastInboundCounter = counter;
    if (counter == 0) mInboundZeroSeen = true;
    LOG_ERROR("VSPSession::OnNewMessagingData(): unable to create vsp message");
    return Status::FAIL;
  }
  // Only a frame whose tag verified moves the counter: a forged frame cannot lock out genuine ones.
  const uint16_t previous = mLastInboundCounter;
  const bool previousZeroSeen = mInboundZeroSeen;
  mLastInboundCounter = counter;
  if (counter == 0) mInboundZeroSeen = true;
  // A read changes nothing, so its counter may reach the disk with the next record. Anything else
  // is acted on by the caller: its counter is made durable first, so that the same frame replayed
  // after a restart is refused.
  if (parsed->GetType() != VSPMessage::GET) {
    const Status stored = StoreCurrentRecord();
    if (stored != Status::OK) {
      LOG_ERROR("VSPSession::OnNewMessagingData(): server counter %d could not be stored, frame refused status=%s",
                static_cast<int>(counter), StatusToString(stored));
      mLastInboundCounter = previous;
      mInboundZeroSeen = previousZeroSeen;
      return stored;
    }
  }
  message = std::move(parsed);
  return Status::OK;
}

Status VSPSession::PrepareOutboundData(std::shared_ptr<VSPMessage> message, std::vector<unsigned char>& out) {
  if (!mHasKey) {
    LOG_ERROR("VSPSession::PrepareOutboundData(): no session key yet, message refused");
    return Status::NOT_CONNECTED;
  }
  if (!message) return Status::INVALID_PARAM;
  std::vector<unsigned char> plain;
  const Status serialized = message->Serialize(plain);
  if (serialized != Status::OK) return serialized;
  if (plain.size() > VSPMessage::kMaxLength - kLengthOverhead) {
    LOG_ERROR("VSPSession::PrepareOutboundData(): message of %zu bytes does not fit a frame", plain.size());
    return Status::INVALID_PARAM;
  }
  // Under one key each outbound counter value may be used once, or two frames would share a GCM
  // IV. The counter passes 0xffff only right after a negotiation, before anything went out.
  const uint32_t room = (mOutboundCounter == kLastOutboundCounter && mKeyUnused)
                            ? kLastOutboundCounter + 1u
                            : static_cast<uint32_t>(kLastOutboundCounter - mOutboundCounter);
  if (room == 0) {
    LOG_WARNING("VSPSession::PrepareOutboundData(): outbound counter used up under this key, new negotiation needed");
    AskForRenegotiation();
    return Status::CRYPTO_ERROR;
  }
  const Status reserved = ReserveOutbound(room);
  if (reserved != Status::OK) return reserved;
  // The counter moves before anything can fail, so a value is never reused after a failure.
  ++mOutboundCounter;
  --mReservedAhead;
  mKeyUnused = false;
  unsigned char header[kFrameHeaderSize];
  Utils::LE16(static_cast<int>(plain.size() + kLengthOverhead), header);
  Utils::LE16(mLastInboundCounter, header + 2);
  Utils::LE16(mOutboundCounter, header + 4);
  std::vector<unsigned char> iv;
  if (!FrameIv(mIvBase, header + 2, "VSPSession::PrepareOutboundData(): counter rolled over", iv))
    return Status::INVALID_PARAM;
  std::vector<unsigned char> sealed;
  const Status encrypted = Crypto::AesGcmEncrypt(Key(), iv, plain.data(), plain.size(), sealed);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (encrypted != Status::OK) {
    LOG_ERROR("VSPSession::PrepareOutboundData(): error encrypting data, ret = %d", 0);
    return Status::FAIL;
  }
  out.insert(out.end(), header, header + sizeof(header));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return Status::OK;
}

Status VSPSession::RestoreSessionInfo(const std::vector<unsigned char>& info) {
  if (info.size() != kSessionInfoSize) {
    LOG_ERROR("VSPSession::RestoreSessionInfo(): session record of %zu bytes, expected %zu", info.size(),
              kSessionInfoSize);
    return Status::INVALID_PARAM;
  }
  // An all-zero key is the value before any negotiation, never the outcome of one.
  bool zeroKey = true;
  for (size_t i = 0; i < sizeof(mSessionKey); ++i) zeroKey = zeroKey && info[i] == 0;
  if (zeroKey) {
    LOG_ERROR("VSPSession::RestoreSessionInfo(): session record without a key");
    return Status::INVALID_PARAM;
  }
  std::memcpy(mSessionKey, info.data(), sizeof(mSessionKey));
  std::memcpy(mIvBase, info.data() + 16, sizeof(mIvBase));
  mLastInboundCounter = Utils::LE16(info.data() + 28);
  // Every counter up to the mark may have gone out before the restart.
  mOutboundCounter = Utils::LE16(info.data() + 30);
  mReservedAhead = 0;
  mReservationStep = 0;
  mLastReservationMillis = -1;
  mHasKey = true;
  // How many counter values this key has seen is unknown: it may not pass 0xffff.
  mKeyUnused = false;
  // Whether the service's counter 0 was taken under this key before the restart is unknown:
  // taking another could replay frames, so it counts as taken.
  mInboundZeroSeen = true;
  mRenegotiationAskedMillis = -1;
  return Status::OK;
}

std::vector<unsigned char> VSPSession::GetSessionInfo() const {
  std::vector<unsigned char> info(kSessionInfoSize);
  std::memcpy(info.data(), mSessionKey, sizeof(mSessionKey));
  std::memcpy(info.data() + 16, mIvBase, sizeof(mIvBase));
  Utils::LE16(mLastInboundCounter, info.data() + 28);
  Utils::LE16(GetOutboundMark(), info.data() + 30);
  return info;
}

std::vector<unsigned char> VSPSession::Key() const {
  return std::vector<unsigned char>(mSessionKey, mSessionKey + sizeof(mSessionKey));
}

Status VSPSession::InstallKey(const unsigned char* key, const unsigned char* ivBase) {
  unsigned char oldKey[sizeof(mSessionKey)];
  unsigned char oldIvBase[sizeof(mIvBase)];
  std::memcpy(oldKey, mSessionKey, sizeof(oldKey));
  std::memcpy(oldIvBase, mIvBase, sizeof(oldIvBase));
  const bool oldHasKey = mHasKey, oldKeyUnused = mKeyUnused, oldZeroSeen = mInboundZeroSeen;
  const int64_t oldAsked = mRenegotiationAskedMillis;
  const uint32_t oldReservedAhead = mReservedAhead, oldStep = mReservationStep;
  const int64_t oldReservationMillis = mLastReservationMillis;

  std::memcpy(mSessionKey, key, sizeof(mSessionKey));
  std::memcpy(mIvBase, ivBase, sizeof(mIvBase));
  mHasKey = true;
  mKeyUnused = true;
  // The old key's reservation does not carry over: the new key's record starts at the counter.
  mReservedAhead = 0;
  mReservationStep = 0;
  mLastReservationMillis = -1;
  mInboundZeroSeen = false;
  mRenegotiationAskedMillis = -1;
  const Status stored = StoreCurrentRecord();
  if (stored != Status::OK) {
    // Not durable, not installed: the service hears of no new key, and a restart finds the old one.
    std::memcpy(mSessionKey, oldKey, sizeof(mSessionKey));
    std::memcpy(mIvBase, oldIvBase, sizeof(mIvBase));
    mHasKey = oldHasKey;
    mKeyUnused = oldKeyUnused;
    mInboundZeroSeen = oldZeroSeen;
    mRenegotiationAskedMillis = oldAsked;
    mReservedAhead = oldReservedAhead;
    mReservationStep = oldStep;
    mLastReservationMillis = oldReservationMillis;
  }
  OPENSSL_cleanse(oldKey, sizeof(oldKey));
  OPENSSL_cleanse(oldIvBase, sizeof(oldIvBase));
  return stored;
}

Status VSPSession::StoreRecord(const std::vector<unsigned char>& /*record*/) { return Status::OK; }

Status VSPSession::StoreCurrentRecord() {
  std::vector<unsigned char> record = GetSessionInfo();
  const Status stored = StoreRecord(record);
  OPENSSL_cleanse(record.data(), record.size());
  return stored;
}

Status VSPSession::ReserveOutbound(uint32_t room) {
  if (mReservedAhead > 0) return Status::OK;
  const int64_t now = Utils::GetSteadyTimeMillis();
  uint32_t step = kOutboundReservation;
  if (mLastReservationMillis >= 0 && now - mLastReservationMillis < kReservationBurstMillis)
    step = std::min<uint32_t>(2 * mReservationStep, kMaxOutboundReservation);
  mReservedAhead = std::min(step, room);
  const Status stored = StoreCurrentRecord();
  if (stored == Status::OK) {
    mReservationStep = step;
    mLastReservationMillis = now;
  } else {
    mReservedAhead = 0;
    LOG_ERROR("VSPSession::PrepareOutboundData(): outbound counter %d could not be reserved, frame not sent status=%s",
              static_cast<int>(static_cast<uint16_t>(mOutboundCounter + 1)), StatusToString(stored));
    return stored;
  }
  return Status::OK;
}

void VSPSession::AskForRenegotiation() {
  // Once per key, not once per refused frame (a whole profile would ask 31 times); asked again
  // only when a minute went by without a new key, in case the first request was lost.
  const int64_t now = Utils::GetSteadyTimeMillis();
  if (mRenegotiationAskedMillis >= 0 && now - mRenegotiationAskedMillis < kRenegotiationRetryMillis) return;
  mRenegotiationAskedMillis = now;
  if (mRenegotiationHandler) mRenegotiationHandler();
}

}  // namespace velto
