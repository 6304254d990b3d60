// Matching of a server certificate's names against the host the hub meant to reach.

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <cctype>
#include <cstring>

#include "cloud/WebSocket.h"

namespace velto {
namespace {

enum HostnameResult { MATCH_FOUND = 0, MATCH_NOT_FOUND = 1, MALFORMED_CERTIFICATE = 3, NAME_ERROR = 4 };

// Byte by byte: a NUL inside either text must not end the comparison early.
bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool IsIpAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// A certificate text with a NUL inside could make "good.com\0.evil.com" pass as "good.com".
bool HasEmbeddedNul(const ASN1_STRING* text) {
  const unsigned char* data = ASN1_STRING_get0_data(text);
  int length = ASN1_STRING_length(text);
  return data == nullptr || length < 0 || memchr(data, 0, static_cast<size_t>(length)) != nullptr;
}

std::string ToString(const ASN1_STRING* text) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<size_t>(ASN1_STRING_length(text)));
}

}  // namespace

bool MatchCertificateName(const std::string& patternIn, const std::string& hostnameIn) {
  if (patternIn.empty() || hostnameIn.empty()) return false;
  std::string pattern = patternIn;
  std::string hostname = hostnameIn;
  if (pattern.back() == '.') pattern.pop_back();
  if (hostname.back() == '.') hostname.pop_back();
  if (pattern.empty() || hostname.empty()) return false;

  const size_t star = pattern.find('*');
  if (star == std::string::npos) return EqualsIgnoringCase(pattern, hostname);

  // A wildcard certificate never vouches for a numeric address.
  if (IsIpAddress(hostname)) return false;

  const size_t patternDot = pattern.find('.');
  const size_t secondDot = patternDot == std::string::npos ? std::string::npos : pattern.find('.', patternDot + 1);
  // Only a "*" in the first label of a name with at least two dots (so "*.com" can't cover a
  // whole top-level domain), and never inside an internationalised label.
  const bool honoured = secondDot != std::string::npos && star < patternDot &&
                        strncasecmp(pattern.c_str(), "xn--", 4) != 0;
  if (!honoured) return EqualsIgnoringCase(pattern, hostname);

  const size_t hostDot = hostname.find('.');
  if (hostDot == std::string::npos) return false;
  if (!EqualsIgnoringCase(pattern.substr(patternDot), hostname.substr(hostDot))) return false;
  // The first label of the host must hold the fixed text around "*" plus at least one more
  // character for the "*" itself.
  if (hostDot < patternDot) return false;
  const std::string prefix = pattern.substr(0, star);
  const std::string suffix = pattern.substr(star + 1, patternDot - star - 1);
  return EqualsIgnoringCase(prefix, hostname.substr(0, prefix.size())) &&
         EqualsIgnoringCase(suffix, hostname.substr(hostDot - suffix.size(), suffix.size()));
}

int validate_hostname(const char* hostname, const X509* certificate) {
  if (hostname == nullptr || certificate == nullptr) return NAME_ERROR;

  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr && IsIpAddress(hostname)) {
    // A numeric host is vouched for by the certificate's IP address entries only (compared as
    // addresses, so "::1" and "0:0::1" are one); a DNS entry, wildcard or not, never names it.
    GENERAL_NAMES_free(names);
    const int found = X509_check_ip_asc(const_cast<X509*>(certificate), hostname, 0);
    return found == 1 ? MATCH_FOUND : found == 0 ? MATCH_NOT_FOUND : NAME_ERROR;
  }
  if (names != nullptr) {
    int result = MATCH_NOT_FOUND;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name == nullptr || name->type != GEN_DNS) continue;
      if (HasEmbeddedNul(name->d.dNSName)) {
        result = MALFORMED_CERTIFICATE;
        break;
      }
      if (MatchCertificateName(ToString(name->d.dNSName), hostname)) {
        result = MATCH_FOUND;
        break;
      }
    }
    GENERAL_NAMES_free(names);
    return result;
  }

  const X509_NAME* subject = X509_get_subject_name(certificate);
  if (subject == nullptr) return NAME_ERROR;
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return NAME_ERROR;
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, index);
  if (entry == nullptr) return NAME_ERROR;
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  if (data == nullptr) return NAME_ERROR;
  if (HasEmbeddedNul(data)) return MALFORMED_CERTIFICATE;
  return MatchCertificateName(ToString(data), hostname) ? MATCH_FOUND : MATCH_NOT_FOUND;
}

}  // namespace velto
