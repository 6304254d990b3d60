#include "softhub/SoftHubSetup.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SoftHubTestUtil.h"
#include "support/CapturingLogger.h"

namespace velto {
namespace {

using testing::Exists;
using testing::Mode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteAssociatedDir;
using testing::WriteFile;

const char* const kAllFiles[] = {"softHubPublic.pem", "softHubPrivate.pem", "serverPublic.pem", "association.id",
                                 "device.id",         "account.id",         "synod.host",       "hub.type",
                                 "synod.token",       "session.info"};

size_t EntryCount(const std::string& path) {
  size_t count = 0;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") ++count;
    }
    closedir(dir);
  }
  return count;
}

TEST(SoftHubSetupLoad, EmptyDirectoryIsNotAssociatedAndStaysEmpty) {
  TempDir dir;
  SoftHubSetup setup(dir.Dir(), SoftHubSetup::CONSUMER);
  EXPECT_EQ(setup.Load(), Status::NOT_FOUND);
  EXPECT_EQ(EntryCount(dir.Dir()), 0u);
  EXPECT_EQ(setup.GetKeyPair(), nullptr);
}

TEST(SoftHubSetupLoad, ReadsEveryFile) {
  TempDir dir;
  WriteAssociatedDir(dir);
  WriteFile(dir.Path("hub.type"), std::string(1, '\x02'));
  WriteFile(dir.Path("synod.token"), "{\"tokens\":[]}");
  const std::string session("\x01\x00\x02\x03\n\r\x00\xff", 8);  // any length loads as is
  WriteFile(dir.Path("session.info"), session);

  SoftHubSetup setup(dir.Dir(), SoftHubSetup::CONSUMER);
  ASSERT_EQ(setup.Load(), Status::OK);
  EXPECT_EQ(setup.GetAssociationId(), "assoc-1");
  EXPECT_EQ(setup.GetDeviceId(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(setup.GetAccountId(), "account-7");
  EXPECT_EQ(setup.GetSynodHost(), "synod.example.test");
  EXPECT_EQ(setup.GetHubType(), SoftHubSetup::ENTERPRISE);
  EXPECT_EQ(setup.GetSynodToken(), "{\"tokens\":[]}");
  EXPECT_EQ(setup.GetSessionInfo(), std::vector<unsigned char>(session.begin(), session.end()));
  ASSERT_NE(setup.GetKeyPair(), nullptr);
  ASSERT_NE(setup.GetServerKey(), nullptr);

  // The own key is the private key of the pair, the public file holding its public half.
  std::vector<unsigned char> digest = {1, 2, 3};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t size = 0;
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, setup.GetKeyPair()), 1);
  ASSERT_EQ(EVP_DigestSign(ctx, nullptr, &size, digest.data(), digest.size()), 1);
  EVP_MD_CTX_free(ctx);
}

TEST(SoftHubSetupLoad, HubTypeFile) {
  const struct {
    const char* name;
    bool present;
    std::string content;
    int want;
  } cases[] = {
      {"missing keeps constructor type", false, "", SoftHubSetup::SELF_AWARE_CONSUMER},
      {"empty keeps constructor type", true, "", SoftHubSetup::SELF_AWARE_CONSUMER},
      {"raw byte 2", true, std::string(1, '\x02'), 2},
      {"raw byte 0", true, std::string(1, '\x00'), 0},
      {"raw byte 6", true, std::string(1, '\x06'), 6},
      {"unnamed value loads", true, std::string(1, '\x2a'), 0x2a},
      {"high byte is unsigned", true, std::string(1, '\xc8'), 200},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteAssociatedDir(dir);
    if (c.present) WriteFile(dir.Path("hub.type"), c.content);
    SoftHubSetup setup(dir.Dir(), SoftHubSetup::SELF_AWARE_CONSUMER);
    EXPECT_EQ(setup.Load(), Status::OK) << c.name;
    EXPECT_EQ(static_cast<int>(setup.GetHubType()), c.want) << c.name;
  }
}

