#include "softhub/SoftHubSetup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "softhub/AssociationFlow.h"

namespace velto {

namespace {

const unsigned kDirectoryMode = 0700;

// The "version" the service expects for each hub type.
int VersionForHubType(int hubType) {
  // The standalone types share 1 and the self-aware types share 100. CONSUMER, UNNAMED_3 and any
  // unnamed number read from disk, say 200, end in the default and give 2.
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

}  // namespace

SoftHubSetup::SoftHubSetup(const std::string& directory, HubType hubType)
    : mDirectory(directory), mHubType(hubType), mStore(directory) {}

SoftHubSetup::~SoftHubSetup() = default;

void SoftHubSetup::SetSleepFunction(std::function<void(unsigned seconds)> sleep) { mSleep = std::move(sleep); }

Status SoftHubSetup::Load() {
  SetupStore::Association stored;
  // Everything is read into a local first, so a failed load returns with the members as they were.
  const Status status = mStore.Load(stored);
  if (status != Status::OK) return status;

  if (stored.hubTypeFileState != 0) {
    fprintf(stdout, "SoftHubSetup::Load(): hub type file %s error %d, using hub type %d\n",
            mStore.HubTypePath().c_str(), stored.hubTypeFileState, static_cast<int>(mHubType));
  }
  // An empty file keeps the constructor's type, like a missing one.
  if (stored.hubType >= 0) mHubType = static_cast<HubType>(stored.hubType);
  // The old keys are freed here, which ends the life of pointers handed out earlier by
  // GetKeyPair() and GetServerKey().
  mKeyPair = std::move(stored.keyPair);
  mServerKey = std::move(stored.serverKey);
  mAssociationId = std::move(stored.associationId);
  mDeviceId = std::move(stored.deviceId);
  mAccountId = std::move(stored.accountId);
  mSynodHost = std::move(stored.synodHost);

  // These two reads are optional: when one fails, the value already in memory stays and the load
  // still succeeds.
  std::string token;
  if (mStore.ReadSynodToken(token)) mSynodToken = token;
  std::vector<unsigned char> session;
  if (mStore.ReadSessionInfo(session)) mSessionInfo = session;
  return Status::OK;
}

Status SoftHubSetup::Setup(const std::string& serviceBaseUrl, const AssociationIdCallback& onAssociationId) {
  // The directory holds private keys: it is made for the owner only.
  if (CreatePath(kDirectoryMode, mDirectory) != 0) {
    fprintf(stderr, "SoftHubSetup::Setup(): error creating path %s\n", mDirectory.c_str());
    return Status::FILE_IO_ERROR;
  }

  // A new association never mixes with keys of an earlier one that Load() may have read.
  mKeyPair.reset();
  mServerKey.reset();
  mAssociationId.clear();

  AssociationFlow::Settings settings;
  settings.version = VersionForHubType(mHubType);
  settings.service = mService;
  settings.sleep = mSleep;
  settings.stop = mStop;
  AssociationFlow flow(settings);
  AssociationFlow::Result result;
  Status status = flow.Run(
      serviceBaseUrl,
      [this, &onAssociationId](const std::string& associationId) {
        // The id is kept and written before the owner hears of it. A failed write is only logged,
        // and the flow goes on.
        mAssociationId = associationId;
        const int error = mStore.WriteAssociationIdAhead(associationId);
        if (error != 0)
          fprintf(stderr, "SoftHubSetup::Setup(): association id file %sassociation.id error %d\n", mDirectory.c_str(),
                  error);
        if (onAssociationId) onAssociationId(associationId);
      },
      result);
  if (status != Status::OK) return status;

  SetupStore::Association association;
  // Ownership of the keys passes through this record: Save() needs them in it, so they move on to
  // the members only afterwards.
  association.keyPair = std::move(result.keyPair);
  association.serverKey = std::move(result.serverKey);
  association.associationId = result.associationId;
  association.deviceId = result.deviceId;
  association.accountId = result.accountId;
  association.synodHost = result.synodHost;
  association.hubType = static_cast<unsigned char>(mHubType);
  status = mStore.Save(association);

  // The members are filled even when saving failed; the returned status alone tells the caller
  // that the files are not in order.
  mKeyPair = std::move(association.keyPair);
  mServerKey = std::move(association.serverKey);
  mDeviceId = result.deviceId;
  mAccountId = result.accountId;
  mSynodHost = result.synodHost;
  if (status != Status::OK)
    fprintf(stderr, "SoftHubSetup::Setup(): error during stage query status=%s\n", StatusToString(status));
  return status;
}

// Only files are removed; the values in memory stay readable through the getters.
int SoftHubSetup::DeleteFiles() { return mStore.Delete(); }

void SoftHubSetup::SetSynodToken(const std::string& token) {
  mSynodToken = token;
  const int error = mStore.WriteSynodToken(token);
  if (error != 0)
    fprintf(stderr, "SoftHubSetup::SetSynodToken(): synod token file %s error %d\n", mStore.SynodTokenPath().c_str(),
            error);
}

Status SoftHubSetup::SetSessionInfo(const std::vector<unsigned char>& info) {
  const int error = mStore.WriteSessionInfo(info);
  if (error != 0) {
    fprintf(stderr, "SoftHubSetup::SetSessionInfo(): session info file %s error %d:%s\n",
            mStore.SessionInfoPath().c_str(), error, std::strerror(error));
    return Status::FILE_IO_ERROR;
  }
  mSessionInfo = info;
  return Status::OK;
}

int SoftHubSetup::CreatePath(unsigned mode, const std::string& path) {
  // The search starts at index 1 so that a leading "/" does not yield an empty prefix. "/a/b/"
  // creates "/a" and then "/a/b", while "/a/b" creates only "/a".
  size_t slash = path.find('/', 1);
  while (slash != std::string::npos) {
    const std::string prefix = path.substr(0, slash);
    struct stat info;
    // An existing directory is accepted with the mode it has. If mkdir reports EEXIST, because
    // another process made the level after this check, the walk also continues.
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

}  // namespace velto
