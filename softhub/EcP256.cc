/*
 * Every operation goes through OpenSSL objects held in owning pointers, so an early return on a
 * failed step releases what was built so far. Signing and verifying convert between OpenSSL's DER
 * signatures and the fixed-width r||s form, and the raw key functions do the same for the public
 * point. Both PEM readers and the raw export pass the key through IsP256, while signing, verifying
 * and PEM writing check only for null and leave the curve to the caller. Output parameters are
 * written only once a call has succeeded.
 */
#include "softhub/EcP256.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>

#include <cstring>

#include "core/Crypto.h"

namespace velto {
namespace EcP256 {

namespace {

const char kGroupName[] = "prime256v1";
// Width of one coordinate and of one signature half; two of them fill kRawKeySize or
// kRawSignatureSize, so the second value starts at offset 32.
constexpr size_t kCoordinateSize = 32;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct SigDeleter {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct EncoderDeleter {
  void operator()(OSSL_ENCODER_CTX* ctx) const { OSSL_ENCODER_CTX_free(ctx); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

// Copies the text out because the memory belongs to |bio| and goes away with it. An empty BIO
// counts as failure and leaves |out| untouched.
bool BioText(BIO* bio, std::string& out) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  if (size <= 0 || data == nullptr) return false;
  out.assign(data, static_cast<size_t>(size));
  return true;
}

}  // namespace

void KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

bool IsP256(EVP_PKEY* key) {
  if (key == nullptr || !EVP_PKEY_is_a(key, "EC")) return false;
  char group[64] = {0};
  size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &length) != 1)
    return false;
  // The same curve can be reported under its X9.62 or its NIST name, so both are accepted.
  return std::strcmp(group, kGroupName) == 0 || std::strcmp(group, "P-256") == 0;
}

KeyPtr Generate() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return nullptr;
  char group[] = "prime256v1";
  char encoding[] = OSSL_PKEY_EC_ENCODING_GROUP;  // named curve, never explicit parameters
  // The parameters point into the two arrays above, which must therefore live until the set call.
  // A length of 0 makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, encoding, 0),
      OSSL_PARAM_construct_end(),
  };
  // Must come after keygen init and before generation: an EC context without a group has no curve
  // to generate on.
  if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) != 1) return nullptr;
  return KeyPtr(key);
}

// Reads exactly 64 bytes from |xy|, so the caller has to check the length first. The 0x04 prefix
// makes it a 65-byte encoded point.
KeyPtr PublicKeyFromRaw(const unsigned char* xy) {
  if (xy == nullptr) return nullptr;
  unsigned char point[1 + kRawKeySize];
  point[0] = 0x04;  // uncompressed
  std::memcpy(point + 1, xy, kRawKeySize);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point)),
      OSSL_PARAM_construct_end(),
  };
  // Decoding the point checks that it lies on the curve.
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return KeyPtr(key);
}

bool RawPublicKey(EVP_PKEY* key, std::vector<unsigned char>& xy) {
  if (!IsP256(key)) return false;
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  const bool got = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                   EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  // Takes ownership before the result is tested: when X was fetched but Y failed, X still has to
  // be freed.
  BnPtr xOwner(x), yOwner(y);
  if (!got) return false;
  std::vector<unsigned char> out(kRawKeySize);
  // Padding keeps the width fixed: a coordinate with only 31 significant bytes gets a leading zero
  // byte, where an unpadded export would shift everything after it.
  if (BN_bn2binpad(x, out.data(), kCoordinateSize) != static_cast<int>(kCoordinateSize) ||
      BN_bn2binpad(y, out.data() + kCoordinateSize, kCoordinateSize) != static_cast<int>(kCoordinateSize))
    return false;
  xy.swap(out);
  return true;
}