TEST(SoftHubSetupLoad, OptionalFilesMayBeMissing) {
  TempDir dir;
  WriteAssociatedDir(dir);
  SoftHubSetup setup(dir.Dir(), SoftHubSetup::CONSUMER);
  ASSERT_EQ(setup.Load(), Status::OK);
  EXPECT_TRUE(setup.GetSynodToken().empty());
  EXPECT_TRUE(setup.GetSessionInfo().empty());
}

TEST(SoftHubSetupLoad, MissingOrCorruptFiles) {
  const testing::PemKey rsa = testing::MakePemKey("RSA");
  const testing::PemKey otherCurve = testing::MakePemKey("EC", "P-384");
  const struct {
    const char* name;
    const char* file;
    bool remove;
    std::string content;
    Status want;
  } cases[] = {
      {"public key missing", "softHubPublic.pem", true, "", Status::NOT_FOUND},
      {"private key missing", "softHubPrivate.pem", true, "", Status::NOT_FOUND},
      {"server key missing", "serverPublic.pem", true, "", Status::NOT_FOUND},
      {"public key garbage", "softHubPublic.pem", false, "-----BEGIN PUBLIC KEY-----\nAAAA\n", Status::FILE_IO_ERROR},
      {"public key empty", "softHubPublic.pem", false, "", Status::FILE_IO_ERROR},
      {"private key truncated", "softHubPrivate.pem", false, "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n",
       Status::FILE_IO_ERROR},
      {"private key of another type", "softHubPrivate.pem", false, rsa.privatePem, Status::FILE_IO_ERROR},
      {"public key on another curve", "softHubPublic.pem", false, otherCurve.publicPem, Status::FILE_IO_ERROR},
      {"server key is a private key", "serverPublic.pem", false, otherCurve.privatePem, Status::FILE_IO_ERROR},
      {"server key on another curve", "serverPublic.pem", false, otherCurve.publicPem, Status::FILE_IO_ERROR},
      {"association id missing", "association.id", true, "", Status::FILE_IO_ERROR},
      {"device id missing", "device.id", true, "", Status::FILE_IO_ERROR},
      {"account id missing", "account.id", true, "", Status::FILE_IO_ERROR},
      {"synod host missing", "synod.host", true, "", Status::FILE_IO_ERROR},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteAssociatedDir(dir);
    if (c.remove) {
      ASSERT_EQ(unlink(dir.Path(c.file).c_str()), 0) << c.name;
    } else {
      WriteFile(dir.Path(c.file), c.content);
    }
    SoftHubSetup setup(dir.Dir(), SoftHubSetup::CONSUMER);
    EXPECT_EQ(setup.Load(), c.want) << c.name;
  }
}

// A public key file of another key pair (half of an earlier association, or a copy gone
// wrong) must not load: the hub would present one key and sign with another.
TEST(SoftHubSetupLoad, PublicKeyOfAnotherKeyPairIsRefused) {
  TempDir dir;
  WriteAssociatedDir(dir);
  WriteFile(dir.Path("softHubPublic.pem"), testing::MakePemKey().publicPem);
  SoftHubSetup setup(dir.Dir(), SoftHubSetup::CONSUMER);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(setup.Load(), Status::FILE_IO_ERROR);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: public key " + dir.Path("softHubPublic.pem") + " does not belong to private key"),
            std::string::npos)
      << err;
  EXPECT_EQ(setup.GetKeyPair(), nullptr);
}

TEST(SoftHubSetupLoad, IdFilesAreTakenWhole) {
  TempDir dir;
  WriteAssociatedDir(dir);
  WriteFile(dir.Path("device.id"), "line one\nline two\n");
  WriteFile(dir.Path("synod.host"), "");
  SoftHubSetup setup(dir.Dir(), SoftHubSetup::CONSUMER);
  ASSERT_EQ(setup.Load(), Status::OK);
  EXPECT_EQ(setup.GetDeviceId(), "line one\nline two\n");
  EXPECT_EQ(setup.GetSynodHost(), "");
}

