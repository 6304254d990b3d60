#include "softhub/SoftHubSetup.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "core/Endpoints.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "softhub/EcP256.h"
#include "softhub/SoftHubHttps.h"

namespace velto {

namespace {

// Root authenticator record: signer key id (2 bytes, little-endian), 4 bytes not interpreted,
// the P-256 public key X||Y that signs the service's authenticator certificates. A public trust
// anchor; TAVLO_ROOT_AUTHENTICATOR replaces it for other deployments and tests. The built-in
// key is a placeholder until the production service's root key is known: nothing signs with it.
const char kRootAuthenticatorHex[] =
    "010000000000"
    "165bac9e80f7db90119e605351113d063253722dfa163b339610e890d508edc0"
    "23c29e95952912374ee3fd3b81858e1c7f4a7819b0a8f0345e06f15efd5df073";
constexpr size_t kRootAuthenticatorSize = 70;

// Signer key ids the service may present, inclusive, per service (0 production, 1 any other
// environment). TAVLO_SIGNER_RANGE replaces the range of the selected service.
struct SignerRange {
  unsigned low;
  unsigned high;
};
const SignerRange kSignerRanges[] = {{0x0001, 0x000F}, {0x8001, 0x800F}};

// Layout of the association data.
constexpr size_t kAssociationDataSize = 406;
constexpr size_t kAuthenticatorCert = 0;      // 80 bytes
constexpr size_t kAuthenticatorSignerId = 12;
constexpr size_t kAuthenticatorKey = 16;
constexpr size_t kAuthenticatorCertSize = 80;
constexpr size_t kAuthenticatorCertSignature = 80;  // by the server authenticator key
constexpr size_t kServerAuthenticatorCert = 144;    // 70 bytes
constexpr size_t kServerAuthenticatorCertSize = 70;
constexpr size_t kServerAuthenticatorKey = 150;
constexpr size_t kServerAuthenticatorCertSignature = 214;  // by the root key
constexpr size_t kServerKey = 278;
constexpr size_t kServerKeySignature = 342;  // by the authenticator key
constexpr size_t kRootSignerId = 0;
constexpr size_t kRootKey = 6;

const mode_t kSecretFileMode = 0600;
const mode_t kPlainFileMode = 0666;  // less the process umask
const unsigned kDirectoryMode = 0700;

struct JsonDeleter {
  void operator()(json_object* object) const { json_object_put(object); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

// The "version" the service expects for each hub type.
int VersionForHubType(int hubType) {
  switch (hubType) {
    case SoftHubSetup::STANDALONE_CONSUMER:
    case SoftHubSetup::STANDALONE_ENTERPRISE:
      return 1;
    case SoftHubSetup::ENTERPRISE:
      return 3;
    case SoftHubSetup::SELF_AWARE_CONSUMER:
    case SoftHubSetup::SELF_AWARE_ENTERPRISE:
      return 100;
    default:
      return 2;
  }
}

// The string member |key| of |object|, if it is one.
bool GetString(json_object* object, const char* key, std::string& out) {
  json_object* value = nullptr;
  if (object == nullptr || !json_object_is_type(object, json_type_object) ||
      !json_object_object_get_ex(object, key, &value) || !json_object_is_type(value, json_type_string))
    return false;
  out.assign(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& out, int& state) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file) {
    state = static_cast<int>(file.rdstate());
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) {
    state = static_cast<int>(file.rdstate());
    return false;
  }
  out = text.str();
  return true;
}

// A file written next to its final path; Commit() renames it into place, so a crash or a full
// disk leaves either the old or the new content, never a torn file. Unlinked unless committed.
class StagedFile {
 public:
  explicit StagedFile(const std::string& path) : mPath(path) {}
  ~StagedFile() {
    if (!mTempPath.empty()) unlink(mTempPath.c_str());
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Writes |data|; secret files get exactly 0600 whatever the umask. 0 or an errno value.
  int Write(const std::string& data, mode_t mode, bool sync) {
    static std::atomic<unsigned> sCounter{0};
    mTempPath = mPath + ".tmp" + std::to_string(getpid()) + "." + std::to_string(sCounter++);
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(mTempPath.c_str(), flags, mode);
    if (fd < 0 && errno == EEXIST) {
      // Left by a save cut short by power loss; a board that boots the same way gets the same
      // pid again. The name is ours alone, so the stale file goes and the save goes on.
      unlink(mTempPath.c_str());
      fd = open(mTempPath.c_str(), flags, mode);
    }
    if (fd < 0) {
      const int error = errno;
      mTempPath.clear();
      return error;
    }
    int error = 0;
    if (mode == kSecretFileMode && fchmod(fd, kSecretFileMode) != 0) error = errno;
    size_t written = 0;
    while (error == 0 && written < data.size()) {
      const ssize_t n = write(fd, data.data() + written, data.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
      } else {
        written += static_cast<size_t>(n);
      }
    }
    if (error == 0 && sync && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    return error;
  }

  int Commit() {
    if (mTempPath.empty()) return EINVAL;
    if (rename(mTempPath.c_str(), mPath.c_str()) != 0) return errno;
    mTempPath.clear();
    return 0;
  }

 private:
  std::string mPath;
  std::string mTempPath;
};

int WriteFileAtomically(const std::string& path, const std::string& data, mode_t mode, bool sync) {
  StagedFile file(path);
  const int error = file.Write(data, mode, sync);
  return error != 0 ? error : file.Commit();
}

void SyncDirectory(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool ParseUnsigned16(const std::string& text, unsigned& out) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0xFFFF) return false;
  out = value;
  return true;
}

std::string Masked(const std::string& body) { return SoftHubHttps::MaskSecrets(body); }

}  // namespace

SoftHubSetup::SoftHubSetup(const std::string& directory, HubType hubType)
    : mDirectory(directory),
      mHubType(hubType),
      mPublicKeyPath(directory + "softHubPublic.pem"),
      mPrivateKeyPath(directory + "softHubPrivate.pem"),
      mServerPublicKeyPath(directory + "serverPublic.pem"),
      mAssociationIdPath(directory + "association.id"),
      mDeviceIdPath(directory + "device.id"),
      mAccountIdPath(directory + "account.id"),
      mSynodHostPath(directory + "synod.host"),
      mHubTypePath(directory + "hub.type"),
      mSynodTokenPath(directory + "synod.token"),
      mSessionInfoPath(directory + "session.info") {}

SoftHubSetup::~SoftHubSetup() {
  EVP_PKEY_free(mKeyPair);
  EVP_PKEY_free(mServerKey);
}

void SoftHubSetup::SetSleepFunction(std::function<void(unsigned seconds)> sleep) { mSleep = std::move(sleep); }

void SoftHubSetup::Sleep(unsigned seconds) {
  if (mSleep) {
    mSleep(seconds);
  } else if (seconds > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
}

Status SoftHubSetup::Load() {
  std::string text;
  int state = 0;

  if (!ReadWholeFile(mPublicKeyPath, text, state)) {
    fprintf(stderr, "SoftHubSetup::Load(): public key file %s not found\n", mPublicKeyPath.c_str());
    return Status::NOT_FOUND;
  }
  EcP256::KeyPtr key = EcP256::ReadPublicPem(text);
  if (!key) {
    fprintf(stderr, "SoftHubSetup::Load(): error reading public key %s\n", EcP256::ErrorText().c_str());
    return Status::FILE_IO_ERROR;
  }

  if (!ReadWholeFile(mPrivateKeyPath, text, state)) {
    fprintf(stderr, "SoftHubSetup::Load(): private key file %s not found\n", mPrivateKeyPath.c_str());
    return Status::NOT_FOUND;
  }
  key = EcP256::ReadPrivatePem(text);
  OPENSSL_cleanse(&text[0], text.size());
  if (!key) {
    fprintf(stderr, "SoftHubSetup::Load(): error reading private key %s\n", EcP256::ErrorText().c_str());
    return Status::FILE_IO_ERROR;
  }
  EVP_PKEY_free(mKeyPair);
  mKeyPair = key.release();

  if (!ReadWholeFile(mServerPublicKeyPath, text, state)) {
    fprintf(stderr, "SoftHubSetup::Load(): server public key file %s not found\n", mServerPublicKeyPath.c_str());
    return Status::NOT_FOUND;
  }
  key = EcP256::ReadPublicPem(text);
  if (!key) {
    fprintf(stderr, "SoftHubSetup::Load(): error reading server public key %s\n", EcP256::ErrorText().c_str());
    return Status::FILE_IO_ERROR;
  }
  EVP_PKEY_free(mServerKey);
  mServerKey = key.release();

  const struct {
    const std::string& path;
    std::string& value;
    const char* format;
  } textFiles[] = {
      {mAssociationIdPath, mAssociationId, "SoftHubSetup::Load(): association id file %s error %d\n"},
      {mDeviceIdPath, mDeviceId, "SoftHubSetup::Load(): device id file %s error %d\n"},
      {mAccountIdPath, mAccountId, "SoftHubSetup::Load(): account id file %s error %d\n"},
      {mSynodHostPath, mSynodHost, "SoftHubSetup::Load(): synod host file %s error %d\n"},
  };
  for (const auto& file : textFiles) {
    if (!ReadWholeFile(file.path, file.value, state)) {
      fprintf(stderr, file.format, file.path.c_str(), state);
      return Status::FILE_IO_ERROR;
    }
  }

  std::ifstream hubType(mHubTypePath, std::ios::in | std::ios::binary);
  if (!hubType) {
    fprintf(stdout, "SoftHubSetup::Load(): hub type file %s error %d, using hub type %d\n", mHubTypePath.c_str(),
            static_cast<int>(hubType.rdstate()), static_cast<int>(mHubType));
  } else {
    // An empty file keeps the constructor's type, like a missing one.
    char value = 0;
    if (hubType >> value) mHubType = static_cast<HubType>(static_cast<unsigned char>(value));
  }

  if (ReadWholeFile(mSynodTokenPath, text, state)) mSynodToken = text;

  std::ifstream session(mSessionInfoPath, std::ios::in | std::ios::binary);
  if (session) {
    mSessionInfo.assign(std::istreambuf_iterator<char>(session), std::istreambuf_iterator<char>());
  }
  return Status::OK;
}

Status SoftHubSetup::SaveData() {
  std::string publicPem, privatePem, serverPem;
  const bool havePublic = EcP256::WritePublicPem(mKeyPair, publicPem);
  const bool havePrivate = havePublic && EcP256::WritePrivatePem(mKeyPair, privatePem);
  const bool haveServer = havePrivate && EcP256::WritePublicPem(mServerKey, serverPem);
  const std::string hubType(1, static_cast<char>(static_cast<unsigned char>(mHubType)));

  const struct {
    const std::string& path;
    const std::string& data;
    bool ready;
    mode_t mode;
    const char* format;  // %s path, %s OpenSSL error or %d errno
    bool pem;
  } files[] = {
      {mPublicKeyPath, publicPem, havePublic, kSecretFileMode, "SoftHubSetup::SaveData(): error writing public key %s\n",
       true},
      {mPrivateKeyPath, privatePem, havePrivate, kSecretFileMode,
       "SoftHubSetup::SaveData(): error writing private key %s\n", true},
      {mServerPublicKeyPath, serverPem, haveServer, kSecretFileMode,
       "SoftHubSetup::SaveData(): error writing server public key %s\n", true},
      {mAssociationIdPath, mAssociationId, true, kPlainFileMode,
       "SoftHubSetup::SaveData(): association id file %s error %d\n", false},
      {mDeviceIdPath, mDeviceId, true, kPlainFileMode, "SoftHubSetup::SaveData(): device id file %s error %d\n", false},
      {mAccountIdPath, mAccountId, true, kPlainFileMode, "SoftHubSetup::SaveData(): account id file %s error %d\n",
       false},
      {mSynodHostPath, mSynodHost, true, kPlainFileMode, "SoftHubSetup::SaveData(): synod host file %s error %d\n",
       false},
      {mHubTypePath, hubType, true, kPlainFileMode, "SoftHubSetup::SaveData(): hub type file %s error %d\n", false},
  };

  // Every file is written aside first and only then renamed into place: a failure half-way
  // leaves the directory as it was instead of mixing two associations.
  std::vector<std::unique_ptr<StagedFile>> staged;
  Status result = Status::OK;
  for (const auto& file : files) {
    int error = EINVAL;
    if (file.ready) {
      staged.push_back(std::make_unique<StagedFile>(file.path));
      error = staged.back()->Write(file.data, file.mode, true);
    }
    if (error != 0) {
      if (file.pem) {
        const std::string reason = file.ready ? std::strerror(error) : EcP256::ErrorText();
        fprintf(stderr, file.format, reason.c_str());
      } else {
        fprintf(stderr, file.format, file.path.c_str(), error);
      }
      result = Status::FILE_IO_ERROR;
      break;
    }
  }
  if (!privatePem.empty()) OPENSSL_cleanse(&privatePem[0], privatePem.size());
  if (result != Status::OK) return result;

  for (size_t i = 0; i < staged.size(); ++i) {
    const int error = staged[i]->Commit();
    if (error != 0) {
      fprintf(stderr, "SoftHubSetup::SaveData(): error renaming %s into place: %s\n", files[i].path.c_str(),
              std::strerror(error));
      result = Status::FILE_IO_ERROR;
      break;
    }
  }
  SyncDirectory(mDirectory);
  return result;
}

void SoftHubSetup::SetSynodToken(const std::string& token) {
  mSynodToken = token;
  const int error = WriteFileAtomically(mSynodTokenPath, token, kSecretFileMode, true);
  if (error != 0) fprintf(stderr, "SoftHubSetup::SetSynodToken(): synod token file %s error %d\n", mSynodTokenPath.c_str(), error);
}

void SoftHubSetup::SetSessionInfo(const std::vector<unsigned char>& info) {
  mSessionInfo = info;
  // Rewritten with every outbound message: renamed into place (never torn) but not synced, so a
  // busy session does not cost one flash write barrier per message.
  const int error = WriteFileAtomically(mSessionInfoPath, std::string(info.begin(), info.end()), kSecretFileMode, false);
  if (error != 0)
    fprintf(stderr, "SoftHubSetup::SetSessionInfo(): session info file %s error %d\n", mSessionInfoPath.c_str(), error);
}

int SoftHubSetup::DeleteFiles() {
  const std::string* paths[] = {&mPublicKeyPath, &mPrivateKeyPath, &mServerPublicKeyPath, &mAssociationIdPath,
                                &mDeviceIdPath,  &mAccountIdPath,  &mSynodHostPath,       &mHubTypePath};
  int result = 0;
  for (const std::string* path : paths) {
    if (unlink(path->c_str()) != 0) {
      const int error = errno;
      LOG_ERROR("SoftHubSetup::DeleteFiles(): error removing file %s, %d:%s", path->c_str(), error, std::strerror(error));
      result = -1;
    }
  }
  return result;
}

int SoftHubSetup::CreatePath(unsigned mode, const std::string& path) {
  size_t slash = path.find('/', 1);
  while (slash != std::string::npos) {
    const std::string prefix = path.substr(0, slash);
    struct stat info;
    if (stat(prefix.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        fprintf(stderr, "SoftHubSetup::CreatePath(): path [%s] not a dir\n", prefix.c_str());
        return -1;
      }
    } else if (mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      fprintf(stderr, "SoftHubSetup::CreatePath(): cannot create folder [%s] : %s\n", prefix.c_str(),
              std::strerror(errno));
      return -1;
    }
    slash = path.find('/', slash + 1);
  }
  return 0;
}

Status SoftHubSetup::LoadTrustAnchors() {
  std::string root = Endpoints::GetEnv("TAVLO_ROOT_AUTHENTICATOR");
  const bool rootOverridden = !root.empty();
  if (!rootOverridden) root = kRootAuthenticatorHex;
  std::vector<unsigned char> record;
  if (root.size() != 2 * kRootAuthenticatorSize ||
      Utils::Hex2Data(root, record) != static_cast<int>(kRootAuthenticatorSize)) {
    fprintf(stderr, "SoftHubSetup::Setup(): %s root authenticator is not %u hex digits\n",
            rootOverridden ? "TAVLO_ROOT_AUTHENTICATOR" : "built-in", static_cast<unsigned>(2 * kRootAuthenticatorSize));
    return Status::INVALID_PARAM;
  }
  mRootAuthenticator.swap(record);

  if (mService != 0 && mService != 1) return Status::OK;  // refused when the range is needed
  mSignerLow = kSignerRanges[mService].low;
  mSignerHigh = kSignerRanges[mService].high;
  const std::string range = Endpoints::GetEnv("TAVLO_SIGNER_RANGE");
  if (range.empty()) return Status::OK;
  const size_t dash = range.find('-');
  unsigned low = 0, high = 0;
  if (dash == std::string::npos || !ParseUnsigned16(range.substr(0, dash), low) ||
      !ParseUnsigned16(range.substr(dash + 1), high) || low > high) {
    fprintf(stderr, "SoftHubSetup::Setup(): TAVLO_SIGNER_RANGE %s is not LOW-HIGH (decimal, 0-65535)\n",
            range.c_str());
    return Status::INVALID_PARAM;
  }
  mSignerLow = low;
  mSignerHigh = high;
  return Status::OK;
}

Status SoftHubSetup::Setup(const std::string& serviceBaseUrl, const AssociationIdCallback& onAssociationId) {
  // The directory holds private keys: it is made for the owner only.
  if (CreatePath(kDirectoryMode, mDirectory) != 0) {
    fprintf(stderr, "SoftHubSetup::Setup(): error creating path %s\n", mDirectory.c_str());
    return Status::FILE_IO_ERROR;
  }
  Status status = LoadTrustAnchors();
  if (status != Status::OK) return status;

  // A new association never mixes with keys of an earlier one that Load() may have read.
  EVP_PKEY_free(mKeyPair);
  mKeyPair = nullptr;
  EVP_PKEY_free(mServerKey);
  mServerKey = nullptr;
  mAssociationId.clear();

  SoftHubHttps https;
  if (!https.IsValid()) {
    fprintf(stderr, "SoftHubSetup::Setup(): unable to create curl object!\n");
    return Status::FAIL;
  }

  const std::string associationsUrl = serviceBaseUrl + "/v1/softDeviceAssociations";
  const unsigned signerId = Utils::LE16(mRootAuthenticator.data() + kRootSignerId);
  std::string request;
  {
    JsonPtr body(json_object_new_object());
    json_object_object_add(body.get(), "version", json_object_new_int(VersionForHubType(mHubType)));
    json_object_object_add(body.get(), "signerId", json_object_new_int(static_cast<int>(signerId)));
    request = json_object_to_json_string_ext(body.get(), JSON_C_TO_STRING_PLAIN);
  }

  bool associated = false;
  Status result = Status::SERVICE_ISSUE;
  for (unsigned attempt = 0; attempt < 3; ++attempt) {
    const int code = https.Post(associationsUrl, "application/json", request);
    const long response = https.GetResponseCode();
    if (code != 0) {
      fprintf(stderr,
              "SoftHubSetup::Setup(): curl_easy_perform() failed to get association id from %s : %s(%d) response code "
              "%ld, payload = %s\n",
              associationsUrl.c_str(), SoftHubHttps::ErrorText(code), code, response,
              Masked(https.GetPayload()).c_str());
      return Status::FAIL;
    }
    if (response == 201) {
      associated = true;
      break;
    }
    if (response == 502 || response == 503) {
      fprintf(stdout,
              "SoftHubSetup::Setup(): unable to get association id from %s due to response code %ld, delaying for %d "
              "seconds\n",
              associationsUrl.c_str(), response, static_cast<int>(attempt));
      fflush(stdout);
      Sleep(attempt);
      continue;
    }
    if (response == 406) {
      fprintf(stderr,
              "SoftHubSetup::Setup(): unable to get association id from %s due to unsupported signer id %u, response "
              "code %ld\n",
              associationsUrl.c_str(), signerId, response);
      result = Status::NOT_SUPPORTED;
    } else {
      fprintf(stderr, "SoftHubSetup::Setup(): unable to get association id from %s due to response code %ld\n",
              associationsUrl.c_str(), response);
      result = Status::SERVICE_ISSUE;
    }
    break;
  }
  if (!associated) {
    fprintf(stderr, "SoftHubSetup::Setup(): unable to get association id from %s\n", associationsUrl.c_str());
    return result;
  }

  {
    const std::string body = https.GetPayload();
    JsonPtr json(json_tokener_parse(body.c_str()));
    if (!json) {
      fprintf(stderr, "SoftHubSetup::Setup(): unable to parse result json %s\n", Masked(body).c_str());
      return Status::INVALID_PARAM;
    }
    // Without an id there is no association to poll; asking for ".../associations//stage"
    // forever would hang start-up.
    if (!GetString(json.get(), "associationId", mAssociationId) || mAssociationId.empty()) {
      fprintf(stderr, "SoftHubSetup::Setup(): missing associationId from response %s\n", Masked(body).c_str());
      return Status::INVALID_PARAM;
    }
  }
  fprintf(stdout, "association id: %s\n", mAssociationId.c_str());
  fflush(stdout);
  const int writeError = WriteFileAtomically(mAssociationIdPath, mAssociationId, kPlainFileMode, true);
  if (writeError != 0)
    fprintf(stderr, "SoftHubSetup::Setup(): association id file %s error %d\n", mAssociationIdPath.c_str(), writeError);
  if (onAssociationId) onAssociationId(mAssociationId);

  // The id comes from the service and goes into the path: escaped, it can only name itself.
  const std::string associationUrl = associationsUrl + "/" + https.Escape(mAssociationId);
  const std::string stageUrl = associationUrl + "/stage";
  while (true) {
    const int code = https.Get(stageUrl);
    const std::string body = https.GetPayload();
    if (code != 0) {
      fprintf(stderr,
              "SoftHubSetup::Setup(): curl_easy_perform() failed to get association id from %s : %s response code %ld, "
              "payload = %s\n",
              stageUrl.c_str(), SoftHubHttps::ErrorText(code), https.GetResponseCode(), Masked(body).c_str());
      return Status::FAIL;
    }
    JsonPtr json(json_tokener_parse(body.c_str()));
    if (!json) {
      Sleep(1);
      continue;
    }
    json_object* type = nullptr;
    if (!json_object_is_type(json.get(), json_type_object) || !json_object_object_get_ex(json.get(), "type", &type)) {
      fprintf(stderr, "SoftHubSetup::Setup(): unable to get stage type %s\n", Masked(body).c_str());
      return Status::INVALID_PARAM;
    }
    const std::string stage = json_object_get_string(type) != nullptr ? json_object_get_string(type) : "";
    if (stage == "serviceAssociationData") {
      status = HandleServiceAssociationData(https, associationUrl, json.get(), body);
      if (status == Status::OK) {
        Sleep(1);
        continue;
      }
    } else if (stage == "complete") {
      status = HandleCompleteData(json.get(), body);
      if (status == Status::OK) return Status::OK;
    } else if (stage == "failure") {
      fprintf(stderr, "SoftHubSetup::Setup(): got failure stage from server!!\n");
      status = Status::FAIL;
    } else {
      // "pendingScan" and whatever else the service reports while it waits for the owner.
      Sleep(1);
      continue;
    }
    fprintf(stderr, "SoftHubSetup::Setup(): error during stage query status=%s\n", StatusToString(status));
    return status;
  }
}

Status SoftHubSetup::HandleServiceAssociationData(SoftHubHttps& https, const std::string& associationUrl,
                                                  json_object* response, const std::string& body) {
  std::string hex;
  if (!GetString(response, "associationData", hex)) {
    fprintf(stderr, "SoftHubSetup::Setup(): missing serviceAssociationData from response %s\n", Masked(body).c_str());
    return Status::INVALID_PARAM;
  }
  std::vector<unsigned char> data;
  if (Utils::Hex2Data(hex, data) < 0) {
    fprintf(stderr, "SoftHubSetup::Setup(): association data is not hexadecimal\n");
    return Status::INVALID_PARAM;
  }
  if (data.size() < kAssociationDataSize) {
    fprintf(stderr, "SoftHubSetup::Setup(): payload size too small, expected %u, got %u\n",
            static_cast<unsigned>(kAssociationDataSize), static_cast<unsigned>(data.size()));
    return Status::NOT_SUPPORTED;
  }
  const unsigned char* bytes = data.data();

  // Root key -> server authenticator certificate.
  EcP256::KeyPtr rootKey = EcP256::PublicKeyFromRaw(mRootAuthenticator.data() + kRootKey);
  Status status = rootKey ? EcP256::VerifyResultToStatus(EcP256::VerifySha256(
                                rootKey.get(), bytes + kServerAuthenticatorCert, kServerAuthenticatorCertSize,
                                bytes + kServerAuthenticatorCertSignature))
                          : Status::CRYPTO_ERROR;
  if (status != Status::OK) {
    fprintf(stderr, "SoftHubSetup::Setup(): error verifying using root authenticator cert\n");
    return status;
  }

  // Server authenticator key -> authenticator certificate.
  EcP256::KeyPtr serverAuthenticatorKey = EcP256::PublicKeyFromRaw(bytes + kServerAuthenticatorKey);
  status = serverAuthenticatorKey
               ? EcP256::VerifyResultToStatus(EcP256::VerifySha256(serverAuthenticatorKey.get(),
                                                                  bytes + kAuthenticatorCert, kAuthenticatorCertSize,
                                                                  bytes + kAuthenticatorCertSignature))
               : Status::CRYPTO_ERROR;
  if (status != Status::OK) {
    fprintf(stderr, "SoftHubSetup::Setup(): error verifying using server authenticator cert\n");
    return status;
  }

  const unsigned signerId = Utils::LE16(bytes + kAuthenticatorSignerId);
  const unsigned serverSignerId = Utils::LE16(bytes + kServerAuthenticatorCert);
  if (signerId != serverSignerId) {
    fprintf(stderr, "SoftHubSetup::Setup(): velto signer id %u doesn't match what we got in server provided cert %u\n",
            signerId, serverSignerId);
    return Status::INVALID_PARAM;
  }
  if (mService != 0 && mService != 1) {
    fprintf(stderr, "SoftHubSetup::Setup(): unhandled service %d\n", mService);
    return Status::INVALID_PARAM;
  }
  if (signerId < mSignerLow || signerId > mSignerHigh) {
    fprintf(stderr, "SoftHubSetup::Setup(): incorrect signer key id %u for service %d\n", signerId, mService);
    return Status::INVALID_PARAM;
  }

  EcP256::KeyPtr serverKey = EcP256::PublicKeyFromRaw(bytes + kServerKey);
  if (!serverKey) {
    fprintf(stderr, "SoftHubSetup::GenerateKeyPair(): error assigning EC key %s\n", EcP256::ErrorText().c_str());
    return Status::CRYPTO_ERROR;
  }

  // Authenticator key -> server key.
  EcP256::KeyPtr authenticatorKey = EcP256::PublicKeyFromRaw(bytes + kAuthenticatorKey);
  status = authenticatorKey ? EcP256::VerifyResultToStatus(EcP256::VerifySha256(
                                  authenticatorKey.get(), bytes + kServerKey, EcP256::kRawKeySize,
                                  bytes + kServerKeySignature))
                            : Status::CRYPTO_ERROR;
  if (status != Status::OK) {
    fprintf(stderr, "SoftHubSetup::Setup(): error verifying using authenticator cert\n");
    return status;
  }

  EcP256::KeyPtr ownKey = EcP256::Generate();
  std::vector<unsigned char> ownPublic;
  if (!ownKey) {
    fprintf(stderr, "SoftHubSetup::Setup(): error generating ssh key pair status=%s\n",
            StatusToString(Status::CRYPTO_ERROR));
    return Status::CRYPTO_ERROR;
  }
  if (!EcP256::RawPublicKey(ownKey.get(), ownPublic)) return Status::CRYPTO_ERROR;

  const std::string dataUrl = associationUrl + "/deviceAssociationData";
  int code = https.Post(dataUrl, "text/plain", Utils::Data2Hex(ownPublic));
  if (code != 0) {
    fprintf(stderr,
            "SoftHubSetup::Setup(): curl_easy_perform() failed to send public key to %s : %s response code %ld, "
            "payload = %s\n",
            dataUrl.c_str(), SoftHubHttps::ErrorText(code), https.GetResponseCode(),
            Masked(https.GetPayload()).c_str());
    return Status::FAIL;
  }

  // The service signs both public keys with the key it just proved; anything but a 64-byte
  // signature counts as one that does not verify.
  std::vector<unsigned char> keyBlock(ownPublic);
  std::vector<unsigned char> serverPublic;
  if (!EcP256::RawPublicKey(serverKey.get(), serverPublic)) return Status::CRYPTO_ERROR;
  keyBlock.insert(keyBlock.end(), serverPublic.begin(), serverPublic.end());
  std::vector<unsigned char> serviceSignature;
  status = Status::CRYPTO_VERIFY_FAILD;
  if (Utils::Hex2Data(https.GetPayload(), serviceSignature) == static_cast<int>(EcP256::kRawSignatureSize))
    status = EcP256::VerifyResultToStatus(
        EcP256::VerifySha256(serverKey.get(), keyBlock.data(), keyBlock.size(), serviceSignature.data()));
  if (status != Status::OK) {
    fprintf(stderr, "SoftHubSetup::Setup(): error verifying server keys signature status=%s\n",
            StatusToString(status));
    return status;
  }

  std::vector<unsigned char> signature;
  switch (EcP256::SignSha256(ownKey.get(), keyBlock.data(), keyBlock.size(), signature)) {
    case EcP256::SignResult::OK:
      break;
    case EcP256::SignResult::SIGN_FAILED:
      fprintf(stderr, "SoftHubSetup::Setup(): error signing server keys %s\n", EcP256::ErrorText().c_str());
      return Status::CRYPTO_ERROR;
    case EcP256::SignResult::R_FAILED:
      fprintf(stderr, "SoftHubSetup::Setup(): error serializing signature->r %s\n", EcP256::ErrorText().c_str());
      return Status::CRYPTO_ERROR;
    case EcP256::SignResult::S_FAILED:
      fprintf(stderr, "SoftHubSetup::Setup(): error serializing signature->s %s\n", EcP256::ErrorText().c_str());
      return Status::CRYPTO_ERROR;
  }

  const std::string signatureUrl = associationUrl + "/deviceKeysSignature";
  code = https.Post(signatureUrl, "text/plain", Utils::Data2Hex(signature));
  if (code != 0) {
    fprintf(stderr,
            "SoftHubSetup::Setup(): curl_easy_perform() failed to send public keys signature to %s : %s response code "
            "%ld, payload = %s\n",
            signatureUrl.c_str(), SoftHubHttps::ErrorText(code), https.GetResponseCode(),
            Masked(https.GetPayload()).c_str());
    return Status::FAIL;
  }

  // Kept in memory only; they reach the disk when the service reports "complete".
  EVP_PKEY_free(mKeyPair);
  mKeyPair = ownKey.release();
  EVP_PKEY_free(mServerKey);
  mServerKey = serverKey.release();
  return Status::OK;
}

Status SoftHubSetup::HandleCompleteData(json_object* response, const std::string& body) {
  json_object* device = nullptr;
  if (!json_object_object_get_ex(response, "device", &device) || !json_object_is_type(device, json_type_object)) {
    fprintf(stderr, "SoftHubSetup::Setup(): missing device from response %s\n", Masked(body).c_str());
    return Status::INVALID_PARAM;
  }
  std::string deviceId, accountId;
  if (!GetString(device, "deviceId", deviceId)) {
    fprintf(stderr, "SoftHubSetup::Setup(): missing deviceId from response %s\n", Masked(body).c_str());
    return Status::INVALID_PARAM;
  }
  if (!GetString(device, "accountId", accountId)) {
    fprintf(stderr, "SoftHubSetup::Setup(): missing accountId from response %s\n", Masked(body).c_str());
    return Status::INVALID_PARAM;
  }
  json_object* access = nullptr;
  if (!json_object_object_get_ex(response, "synodAccessDetails", &access) ||
      !json_object_is_type(access, json_type_object)) {
    fprintf(stderr, "SoftHubSetup::Setup(): missing synodAccessDetails from response %s\n", Masked(body).c_str());
    return Status::INVALID_PARAM;
  }
  mDeviceId = deviceId;
  mAccountId = accountId;
  json_object* hosts = nullptr;
  if (json_object_object_get_ex(access, "synodHosts", &hosts) && json_object_is_type(hosts, json_type_array)) {
    const size_t count = json_object_array_length(hosts);
    for (size_t i = 0; i < count; ++i) {
      json_object* entry = json_object_array_get_idx(hosts, i);
      std::string type, host;
      if (GetString(entry, "type", type) && type == "socket" && GetString(entry, "host", host)) mSynodHost = host;
    }
  }
  return SaveData();
}

}  // namespace velto
