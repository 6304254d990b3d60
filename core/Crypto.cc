#include "core/Crypto.h"

#include <cstring>
#include <memory>
#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/Logger.h"

namespace velto {

namespace {
// These deleters let unique_ptr release the OpenSSL objects on every return path, including the
// early failures.
struct MacRelease {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxRelease {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
struct CipherCtxRelease {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxRelease>;

bool GcmArgumentsValid(const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv) {
  return key.size() == Crypto::kAesKeySize && iv.size() == Crypto::kGcmIvSize;
}

// AES-128-GCM fetched once: handing the legacy EVP_aes_128_gcm() handle to an init looks the
// implementation up in the provider again on every frame.
const EVP_CIPHER* Aes128Gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return cipher != nullptr ? cipher : EVP_aes_128_gcm();
}

// Logs a failed AES-GCM step with |format| ("...%s") and OpenSSL's error text.
Status GcmStepFailed(const char* format) {
  LOG_ERROR(format, Crypto::OpenSslErrorText().c_str());
  return Status::FAIL;
}
}  // namespace

// |out| is overwritten before |key| is read, so they must be different vectors.
Status Crypto::HmacSha256(const std::vector<unsigned char>& key, const unsigned char* data, size_t size,
                          std::vector<unsigned char>& out) {
  std::unique_ptr<EVP_MAC, MacRelease> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return Status::FAIL;
  std::unique_ptr<EVP_MAC_CTX, MacCtxRelease> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return Status::FAIL;
  // A writable array because the parameter constructor takes a non-const pointer; the 0 passed
  // with it means the length is found by strlen.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  // An empty vector may return a null data pointer, and OpenSSL takes a null key as no key given.
  // This address stands for a key or message of length zero and is not read.
  static const unsigned char kEmpty = 0;
  out.assign(kSha256Size, 0);
  size_t length = 0;
  if (EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), size ? data : &kEmpty, size) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != kSha256Size) {
    out.clear();
    return Status::FAIL;
  }
  return Status::OK;
}

Status Crypto::AesGcmEncrypt(const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                             const unsigned char* plain, size_t size, std::vector<unsigned char>& out) {
  out.clear();
  if (!GcmArgumentsValid(key, iv) || (size && !plain) || size > (1u << 30)) return Status::INVALID_PARAM;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    LOG_ERROR("Crypto::AesGcmEncrypt(): error from EVP_CIPHER_CTX_new() %s", Crypto::OpenSslErrorText().c_str());
    return Status::FAIL;
  }
  std::vector<unsigned char> sealed(size + kGcmTagSize);
  int length = 0, finalLength = 0;
  // Step by step, each failure named, so a crypto failure in the field can be told apart.
  if (EVP_EncryptInit_ex(ctx.get(), Aes128Gcm(), nullptr, nullptr, nullptr) != 1)
    return GcmStepFailed("Crypto::AesGcmEncrypt(): error from EVP_EncryptInit_ex() %s");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmIvSize), nullptr) != 1)
    return GcmStepFailed("Crypto::AesGcmEncrypt(): error from EVP_CIPHER_CTX_ctrl(EVP_CTRL_GCM_SET_IVLEN) %s");
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1)
    return GcmStepFailed("Crypto::AesGcmEncrypt(): error from EVP_EncryptInit_ex() %s");
  if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return GcmStepFailed("Crypto::AesGcmEncrypt(): error from EVP_CIPHER_CTX_set_padding() %s");
  if (size && EVP_EncryptUpdate(ctx.get(), sealed.data(), &length, plain, static_cast<int>(size)) != 1)
    return GcmStepFailed("Crypto::AesGcmEncrypt(): error from EVP_EncryptUpdate() %s");
  if (EVP_EncryptFinal_ex(ctx.get(), sealed.data() + length, &finalLength) != 1)
    return GcmStepFailed("Crypto::AesGcmEncrypt(): error from EVP_EncryptFinal_ex() %s");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), sealed.data() + size) != 1)
    return GcmStepFailed("Crypto::AesGcmEncrypt(): error from EVP_CIPHER_CTX_ctrl(EVP_CTRL_GCM_GET_TAG) %s");
  out.swap(sealed);
  return Status::OK;
}