TEST(SoftHubSetupSecrets, TokenAndSessionFilesAreOwnerOnly) {
  TempDir dir;
  SoftHubSetup setup(dir.Dir(), SoftHubSetup::CONSUMER);
  // Files left behind readable by everybody are tightened when rewritten.
  WriteFile(dir.Path("synod.token"), "old token that is longer than the new one");
  chmod(dir.Path("synod.token").c_str(), 0644);
  setup.SetSynodToken("{\"t\":1}");
  EXPECT_EQ(ReadFile(dir.Path("synod.token")), "{\"t\":1}");
  EXPECT_EQ(Mode(dir.Path("synod.token")), 0600u);
  EXPECT_EQ(setup.GetSynodToken(), "{\"t\":1}");

  const std::vector<unsigned char> info(32, 0xA5);
  EXPECT_EQ(setup.SetSessionInfo(info), Status::OK);
  EXPECT_EQ(ReadFile(dir.Path("session.info")), std::string(32, '\xA5'));
  EXPECT_EQ(Mode(dir.Path("session.info")), 0600u);
  EXPECT_EQ(setup.SetSessionInfo({1, 2}), Status::OK);
  EXPECT_EQ(ReadFile(dir.Path("session.info")), std::string("\x01\x02", 2));
  EXPECT_EQ(setup.GetSessionInfo(), (std::vector<unsigned char>{1, 2}));

  // Nothing but the two files remains (no temporary files).
  EXPECT_EQ(EntryCount(dir.Dir()), 2u);

  SoftHubSetup again(dir.Dir(), SoftHubSetup::CONSUMER);
  WriteAssociatedDir(dir);
  ASSERT_EQ(again.Load(), Status::OK);
  EXPECT_EQ(again.GetSynodToken(), "{\"t\":1}");
  EXPECT_EQ(again.GetSessionInfo(), (std::vector<unsigned char>{1, 2}));
}

// A save cut short by power loss leaves its temporary file; after a reboot the hub often gets
// the same pid again, and the next save must still go through.
TEST(SoftHubSetupSecrets, StaleTemporaryFilesFromAnEarlierBootDoNotBlockSaving) {
  TempDir dir;
  const std::string stale = dir.Path("synod.token") + ".tmp" + std::to_string(getpid()) + ".";
  // The temporary names count up per process; cover far more saves than this program makes.
  for (int k = 0; k < 5000; ++k) WriteFile(stale + std::to_string(k), "half a token");
  SoftHubSetup setup(dir.Dir(), SoftHubSetup::CONSUMER);
  setup.SetSynodToken("{\"t\":2}");
  EXPECT_EQ(ReadFile(dir.Path("synod.token")), "{\"t\":2}");
  EXPECT_EQ(Mode(dir.Path("synod.token")), 0600u);
}

