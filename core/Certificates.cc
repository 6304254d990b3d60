/*
 * Picks the PEM root bundle, from an override file or the embedded array, and loads it into an
 * OpenSSL store. LoadInto fetches the text afresh on each call, then parses it from memory and
 * adds one certificate at a time.
 */
#include "core/Certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "core/Endpoints.h"
#include "core/Logger.h"

namespace velto {

extern const unsigned char kEmbeddedRootBundle[];
extern const std::size_t kEmbeddedRootBundleSize;

namespace Certificates {

std::string GetSynodRootCA() {
  const std::string path = Endpoints::GetEnv("TAVLO_CA_FILE");
  if (path.empty()) return std::string(reinterpret_cast<const char*>(kEmbeddedRootBundle), kEmbeddedRootBundleSize);
  std::ifstream file(path);
  if (!file) {
    LOG_ERROR("Certificates::GetSynodRootCA(%s): unable to read TAVLO_CA_FILE", path.c_str());
    // There is no fallback to the embedded bundle: with this empty text LoadInto adds nothing and
    // returns FAIL.
    return std::string();
  }
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string GetOTARootCA() { return GetSynodRootCA(); }

Status LoadInto(X509_STORE* store) {
  if (store == nullptr) return Status::INVALID_PARAM;
  const std::string pem = GetSynodRootCA();
  // The BIO reads the string's own buffer without copying it, so pem must outlive the BIO.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Status::FAIL;
  int added = 0;
  while (true) {
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (certificate == nullptr) break;
    if (X509_STORE_add_cert(store, certificate) == 1) ++added;
    // A successful add takes the store's own reference, so ours is released either way.
    X509_free(certificate);
  }
  ERR_clear_error();  // the end of the bundle reads as a "no start line" error
  BIO_free(bio);
  if (added == 0) {
    LOG_ERROR("Certificates::LoadInto(): no certificate in the root bundle");
    return Status::FAIL;
  }
  LOG_DEBUG("Certificates::LoadInto(): %d certificates", added);
  return Status::OK;
}

}  // namespace Certificates
}  // namespace velto
