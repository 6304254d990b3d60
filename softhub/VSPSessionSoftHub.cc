#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/VSPMessage.h"
#include "softhub/SoftHubSetup.h"
#include "softhub/VSPSession.h"

namespace velto {

namespace {

constexpr size_t kPeripheralIdSize = 16;
// The payload is id, raw key and raw signature back to back with no length fields, so its total
// size is the one framing check there is.
constexpr size_t kLinkingPayloadSize = kPeripheralIdSize + EcP256::kRawKeySize + EcP256::kRawSignatureSize;
// An X coordinate on P-256 is 32 bytes, and DeriveSecret accepts no other length.
constexpr size_t kSecretSize = 32;
// Bytes of the ECDH secret that become the IV base (16-19 are not used).
constexpr size_t kIvBaseOffset = 20;

struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// Raw ECDH: the X coordinate of own private key times the peer's point, no key derivation.
bool DeriveSecret(EVP_PKEY* own, EVP_PKEY* peer, unsigned char* secret) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  // In and out: the buffer's capacity going in, the number of bytes written coming out.
  size_t size = kSecretSize;
  // The chain stops at the first failing step, so a null context reaches none of the OpenSSL
  // calls. The caller may use the secret only when this returns true.
  return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer) == 1 &&
         EVP_PKEY_derive(ctx.get(), secret, &size) == 1 && size == kSecretSize;
}

}  // namespace

VSPSessionSoftHub::VSPSessionSoftHub(std::shared_ptr<SoftHubSetup> setup, ErrorHandler errorHandler)
    : VSPSession(std::move(errorHandler)), mSetup(std::move(setup)) {}

VSPSessionSoftHub::~VSPSessionSoftHub() { DropStagedKey(); }

void VSPSessionSoftHub::DropStagedKey() {
  // The ephemeral private key is of no use once its exchange is installed or replaced.
  mEphemeralKey.reset();
  mStaged = false;
  OPENSSL_cleanse(mStagedKey, sizeof(mStagedKey));
  OPENSSL_cleanse(mStagedIvBase, sizeof(mStagedIvBase));
  mKeyBlock.clear();
}

Status VSPSessionSoftHub::OnNewNegotiationData(std::shared_ptr<VSPMessage> message, ReplyCallback callback) {
  if (!message) return Status::INVALID_PARAM;
  switch (message->GetType()) {
    case VSPMessage::LINKING_SESSION_DATA:
      return HandleLinkingSessionData(*message, callback);
    case VSPMessage::LINKING_CONFIRMATION:
      return HandleLinkingConfirmation(*message, callback);
    // Code 0 stands in when the message has the error type but is not an ErrorMessage. The
    // handler, if there is one, decides the status that the caller gets.
    case VSPMessage::ERROR: {
      const auto* error = dynamic_cast<const ErrorMessage*>(message.get());
      const int16_t code = static_cast<int16_t>(error != nullptr ? error->GetErrorCode() : 0);
      LOG_ERROR("VSPSessionSoftHub::OnNewNegotiationData(): error flag received %d", static_cast<int>(code));
      return mErrorHandler ? mErrorHandler(code) : Status::OK;
    }
    // Other message types are ignored and reported as OK, so they do not fail the negotiation.
    default:
      return Status::OK;
  }
}

