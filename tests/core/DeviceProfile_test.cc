/*
 * Tests the attribute store that is filled from a profile file, the built-in profile or a small
 * base profile. Loading picks the source by validity and version, stores the profile version in
 * attribute 2004 and mirrors mapped attributes into the configuration. Saving validates a
 * downloaded image, moves it into place in a crash-proof order and reloads it, and a refused or
 * failed save must leave the installed file and the loaded values alone. Images are built in
 * memory record by record, and the outcome is read from the store, the directory, the captured log
 * and a recording file system.
 */
#include "core/DeviceProfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/Configuration.h"
#include "core/InternalProfile.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "softhub/SoftHubTestUtil.h"
#include "support/CapturingLogger.h"
#include "support/ProfileImage.h"
#include "support/TestFileSystems.h"

namespace velto {
namespace {

using testing::ProfileImage;
using testing::ScopedCapturingLogger;
using testing::TempDir;
using Bytes = std::vector<unsigned char>;

// Must equal the version inside the built-in image, since the tests build older and newer files by
// adding to it or subtracting from it. A new built-in profile also changes the 603-byte length,
// the attribute count of 32 and the log text with 20850 and 20851 below.
constexpr uint64_t kInternalVersion = 20851;

// Gives the eight-byte form in which attribute 2004 holds the version, for comparing stored values
// and for rebuilding the CRC input.
Bytes VersionBytes(uint64_t version) {
  Bytes bytes(8);
  Utils::LE64(version, bytes.data());
  return bytes;
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  testing::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

// The fallback text cannot be mistaken for a real setting, so a missing value shows up as a
// mismatch.
std::string Setting(const Configuration& config, ConfigName name) { return config.GetConfigValueAsString(name, "<unset>"); }

// A profile in a temporary PROFILE_PATH with a configuration that starts from the defaults.
class DeviceProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mConfig = std::make_shared<Configuration>();
    mConfig->SetupDefaults();
    // Set after the defaults so that the temporary directory wins. It starts without a profile
    // file, so a test that wants one writes it before loading.
    mConfig->SetConfigValue(ConfigName::PROFILE_PATH, mDir.Dir());
    mProfile = std::make_unique<DeviceProfile>(mConfig);
  }
  std::string ProfilePath() const { return mDir.Path("hub.profile"); }
  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. A failed lookup
  // is therefore reported with the id, and the test goes on with whatever the vector holds.
  Bytes Value(uint16_t id) const {
    Bytes value;
    EXPECT_EQ(mProfile->GetAttributeValue(id, value), Status::OK) << id;
    return value;
  }
  // A file profile that the built-in one can be told apart from by attribute 7.
  static Bytes FileProfile(uint64_t version) {
    // Attribute 2004 comes without a value, because loading fills it from the version in the
    // header. The built-in profile has no attribute 7, so finding it proves that the file was
    // used.
    return ProfileImage(version).Add(2004, 5, 0x01, 8).Add(7, 21, 0x11, 4, {1, 2, 3, 4}).Bytes();
  }

