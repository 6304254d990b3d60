#include "softhub/SoftHubHttps.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstdio>

#include "core/Certificates.h"
#include "core/SecretMask.h"
#include "core/StopFlag.h"
#include "core/VerifiedHttps.h"

namespace velto {

namespace {

// libcurl SSL context callback: the service is trusted only through the hub's own root bundle.
CURLcode SSLContextFunction(CURL* /*handle*/, void* sslContext, void* /*userData*/) {
  // The store still belongs to the SSL context and must not be freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (Certificates::LoadInto(store) != Status::OK) {
    fprintf(stderr, "SSLContextFunction(): X509_STORE_add_cert failed...\n");
    // Any code but CURLE_OK makes libcurl give up the connection, so a bundle that fails to load
    // ends the request instead of weakening the check.
    return CURLE_FAILED_INIT;
  }
  return CURLE_OK;
}

CURL* Handle(void* handle) { return static_cast<CURL*>(handle); }

}  // namespace

SoftHubHttps::SoftHubHttps() : SoftHubHttps(Limits()) {}

// Appends the received bytes to the response body; a body past the cap ends the transfer
// (libcurl then reports a write error).
struct SoftHubHttpsCallbacks {
static size_t OnBody(char* data, size_t size, size_t count, void* self) {
  auto* https = static_cast<SoftHubHttps*>(self);
  const size_t total = size * count;
  // Comparing with the room left avoids an overflowing sum, and the difference cannot wrap because
  // the payload never grows past the cap. With a cap of 1048576 and 1048000 bytes held, 576 more
  // are accepted and 577 are refused.
  if (total > https->mMaxBodyBytes - https->mPayload.size()) {
    fprintf(stderr, "SoftHubHttps::OnBody(): response body larger than %u bytes, transfer ended\n",
            static_cast<unsigned>(https->mMaxBodyBytes));
    return 0;
  }
  https->mPayload.append(data, total);
  return total;
}

// Called often during a transfer and about once a second while it waits: a raised stop flag
// aborts it.
static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const StopFlag* stop = static_cast<SoftHubHttps*>(self)->mStop;
  // A nonzero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, the same code
  // Perform returns when the flag was up beforehand.
  return stop != nullptr && stop->IsRaised() ? 1 : 0;
}
};

SoftHubHttps::SoftHubHttps(const Limits& limits) : mMaxBodyBytes(limits.maxBodyBytes) {
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return;
  mHandle = handle;
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &SoftHubHttpsCallbacks::OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &SoftHubHttpsCallbacks::OnProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  // Keys and the association travel here: never over plain HTTP, not even after a redirect.
  VerifiedHttps::SetOptions(handle);
  // Its own bundle callback, which also says so on stderr when the bundle is unusable.
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, SSLContextFunction);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedTimeSeconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, limits.totalTimeoutSeconds);
}

SoftHubHttps::~SoftHubHttps() {
  if (mHandle != nullptr) curl_easy_cleanup(Handle(mHandle));
}

int SoftHubHttps::Perform(const std::string& url) {
  // Clearing also gives every request the full body allowance, since OnBody counts what is already
  // held.
  mPayload.clear();
  mResponseCode = 0;
  if (mStop != nullptr && mStop->IsRaised()) return CURLE_ABORTED_BY_CALLBACK;
  curl_easy_setopt(Handle(mHandle), CURLOPT_URL, url.c_str());
  const CURLcode result = curl_easy_perform(Handle(mHandle));
  // Read after failures too; the status stays 0 when no response arrived.
  curl_easy_getinfo(Handle(mHandle), CURLINFO_RESPONSE_CODE, &mResponseCode);
  return static_cast<int>(result);
}

int SoftHubHttps::Get(const std::string& url) {
  if (mHandle == nullptr) return CURLE_FAILED_INIT;
  curl_easy_setopt(Handle(mHandle), CURLOPT_HTTPHEADER, nullptr);
  // Switches the handle back from a preceding Post, whose method would otherwise stick.
  curl_easy_setopt(Handle(mHandle), CURLOPT_HTTPGET, 1L);
  return Perform(url);
}

int SoftHubHttps::Post(const std::string& url, const std::string& contentType, const std::string& body) {
  if (mHandle == nullptr) return CURLE_FAILED_INIT;
  const std::string header = "Content-Type: " + contentType;
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  if (headers == nullptr) return CURLE_OUT_OF_MEMORY;
  curl_easy_setopt(Handle(mHandle), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(Handle(mHandle), CURLOPT_POST, 1L);
  // The size must be set before COPYPOSTFIELDS, which copies that many bytes at once; without it
  // libcurl would stop at the first zero byte.
  curl_easy_setopt(Handle(mHandle), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(Handle(mHandle), CURLOPT_COPYPOSTFIELDS, body.c_str());
  const int result = Perform(url);
  // The handle keeps only a pointer to the list, so it is detached before the list is freed.
  curl_easy_setopt(Handle(mHandle), CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  return result;
}

const char* SoftHubHttps::ErrorText(int code) { return curl_easy_strerror(static_cast<CURLcode>(code)); }

std::string SoftHubHttps::Escape(const std::string& segment) const {
  if (mHandle == nullptr) return std::string();
  // Slashes are encoded too, so "a/b" becomes "a%2Fb" and remains one segment. The buffer is
  // libcurl's and goes back through curl_free.
  char* escaped = curl_easy_escape(Handle(mHandle), segment.data(), static_cast<int>(segment.size()));
  if (escaped == nullptr) return std::string();
  std::string result(escaped);
  curl_free(escaped);
  return result;
}

std::string SoftHubHttps::MaskSecrets(const std::string& text) { return SecretMask::MaskJsonText(text); }

}  // namespace velto