Status Crypto::AesGcmDecrypt(const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                             const unsigned char* sealed, size_t size, std::vector<unsigned char>& out) {
  out.clear();
  if (!GcmArgumentsValid(key, iv) || size < kGcmTagSize || !sealed || size > (1u << 30)) return Status::INVALID_PARAM;
  const size_t cipherSize = size - kGcmTagSize;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    LOG_ERROR("Crypto::AesGcmDecrypt(): error from EVP_CIPHER_CTX_new() %s", Crypto::OpenSslErrorText().c_str());
    return Status::FAIL;
  }
  std::vector<unsigned char> plain(cipherSize);
  unsigned char tag[kGcmTagSize];
  std::memcpy(tag, sealed + cipherSize, sizeof(tag));
  int length = 0, finalLength = 0;
  Status status = Status::OK;
  if (EVP_DecryptInit_ex(ctx.get(), Aes128Gcm(), nullptr, nullptr, nullptr) != 1)
    status = GcmStepFailed("Crypto::AesGcmDecrypt(): error from EVP_DecryptInit_ex() %s");
  else if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmIvSize), nullptr) != 1)
    status = GcmStepFailed("Crypto::AesGcmDecrypt(): error from EVP_CIPHER_CTX_ctrl(EVP_CTRL_GCM_SET_IVLEN) %s");
  else if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1)
    status = GcmStepFailed("Crypto::AesGcmDecrypt(): error from EVP_DecryptInit_ex() %s");
  else if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    status = GcmStepFailed("Crypto::AesGcmDecrypt(): error from EVP_CIPHER_CTX_set_padding() %s");
  else if (cipherSize &&
           EVP_DecryptUpdate(ctx.get(), plain.data(), &length, sealed, static_cast<int>(cipherSize)) != 1)
    status = GcmStepFailed("Crypto::AesGcmDecrypt(): error from EVP_DecryptUpdate() %s");
  else if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) != 1)
    status = GcmStepFailed("Crypto::AesGcmDecrypt(): error from EVP_CIPHER_CTX_ctrl(EVP_CTRL_GCM_SET_TAG) %s");
  else if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &finalLength) != 1)
    status = GcmStepFailed("Crypto::AesGcmDecrypt(): error from EVP_DecryptFinal_ex() %s");
  if (status != Status::OK) {
    // Plaintext of a frame whose tag did not verify never leaves, not even in freed memory.
    if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    return status;
  }
  out.swap(plain);
  return Status::OK;
}

std::string Crypto::OpenSslErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