Status VSPSessionSoftHub::HandleLinkingSessionData(const VSPMessage& message, const ReplyCallback& callback) {
  const std::vector<unsigned char>& payload = message.GetAttributeData();
  if (payload.size() != kLinkingPayloadSize) {
    LOG_ERROR("VSPSessionSoftHub::OnNewNegotiationData(): incorrect size for authenticator session data, expected %d, got %d",
              static_cast<int>(kLinkingPayloadSize), static_cast<int>(payload.size()));
    return Status::INVALID_PARAM;
  }
  const unsigned char* peripheralId = payload.data();
  const unsigned char* serviceKey = payload.data() + kPeripheralIdSize;
  const unsigned char* serviceSignature = serviceKey + EcP256::kRawKeySize;
  const Status verified = EcP256::VerifyResultToStatus(EcP256::VerifySha256(
      mSetup->GetServerKey(), payload.data(), kPeripheralIdSize + EcP256::kRawKeySize, serviceSignature));
  if (verified != Status::OK) {
    LOG_ERROR("VSPSessionSoftHub::OnNewNegotiationData(): signature verify failed status=%s", StatusToString(verified));
    return verified;
  }
  const std::string receivedId = Utils::Data2Hex(peripheralId, static_cast<int>(kPeripheralIdSize));
  if (receivedId != mSetup->GetDeviceId()) {
    LOG_ERROR("VSPSessionSoftHub::OnNewNegotiationData(): mismatch between our peripheral id %s and one sent by server %s",
              mSetup->GetDeviceId().c_str(), receivedId.c_str());
    return Status::INVALID_PARAM;
  }
  // The service's key is signed, yet it must still be a point on the curve before it is used.
  EcP256::KeyPtr peerKey = EcP256::PublicKeyFromRaw(serviceKey);
  if (!peerKey) {
    LOG_ERROR("VSPSessionSoftHub::OnNewNegotiationData(): service ephemeral key is not a P-256 point status=%s",
              StatusToString(Status::CRYPTO_ERROR));
    return Status::CRYPTO_ERROR;
  }

  EcP256::KeyPtr ephemeral = EcP256::Generate();
  std::vector<unsigned char> ownKey;
  if (!ephemeral || !EcP256::RawPublicKey(ephemeral.get(), ownKey)) {
    LOG_ERROR("VSPSessionSoftHub::OnNewNegotiationData(): error generating key pair status=%s",
              StatusToString(Status::CRYPTO_ERROR));
    return Status::CRYPTO_ERROR;
  }
  // The secret first: a reply is sent only for an exchange this side can complete.
  unsigned char secret[kSecretSize];
  if (!DeriveSecret(ephemeral.get(), peerKey.get(), secret)) {
    LOG_ERROR("VSPSessionSoftHub::OnNewNegotiationData(): error deriving the shared secret %s",
              EcP256::ErrorText().c_str());
    return Status::CRYPTO_ERROR;
  }

  // Signed: peripheral id | own ephemeral key | service ephemeral key.
  std::vector<unsigned char> block(peripheralId, peripheralId + kPeripheralIdSize);
  block.insert(block.end(), ownKey.begin(), ownKey.end());
  block.insert(block.end(), serviceKey, serviceKey + EcP256::kRawKeySize);
  std::vector<unsigned char> signature;
  Status signedStatus = Status::OK;
  switch (EcP256::SignSha256(mSetup->GetKeyPair(), block.data(), block.size(), signature)) {
    case EcP256::SignResult::OK:
      break;
    case EcP256::SignResult::R_FAILED:
      LOG_ERROR("VSPSessionSoftHub::OnNewNegotiationData(): error serializing signature->r %s",
                EcP256::ErrorText().c_str());
      signedStatus = Status::CRYPTO_ERROR;
      break;
    case EcP256::SignResult::S_FAILED:
      LOG_ERROR("VSPSessionSoftHub::OnNewNegotiationData(): error serializing signature-s %s",
                EcP256::ErrorText().c_str());
      signedStatus = Status::CRYPTO_ERROR;
      break;
    case EcP256::SignResult::SIGN_FAILED:
      signedStatus = Status::CRYPTO_ERROR;
      break;
  }
  if (signedStatus != Status::OK) {
    OPENSSL_cleanse(secret, sizeof(secret));
    return signedStatus;
  }

  // Staged, not installed: the current key stays in use until the service confirms this
  // exchange. A newer type 21 replaces an exchange still waiting.
  DropStagedKey();
  mEphemeralKey = std::move(ephemeral);  // kept with its exchange
  std::memcpy(mStagedKey, secret, sizeof(mStagedKey));
  std::memcpy(mStagedIvBase, secret + kIvBaseOffset, sizeof(mStagedIvBase));
  OPENSSL_cleanse(secret, sizeof(secret));
  mKeyBlock.assign(ownKey.begin(), ownKey.end());
  mKeyBlock.insert(mKeyBlock.end(), serviceKey, serviceKey + EcP256::kRawKeySize);
  mStaged = true;

  std::vector<unsigned char> reply(block.begin(), block.begin() + kPeripheralIdSize + EcP256::kRawKeySize);
  reply.insert(reply.end(), signature.begin(), signature.end());
  if (callback)
    callback(Status::OK, std::make_shared<PeripheralSessionDataMessage>(message.GetRequestId(), std::move(reply)));
  return Status::OK;
}

Status VSPSessionSoftHub::HandleLinkingConfirmation(const VSPMessage& message, const ReplyCallback& callback) {
  const std::vector<unsigned char>& payload = message.GetAttributeData();
  if (payload.size() < EcP256::kRawSignatureSize) {
    LOG_ERROR("VSPSessionSoftHub::OnNewNegotiationData(): incorrect size for linking confirmation, expected %d, got %d",
              static_cast<int>(EcP256::kRawSignatureSize), static_cast<int>(payload.size()));
    return Status::INVALID_PARAM;
  }
  if (!mStaged || mKeyBlock.size() != 2 * EcP256::kRawKeySize) {
    LOG_ERROR("VSPSessionSoftHub::OnNewNegotiationData(): linking confirmation without session data");
    return Status::INVALID_PARAM;
  }
  const Status verified = EcP256::VerifyResultToStatus(
      EcP256::VerifySha256(mSetup->GetServerKey(), mKeyBlock.data(), mKeyBlock.size(), payload.data()));
  if (verified != Status::OK) {
    LOG_ERROR("VSPSessionSoftHub::OnNewNegotiationData(): confirmation signature verify failed status=%s",
              StatusToString(verified));
    return verified;
  }
  // Confirmed: the new key goes into use, and on disk before the service hears it may use it.
  const Status installed = InstallKey(mStagedKey, mStagedIvBase);
  if (installed != Status::OK) {
    LOG_ERROR("VSPSessionSoftHub::OnNewNegotiationData(): confirmed session could not be stored status=%s",
              StatusToString(installed));
    return installed;
  }
  DropStagedKey();
  if (callback) callback(Status::OK, std::make_shared<MessagingAvailableMessage>(message.GetRequestId()));
  return Status::OK;
}

Status VSPSessionSoftHub::StoreRecord(const std::vector<unsigned char>& record) {
  return mSetup ? mSetup->SetSessionInfo(record) : Status::OK;
}

Status VSPSessionSoftHub::SaveSessionInfo() {
  std::vector<unsigned char> info = GetSessionInfo();
  const Status stored = StoreRecord(info);
  OPENSSL_cleanse(info.data(), info.size());
  return stored;
}

}  // namespace velto
