// Feeds arbitrary certificate names and host names to the host-name check, and arbitrary DER
// to validate_hostname as a server certificate. Beyond "no crash": a pattern without "*" matches
// exactly the names equal to it (ignoring case and one trailing dot), and a wildcard never
// vouches for a numeric address.
#include <arpa/inet.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/WebSocket.h"

namespace {

std::string WithoutTrailingDot(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

bool IsAddress(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // "pattern\nhost": the two names; the whole input is also tried as a DER certificate.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t split = text.find('\n');
  const std::string pattern = text.substr(0, split);
  const std::string host = split == std::string::npos ? std::string() : text.substr(split + 1);

  const bool match = velto::MatchCertificateName(pattern, host);
  const std::string a = WithoutTrailingDot(pattern);
  const std::string b = WithoutTrailingDot(host);
  if (pattern.find('*') == std::string::npos) {
    bool equal = !a.empty() && a.size() == b.size();
    for (size_t i = 0; equal && i < a.size(); ++i)
      equal = tolower(static_cast<unsigned char>(a[i])) == tolower(static_cast<unsigned char>(b[i]));
    if (match != equal) abort();
  } else if (match && IsAddress(b)) {
    abort();
  }

  const unsigned char* cursor = data;
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(size));
  if (certificate != nullptr) {
    const int result = velto::validate_hostname(host.c_str(), certificate);
    if (result != 0 && result != 1 && result != 3 && result != 4) abort();
    X509_free(certificate);
  }
  return 0;
}
