// The setup directory's association set: a save cut short at any step (power loss) leaves a
// directory that loads as the old or as the new association, never as a mix of the two.
#include "softhub/SetupStore.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "SoftHubTestUtil.h"
#include "support/TestFileSystems.h"

namespace velto {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// An association whose every field names it, so a mix shows in any field.
SetupStore::Association MakeAssociation(const std::string& name, int hubType) {
  SetupStore::Association association;
  association.keyPair = EcP256::Generate();
  association.serverKey = EcP256::Generate();
  association.associationId = name + "-association";
  association.deviceId = name + "-device";
  association.accountId = name + "-account";
  association.synodHost = name + ".synod.test";
  association.hubType = hubType;
  return association;
}

std::vector<unsigned char> RawKey(EVP_PKEY* key) {
  std::vector<unsigned char> raw;
  if (key != nullptr) EcP256::RawPublicKey(key, raw);
  return raw;
}

// True when |loaded| is |want| in every field, keys included.
::testing::AssertionResult IsWhole(const SetupStore::Association& loaded, const SetupStore::Association& want) {
  if (loaded.associationId != want.associationId || loaded.deviceId != want.deviceId ||
      loaded.accountId != want.accountId || loaded.synodHost != want.synodHost || loaded.hubType != want.hubType)
    return ::testing::AssertionFailure() << "ids " << loaded.associationId << "/" << loaded.deviceId << "/"
                                         << loaded.accountId << "/" << loaded.synodHost << "/" << loaded.hubType;
  if (RawKey(loaded.keyPair.get()) != RawKey(want.keyPair.get())) return ::testing::AssertionFailure() << "own key";
  if (RawKey(loaded.serverKey.get()) != RawKey(want.serverKey.get()))
    return ::testing::AssertionFailure() << "server key";
  return ::testing::AssertionSuccess();
}

TEST(SetupStore, SaveThenLoad) {
  TempDir dir;
  SetupStore store(dir.Dir());
  const auto saved = MakeAssociation("a", 2);
  ASSERT_EQ(store.Save(saved), Status::OK);
  SetupStore::Association loaded;
  ASSERT_EQ(SetupStore(dir.Dir()).Load(loaded), Status::OK);
  EXPECT_TRUE(IsWhole(loaded, saved));
  EXPECT_FALSE(Exists(dir.Path("setup.journal")));
  EXPECT_FALSE(Exists(dir.Path("softHubPrivate.pem.new")));
}

TEST(SetupStore, SaveCutAtEveryStepLeavesTheOldOrTheNewAssociation) {
  const struct {
    int step;
    const char* after;
    bool loadsNew;
  } cases[] = {
      {1, "new public key written", false},
      {2, "new private key written", false},
      {3, "new server key written", false},
      {4, "new association id written", false},
      {5, "new device id written", false},
      {6, "new account id written", false},
      {7, "new synod host written", false},
      {8, "new hub type written", false},
      {9, "directory synced", false},
      {10, "journal committed", true},
      {11, "public key renamed", true},
      {12, "private key renamed", true},
      {13, "server key renamed", true},
      {14, "association id renamed", true},
      {15, "device id renamed", true},
      {16, "account id renamed", true},
      {17, "synod host renamed", true},
      {18, "hub type renamed", true},
      {19, "directory synced after the renames", true},
      {20, "journal removed", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto oldAssociation = MakeAssociation("old", 1);
    const auto newAssociation = MakeAssociation("new", 2);
    {
      SetupStore store(dir.Dir());
      ASSERT_EQ(store.Save(oldAssociation), Status::OK) << c.after;
      store.SetCutSeam([&c](int step) { return step == c.step; });
      EXPECT_EQ(store.Save(newAssociation), Status::FILE_IO_ERROR) << c.after;
    }
    // After the "reboot": a fresh store finds the directory as the cut left it.
    SetupStore store(dir.Dir());
    SetupStore::Association loaded;
    ASSERT_EQ(store.Load(loaded), Status::OK) << c.after;
    EXPECT_TRUE(IsWhole(loaded, c.loadsNew ? newAssociation : oldAssociation)) << c.after;
    EXPECT_FALSE(Exists(dir.Path("setup.journal"))) << c.after;
    EXPECT_FALSE(Exists(dir.Path("association.id.new"))) << c.after;

    // And the next save goes through.
    const auto third = MakeAssociation("third", 3);
    ASSERT_EQ(store.Save(third), Status::OK) << c.after;
    ASSERT_EQ(SetupStore(dir.Dir()).Load(loaded), Status::OK) << c.after;
    EXPECT_TRUE(IsWhole(loaded, third)) << c.after;
  }
}

TEST(SetupStore, UncutSaveHasNoStepBeyondTheTable) {
  TempDir dir;
  SetupStore store(dir.Dir());
  int steps = 0;
  store.SetCutSeam([&steps](int step) {
    steps = step;
    return false;
  });
  ASSERT_EQ(store.Save(MakeAssociation("a", 1)), Status::OK);
  EXPECT_EQ(steps, 20);
}

TEST(SetupStore, DeleteDropsACommittedSaveInFlight) {
  TempDir dir;
  SetupStore store(dir.Dir());
  ASSERT_EQ(store.Save(MakeAssociation("old", 1)), Status::OK);
  store.SetCutSeam([](int step) { return step == 12; });  // committed, two files moved
  ASSERT_EQ(store.Save(MakeAssociation("new", 1)), Status::FILE_IO_ERROR);
  EXPECT_EQ(store.Delete(), 0);
  SetupStore::Association loaded;
  EXPECT_EQ(SetupStore(dir.Dir()).Load(loaded), Status::NOT_FOUND);
  EXPECT_FALSE(Exists(dir.Path("serverPublic.pem.new")));
}

TEST(SetupStore, UnreadableJournalIsAnError) {
  const char* journals[] = {"", "velto setup commit 1\nsoftHubPublic.pem\n", "velto setup commit 1\n../x\nend\n",
                            "other 1\nend\n", "velto setup commit 1\nend\nmore\n"};
  for (const char* journal : journals) {
    TempDir dir;
    SetupStore store(dir.Dir());
    ASSERT_EQ(store.Save(MakeAssociation("a", 1)), Status::OK);
    WriteFile(dir.Path("setup.journal"), journal);
    SetupStore::Association loaded;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(store.Load(loaded), Status::FILE_IO_ERROR) << journal;
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("setup journal"), std::string::npos) << journal;
  }
}

// An association id written ahead of a flow that never completes must not load beside the
// keys of an earlier association.
TEST(SetupStore, AssociationIdAheadNeverLoadsWithOldKeys) {
  TempDir dir;
  SetupStore store(dir.Dir());
  ASSERT_EQ(store.Save(MakeAssociation("old", 1)), Status::OK);
  ASSERT_EQ(store.WriteAssociationIdAhead("next-association"), 0);
  EXPECT_EQ(ReadFile(dir.Path("association.id")), "next-association");
  SetupStore::Association loaded;
  EXPECT_EQ(SetupStore(dir.Dir()).Load(loaded), Status::NOT_FOUND);
}

// The files replaced one at a time count as written only once they are durable: the temporary
// file is synced before it is renamed into place, and the directory synced after, so a power
// cut just after the write returned cannot bring the old file back.
TEST(SetupStore, StandaloneFilesAreDoneOnlyOnceTheirDirectoryIsSynced) {
  const struct {
    const char* name;
    const char* file;
    int (*write)(SetupStore&);
  } cases[] = {
      {"stream token", "synod.token", [](SetupStore& s) { return s.WriteSynodToken("{\"tokens\":[]}"); }},
      {"association id ahead", "association.id",
       [](SetupStore& s) { return s.WriteAssociationIdAhead("next-association"); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    SetupStore store(dir.Dir());
    auto fs = std::make_shared<testing::RecordingFileSystem>();
    store.SetFileSystem(fs);
    ASSERT_EQ(c.write(store), 0) << c.name;
    const std::string path = dir.Path(c.file);
    const std::string directory = dir.Dir().substr(0, dir.Dir().size() - 1);
    EXPECT_EQ(fs->calls, (std::vector<std::string>{"write " + path + ".tmp", "sync " + path + ".tmp",
                                                   "rename " + path + ".tmp " + path, "syncdir " + directory}))
        << c.name;
    EXPECT_FALSE(Exists(path + ".tmp")) << c.name;
  }
}

// A directory that cannot be synced leaves the token unconfirmed: the write reports it.
TEST(SetupStore, TokenWhoseDirectoryCannotBeSyncedIsAFailure) {
  TempDir dir;
  SetupStore store(dir.Dir());
  auto fs = std::make_shared<testing::RecordingFileSystem>();
  fs->FailFirst("syncdir ", EIO);
  store.SetFileSystem(fs);
  EXPECT_EQ(store.WriteSynodToken("{\"t\":3}"), EIO);
}

}  // namespace
}  // namespace velto
