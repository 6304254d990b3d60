#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/FileSystem.h"
#include "core/Status.h"
#include "softhub/EcP256.h"

// The files of one soft hub's setup directory. The association (keys, ids, stream host, hub
// type) is one set that changes as a whole: a save writes the new files beside the old ones,
// syncs them, records its commit in a small journal and only then renames them into place;
// Load() first finishes (or undoes) a save that a power loss interrupted. So whatever moment a
// save is cut at, the directory loads as the old or as the new association, never as a mix.
// The token and session files stand alone and are replaced one at a time.
//
// Not thread-safe: one thread at a time (see SoftHubSetup).
namespace velto {

class SetupStore {
 public:
  // The association set as the files hold it.
  struct Association {
    EcP256::KeyPtr keyPair;    // own P-256 key pair
    EcP256::KeyPtr serverKey;  // the server's public key
    std::string associationId;
    std::string deviceId;
    std::string accountId;
    std::string synodHost;
    int hubType = -1;          // -1: no "hub.type" file (or an empty one)
    int hubTypeFileState = 0;  // Load(): the stream state when "hub.type" did not open, else 0
  };

  // |directory| ends with "/". Nothing is read or written here.
  explicit SetupStore(const std::string& directory);

  // Finishes an interrupted save, then reads the set. OK; NOT_FOUND when a key file is
  // missing; FILE_IO_ERROR when a file is unreadable or corrupt, the public key does not belong
  // to the private key, or an interrupted save cannot be finished.
  [[nodiscard]] Status Load(Association& out);

  // Replaces the whole set (|association|'s keys must be present). OK or FILE_IO_ERROR; after a
  // failure the directory still loads as before, or (when the failure came after the commit)
  // as the new set once Load() finishes the save.
  [[nodiscard]] Status Save(const Association& association);

  // Removes the set. 0, or -1 when any removal failed (each logged; the others still go).
  int Delete();

  // Writes "association.id" ahead of the set, as soon as the service assigned it. The own
  // public key goes first: an association that never completes must not load with the keys
  // of an earlier one. Done once the file and its directory are synced. 0 or an errno value.
  int WriteAssociationIdAhead(const std::string& associationId);

  // The standalone files: absent is no error (false, |out| untouched).
  bool ReadSynodToken(std::string& out) const;
  bool ReadSessionInfo(std::vector<unsigned char>& out) const;
  // 0 or an errno value. Each is written beside its place, synced, renamed into place, and done
  // only once the directory is synced too (through the file-system seam).
  int WriteSynodToken(const std::string& token);
  int WriteSessionInfo(const std::vector<unsigned char>& info);

  std::string HubTypePath() const { return Path("hub.type"); }
  const std::string& SynodTokenPath() const { return mSynodTokenPath; }
  const std::string& SessionInfoPath() const { return mSessionInfoPath; }

  // Tests: |cut| is asked after each step of a save (1, 2, ...); when it returns true the save
  // stops there as if the power had gone, leaving the directory as it is at that moment.
  void SetCutSeam(std::function<bool(int step)> cut) { mCut = std::move(cut); }
  // Tests: where the token, the association id written ahead and the session file are
  // written, and the session file read (the real file system by default).
  void SetFileSystem(std::shared_ptr<FileSystem> fileSystem) { mFileSystem = std::move(fileSystem); }

 private:
  [[nodiscard]] Status FinishInterruptedSave();
  bool Cut(int& step) const { return mCut && mCut(++step); }
  std::string Path(const char* name) const { return mDirectory + name; }

  std::string mDirectory;
  std::string mJournalPath;
  std::string mSynodTokenPath;
  std::string mSessionInfoPath;
  std::function<bool(int)> mCut;
  std::shared_ptr<FileSystem> mFileSystem = FileSystem::Posix();
};

}  // namespace velto