  // Declared first and so destroyed last: messages from the construction and destruction of the
  // other members are still captured. The directory likewise outlives the profile that points at
  // it.
  ScopedCapturingLogger mLog{Logger::TRACE};
  TempDir mDir;
  std::shared_ptr<Configuration> mConfig;
  std::unique_ptr<DeviceProfile> mProfile;
};

TEST_F(DeviceProfileTest, NoFileLoadsTheBuiltInProfileAndMirrorsIt) {
  mProfile->LoadProfile(true);

  EXPECT_TRUE(mLog->Contains("DeviceProfile::LoadProfile(): using internal profile"));
  EXPECT_EQ(InternalProfile::GetProfileLength(), 603u);
  EXPECT_EQ(mProfile->Size(), 32u);
  EXPECT_EQ(mProfile->GetProfileVersion(), kInternalVersion);
  // The version read through the getter and the raw bytes of attribute 2004 must agree, as they
  // are two views of one value.
  EXPECT_EQ(Value(2004), VersionBytes(kInternalVersion));
  EXPECT_EQ(Value(65066), Bytes(8, 0));
  EXPECT_EQ(Value(60001), ProfileImage::Text("{}"));
  EXPECT_EQ(Value(65002), (Bytes{0x80, 0x3A, 0x09, 0x00}));  // 604800
  EXPECT_EQ(Setting(*mConfig, ConfigName::LOG_LEVEL), "INFO");
  // Mirroring the log level changes the logger's global level as well as the setting.
  EXPECT_EQ(Logger::sLogLevel.load(), Logger::INFO);
  EXPECT_EQ(Setting(*mConfig, ConfigName::HUB_SYNOD_START_TIME_LIMIT_SECONDS), "60");
  EXPECT_EQ(Setting(*mConfig, ConfigName::WS_CONNECT_MAX_INTERVAL_SECONDS), "900");
  EXPECT_EQ(Setting(*mConfig, ConfigName::CONNECTIVITY_CHECK_PORT), "80");
  uint16_t flags = 0;
  EXPECT_EQ(mProfile->GetAttributeFlags(65012, flags), Status::OK);
  EXPECT_EQ(flags, 0xC5);
  uint16_t type = 0;
  EXPECT_EQ(mProfile->GetAttributeType(51021, type), Status::OK);
  EXPECT_EQ(type, 20);
  // File order is the table's order.
  std::vector<uint16_t> order;
  mProfile->IterateOverAttributes([&](const DeviceAttribute& a) { order.push_back(a.id); });
  ASSERT_EQ(order.size(), 32u);
  EXPECT_EQ(order.front(), 2004);
  EXPECT_EQ(order[1], 51001);
  EXPECT_EQ(order.back(), 65066);
}

TEST_F(DeviceProfileTest, FileVersionAgainstTheBuiltInOne) {
  const struct {
    const char* name;
    uint64_t version;
    bool fileUsed;
  } cases[] = {{"older: deleted, built-in used", kInternalVersion - 1, false},
               {"same: file used", kInternalVersion, true},
               {"newer: file used", kInternalVersion + 1, true}};
  for (const auto& c : cases) {
    WriteBytes(ProfilePath(), FileProfile(c.version));
    // A new object per case, so that values from the previous load cannot pass for the result of
    // this one. The file is rewritten too, since the first case deletes it.
    DeviceProfile profile(mConfig);
    profile.LoadProfile(true);
    Bytes value;
    EXPECT_EQ(profile.GetAttributeValue(7, value) == Status::OK, c.fileUsed) << c.name;
    EXPECT_EQ(testing::Exists(ProfilePath()), c.fileUsed) << c.name;
    EXPECT_EQ(profile.GetProfileVersion(), c.fileUsed ? c.version : kInternalVersion) << c.name;
  }
  EXPECT_TRUE(mLog->Contains("loaded profile from disk that has a smaller version 20850 than the internal one 20851"));
}

TEST_F(DeviceProfileTest, UnusableFilesFallBackToTheBuiltInProfileAndStay) {
  // The last record announces four value bytes but only three are left.
  Bytes truncated = FileProfile(kInternalVersion + 1);
  truncated.resize(truncated.size() - 1);
  // A well-formed image whose size alone rules it out: 222 header bytes, 10 for the record with
  // its length field and 8000 of value make 8232, above the limit of 8192.
  Bytes oversized = ProfileImage(kInternalVersion + 1).Add(7, 21, 0x11, 9000, Bytes(8000, 1)).Bytes();
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"wrong type", ProfileImage(kInternalVersion + 1, 5).Add(7, 21, 0x01, 4).Bytes()},
      {"format version 3", ProfileImage(kInternalVersion + 1, 4, 3).Add(7, 21, 0x01, 4).Bytes()},
      {"last value cut short", truncated},
      {"more records announced than present", ProfileImage(kInternalVersion + 1).Add(7, 21, 0x01, 4).Count(2).Bytes()},
      {"header only partly there", [] {
         Bytes b = FileProfile(kInternalVersion + 1);
         // 218 lies between the 216 bytes that the parser asks for at first and the full header of
         // 222, so a check of the minimum length alone would let it pass.
         b.resize(218);
         return b;
       }()},
      {"8192 bytes or more", oversized},
  };
  for (const auto& c : cases) {
    mLog->Clear();
    WriteBytes(ProfilePath(), c.bytes);
    DeviceProfile profile(mConfig);
    profile.LoadProfile(true);
    EXPECT_EQ(profile.Size(), 32u) << c.name;
    EXPECT_EQ(profile.GetProfileVersion(), kInternalVersion) << c.name;
    // An image that fails validation is tried three times before the built-in profile is taken.
    // The log is cleared for each case, so the three lines belong to this image. Unlike an
    // outdated file, an invalid one is not deleted.
    EXPECT_EQ(mLog->Count("failed validate check, attempt"), 3u) << c.name;
    EXPECT_TRUE(testing::Exists(ProfilePath())) << c.name;
  }
}