SignResult SignSha256(EVP_PKEY* key, const unsigned char* data, size_t size, std::vector<unsigned char>& rs) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || key == nullptr || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
    return SignResult::SIGN_FAILED;
  size_t derSize = 0;
  // The first call only asks for the maximum DER size. The second signs and lowers |derSize| to
  // the real length, which varies because DER integers drop leading zeros and gain one when the
  // top bit is set.
  if (EVP_DigestSign(ctx.get(), nullptr, &derSize, data, size) != 1) return SignResult::SIGN_FAILED;
  std::vector<unsigned char> der(derSize);
  if (EVP_DigestSign(ctx.get(), der.data(), &derSize, data, size) != 1) return SignResult::SIGN_FAILED;
  const unsigned char* cursor = der.data();
  std::unique_ptr<ECDSA_SIG, SigDeleter> sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derSize)));
  if (!sig) return SignResult::SIGN_FAILED;
  std::vector<unsigned char> out(kRawSignatureSize);
  // R_FAILED and S_FAILED tell which half did not fit its 32 bytes; |rs| keeps its old content in
  // either case.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), kCoordinateSize) != static_cast<int>(kCoordinateSize))
    return SignResult::R_FAILED;
  if (BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + kCoordinateSize, kCoordinateSize) !=
      static_cast<int>(kCoordinateSize))
    return SignResult::S_FAILED;
  rs.swap(out);
  return SignResult::OK;
}

int VerifySha256(EVP_PKEY* key, const unsigned char* data, size_t size, const unsigned char* rs) {
  if (key == nullptr || rs == nullptr) return -1;
  BnPtr r(BN_bin2bn(rs, kCoordinateSize, nullptr));
  BnPtr s(BN_bin2bn(rs + kCoordinateSize, kCoordinateSize, nullptr));
  std::unique_ptr<ECDSA_SIG, SigDeleter> sig(ECDSA_SIG_new());
  if (!r || !s || !sig) return -1;
  // On success the signature takes over both numbers, so they are released only afterwards;
  // releasing earlier would leak them if this call failed.
  if (ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return -1;
  r.release();  // owned by |sig| now
  s.release();
  unsigned char* der = nullptr;
  // With a null |der| OpenSSL allocates the buffer itself, hence the OPENSSL_free below, which is
  // reached whether or not verification could start.
  const int derSize = i2d_ECDSA_SIG(sig.get(), &der);
  if (derSize <= 0) return -1;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  int result = -1;
  if (ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1)
    result = EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(derSize), data, size);
  OPENSSL_free(der);
  // A signature that does not verify leaves an error on the queue; it is an answer, not an error.
  if (result == 0) ERR_clear_error();
  return result;
}

// Other negative values are kept apart from -1: a result of -2, for example, becomes FAIL, not
// CRYPTO_ERROR.
Status VerifyResultToStatus(int result) {
  switch (result) {
    case 1:
      return Status::OK;
    case 0:
      return Status::CRYPTO_VERIFY_FAILD;
    case -1:
      return Status::CRYPTO_ERROR;
    default:
      return Status::FAIL;
  }
}

bool WritePublicPem(EVP_PKEY* key, std::string& pem) {
  if (key == nullptr) return false;
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return false;
  return BioText(bio.get(), pem);
}

bool WritePrivatePem(EVP_PKEY* key, std::string& pem) {
  if (key == nullptr) return false;
  // "type-specific" is the traditional SEC1 form ("EC PRIVATE KEY") rather than PKCS#8.
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderDeleter> encoder(OSSL_ENCODER_CTX_new_for_pkey(
      key, OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_ALL_PARAMETERS, "PEM", "type-specific", nullptr));
  // OpenSSL can return a context even when no encoder matches the requested form, so the count is
  // tested as well as the pointer.
  if (!encoder || OSSL_ENCODER_CTX_get_num_encoders(encoder.get()) == 0) return false;
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || OSSL_ENCODER_to_bio(encoder.get(), bio.get()) != 1) return false;
  return BioText(bio.get(), pem);
}

KeyPtr ReadPublicPem(const std::string& pem) {
  // The BIO reads straight from |pem| without copying, so the string must stay unchanged until
  // parsing is done.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  KeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || !IsP256(key.get())) return nullptr;
  return key;
}

// The PEM reader recognises PKCS#8 as well as the traditional form, so input need not come from
// WritePrivatePem.
KeyPtr ReadPrivatePem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  // No passphrase callback: an encrypted key must fail rather than prompt on the terminal.
  char empty[] = "";
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, empty));
  if (!key || !IsP256(key.get())) return nullptr;
  return key;
}

// OpenSSL keeps its error queue per thread, so call this on the thread that failed, before further
// OpenSSL calls. Null arguments and a wrong curve are rejected here without queuing an error, and
// a signature that does not verify has its error cleared.
std::string ErrorText() { return Crypto::OpenSslErrorText(); }

}  // namespace EcP256
}  // namespace velto
