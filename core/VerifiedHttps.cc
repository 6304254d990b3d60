/*
 * SetOptions only registers LoadRootBundle; libcurl calls it later, when it has made a
 * connection's TLS context and before the handshake, so a failure to load the roots ends the
 * transfer, not the setup.
 */
#include "core/VerifiedHttps.h"

#include <openssl/ssl.h>

#include "core/Certificates.h"

namespace velto {
namespace VerifiedHttps {

CURLcode LoadRootBundle(CURL* /*easy*/, void* sslContext, void* /*user*/) {
  // No trusted root at all (an unreadable TAVLO_CA_FILE): nothing could be verified.
  if (Certificates::LoadInto(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext))) != Status::OK)
    return CURLE_FAILED_INIT;
  return CURLE_OK;
}

void SetOptions(CURL* easy) {
  // Without this, libcurl may use SIGALRM to time out name lookups, and signals affect the whole
  // multithreaded process.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &LoadRootBundle);
}

}  // namespace VerifiedHttps
}  // namespace velto
