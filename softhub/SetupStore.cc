/*
 * Keeps a set of eight files in one directory changing as a whole, by staging, journalling and
 * renaming. Save() writes each new file under a ".new" name, syncs, puts the journal in place as
 * the commit, renames the files and removes the journal. FinishInterruptedSave() looks at what a
 * cut save left behind: without a journal it drops the staged files, with one it completes the
 * renames. Load() and Save() run it first and stop if it fails, so neither works on a half-moved
 * set. The token and session files take no part in this and are replaced singly.
 */
#include "softhub/SetupStore.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/AtomicFile.h"
#include "core/Logger.h"

namespace velto {

namespace {

// Owner only. Save() uses it for all three key files, the public ones included, and for the
// journal.
const mode_t kSecretFileMode = 0600;
const mode_t kPlainFileMode = 0666;  // less the process umask

// The association set, in the order a save writes and renames it.
enum SetFile {
  // These values index kSetNames here and files[] in Save(), so the three must keep the same
  // order.
  PUBLIC_KEY,
  PRIVATE_KEY,
  SERVER_KEY,
  ASSOCIATION_ID,
  DEVICE_ID,
  ACCOUNT_ID,
  SYNOD_HOST,
  HUB_TYPE,
  kSetSize
};
const char* const kSetNames[kSetSize] = {
    "softHubPublic.pem", "softHubPrivate.pem", "serverPublic.pem", "association.id",
    "device.id",         "account.id",         "synod.host",       "hub.type"};

// A save in flight: each new file is written under its name plus this suffix until the commit.
const char kStagedSuffix[] = ".new";
// The commit record: its first line, then the names the commit moves into place, then "end".
const char kJournalName[] = "setup.journal";
// ParseJournal() compares this line exactly: change it, and a journal left by a save cut before
// the change is refused, which makes Load() fail.
const char kJournalHeader[] = "velto setup commit 1";
const char kJournalEnd[] = "end";
// A full journal is far smaller: 21 bytes of header line, 110 of names and 4 of end line make 135.
const size_t kMaxJournalSize = 4096;
// A session file is 32 bytes; anything far larger is not read whole.
const size_t kMaxSessionInfoSize = 4096;

// |out| is replaced only on success and |state| set only on failure, where it holds iostream state
// bits, not an errno value.
bool ReadWholeFile(const std::string& path, std::string& out, int& state) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file) {
    state = static_cast<int>(file.rdstate());
    return false;
  }
  std::ostringstream text;
  // For an empty file this sets the fail bit on |text|, not on |file|, so an empty file reads as
  // "" and counts as success.
  text << file.rdbuf();
  if (file.bad()) {
    state = static_cast<int>(file.rdstate());
    return false;
  }
  out = text.str();
  return true;
}

using AtomicFile::SyncDirectory;
using AtomicFile::WriteFile;
using AtomicFile::WriteFileAtomically;

bool Exists(const std::string& path) {
  // lstat() does not follow links, so a dangling symbolic link counts as existing.
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// Exact comparison keeps recovery from renaming anything but the set's own files, whatever the
// journal says.
bool IsSetName(const std::string& name) {
  for (const char* known : kSetNames)
    if (name == known) return true;
  return false;
}

// The names a journal commits, or false when it is not one this store wrote.
bool ParseJournal(const std::string& text, std::vector<std::string>& names) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kJournalHeader) return false;
  names.clear();
  while (std::getline(lines, line)) {
    // Nothing may follow the end line: "end" with or without its newline is accepted, "end" plus
    // an empty line is not.
    if (line == kJournalEnd) return lines.peek() == std::char_traits<char>::eof();
    // At most eight names; a ninth makes the journal invalid even if it is a known one.
    if (!IsSetName(line) || names.size() == kSetSize) return false;
    names.push_back(line);
  }
  // A journal cut short lands here and is refused, even when each name read so far was good.
  return false;  // no end line
}

}  // namespace

// Paths are joined without a separator: "/d/" gives "/d/setup.journal", while "/d" would give
// "/dsetup.journal".
SetupStore::SetupStore(const std::string& directory)
    : mDirectory(directory),
      mJournalPath(directory + kJournalName),
      mSynodTokenPath(directory + "synod.token"),
      mSessionInfoPath(directory + "session.info") {}