namespace {
// SHA-256 fetched once: initialising a digest context from the legacy EVP_sha256() handle looks
// the implementation up again on every call, which costs more than the hashing of a key's pads.
const EVP_MD* Sha256() {
  // Initialised once even when threads race, and kept for the life of the process. A failed fetch
  // leaves null here, which callers report as FAIL.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

constexpr size_t kHmacBlock = 64;

// The inner and outer pads of an HMAC-SHA-256 key (one block each): keys longer than one block
// are hashed first, shorter ones zero-padded. False when hashing a long key fails.
bool MakePads(const unsigned char* key, size_t size, const EVP_MD* sha256, unsigned char* inner, unsigned char* outer) {
  if (size > kHmacBlock) {
    unsigned char block[Crypto::kSha256Size];
    unsigned int length = 0;
    const bool ok = EVP_Digest(key, size, block, &length, sha256, nullptr) == 1;
    if (ok) MakePads(block, sizeof block, sha256, inner, outer);
    OPENSSL_cleanse(block, sizeof block);
    return ok;
  }
  // Straight from the key: no copy of it is left to wipe.
  std::memset(inner, 0x36, kHmacBlock);
  std::memset(outer, 0x5c, kHmacBlock);
  for (size_t i = 0; i < size; ++i) {
    inner[i] ^= key[i];
    outer[i] ^= key[i];
  }
  return true;
}

// The context a message is hashed in: a copy of a key's pad state, used only within one
// Compute, so one per thread serves every key.
evp_md_ctx_st* ThreadScratch() {
  struct Holder {
    ~Holder() { EVP_MD_CTX_free(ctx); }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  };
  // Made on a thread's first call and freed when the thread ends. It still holds the last
  // message's state, so users must begin with a copy or an init, and it is null if allocation
  // failed.
  thread_local Holder holder;
  return holder.ctx;
}
}  // namespace

void HmacSha256Key::Release::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

HmacSha256Key::HmacSha256Key() = default;

HmacSha256Key::~HmacSha256Key() = default;

// Compute tests mSet before it touches the contexts, so calling it after this gives FAIL.
void HmacSha256Key::Clear() {
  mSet = false;
  mInner.reset();
  mOuter.reset();
}

Status HmacSha256Key::SetKey(const unsigned char* key, size_t size) {
  // Cleared first so that any failure below leaves the key unset, even if an earlier one was in
  // place.
  mSet = false;
  // Made on first use: many keys are declared and never set.
  if (!mInner) mInner.reset(EVP_MD_CTX_new());
  if (!mOuter) mOuter.reset(EVP_MD_CTX_new());
  const EVP_MD* sha256 = Sha256();
  // A null key with size zero is accepted and means the empty key.
  if (!mInner || !mOuter || !sha256 || (size && !key)) return Status::FAIL;
  unsigned char inner[kHmacBlock];
  unsigned char outer[kHmacBlock];
  // Each pad fills exactly one hash block, so its compression is done here and not repeated per
  // message. The init calls also reset contexts left from an earlier key.
  const bool ok = MakePads(key, size, sha256, inner, outer) &&
                  EVP_DigestInit_ex2(mInner.get(), sha256, nullptr) == 1 &&
                  EVP_DigestUpdate(mInner.get(), inner, kHmacBlock) == 1 &&
                  EVP_DigestInit_ex2(mOuter.get(), sha256, nullptr) == 1 &&
                  EVP_DigestUpdate(mOuter.get(), outer, kHmacBlock) == 1;
  // Either pad gives the key back by XOR with its constant, so both are wiped whether or not the
  // steps succeeded.
  OPENSSL_cleanse(inner, sizeof inner);
  OPENSSL_cleanse(outer, sizeof outer);
  mSet = ok;
  return ok ? Status::OK : Status::FAIL;
}

// |out| needs room for 32 bytes and is written only by the last step, after |data| has been
// consumed.
Status HmacSha256Key::Compute(const unsigned char* data, size_t size, unsigned char* out) {
  static const unsigned char kEmpty = 0;
  EVP_MD_CTX* scratch = ThreadScratch();
  if (!mSet || !out || (size && !data) || !scratch) return Status::FAIL;
  unsigned char digest[Crypto::kSha256Size];
  unsigned int length = 0;
  // Hashes the inner pad and message, then the outer pad and that digest. Working on copies leaves
  // the saved states ready for the next message.
  const bool ok = EVP_MD_CTX_copy_ex(scratch, mInner.get()) == 1 &&
                  EVP_DigestUpdate(scratch, size ? data : &kEmpty, size) == 1 &&
                  EVP_DigestFinal_ex(scratch, digest, &length) == 1 &&
                  EVP_MD_CTX_copy_ex(scratch, mOuter.get()) == 1 &&
                  EVP_DigestUpdate(scratch, digest, sizeof digest) == 1 &&
                  EVP_DigestFinal_ex(scratch, out, &length) == 1;
  return ok ? Status::OK : Status::FAIL;
}

Status HmacSha256Key::ComputeOnce(const unsigned char* key, size_t keySize, const unsigned char* data, size_t size,
                                  unsigned char* out) {
  EVP_MD_CTX* ctx = ThreadScratch();
  const EVP_MD* sha256 = Sha256();
  if (!ctx || !sha256 || !out || (keySize && !key) || (size && !data)) return Status::FAIL;
  // A short message goes to the digest behind its pad in one update, and the inner digest lands
  // behind the outer pad: each update call costs about as much as the block it hashes. Only the
  // bytes written are wiped.
  constexpr size_t kShortMessage = 64;
  struct {
    unsigned char inner[kHmacBlock + kShortMessage];
    unsigned char outer[kHmacBlock + Crypto::kSha256Size];
  } secret;
  const bool joined = size <= kShortMessage;
  if (joined && size > 0) std::memcpy(secret.inner + kHmacBlock, data, size);
  unsigned int length = 0;
  const bool ok = MakePads(key, keySize, sha256, secret.inner, secret.outer) &&
                  EVP_DigestInit_ex2(ctx, sha256, nullptr) == 1 &&
                  (joined ? EVP_DigestUpdate(ctx, secret.inner, kHmacBlock + size) == 1
                          : EVP_DigestUpdate(ctx, secret.inner, kHmacBlock) == 1 &&
                                EVP_DigestUpdate(ctx, data, size) == 1) &&
                  EVP_DigestFinal_ex(ctx, secret.outer + kHmacBlock, &length) == 1 &&
                  EVP_DigestInit_ex2(ctx, sha256, nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, secret.outer, sizeof secret.outer) == 1 &&
                  EVP_DigestFinal_ex(ctx, out, &length) == 1;
  // The C library's wipe: it clears these few blocks with wide stores (OpenSSL's goes a word at
  // a time), and is not optimised away either.
  explicit_bzero(secret.inner, joined ? kHmacBlock + size : kHmacBlock);
  explicit_bzero(secret.outer, sizeof secret.outer);
  return ok ? Status::OK : Status::FAIL;
}

}  // namespace velto
