#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Test PKI made at test time: a root CA and server certificates with chosen names and validity,
// all with fresh P-256 keys that never leave the process (only the CA certificate is written,
// for TAVLO_CA_FILE). Header-only so benchmarks can use it without the gtest support library.
namespace velto {
namespace testing {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// What a server certificate says about itself.
struct CertificateSpec {
  std::string commonName = "localhost";
  // Subject alternative names; with |withSubjectAltNames| false the extension is left out and
  // only the common name names the server.
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipAddresses = {"127.0.0.1"};
  bool withSubjectAltNames = true;
  // Validity relative to now, in seconds.
  long notBeforeOffset = -3600;
  long notAfterOffset = 24 * 3600;
};

struct ServerCredentials {
  PkeyPtr key;
  X509Ptr certificate;
};

inline PkeyPtr GenerateTestKey() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

inline bool AddTestExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

inline void SetRandomSerial(X509* certificate) {
  unsigned char bytes[8];
  RAND_bytes(bytes, sizeof(bytes));
  bytes[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(bytes, sizeof(bytes), nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
  BN_free(number);
}

// A root CA; Issue() makes server certificates signed by it.
class TestCertificates {
 public:
  explicit TestCertificates(const std::string& name = "Tavlo Test Root CA") : mKey(GenerateTestKey()) {
    mCertificate.reset(X509_new());
    X509* certificate = mCertificate.get();
    X509_set_version(certificate, 2);
    SetRandomSerial(certificate);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 7 * 24 * 3600);
    X509_NAME* subject = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(certificate, subject);
    X509_set_pubkey(certificate, mKey.get());
    AddTestExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
    AddTestExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddTestExtension(certificate, certificate, NID_subject_key_identifier, "hash");
    X509_sign(certificate, mKey.get(), EVP_sha256());
  }

  ~TestCertificates() { RemoveCaFile(); }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  X509* Certificate() const { return mCertificate.get(); }

  std::string CertificatePem() const { return ToPem(mCertificate.get()); }

  ServerCredentials Issue(const CertificateSpec& spec = CertificateSpec()) const {
    ServerCredentials out;
    out.key = GenerateTestKey();
    out.certificate.reset(X509_new());
    X509* certificate = out.certificate.get();
    X509_set_version(certificate, 2);
    SetRandomSerial(certificate);
    X509_gmtime_adj(X509_getm_notBefore(certificate), spec.notBeforeOffset);
    X509_gmtime_adj(X509_getm_notAfter(certificate), spec.notAfterOffset);
    if (!spec.commonName.empty())
      X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(certificate, X509_get_subject_name(mCertificate.get()));
    X509_set_pubkey(certificate, out.key.get());
    AddTestExtension(certificate, mCertificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddTestExtension(certificate, mCertificate.get(), NID_ext_key_usage, "serverAuth");
    AddTestExtension(certificate, mCertificate.get(), NID_authority_key_identifier, "keyid:always");
    if (spec.withSubjectAltNames) {
      std::string names;
      for (const auto& dns : spec.dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
      for (const auto& ip : spec.ipAddresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
      if (!names.empty()) AddTestExtension(certificate, mCertificate.get(), NID_subject_alt_name, names.c_str());
    }
    X509_sign(certificate, mKey.get(), EVP_sha256());
    return out;
  }

  // Writes the CA certificate (never a key) to a fresh private temp dir; the file goes away
  // with this object. Returns the path, "" on failure.
  std::string WriteCaFile() {
    RemoveCaFile();
    char pattern[] = "/tmp/tavlo-ca-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return std::string();
    mDirectory = pattern;
    mPath = mDirectory + "/ca.pem";
    FILE* file = fopen(mPath.c_str(), "w");
    if (file == nullptr) return std::string();
    const std::string pem = CertificatePem();
    const bool written = fwrite(pem.data(), 1, pem.size(), file) == pem.size();
    fclose(file);
    return written ? mPath : std::string();
  }

  static std::string ToPem(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    return pem;
  }

 private:
  void RemoveCaFile() {
    if (!mPath.empty()) unlink(mPath.c_str());
    if (!mDirectory.empty()) rmdir(mDirectory.c_str());
    mPath.clear();
    mDirectory.clear();
  }

  PkeyPtr mKey;
  X509Ptr mCertificate;
  std::string mDirectory;
  std::string mPath;
};

// Points TAVLO_CA_FILE at |path| for its lifetime (set it before creating the sockets that
// load the bundle, while no other thread runs).
class ScopedCaFile {
 public:
  explicit ScopedCaFile(const std::string& path) {
    const char* previous = getenv("TAVLO_CA_FILE");
    mHadPrevious = previous != nullptr;
    if (mHadPrevious) mPrevious = previous;
    setenv("TAVLO_CA_FILE", path.c_str(), 1);
  }
  ~ScopedCaFile() {
    if (mHadPrevious)
      setenv("TAVLO_CA_FILE", mPrevious.c_str(), 1);
    else
      unsetenv("TAVLO_CA_FILE");
  }
  ScopedCaFile(const ScopedCaFile&) = delete;
  ScopedCaFile& operator=(const ScopedCaFile&) = delete;

 private:
  bool mHadPrevious = false;
  std::string mPrevious;
};

}  // namespace testing
}  // namespace velto
