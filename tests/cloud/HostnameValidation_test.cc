/*
 * Pins down which hosts a TLS certificate is accepted for, in two layers. The first table hands
 * pattern and host strings straight to MatchCertificateName; the second issues certificates from a
 * test authority and passes them with a host to validate_hostname, which answers with a code
 * instead of a bool. The fixture also builds certificates with a NUL byte inside a name. Each
 * row's name is printed when it fails, so a new case is just a new row.
 */
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "cloud/WebSocket.h"
#include "support/TestCertificates.h"

namespace velto {
namespace {

using testing::CertificateSpec;
using testing::TestCertificates;

// A star stands for at least one character within the first label, on top of the text around it.
// So "ab*ba.b.c" needs five characters there, two before the star, one for it and two after; "aba"
// has three, and its middle "b" may not serve both prefix and suffix.
TEST(MatchCertificateName, Table) {
  const struct {
    const char* name;
    const char* pattern;
    const char* host;
    bool want;
  } cases[] = {
      {"exact", "stream.example.com", "stream.example.com", true},
      {"case ignored", "Stream.EXAMPLE.com", "stream.example.COM", true},
      {"trailing dot on host", "stream.example.com", "stream.example.com.", true},
      {"trailing dot on pattern", "stream.example.com.", "stream.example.com", true},
      {"different", "stream.example.com", "other.example.com", false},
      {"empty pattern", "", "a.b.c", false},
      {"empty host", "a.b.c", "", false},
      {"only dots", ".", ".", false},
      {"wildcard one label", "*.b.c", "a.b.c", true},
      {"wildcard case ignored", "*.B.c", "A.b.C", true},
      {"wildcard needs a label", "*.b.c", "b.c", false},
      {"wildcard covers one label only", "*.b.c", "a.a.b.c", false},
      {"wildcard never for IPv4", "*.0.0.1", "127.0.0.1", false},
      {"wildcard never for IPv6", "*.b.c", "::1", false},
      {"one dot after star is literal", "*.c", "b.c", false},
      {"one dot literal matches itself", "*.c", "*.c", true},
      {"xn-- label is literal", "xn--*.b.c", "xn--a.b.c", false},
      {"XN-- label is literal", "XN--*.b.c", "xn--a.b.c", false},
      {"star outside first label is literal", "a.*.c", "a.b.c", false},
      {"prefix before star", "f*.b.c", "fo.b.c", true},
      {"star matches at least one char", "f*.b.c", "f.b.c", false},
      {"prefix must match", "f*.b.c", "go.b.c", false},
      {"suffix after star", "*o.b.c", "foo.b.c", true},
      {"suffix must match", "*o.b.c", "fox.b.c", false},
      {"prefix and suffix", "a*z.b.c", "abcz.b.c", true},
      {"prefix and suffix overlap refused", "ab*ba.b.c", "aba.b.c", false},
      {"host without dot", "*.b.c", "localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchCertificateName(c.pattern, c.host), c.want) << c.name;
}

class ValidateHostname : public ::testing::Test {
 protected:
  testing::X509Ptr Issue(const CertificateSpec& spec) { return mCa.Issue(spec).certificate; }

  // A certificate whose names carry a NUL: "good.example\0.evil.example".
  testing::X509Ptr IssueWithNul(bool inSubjectAltName) {
    // In the subjectAltName variant the common name is "good.example", which would match the
    // tested host by itself, so the expected 3 shows that the extension was looked at. In the
    // other variant it stays empty, leaving the entry added below as the common name.
    CertificateSpec spec;
    spec.withSubjectAltNames = false;
    spec.commonName = inSubjectAltName ? "good.example" : "";
    auto certificate = Issue(spec);
    static const char kName[] = "good.example\0.evil.example";
    // sizeof counts the inner NUL as well as the terminator, so this is 26; strlen would stop at
    // 12 and the NUL would never reach the certificate.
    const int length = sizeof(kName) - 1;
    if (inSubjectAltName) {
      GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
      GENERAL_NAME* name = GENERAL_NAME_new();
      ASN1_IA5STRING* text = ASN1_IA5STRING_new();
      ASN1_STRING_set(text, kName, length);
      // Ownership moves inward: the name takes the text and the stack takes the name, so the
      // single GENERAL_NAMES_free below releases all three. X509_add1_ext_i2d encodes the names
      // into the certificate and keeps no pointer to them.
      GENERAL_NAME_set0_value(name, GEN_DNS, text);
      sk_GENERAL_NAME_push(names, name);
      X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
      GENERAL_NAMES_free(names);
    } else {
      X509_NAME_add_entry_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, V_ASN1_IA5STRING,
                                 reinterpret_cast<const unsigned char*>(kName), length, -1, 0);
    }
    return certificate;
  }

  TestCertificates mCa;
};

TEST_F(ValidateHostname, Table) {
  CertificateSpec sanOnly;
  sanOnly.commonName = "cn.example.com";
  sanOnly.dnsNames = {"first.example.com", "*.stream.example.com"};
  sanOnly.ipAddresses = {};

  CertificateSpec ipOnlySan;  // the extension is there but has no DNS entry
  ipOnlySan.commonName = "stream.example.com";
  ipOnlySan.dnsNames = {};
  ipOnlySan.ipAddresses = {"127.0.0.1"};

  CertificateSpec addresses;  // a service reached by address
  addresses.commonName = "10.0.0.7";
  addresses.dnsNames = {"*.0.0.7", "10.0.0.8"};
  addresses.ipAddresses = {"10.0.0.7", "fd00::1"};

  CertificateSpec cnOnly;
  cnOnly.commonName = "*.example.com";
  cnOnly.withSubjectAltNames = false;

  CertificateSpec noNames;
  noNames.commonName = "";
  noNames.withSubjectAltNames = false;

  // These owners must outlive the table below, which holds raw pointers to their certificates.
  auto san = Issue(sanOnly);
  auto ipSan = Issue(ipOnlySan);
  auto cn = Issue(cnOnly);
  auto byAddress = Issue(addresses);
  auto none = Issue(noNames);
  auto nulInSan = IssueWithNul(true);
  auto nulInCn = IssueWithNul(false);

  const struct {
    const char* name;
    const char* host;
    X509* certificate;
    // 0 is a match and 1 a mismatch; 3 means a NUL inside a name, and 4 that the host, the
    // certificate or a common name to compare with is absent.
    int want;
  } cases[] = {
      {"first DNS name", "first.example.com", san.get(), 0},
      {"wildcard DNS name", "eu.stream.example.com", san.get(), 0},
      {"common name ignored beside DNS names", "cn.example.com", san.get(), 1},
      {"no DNS entry: no match even if the CN would", "stream.example.com", ipSan.get(), 1},
      {"IPv4 host in the IP entries", "127.0.0.1", ipSan.get(), 0},
      {"IPv4 host among several entries", "10.0.0.7", byAddress.get(), 0},
      {"IPv6 host in the IP entries", "fd00::1", byAddress.get(), 0},
      {"IPv6 host written another way", "fd00:0::0001", byAddress.get(), 0},
      {"IPv4 host not in the IP entries", "10.0.0.9", byAddress.get(), 1},
      {"DNS entry spelling an address does not count", "10.0.0.8", byAddress.get(), 1},
      {"wildcard DNS entry never for an address", "1.0.0.7", byAddress.get(), 1},
      {"address without IP entries", "127.0.0.1", san.get(), 1},
      {"common name without extension", "hub.example.com", cn.get(), 0},
      {"common name mismatch", "hub.other.com", cn.get(), 1},
      {"no common name", "hub.example.com", none.get(), 4},
      {"NUL inside a DNS name", "good.example", nulInSan.get(), 3},
      {"NUL inside the common name", "good.example", nulInCn.get(), 3},
      {"no host", nullptr, san.get(), 4},
      {"no certificate", "first.example.com", nullptr, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_hostname(c.host, c.certificate), c.want) << c.name;
}

}  // namespace
}  // namespace velto