// The journal's existence alone decides the direction: absent means back to the old set, present
// means forward to the new one. Running it again after another cut is harmless, since files
// already moved are skipped.
Status SetupStore::FinishInterruptedSave() {
  std::string text;
  int state = 0;
  if (!Exists(mJournalPath)) {
    // No commit: new files of a save that did not get that far are dropped.
    for (const char* name : kSetNames) unlink((Path(name) + kStagedSuffix).c_str());
    // Failed removals are ignored: normally there is nothing to remove, and no file is loaded
    // under its ".new" name.
    return Status::OK;
  }
  std::vector<std::string> names;
  // With a bad journal nothing is moved or dropped. Some renames may already have happened, so
  // going either way could leave a mix of two associations.
  if (!ReadWholeFile(mJournalPath, text, state) || text.size() > kMaxJournalSize || !ParseJournal(text, names)) {
    fprintf(stderr, "SoftHubSetup::Load(): setup journal %s is unreadable; the association cannot be trusted\n",
            mJournalPath.c_str());
    return Status::FILE_IO_ERROR;
  }
  // The commit was recorded: every new file goes into place. One that is no longer there was
  // moved before the interruption.
  for (const std::string& name : names) {
    const std::string staged = Path(name.c_str()) + kStagedSuffix;
    if (!Exists(staged)) continue;
    if (rename(staged.c_str(), Path(name.c_str()).c_str()) != 0) {
      fprintf(stderr, "SoftHubSetup::Load(): error finishing the interrupted save of %s: %s\n", name.c_str(),
              std::strerror(errno));
      return Status::FILE_IO_ERROR;
    }
  }
  // The renames must be on disk before the journal goes. Otherwise a power loss could keep the
  // removal but lose a rename, and no record would be left to finish from. The second sync makes
  // the removal itself last. The first error skips the steps after it.
  int error = SyncDirectory(mDirectory);
  if (error == 0 && unlink(mJournalPath.c_str()) != 0) error = errno;
  if (error == 0) error = SyncDirectory(mDirectory);
  if (error != 0) {
    fprintf(stderr, "SoftHubSetup::Load(): error closing the setup journal %s: %s\n", mJournalPath.c_str(),
            std::strerror(error));
    return Status::FILE_IO_ERROR;
  }
  fprintf(stdout, "SoftHubSetup::Load(): finished an interrupted save of the association\n");
  fflush(stdout);
  return Status::OK;
}

