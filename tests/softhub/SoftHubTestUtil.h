#pragma once

#include <dirent.h>
#include <json-c/json.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Temporary setup directories and key fixtures for the association store tests. Keys are made
// at run time with OpenSSL directly (not through the code under test) and never leave the
// temporary directory.
namespace velto {
namespace testing {

inline void RemoveTree(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") RemoveTree(path + "/" + name);
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// A fresh directory under TMPDIR, removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/softhub_test.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) mPath = buffer.data();
  }
  ~TempDir() {
    if (!mPath.empty()) RemoveTree(mPath);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory with a trailing "/", the form the store expects.
  std::string Dir() const { return mPath + "/"; }
  std::string Path(const std::string& name) const { return mPath + "/" + name; }

 private:
  std::string mPath;
};

inline bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

inline unsigned Mode(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << data;
}

inline std::string BioString(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// Sets an environment variable for the life of the object, then puts the old state back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : mName(name) {
    const char* old = std::getenv(name);
    mHadOld = old != nullptr;
    if (mHadOld) mOld = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (mHadOld) {
      setenv(mName, mOld.c_str(), 1);
    } else {
      unsetenv(mName);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* mName;
  std::string mOld;
  bool mHadOld = false;
};

// PEM texts of a fresh key made with OpenSSL's own high-level calls.
struct PemKey {
  std::string publicPem;
  std::string privatePem;  // traditional "EC PRIVATE KEY" form
};

inline PemKey MakePemKey(const char* type = "EC", const char* curve = "P-256") {
  PemKey result;
  EVP_PKEY* key = std::string(type) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)
                                            : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  if (key == nullptr) return result;
  BIO* pub = BIO_new(BIO_s_mem());
  BIO* priv = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(pub, key);
  PEM_write_bio_PrivateKey_traditional(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  result.publicPem = BioString(pub);
  result.privatePem = BioString(priv);
  BIO_free(pub);
  BIO_free(priv);
  EVP_PKEY_free(key);
  return result;
}

// Writes a complete, loadable setup directory: own key pair, server key and the four text files.
inline void WriteAssociatedDir(const TempDir& dir) {
  const PemKey own = MakePemKey();
  const PemKey server = MakePemKey();
  WriteFile(dir.Path("softHubPublic.pem"), own.publicPem);
  WriteFile(dir.Path("softHubPrivate.pem"), own.privatePem);
  WriteFile(dir.Path("serverPublic.pem"), server.publicPem);
  WriteFile(dir.Path("association.id"), "assoc-1");
  WriteFile(dir.Path("device.id"), "00112233445566778899aabbccddeeff");
  WriteFile(dir.Path("account.id"), "account-7");
  WriteFile(dir.Path("synod.host"), "synod.example.test");
}

// JSON documents the simulator answers with, released when the pointer goes.
struct JsonDeleter {
  void operator()(json_object* object) const { json_object_put(object); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

// The value under |key| as text; "" when absent.
inline std::string JsonString(json_object* object, const char* key) {
  json_object* value = nullptr;
  if (object == nullptr || !json_object_object_get_ex(object, key, &value)) return "";
  return json_object_get_string(value);
}

}  // namespace testing
}  // namespace velto
