/*
 * Splits the service's association bytes into fields and proves the server key they carry. The two
 * Parse functions check sizes and copy fields without judging them. VerifyAssociationData expects
 * their results and walks the signatures down from the root key: after the first check, each
 * signature is verified with a key that the previous signature covered, so the order of the steps
 * carries the proof.
 */
#include "softhub/AssociationData.h"

#include <cstdio>

#include "core/ByteReader.h"

namespace velto {

namespace {

// One signature check: a key that is no point on the curve counts as an OpenSSL error.
Status Verify(const std::vector<unsigned char>& rawKey, const std::vector<unsigned char>& signed_,
              const std::vector<unsigned char>& signature) {
  // Key and signature are passed on as bare pointers without a length, so callers must supply
  // vectors of kRawKeySize and kRawSignatureSize bytes, as the parsers produce them.
  EcP256::KeyPtr key = EcP256::PublicKeyFromRaw(rawKey.data());
  if (!key) return Status::CRYPTO_ERROR;
  return EcP256::VerifyResultToStatus(
      EcP256::VerifySha256(key.get(), signed_.data(), signed_.size(), signature.data()));
}

// The 70-byte certificate form of the root record and of the server authenticator.
bool ReadCertificate(ByteReader& reader, uint16_t& signerId, std::vector<unsigned char>& key) {
  return reader.ReadLE16(signerId) && reader.Skip(4) && reader.ReadBytes(EcP256::kRawKeySize, key);
}

}  // namespace

Status ParseRootAuthenticator(const std::vector<unsigned char>& bytes, RootAuthenticator& out) {
  // An exact match, unlike the minimum size in ParseAssociationData: a record of 71 bytes is
  // refused, not cut.
  if (bytes.size() != RootAuthenticator::kSize) return Status::INVALID_PARAM;
  ByteReader reader(bytes);
  return ReadCertificate(reader, out.signerId, out.key) ? Status::OK : Status::INVALID_PARAM;
}

Status ParseAssociationData(const std::vector<unsigned char>& bytes, AssociationData& out) {
  if (bytes.size() < AssociationData::kSize) {
    fprintf(stderr, "SoftHubSetup::Setup(): payload size too small, expected %u, got %u\n",
            static_cast<unsigned>(AssociationData::kSize), static_cast<unsigned>(bytes.size()));
    return Status::NOT_SUPPORTED;
  }
  // The reads follow the order of the bytes, 80 + 64 + 70 + 64 + 64 + 64 = 406, so moving one
  // shifts the fields after it.
  ByteReader whole(bytes.data(), AssociationData::kSize);
  const bool read = whole.ReadBytes(AssociationData::kAuthenticatorCertSize, out.authenticatorCert) &&
                    whole.ReadBytes(EcP256::kRawSignatureSize, out.authenticatorCertSignature) &&
                    whole.ReadBytes(AssociationData::kServerAuthenticatorCertSize, out.serverAuthenticatorCert) &&
                    whole.ReadBytes(EcP256::kRawSignatureSize, out.serverAuthenticatorCertSignature) &&
                    whole.ReadBytes(EcP256::kRawKeySize, out.serverKey) &&
                    whole.ReadBytes(EcP256::kRawSignatureSize, out.serverKeySignature);

  // The fields inside the two certificates.
  ByteReader authenticator(out.authenticatorCert);
  ByteReader serverAuthenticator(out.serverAuthenticatorCert);
  // These readers work on the vectors filled above, so they must come after those reads. The
  // 80-byte certificate has its signer id at offset 12 and its key at 12 + 2 + 2 = 16; the 70-byte
  // one has them at 0 and 6.
  const bool fields = read && authenticator.Skip(12) && authenticator.ReadLE16(out.authenticatorSignerId) &&
                      authenticator.Skip(2) && authenticator.ReadBytes(EcP256::kRawKeySize, out.authenticatorKey) &&
                      ReadCertificate(serverAuthenticator, out.serverAuthenticatorSignerId, out.serverAuthenticatorKey);
  return fields ? Status::OK : Status::NOT_SUPPORTED;  // cannot fail once the size is checked
}

Status VerifyAssociationData(const AssociationData& data, const RootAuthenticator& root, const SignerPolicy& policy,
                             EcP256::KeyPtr& serverKey) {
  Status status = Verify(root.key, data.serverAuthenticatorCert, data.serverAuthenticatorCertSignature);
  if (status != Status::OK) {
    fprintf(stderr, "SoftHubSetup::Setup(): error verifying using root authenticator cert\n");
    return status;
  }
  status = Verify(data.serverAuthenticatorKey, data.authenticatorCert, data.authenticatorCertSignature);
  if (status != Status::OK) {
    fprintf(stderr, "SoftHubSetup::Setup(): error verifying using server authenticator cert\n");
    return status;
  }
  // Both ids are covered by verified signatures at this point. Ids 3 and 4 are refused here even
  // though both certificates verified; once they are equal, checking one against the policy is
  // enough.
  if (data.authenticatorSignerId != data.serverAuthenticatorSignerId) {
    fprintf(stderr, "SoftHubSetup::Setup(): velto signer id %u doesn't match what we got in server provided cert %u\n",
            static_cast<unsigned>(data.authenticatorSignerId), static_cast<unsigned>(data.serverAuthenticatorSignerId));
    return Status::INVALID_PARAM;
  }
  if (policy.service != 0 && policy.service != 1) {
    fprintf(stderr, "SoftHubSetup::Setup(): unhandled service %d\n", policy.service);
    return Status::INVALID_PARAM;
  }
  // Inclusive at both ends: with a range of 1 to 15, ids 1 and 15 pass and 16 is refused.
  if (data.authenticatorSignerId < policy.low || data.authenticatorSignerId > policy.high) {
    fprintf(stderr, "SoftHubSetup::Setup(): incorrect signer key id %u for service %d\n",
            static_cast<unsigned>(data.authenticatorSignerId), policy.service);
    return Status::INVALID_PARAM;
  }
  // Built in a local and moved to the caller after the last check, so a failure leaves serverKey
  // as it was passed in. The signature below covers the raw 64 bytes, not this parsed form.
  EcP256::KeyPtr key = EcP256::PublicKeyFromRaw(data.serverKey.data());
  if (!key) {
    fprintf(stderr, "SoftHubSetup::GenerateKeyPair(): error assigning EC key %s\n", EcP256::ErrorText().c_str());
    return Status::CRYPTO_ERROR;
  }
  status = Verify(data.authenticatorKey, data.serverKey, data.serverKeySignature);
  if (status != Status::OK) {
    fprintf(stderr, "SoftHubSetup::Setup(): error verifying using authenticator cert\n");
    return status;
  }
  serverKey = std::move(key);
  return Status::OK;
}

}  // namespace velto