// |out| is filled as the files are read, so after a failure it may hold part of the set; use it
// only on OK.
Status SetupStore::Load(Association& out) {
  const Status recovered = FinishInterruptedSave();
  if (recovered != Status::OK) return recovered;

  std::string text;
  int state = 0;
  const std::string publicPath = Path(kSetNames[PUBLIC_KEY]);
  const std::string privatePath = Path(kSetNames[PRIVATE_KEY]);
  const std::string serverPath = Path(kSetNames[SERVER_KEY]);

  // Read first, so a missing public key alone makes the set load as NOT_FOUND.
  // WriteAssociationIdAhead() depends on that.
  if (!ReadWholeFile(publicPath, text, state)) {
    fprintf(stderr, "SoftHubSetup::Load(): public key file %s not found\n", publicPath.c_str());
    return Status::NOT_FOUND;
  }
  EcP256::KeyPtr publicKey = EcP256::ReadPublicPem(text);
  if (!publicKey) {
    fprintf(stderr, "SoftHubSetup::Load(): error reading public key %s\n", EcP256::ErrorText().c_str());
    return Status::FILE_IO_ERROR;
  }

  if (!ReadWholeFile(privatePath, text, state)) {
    fprintf(stderr, "SoftHubSetup::Load(): private key file %s not found\n", privatePath.c_str());
    return Status::NOT_FOUND;
  }
  out.keyPair = EcP256::ReadPrivatePem(text);
  // Wiped before the result is checked, so that a key that fails to parse is wiped too.
  if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  if (!out.keyPair) {
    fprintf(stderr, "SoftHubSetup::Load(): error reading private key %s\n", EcP256::ErrorText().c_str());
    return Status::FILE_IO_ERROR;
  }
  // Both halves must be one key: a public key of another association would have the service
  // and the hub disagree about who this hub is.
  std::vector<unsigned char> stored, derived;
  // Compares the raw key bytes, not the PEM text, so a difference in formatting does not matter. A
  // key that cannot be converted counts as a mismatch.
  if (!EcP256::RawPublicKey(publicKey.get(), stored) || !EcP256::RawPublicKey(out.keyPair.get(), derived) ||
      stored != derived) {
    fprintf(stderr, "SoftHubSetup::Load(): ERROR: public key %s does not belong to private key %s\n",
            publicPath.c_str(), privatePath.c_str());
    return Status::FILE_IO_ERROR;
  }

  if (!ReadWholeFile(serverPath, text, state)) {
    fprintf(stderr, "SoftHubSetup::Load(): server public key file %s not found\n", serverPath.c_str());
    return Status::NOT_FOUND;
  }
  out.serverKey = EcP256::ReadPublicPem(text);
  if (!out.serverKey) {
    fprintf(stderr, "SoftHubSetup::Load(): error reading server public key %s\n", EcP256::ErrorText().c_str());
    return Status::FILE_IO_ERROR;
  }

  const struct {
    SetFile file;
    // Refers into |out|, so the loop below reads straight into the result. The text is kept byte
    // for byte: a trailing newline would become part of the id.
    std::string& value;
    const char* format;
  } textFiles[] = {
      {ASSOCIATION_ID, out.associationId, "SoftHubSetup::Load(): association id file %s error %d\n"},
      {DEVICE_ID, out.deviceId, "SoftHubSetup::Load(): device id file %s error %d\n"},
      {ACCOUNT_ID, out.accountId, "SoftHubSetup::Load(): account id file %s error %d\n"},
      {SYNOD_HOST, out.synodHost, "SoftHubSetup::Load(): synod host file %s error %d\n"},
  };
  for (const auto& entry : textFiles) {
    const std::string path = Path(kSetNames[entry.file]);
    if (!ReadWholeFile(path, entry.value, state)) {
      fprintf(stderr, entry.format, path.c_str(), state);
      return Status::FILE_IO_ERROR;
    }
  }

  // A missing hub type does not fail the load: the result is still OK, with hubType -1 and the
  // stream state telling why.
  const std::string hubTypePath = Path(kSetNames[HUB_TYPE]);
  std::ifstream hubType(hubTypePath, std::ios::in | std::ios::binary);
  out.hubType = -1;
  out.hubTypeFileState = 0;
  if (!hubType) {
    out.hubTypeFileState = static_cast<int>(hubType.rdstate());
  } else {
    // Formatted input: leading white space skipped, then one character, taken as a raw byte.
    char value = 0;
    // The cast through unsigned char keeps high bytes positive: 0xC8 gives 200, not -56.
    if (hubType >> value) out.hubType = static_cast<unsigned char>(value);
  }
  return Status::OK;
}