TEST_F(DeviceProfileTest, OversizedFileWithoutValidationFallsBackToBuiltIn) {
  // Without validation the size is caught when the file is read: 9000 bytes do not fit the buffer,
  // and the load falls back in the same way.
  WriteBytes(ProfilePath(), Bytes(9000, 4));
  mProfile->LoadProfile(false);
  EXPECT_TRUE(mLog->Contains("is too big to read into current buf size 8192"));
  EXPECT_EQ(mProfile->GetProfileVersion(), kInternalVersion);
}

// Parsing an image directly: what each kind of damage leaves in the store.
TEST_F(DeviceProfileTest, ParsingDamagedImagesLeavesADefinedStore) {
  const Bytes good = FileProfile(30000);
  Bytes cut = good;
  cut.resize(cut.size() - 2);
  Bytes lying = ProfileImage(30000).Add(7, 21, 0x11, 4, {1, 2, 3, 4}).Bytes();
  // The image ends with a two-byte value length and four value bytes, so size() - 6 is the low
  // byte of the length, which was 4.
  lying[lying.size() - 6] = 0xFF;  // value length 255: runs past the image
  const struct {
    const char* name;
    Bytes bytes;
    // Length and type are checked before the old content is dropped, so those two failures keep
    // it. A cut header, a wrong format or a bad record is found later and leaves an empty store,
    // not a half-filled one.
    bool storeKept;  // the earlier profile is still there
    const char* log;
  } cases[] = {
      {"100 bytes", Bytes(good.begin(), good.begin() + 100), true,
       "profile length 100 too short, expected at least 216"},
      {"wrong type", ProfileImage(30000, 9).Bytes(), true, "profile type 9 not correct!"},
      {"216 bytes: header cut", Bytes(good.begin(), good.begin() + 216), false, "profile header truncated"},
      {"format version 1", ProfileImage(30000, 4, 1).Add(7, 21, 0x01, 4).Bytes(), false,
       "unable to load profile - version not supported 2"},
      {"value cut short", cut, false, "record 1 of 2 runs past the end"},
      {"value length lies", lying, false, "record 0 of 1 runs past the end"},
  };
  for (const auto& c : cases) {
    // Gives each case a known content to lose or keep: either the base attributes are still there
    // or the size is 0.
    mProfile->LoadBaseProfile();
    mLog->Clear();
    mProfile->LoadProfile(c.bytes.data(), c.bytes.size());
    EXPECT_TRUE(mLog->Contains(c.log)) << c.name;
    EXPECT_EQ(mProfile->Size(), c.storeKept ? DeviceProfile::sBaseProfileAttributes.size() : 0u) << c.name;
    if (!c.storeKept) {
      Bytes value;
      EXPECT_EQ(mProfile->GetProfileVersion(), 0u) << c.name;
      EXPECT_EQ(mProfile->GetAttributeValue(2004, value), Status::NOT_FOUND) << c.name;
    }
  }
}

