/*
 * Exercises the hub's status record both as JSON text and as a file. A populated HubStatus is
 * serialized and then parsed back for comparison, or its text is damaged in one spot and must be
 * refused. The file tests pass the same sample through Write and Read in a temporary directory.
 * That directory's path ends in a slash, because file and directory names are appended to it
 * directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/StatusRecord.h"
#include "softhub/SoftHubTestUtil.h"

// The status record's file format and its atomic, private write.
namespace velto {
namespace {

HubStatus Sample() {
  HubStatus status;
  status.state = "running";
  status.version = "1.2.3";
  status.pid = 4242;
  status.startedMillis = 1000;
  status.writtenMillis = 6000;
  status.uptimeSeconds = 5;
  status.periodSeconds = 5;
  status.hubId = "hub-1";
  status.associationId = "assoc-1";
  status.daemonLink = "connected";
  status.daemonAddress = "127.0.0.1:6969";
  status.slotsInUse = 2;
  status.slotsTotal = 8;
  status.slotsWaiting = 1;
  AccountStatus account;
  account.accountId = "acct-1";
  account.state = "logged in";
  account.stateSinceMillis = 2000;
  account.reconnects = 3;
  account.lastErrorCode = 905;
  account.lastError = "bye";
  account.lastErrorMillis = 1500;
  account.eventsRelayed = 40;
  account.eventsDropped = 2;
  account.outages = 2;
  account.lastOutageMillis = 1200;
  account.eventsSpooled = 1;
  account.outageReplayed = 1;
  account.outageDropped = 0;
  account.spoolHeld = 0;
  status.accounts.push_back(account);
  PeripheralStatus heard;
  heard.id = "0a0b0c0d0e0f1001";
  heard.state = "connected";
  heard.hasRssi = true;
  heard.rssi = -61;
  heard.lastHeardMillis = 5900;
  heard.connectedSinceMillis = 3000;
  heard.notifications = 17;
  heard.errors = 1;
  // Leaves hasRssi at its default, so the sample covers a peripheral with a signal reading and one
  // without.
  PeripheralStatus silent;
  silent.id = "0a0b0c0d0e0f1002";
  silent.state = "unknown";
  status.peripherals = {heard, silent};
  status.eventsRelayed = 40;
  status.eventsDropped = 2;
  status.eventsSpooled = 1;
  return status;
}

// Compares the serialized text, so a difference in a written field shows up readably and HubStatus
// needs no equality operator.
void ExpectSame(const HubStatus& a, const HubStatus& b) {
  EXPECT_EQ(StatusRecord::Serialize(a), StatusRecord::Serialize(b));
}

TEST(StatusRecord, RoundTrip) {
  const HubStatus status = Sample();
  HubStatus back;
  ASSERT_EQ(StatusRecord::Parse(StatusRecord::Serialize(status), back), Status::OK);
  ExpectSame(status, back);
  // Both texts compared above come out of Serialize, so these checks look at parsed fields
  // directly: -61 must keep its sign, and the second peripheral must not gain a reading.
  EXPECT_EQ(back.peripherals.size(), 2u);
  EXPECT_TRUE(back.peripherals[0].hasRssi);
  EXPECT_EQ(back.peripherals[0].rssi, -61);
  EXPECT_FALSE(back.peripherals[1].hasRssi);
  EXPECT_EQ(back.accounts[0].lastErrorCode, 905);
}

TEST(StatusRecord, ParseRefusesWhatIsNotARecord) {
  const std::string good = StatusRecord::Serialize(Sample());
  // Damages the first match only; "eventsRelayed":40, for instance, occurs both in the account and
  // in the hub totals. If the text is not found, the expectation names it before replace throws on
  // the npos position.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  std::string manyAccounts = "{\"format\":1,\"accounts\":[";
  // Counts up to and including the limit, which gives kMaxAccounts + 1 empty objects, one too
  // many. The comma goes before each object but the first.
  for (size_t i = 0; i <= StatusRecord::kMaxAccounts; ++i) manyAccounts += i ? ",{}" : "{}";
  manyAccounts += "]}";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not json", "status: fine"},
      {"an array", "[1,2]"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"trailing garbage", good + "x"},
      {"other format", replaced("\"format\":1", "\"format\":2")},
      {"no format", replaced("\"format\":1,", "")},
      {"count as text", replaced("\"eventsRelayed\":40", "\"eventsRelayed\":\"40\"")},
      {"negative count", replaced("\"notifications\":17", "\"notifications\":-17")},
      {"rssi out of range", replaced("\"rssi\":-61", "\"rssi\":-6100")},
      {"peripheral not an object", replaced("\"peripherals\":[", "\"peripherals\":[1,")},
      {"missing field", replaced("\"hubId\":\"hub-1\",", "")},
      {"too many accounts", manyAccounts},
  };
  for (const auto& c : cases) {
    HubStatus out;
    // This marker must survive the failed Parse: refused text may not overwrite the caller's
    // version.
    out.version = "untouched";
    EXPECT_EQ(StatusRecord::Parse(c.text, out), Status::INVALID_PARAM) << c.name;
    EXPECT_EQ(out.version, "untouched") << c.name;
  }
}

class StatusRecordFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(dir, "/"); }
  // Declared before dir, because members are initialised in declaration order and dir takes its
  // path from files.
  testing::TempDir files;
  const std::string dir = files.Dir();
};

TEST_F(StatusRecordFiles, WriteIsPrivateAndReadable) {
  // Whatever the umask, the record is the owner's alone.
  const mode_t previous = umask(0);
  ASSERT_EQ(StatusRecord::Write(dir, Sample()), Status::OK);
  // The umask belongs to the whole process, so it is put back right after the write.
  umask(previous);
  struct stat info {};
  ASSERT_EQ(stat((dir + StatusRecord::kFileName).c_str(), &info), 0);
  // With a umask of 0 nothing is masked off, so 0600 has to come from Write itself. The & 0777
  // drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  HubStatus back;
  std::string text;
  ASSERT_EQ(StatusRecord::Read(dir, back, &text), Status::OK);
  ExpectSame(Sample(), back);
  EXPECT_EQ(text, StatusRecord::Serialize(Sample()));

  // A rewrite replaces it whole and leaves no temporary file behind.
  HubStatus later = Sample();
  later.writtenMillis = 11000;
  ASSERT_EQ(StatusRecord::Write(dir, later), Status::OK);
  ASSERT_EQ(StatusRecord::Read(dir, back), Status::OK);
  EXPECT_EQ(back.writtenMillis, 11000);
  // ls -A lists dot files too, so a leftover temporary file with a hidden name would also raise
  // the count above 1.
  EXPECT_EQ(std::system(("test $(ls -A " + dir + " | wc -l) -eq 1").c_str()), 0);
}

TEST_F(StatusRecordFiles, ReadErrors) {
  HubStatus out;
  EXPECT_EQ(StatusRecord::Read(dir, out), Status::NOT_FOUND);
  EXPECT_EQ(StatusRecord::Read(dir + "missing/", out), Status::NOT_FOUND);

  // The unnamed stream closes at the end of the statement, so its text has reached the file before
  // Read opens it.
  std::ofstream(dir + StatusRecord::kFileName) << "{\"format\":1}";
  std::string text;
  // The format number alone is no complete record, so parsing fails, yet Read still hands back the
  // raw text.
  EXPECT_EQ(StatusRecord::Read(dir, out, &text), Status::INVALID_PARAM);
  EXPECT_EQ(text, "{\"format\":1}");

  // Larger than any record: refused before parsing.
  std::ofstream(dir + StatusRecord::kFileName) << std::string(StatusRecord::kMaxRecordBytes + 1, ' ');
  EXPECT_EQ(StatusRecord::Read(dir, out), Status::FILE_IO_ERROR);

  // Write does not create a missing directory; it reports the failure.
  EXPECT_EQ(StatusRecord::Write(dir + "missing/", Sample()), Status::FILE_IO_ERROR);
}

}  // namespace
}  // namespace velto