Status SetupStore::Save(const Association& association) {
  // Must come before any staging. If an older journal were still there, the next recovery would
  // take the new, perhaps half-written, staged files for that journal's and move them into place.
  if (FinishInterruptedSave() != Status::OK) return Status::FILE_IO_ERROR;

  std::string publicPem, privatePem, serverPem;
  // Each flag needs the one before it, so after one key fails the later ones are not tried and the
  // loop below stops at the failed one.
  const bool havePublic = association.keyPair && EcP256::WritePublicPem(association.keyPair.get(), publicPem);
  const bool havePrivate = havePublic && EcP256::WritePrivatePem(association.keyPair.get(), privatePem);
  const bool haveServer =
      havePrivate && association.serverKey && EcP256::WritePublicPem(association.serverKey.get(), serverPem);
  // One raw byte, the form Load() reads back: 200 is stored as 0xC8.
  const std::string hubType(1, static_cast<char>(static_cast<unsigned char>(association.hubType)));

  // Rows follow SetFile order, as the loop uses one index for both this table and kSetNames. |pem|
  // selects the message arguments: a reason text for keys, path and errno for the others.
  const struct {
    const std::string& data;
    bool ready;
    mode_t mode;
    const char* format;  // %s path, %s OpenSSL or system error, or %d errno
    bool pem;
  } files[kSetSize] = {
      {publicPem, havePublic, kSecretFileMode, "SoftHubSetup::SaveData(): error writing public key %s\n", true},
      {privatePem, havePrivate, kSecretFileMode, "SoftHubSetup::SaveData(): error writing private key %s\n", true},
      {serverPem, haveServer, kSecretFileMode, "SoftHubSetup::SaveData(): error writing server public key %s\n", true},
      {association.associationId, true, kPlainFileMode, "SoftHubSetup::SaveData(): association id file %s error %d\n",
       false},
      {association.deviceId, true, kPlainFileMode, "SoftHubSetup::SaveData(): device id file %s error %d\n", false},
      {association.accountId, true, kPlainFileMode, "SoftHubSetup::SaveData(): account id file %s error %d\n", false},
      {association.synodHost, true, kPlainFileMode, "SoftHubSetup::SaveData(): synod host file %s error %d\n", false},
      {hubType, true, kPlainFileMode, "SoftHubSetup::SaveData(): hub type file %s error %d\n", false},
  };

  // Counts finished steps for the cut seam: 1 to 8 are the staged files, 9 the directory sync, 10
  // the journal, 11 to 18 the renames, 19 the second sync, 20 the journal's removal. A save cut at
  // 9 loads as the old set, one cut at 10 as the new.
  int step = 0;
  // The new set is written beside the old one and synced; until the journal exists, the old
  // set is the association and these files are dropped by the next Load().
  Status result = Status::OK;
  for (int i = 0; i < kSetSize && result == Status::OK; ++i) {
    const int error =
        files[i].ready ? WriteFile(Path(kSetNames[i]) + kStagedSuffix, files[i].data, files[i].mode, true) : EINVAL;
    if (error != 0) {
      if (files[i].pem) {
        const std::string reason = files[i].ready ? std::strerror(error) : EcP256::ErrorText();
        fprintf(stderr, files[i].format, reason.c_str());
      } else {
        fprintf(stderr, files[i].format, Path(kSetNames[i]).c_str(), error);
      }
      result = Status::FILE_IO_ERROR;
    } else if (Cut(step)) {
      // Returns at once, past the cleanup below, because a real power loss would leave the staged
      // files lying there too.
      return Status::FILE_IO_ERROR;
    }
  }
  if (!privatePem.empty()) OPENSSL_cleanse(&privatePem[0], privatePem.size());
  if (result == Status::OK) {
    // The staged names must be on disk before a journal lists them. Recovery takes a listed file
    // without a staged copy as already moved, so a lost one would silently leave its old version
    // in the new set.
    const int error = SyncDirectory(mDirectory);
    if (error != 0) {
      fprintf(stderr, "SoftHubSetup::SaveData(): error syncing %s: %s\n", mDirectory.c_str(), std::strerror(error));
      result = Status::FILE_IO_ERROR;
    } else if (Cut(step)) {
      return Status::FILE_IO_ERROR;
    }
  }

  // The commit: once the journal is in place (renamed in whole, then synced), the new set is
  // the association, whatever happens to the renames below.
  if (result == Status::OK) {
    std::string journal = std::string(kJournalHeader) + "\n";
    for (const char* name : kSetNames) journal += std::string(name) + "\n";
    journal += std::string(kJournalEnd) + "\n";
    int error = WriteFileAtomically(mJournalPath, journal, kSecretFileMode, true);
    if (error == 0) error = SyncDirectory(mDirectory);
    if (error != 0) {
      fprintf(stderr, "SoftHubSetup::SaveData(): error writing setup journal %s: %s\n", mJournalPath.c_str(),
              std::strerror(error));
      // The journal may already be in place when only the sync failed. It goes before the staged
      // files do, or recovery could find a commit whose files are missing.
      unlink(mJournalPath.c_str());
      result = Status::FILE_IO_ERROR;
    } else if (Cut(step)) {
      return Status::FILE_IO_ERROR;
    }
  }
  if (result != Status::OK) {
    // Nothing has been renamed yet, so dropping the staged files is the whole rollback.
    for (const char* name : kSetNames) unlink((Path(name) + kStagedSuffix).c_str());
    return result;
  }

  // No rollback from here on. After the third rename, for example, the keys are new and the ids
  // still old; only the journal makes that state recoverable, so each early return leaves it in
  // place.
  for (const char* name : kSetNames) {
    const std::string staged = Path(name) + kStagedSuffix;
    if (rename(staged.c_str(), Path(name).c_str()) != 0) {
      // Committed: the next Load() moves the rest into place.
      fprintf(stderr, "SoftHubSetup::SaveData(): error renaming %s into place: %s\n", Path(name).c_str(),
              std::strerror(errno));
      return Status::FILE_IO_ERROR;
    }
    if (Cut(step)) return Status::FILE_IO_ERROR;
  }
  int error = SyncDirectory(mDirectory);
  if (error == 0 && Cut(step)) return Status::FILE_IO_ERROR;
  if (error == 0 && unlink(mJournalPath.c_str()) != 0) error = errno;
  if (error == 0) error = SyncDirectory(mDirectory);
  // The new set is already under its final names here. If the journal is still there, the next
  // recovery finds no staged files and only repeats the closing steps.
  if (error != 0) {
    fprintf(stderr, "SoftHubSetup::SaveData(): error closing setup journal %s: %s\n", mJournalPath.c_str(),
            std::strerror(error));
    return Status::FILE_IO_ERROR;
  }
  return Cut(step) ? Status::FILE_IO_ERROR : Status::OK;
}