TEST(SoftHubSetupSecrets, SymlinkIsReplacedNotFollowed) {
  TempDir dir;
  TempDir elsewhere;
  const std::string target = elsewhere.Path("victim");
  WriteFile(target, "untouched");
  ASSERT_EQ(symlink(target.c_str(), dir.Path("synod.token").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), dir.Path("session.info").c_str()), 0);
  SoftHubSetup setup(dir.Dir(), SoftHubSetup::CONSUMER);
  setup.SetSynodToken("secret document");
  EXPECT_EQ(setup.SetSessionInfo(std::vector<unsigned char>(32, 7)), Status::OK);
  EXPECT_EQ(ReadFile(target), "untouched");
  struct stat info;
  ASSERT_EQ(lstat(dir.Path("synod.token").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(ReadFile(dir.Path("synod.token")), "secret document");
  EXPECT_EQ(Mode(dir.Path("session.info")), 0600u);
}

// The token stays usable in memory; a session record that is not on disk is a failure the
// session hears about (it must not use counters a restart would not know of).
TEST(SoftHubSetupSecrets, UnwritableDirectory) {
  TempDir dir;
  SoftHubSetup setup(dir.Path("missing/"), SoftHubSetup::CONSUMER);
  setup.SetSynodToken("abc");
  EXPECT_EQ(setup.SetSessionInfo({9}), Status::FILE_IO_ERROR);
  EXPECT_EQ(setup.GetSynodToken(), "abc");
  EXPECT_TRUE(setup.GetSessionInfo().empty());
  EXPECT_FALSE(Exists(dir.Path("missing")));
}

TEST(SoftHubSetupDelete, RemovesAssociationButKeepsTokenAndSession) {
  TempDir dir;
  WriteAssociatedDir(dir);
  WriteFile(dir.Path("hub.type"), std::string(1, '\x01'));
  WriteFile(dir.Path("synod.token"), "t");
  WriteFile(dir.Path("session.info"), "s");
  testing::ScopedCapturingLogger log;
  SoftHubSetup setup(dir.Dir(), SoftHubSetup::CONSUMER);
  EXPECT_EQ(setup.DeleteFiles(), 0);
  for (const char* name : kAllFiles) {
    const bool kept = std::string(name) == "synod.token" || std::string(name) == "session.info";
    EXPECT_EQ(Exists(dir.Path(name)), kept) << name;
  }
  EXPECT_EQ(log->Lines().size(), 0u);
  EXPECT_EQ(setup.Load(), Status::NOT_FOUND);
}

TEST(SoftHubSetupDelete, PartialDirectoryRemovesTheRestAndReportsEachMissingFile) {
  TempDir dir;
  WriteAssociatedDir(dir);  // no hub.type
  ASSERT_EQ(unlink(dir.Path("device.id").c_str()), 0);
  testing::ScopedCapturingLogger log;
  SoftHubSetup setup(dir.Dir(), SoftHubSetup::CONSUMER);
  EXPECT_EQ(setup.DeleteFiles(), -1);
  EXPECT_EQ(EntryCount(dir.Dir()), 0u);
  ASSERT_EQ(log->Count("SoftHubSetup::DeleteFiles(): error removing file "), 2u);
  EXPECT_TRUE(log->Contains("SoftHubSetup::DeleteFiles(): error removing file " + dir.Path("device.id") + ", 2:"));
  EXPECT_TRUE(log->Contains("SoftHubSetup::DeleteFiles(): error removing file " + dir.Path("hub.type") + ", 2:"));
  for (const auto& line : log->Lines()) EXPECT_EQ(line.level, Logger::ERROR);
}

TEST(SoftHubSetupCreatePath, Table) {
  TempDir dir;
  WriteFile(dir.Path("file"), "x");
  const struct {
    const char* name;
    std::string path;
    int want;
    std::string mustExist;
    std::string mustNotExist;
  } cases[] = {
      {"nested levels", dir.Path("a/b/c/"), 0, dir.Path("a/b/c"), ""},
      {"last part is not created", dir.Path("d/e"), 0, dir.Path("d"), dir.Path("d/e")},
      {"existing directory", dir.Dir(), 0, dir.Dir(), ""},
      {"file in the way", dir.Path("file/sub/"), -1, "", dir.Path("file/sub")},
      {"no slash", "relative-name", 0, "", "relative-name"},
  };
  for (const auto& c : cases) {
    errno = 0;
    const int result = SoftHubSetup::CreatePath(0700, c.path);
    EXPECT_EQ(result, c.want) << c.name;
    if (c.want != 0) {
      EXPECT_EQ(errno, ENOTDIR) << c.name;
    }
    if (!c.mustExist.empty()) {
      EXPECT_TRUE(Exists(c.mustExist)) << c.name;
    }
    if (!c.mustNotExist.empty()) {
      EXPECT_FALSE(Exists(c.mustNotExist)) << c.name;
    }
  }
  EXPECT_EQ(Mode(dir.Path("a/b/c")), 0700u);
}

}  // namespace
}  // namespace velto