TEST_F(DeviceProfileTest, RecordsWithAndWithoutValuesFirstOfAnIdWins) {
  // A record without a value takes 8 bytes, one with a value 10 plus the value. The parser has to
  // step over each by its own size, also over the ignored duplicate, or the following records
  // would be read from the wrong place.
  const Bytes image = ProfileImage(5)
                          .Add(10, 21, 0x01, 4)                // 8 bytes
                          .Add(11, 21, 0x11, 4, {0xAA, 0xBB})  // 10 + 2 bytes
                          .Add(12, 3, 0x10, 2, {0x01, 0x00})
                          .Add(11, 21, 0x11, 4, {0xCC})  // duplicate: ignored
                          .Bytes();
  mProfile->LoadProfile(image.data(), image.size());
  EXPECT_EQ(Value(10), Bytes{});
  EXPECT_EQ(Value(11), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(Value(12), (Bytes{0x01, 0x00}));
  std::vector<uint16_t> order;
  mProfile->IterateOverAttributes([&](const DeviceAttribute& a) { order.push_back(a.id); });
  EXPECT_EQ(order, (std::vector<uint16_t>{10, 11, 12}));
  // No attribute 2004 in this image: the version cannot be stored.
  EXPECT_TRUE(mLog->Contains("error setting profile version of 5 status=Status::NOT_FOUND"));
}

TEST_F(DeviceProfileTest, BaseProfile) {
  mProfile->LoadBaseProfile();
  EXPECT_EQ(mProfile->Size(), 11u);
  // The base profile has attribute 2004 with eight zero bytes, which reads as version 0.
  EXPECT_EQ(mProfile->GetProfileVersion(), 0u);
  EXPECT_EQ(Value(2004), Bytes(8, 0));
  uint16_t flags = 0;
  EXPECT_EQ(mProfile->GetAttributeFlags(65009, flags), Status::OK);
  EXPECT_EQ(flags, 0x85);
}

TEST_F(DeviceProfileTest, SettingAttributesMirrorsSettings) {
  mProfile->LoadProfile(false);
  // The rows run in order on one profile and build on each other: the odd-size row expects the 30
  // set before it, and the last row the number left by the int64 row. The value's length picks the
  // integer width, low byte first and signed: A6 FF is 0xFFA6, or -90, FB is -5, and 40 42 0F 00
  // is 0x0F4240, or 1000000.
  const struct {
    const char* name;
    uint16_t id;
    Bytes value;
    ConfigName setting;
    const char* want;
  } cases[] = {
      {"int16", 51007, {0x1E, 0x00}, ConfigName::PERIPHERAL_IDLE_TIMEOUT_SECONDS, "30"},
      {"odd size stored, setting kept", 51007, {1, 2, 3}, ConfigName::PERIPHERAL_IDLE_TIMEOUT_SECONDS, "30"},
      {"text", 51021, ProfileImage::Text("check.example"), ConfigName::CONNECTIVITY_CHECK_HOST, "check.example"},
      {"int16 negative", 51003, {0xA6, 0xFF}, ConfigName::HEARTBEAT_TIMER_FUDGE_SECONDS, "-90"},
      {"int8", 51003, {0xFB}, ConfigName::HEARTBEAT_TIMER_FUDGE_SECONDS, "-5"},
      {"int32", 51005, {0x40, 0x42, 0x0F, 0x00}, ConfigName::WS_CONNECT_MAX_INTERVAL_SECONDS, "1000000"},
      {"int64", 51005, {1, 0, 0, 0, 1, 0, 0, 0}, ConfigName::WS_CONNECT_MAX_INTERVAL_SECONDS, "4294967297"},
      {"no mapping", 60001, ProfileImage::Text("{\"a\":1}"), ConfigName::WS_CONNECT_MAX_INTERVAL_SECONDS,
       "4294967297"},
  };
  for (const auto& c : cases) {
    // The status speaks for the store alone. A value that cannot be turned into a setting, such as
    // one of three bytes, is still stored and still returns OK.
    EXPECT_EQ(mProfile->SetAttributeValue(c.id, c.value), Status::OK) << c.name;
    EXPECT_EQ(Value(c.id), c.value) << c.name;
    EXPECT_EQ(Setting(*mConfig, c.setting), c.want) << c.name;
  }
  EXPECT_TRUE(mLog->Contains("DeviceProfile::UpdateConfigValue(): not handled size 3 of non string attribute 51007"));
  // Setting does not add attributes: an id that the loaded profile lacks is refused.
  EXPECT_EQ(mProfile->SetAttributeValue(4242, {1}), Status::NOT_FOUND);
}

TEST_F(DeviceProfileTest, LogLevelAttributeChangesTheLoggerAtOnce) {
  mProfile->LoadProfile(false);
  // Makes sure that the level starts elsewhere, so that DEBUG below can come only from the
  // attribute.
  ASSERT_EQ(Logger::sLogLevel.load(), Logger::INFO);
  EXPECT_EQ(mProfile->SetAttributeValue(51001, ProfileImage::Text("DEBUG")), Status::OK);
  EXPECT_EQ(Setting(*mConfig, ConfigName::LOG_LEVEL), "DEBUG");
  EXPECT_EQ(Logger::sLogLevel.load(), Logger::DEBUG);
}

TEST_F(DeviceProfileTest, CrcChainsTheFlaggedValuesInFileOrder) {
  // Flag 0x01 takes a value into the CRC and 0x80 keeps it out even when 0x01 is set, as in 0x91.
  // The ids fall in file order, so a walk sorted by id would give another sum.
  const Bytes image = ProfileImage(5)
                          .Add(2004, 5, 0x01, 8)
                          .Add(30, 21, 0x11, 4, {1, 2})
                          .Add(20, 21, 0x91, 4, {9, 9})  // excluded by 0x80
                          .Add(10, 21, 0x10, 4, {8, 8})  // not flagged
                          .Add(5, 21, 0x11, 4, {3})
                          .Bytes();
  mProfile->LoadProfile(image.data(), image.size());
  // Chaining over values equals one CRC over their concatenation, in file (not id) order.
  Bytes chained = VersionBytes(5);
  chained.insert(chained.end(), {1, 2, 3});
  const uint32_t want = static_cast<uint32_t>(crc32(0, chained.data(), static_cast<uInt>(chained.size())));
  EXPECT_EQ(mProfile->CalculateCRC(), want);

  // With no flagged value the chain never leaves its starting value of 0.
  const Bytes none = ProfileImage(5).Add(10, 21, 0x10, 4, {8}).Bytes();
  mProfile->LoadProfile(none.data(), none.size());
  EXPECT_EQ(mProfile->CalculateCRC(), 0u);
}

TEST_F(DeviceProfileTest, SaveByRenameInstallsAndReloads) {
  TempDir downloads;
  const std::string source = downloads.Path("image.bin");
  WriteBytes(source, FileProfile(kInternalVersion + 7));
  EXPECT_EQ(mProfile->SaveProfile(source), Status::OK);
  EXPECT_FALSE(testing::Exists(source));
  EXPECT_TRUE(testing::Exists(ProfilePath()));
  // No load is called here: saving reloads the installed file itself, so the new version is
  // visible as soon as it returns.
  EXPECT_EQ(mProfile->GetProfileVersion(), kInternalVersion + 7);
  EXPECT_EQ(Value(7), (Bytes{1, 2, 3, 4}));
}

TEST_F(DeviceProfileTest, InvalidImageIsNeverInstalled) {
  WriteBytes(ProfilePath(), FileProfile(kInternalVersion + 1));
  mProfile->LoadProfile(false);
  TempDir downloads;
  const std::string source = downloads.Path("image.bin");
  Bytes bad = FileProfile(kInternalVersion + 9);
  bad.resize(bad.size() - 1);
  WriteBytes(source, bad);
  // A damaged image and a missing one are told apart: the first is a bad parameter, the second an
  // I/O error. Neither touches the installed file or the loaded attributes.
  EXPECT_EQ(mProfile->SaveProfile(source), Status::INVALID_PARAM);
  const Bytes installed = FileProfile(kInternalVersion + 1);
  EXPECT_EQ(testing::ReadFile(ProfilePath()), std::string(installed.begin(), installed.end()));
  EXPECT_TRUE(testing::Exists(source));
  EXPECT_EQ(mProfile->GetProfileVersion(), kInternalVersion + 1);
  EXPECT_EQ(mProfile->SaveProfile(downloads.Path("missing.bin")), Status::FILE_IO_ERROR);
}

// Whatever the reload would refuse or throw away is refused before anything moves: the caller
// (a firmware update) must not stop the hub for a profile that never takes effect.
TEST_F(DeviceProfileTest, ImagesTheReloadWouldDropAreRefusedAndLeftWhereTheyAre) {
  mProfile->LoadProfile(false);  // the built-in one
  const Bytes good = FileProfile(kInternalVersion + 1);
  // One byte less than the 222-byte header.
  Bytes tooShort(good.begin(), good.begin() + 221);
  Bytes cutRecord(good.begin(), good.end() - 1);
  Bytes tooBig = good;
  // The added zeros would pass as trailing bytes, which validation ignores, so the size is the
  // reason for the refusal. The limit is exclusive: an image of exactly this length is already too
  // big.
  tooBig.resize(DeviceProfile::kMaximumLength, 0);
  const struct {
    const char* name;
    Bytes image;
  } cases[] = {
      {"older than the built-in profile", FileProfile(kInternalVersion - 1)},
      {"version 0", FileProfile(0)},
      {"shorter than the header", tooShort},
      {"wrong type", ProfileImage(kInternalVersion + 1, 3).Add(7, 21, 0x10, 4, {1}).Bytes()},
      {"wrong format version", ProfileImage(kInternalVersion + 1, 4, 3).Add(7, 21, 0x10, 4, {1}).Bytes()},
      {"record past the end", cutRecord},
      {"too big to read", tooBig},
  };
  TempDir downloads;
  for (const auto& c : cases) {
    const std::string source = downloads.Path("image.bin");
    WriteBytes(source, c.image);
    EXPECT_EQ(mProfile->SaveProfile(source), Status::INVALID_PARAM) << c.name;
    EXPECT_TRUE(testing::Exists(source)) << c.name;
    EXPECT_FALSE(testing::Exists(ProfilePath())) << c.name;
    EXPECT_EQ(mProfile->GetProfileVersion(), kInternalVersion) << c.name;
  }
  // The same version as the built-in one is used by the reload, so it installs.
  const std::string source = downloads.Path("image.bin");
  WriteBytes(source, FileProfile(kInternalVersion));
  EXPECT_EQ(mProfile->SaveProfile(source), Status::OK);
  EXPECT_TRUE(testing::Exists(ProfilePath()));
}

TEST_F(DeviceProfileTest, SaveSyncsTheFileBeforeTheRenameAndTheDirectoryAfter) {
  auto fs = std::make_shared<testing::RecordingFileSystem>();
  mProfile->SetFileSystem(fs);
  TempDir downloads;
  const std::string source = downloads.Path("image.bin");
  WriteBytes(source, FileProfile(kInternalVersion + 2));
  ASSERT_EQ(mProfile->SaveProfile(source), Status::OK);
  // Dir() ends with a slash, while the directory is synced under its name without one.
  const std::string directory = mDir.Dir().substr(0, mDir.Dir().size() - 1);
  // Syncing first means that the final name cannot point at data that a power loss would take
  // away. The rename itself lives in the directory, so it is durable only after the directory is
  // synced too.
  EXPECT_EQ(fs->calls, (std::vector<std::string>{"sync " + source, "rename " + source + " " + ProfilePath(),
                                                 "syncdir " + directory}));
  EXPECT_EQ(mProfile->GetProfileVersion(), kInternalVersion + 2);
}

// A move the kernel refuses (another file system): the checked bytes go through a synced
// temporary file beside the profile.
TEST_F(DeviceProfileTest, SaveAcrossFileSystemsWritesASyncedCopy) {
  auto fs = std::make_shared<testing::RecordingFileSystem>();
  // Fails the first rename only, so the later one from the temporary file goes through.
  fs->FailFirst("rename ", EXDEV);
  mProfile->SetFileSystem(fs);
  TempDir downloads;
  const std::string source = downloads.Path("image.bin");
  WriteBytes(source, FileProfile(kInternalVersion + 4));
  ASSERT_EQ(mProfile->SaveProfile(source), Status::OK);
  const std::string directory = mDir.Dir().substr(0, mDir.Dir().size() - 1);
  const std::string temporary = ProfilePath() + ".tmp";
  // The temporary file sits in the target directory, so its rename stays within one file system
  // and replaces the old profile in one step. The source is removed last, after the directory
  // sync, so a complete durable image exists at each point.
  EXPECT_EQ(fs->calls, (std::vector<std::string>{"sync " + source, "rename " + source + " " + ProfilePath() + " (failed)",
                                                 "write " + temporary, "sync " + temporary,
                                                 "rename " + temporary + " " + ProfilePath(), "syncdir " + directory,
                                                 "remove " + source}));
  EXPECT_FALSE(testing::Exists(source));
  EXPECT_EQ(mProfile->GetProfileVersion(), kInternalVersion + 4);
}

// Not durable, not done: a copy that cannot be synced installs nothing and says so.
TEST_F(DeviceProfileTest, SaveWhoseCopyCannotBeSyncedInstallsNothing) {
  const Bytes old = FileProfile(kInternalVersion + 1);
  WriteBytes(ProfilePath(), old);
  mProfile->LoadProfile(false);
  auto fs = std::make_shared<testing::RecordingFileSystem>();
  fs->FailFirst("rename ", EXDEV);
  // Lets the copy be written but not synced. The save must then stop before the second rename and
  // remove its temporary file, while the old profile and the source stay for another try.
  fs->FailFirst("sync " + ProfilePath() + ".tmp", EIO);
  mProfile->SetFileSystem(fs);
  TempDir downloads;
  const std::string source = downloads.Path("image.bin");
  WriteBytes(source, FileProfile(kInternalVersion + 5));
  EXPECT_EQ(mProfile->SaveProfile(source), Status::FILE_IO_ERROR);
  EXPECT_EQ(testing::ReadFile(ProfilePath()), std::string(old.begin(), old.end()));
  EXPECT_FALSE(testing::Exists(ProfilePath() + ".tmp"));
  EXPECT_TRUE(testing::Exists(source));
  EXPECT_EQ(mProfile->GetProfileVersion(), kInternalVersion + 1);
}

// Needs a source on another file system than the profile directory (tmpfs /dev/shm here).
class DeviceProfileCopyTest : public DeviceProfileTest {
 protected:
  void SetUp() override {
    DeviceProfileTest::SetUp();
    struct stat shm {};
    struct stat dir {};
    // Different st_dev numbers mean different file systems, which is what makes a real rename
    // fail. Where there is no second one the tests are skipped, as they would only repeat the
    // plain move.
    if (stat("/dev/shm", &shm) != 0 || stat(mDir.Dir().c_str(), &dir) != 0 || shm.st_dev == dir.st_dev)
      GTEST_SKIP() << "no second file system for a cross-device move";
    mSource = "/dev/shm/tavlo_profile_test_" + std::to_string(getpid());
  }
  void TearDown() override {
    // TearDown also runs after a skip, when the path is still empty. After a successful save the
    // source is already gone and the failing remove is ignored.
    if (!mSource.empty()) std::remove(mSource.c_str());
    DeviceProfileTest::TearDown();
  }
  std::string mSource;
};

TEST_F(DeviceProfileCopyTest, AcrossFileSystemsCopiesDeletesTheSourceAndReloads) {
  WriteBytes(mSource, FileProfile(kInternalVersion + 3));
  EXPECT_EQ(mProfile->SaveProfile(mSource), Status::OK);
  // Proves that the real rename was refused and the copy was taken, so the test does not pass by
  // way of a plain move.
  EXPECT_TRUE(mLog->Contains("error moving file to"));
  EXPECT_FALSE(testing::Exists(mSource));
  EXPECT_FALSE(testing::Exists(ProfilePath() + ".tmp"));
  EXPECT_EQ(mProfile->GetProfileVersion(), kInternalVersion + 3);
}

TEST_F(DeviceProfileCopyTest, FailedCopyKeepsTheOldProfileWhole) {
  const Bytes old = FileProfile(kInternalVersion + 1);
  WriteBytes(ProfilePath(), old);
  mProfile->LoadProfile(false);
  // The temporary file cannot be created: a directory is in its place.
  ASSERT_EQ(mkdir((ProfilePath() + ".tmp").c_str(), 0700), 0);
  WriteBytes(mSource, FileProfile(kInternalVersion + 3));

  // The failure comes before anything is renamed, so file, source and loaded version must be as
  // they were.
  EXPECT_EQ(mProfile->SaveProfile(mSource), Status::FILE_IO_ERROR);
  EXPECT_TRUE(mLog->Contains("error copying file to"));
  EXPECT_EQ(testing::ReadFile(ProfilePath()), std::string(old.begin(), old.end()));
  EXPECT_TRUE(testing::Exists(mSource));
  EXPECT_EQ(mProfile->GetProfileVersion(), kInternalVersion + 1);
}

TEST(DeviceProfileImage, ValidationTable) {
  ScopedCapturingLogger log(Logger::WARNING);
  // 222 header bytes, 12 for the first record with its two value bytes and 8 for the second
  // without a value. Cutting one byte therefore damages the last record, and cutting down to the
  // header leaves two announced records with none present, unlike an image that announces none.
  // Version 1 is accepted here because validation looks at the structure alone; the comparison
  // with the built-in version belongs to loading and saving.
  const Bytes good = ProfileImage(1).Add(1, 21, 0x11, 4, {1, 2}).Add(2, 3, 0x01, 2).Bytes();
  const struct {
    const char* name;
    Bytes bytes;
    Status want;
  } cases[] = {
      {"good", good, Status::OK},
      {"trailing bytes", [&] { Bytes b = good; b.push_back(0); return b; }(), Status::OK},
      {"empty", {}, Status::INVALID_PARAM},
      {"one short", Bytes(good.begin(), good.end() - 1), Status::INVALID_PARAM},
      {"header only", Bytes(good.begin(), good.begin() + 222), Status::INVALID_PARAM},
      {"no records", ProfileImage(1).Bytes(), Status::OK},
      {"type", ProfileImage(1, 3).Bytes(), Status::INVALID_PARAM},
      {"format", ProfileImage(1, 4, 3).Bytes(), Status::INVALID_PARAM},
      {"built-in", Bytes(InternalProfile::GetProfileBytes(),
                         InternalProfile::GetProfileBytes() + InternalProfile::GetProfileLength()),
       Status::OK},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceProfile::ValidateImage(c.bytes.data(), c.bytes.size()), c.want) << c.name;
}

}  // namespace
}  // namespace velto