// A file that is already absent counts as a failed removal, so a second call returns -1. The token
// and session files stay.
int SetupStore::Delete() {
  // An uncommitted or committed save in flight goes first: Load() must not bring it back.
  unlink(mJournalPath.c_str());
  for (const char* name : kSetNames) unlink((Path(name) + kStagedSuffix).c_str());
  int result = 0;
  for (const char* name : kSetNames) {
    const std::string path = Path(name);
    if (unlink(path.c_str()) != 0) {
      // Saved at once, since the logging call may change errno.
      const int error = errno;
      LOG_ERROR("SoftHubSetup::DeleteFiles(): error removing file %s, %d:%s", path.c_str(), error,
                std::strerror(error));
      result = -1;
    }
  }
  SyncDirectory(mDirectory);
  return result;
}

// Recovery runs first so that a committed save is moved into place now, not later over the id
// written here. Its result does not stop the write.
int SetupStore::WriteAssociationIdAhead(const std::string& associationId) {
  (void)FinishInterruptedSave();
  // The removal is synced before the new id is written, so a power loss cannot leave the old
  // public key beside the new id. A key already gone needs no sync.
  if (unlink(Path(kSetNames[PUBLIC_KEY]).c_str()) == 0) SyncDirectory(mDirectory);
  return ReplaceFileDurably(*mFileSystem, Path(kSetNames[ASSOCIATION_ID]),
                            reinterpret_cast<const unsigned char*>(associationId.data()), associationId.size(),
                            kPlainFileMode);
}

// Reads the real file system directly; a replacement given to SetFileSystem() does not affect this
// call.
bool SetupStore::ReadSynodToken(std::string& out) const {
  int state = 0;
  return ReadWholeFile(mSynodTokenPath, out, state);
}

bool SetupStore::ReadSessionInfo(std::vector<unsigned char>& out) const {
  // Read into a local and swapped in on success, so a failed read leaves |out| as it was.
  std::vector<unsigned char> bytes;
  if (mFileSystem->ReadFile(mSessionInfoPath, kMaxSessionInfoSize, bytes) != 0) return false;
  out.swap(bytes);
  return true;
}

int SetupStore::WriteSynodToken(const std::string& token) {
  return ReplaceFileDurably(*mFileSystem, mSynodTokenPath, reinterpret_cast<const unsigned char*>(token.data()),
                            token.size(), kSecretFileMode);
}

int SetupStore::WriteSessionInfo(const std::vector<unsigned char>& info) {
  return ReplaceFileDurably(*mFileSystem, mSessionInfoPath, info.data(), info.size(), kSecretFileMode);
}

}  // namespace velto
