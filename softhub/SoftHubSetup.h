#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/Status.h"
#include "softhub/EcP256.h"
#include "softhub/SetupStore.h"

// The soft hub's association store: everything the hub must remember about its registration
// with the cloud service (own P-256 key pair, server public key, association/device/account ids,
// stream host, hub type, stream access document, secure-session state), kept as small files in
// one setup directory. Load() reads them; Setup() performs the HTTPS association flow when
// they are missing and writes them. The files are kept by a SetupStore (the association set
// changes as a whole, even across a power loss); the flow is an AssociationFlow.
//
// Not thread-safe: one object is used by one thread at a time. Setup() blocks its thread (it
// sleeps between polls of the service) and is meant to run before the main loop starts; once the
// hub runs, the store is read and updated (SetSynodToken, SetSessionInfo) on the main loop only.
namespace velto {

class StopFlag;

class SoftHubSetup {
 public:
  // Stored as its number in "hub.type"; any byte value loads, so values outside the names are
  // possible and get the "version" of an unnamed type.
  enum HubType : int {
    STANDALONE_CONSUMER = 0,  // executable, consumer hub
    CONSUMER = 1,
    ENTERPRISE = 2,
    UNNAMED_3 = 3,
    STANDALONE_ENTERPRISE = 4,  // executable, enterprise hub
    SELF_AWARE_CONSUMER = 5,
    SELF_AWARE_ENTERPRISE = 6,
  };

  // Called once with the association id as soon as the service has assigned it, so the owner can
  // be asked to complete the association while Setup() keeps polling.
  using AssociationIdCallback = std::function<void(const std::string& associationId)>;

  // |directory| ends with "/" (the caller guarantees it). Nothing is read or written here.
  SoftHubSetup(const std::string& directory, HubType hubType);
  ~SoftHubSetup();
  SoftHubSetup(const SoftHubSetup&) = delete;
  SoftHubSetup& operator=(const SoftHubSetup&) = delete;

  // Reads the setup files. OK when the hub is associated (both key files, the server key and
  // the four id/host files read); NOT_FOUND when a key file is missing; FILE_IO_ERROR when a
  // file is unreadable or corrupt. "hub.type", "synod.token" and "session.info" are optional.
  [[nodiscard]] Status Load();

  // Runs the association flow against |serviceBaseUrl| (https only) and, at its end, writes every
  // setup file. Distinct outcomes the caller reports: SERVICE_ISSUE (service unavailable or
  // refusing), NOT_SUPPORTED (signer id or association data not supported); anything else but
  // OK is a general failure. |onAssociationId| may be empty.
  [[nodiscard]] Status Setup(const std::string& serviceBaseUrl, const AssociationIdCallback& onAssociationId);

  // Removes the key, id, host and type files ("synod.token" and "session.info" stay). 0, or -1
  // when any removal failed (each failure logged; the others are still removed).
  int DeleteFiles();

  // Keeps the value and rewrites "synod.token" (mode 0600). A write failure is reported on
  // standard error; the value stays in memory.
  void SetSynodToken(const std::string& token);
  // Replaces "session.info" (mode 0600) durably: OK only once the record is on stable storage
  // (file and directory synced), and only then kept as the session information. FILE_IO_ERROR
  // (reported on standard error) leaves the file with the old or the new record.
  [[nodiscard]] Status SetSessionInfo(const std::vector<unsigned char>& info);

  // Creates every directory of |path| that ends before a "/" (the part after the last "/" is not
  // created) with |mode|. 0, or -1 when a level is not a directory or cannot be created.
  static int CreatePath(unsigned mode, const std::string& path);

  // Selects which range of signer key ids the service may use: 0 for the production service,
  // 1 for any other environment (the facade's Tavlo::sService). 0 until set.
  void SetService(int service) { mService = service; }

  // Replaces the sleep between association attempts and stage polls (tests).
  void SetSleepFunction(std::function<void(unsigned seconds)> sleep);

  // A raised |stop| ends Setup() within about a second, in a pause, between polls or inside a
  // request; Setup() then returns CANCELLED and writes nothing more. Not owned; it must outlive
  // every Setup() call. nullptr removes it.
  void SetStopFlag(StopFlag* stop) { mStop = stop; }

  // Tests: cuts the next saves short as a power loss would (see SetupStore::SetCutSeam).
  void SetSaveCutSeam(std::function<bool(int step)> cut) { mStore.SetCutSeam(std::move(cut)); }
  // Tests: the file system the session record is read from and written through, and the token
  // written through (the real one by default).
  void SetFileSystem(std::shared_ptr<FileSystem> fileSystem) { mStore.SetFileSystem(std::move(fileSystem)); }

  HubType GetHubType() const { return mHubType; }
  const std::string& GetDirectory() const { return mDirectory; }
  const std::string& GetAssociationId() const { return mAssociationId; }
  const std::string& GetDeviceId() const { return mDeviceId; }
  const std::string& GetAccountId() const { return mAccountId; }
  const std::string& GetSynodHost() const { return mSynodHost; }
  // The stream access document (a secret: never log it in clear).
  const std::string& GetSynodToken() const { return mSynodToken; }
  // 32 bytes when a secure session was saved (a secret).
  const std::vector<unsigned char>& GetSessionInfo() const { return mSessionInfo; }
  // The own P-256 key pair (private and public) and the server's P-256 public key, or nullptr
  // before Load()/Setup() succeeded. Owned by this object: valid until the next Load() or
  // Setup() or the destruction of the store; use EVP_PKEY_up_ref to keep one longer.
  EVP_PKEY* GetKeyPair() const { return mKeyPair.get(); }
  EVP_PKEY* GetServerKey() const { return mServerKey.get(); }

 private:
  std::string mDirectory;
  HubType mHubType;
  SetupStore mStore;
  EcP256::KeyPtr mKeyPair;
  std::string mAssociationId;
  std::string mDeviceId;
  std::string mAccountId;
  std::string mSynodHost;
  EcP256::KeyPtr mServerKey;
  std::string mSynodToken;
  std::vector<unsigned char> mSessionInfo;
  int mService = 0;
  std::function<void(unsigned)> mSleep;
  StopFlag* mStop = nullptr;
};

}  // namespace velto
