#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/StatusView.h"
#include "softhub/SoftHubTestUtil.h"

// tavlo --status: finding and judging the record, and what the operator reads.
namespace velto {
namespace app {
namespace {

constexpr int64_t kNow = 1700000000000;

HubStatus Running() {
  HubStatus status;
  status.state = "running";
  status.version = "1.0.0";
  status.pid = getpid();
  status.startedMillis = kNow - 3723000;
  status.uptimeSeconds = 3722;
  status.writtenMillis = kNow - 1000;
  status.periodSeconds = 5;
  status.hubId = "hub-1";
  status.associationId = "assoc-1";
  status.daemonLink = "connected";
  status.daemonAddress = "127.0.0.1:6969";
  status.slotsInUse = 1;
  status.slotsTotal = 8;
  status.slotsWaiting = 2;
  AccountStatus account;
  account.accountId = "acct-1";
  account.state = "logged in";
  account.stateSinceMillis = kNow - 60000;
  account.eventsRelayed = 12;
  status.accounts.push_back(account);
  PeripheralStatus peripheral;
  peripheral.id = "0a0b0c0d0e0f1001";
  peripheral.state = "connected";
  peripheral.hasRssi = true;
  peripheral.rssi = -58;
  peripheral.lastHeardMillis = kNow - 2000;
  peripheral.connectedSinceMillis = kNow - 125000;
  peripheral.notifications = 9;
  status.peripherals.push_back(peripheral);
  status.eventsRelayed = 12;
  return status;
}

// Runs the command on |dir| and captures both streams.
struct Output {
  int code = 0;
  std::string out;
  std::string err;
};
Output RunCommand(const StatusOptions& options) {
  char* outText = nullptr;
  char* errText = nullptr;
  size_t outSize = 0, errSize = 0;
  FILE* out = open_memstream(&outText, &outSize);
  FILE* err = open_memstream(&errText, &errSize);
  Output result;
  result.code = RunStatusCommand(options, out, err, kNow);
  fclose(out);
  fclose(err);
  result.out = outText;
  result.err = errText;
  free(outText);
  free(errText);
  return result;
}

class StatusViewFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    options.directory = files.Dir();
    ASSERT_NE(options.directory, "/");
  }
  void Write(const HubStatus& status) { ASSERT_EQ(StatusRecord::Write(options.directory, status), Status::OK); }
  velto::testing::TempDir files;
  StatusOptions options;
};

TEST(StatusView, Judge) {
  const struct {
    const char* name;
    const char* state;
    int64_t writtenAgoMillis;
    bool alive;
    Liveness want;
  } cases[] = {
      {"fresh", "running", 1000, true, Liveness::RUNNING},
      {"three periods and the slack", "running", 17000, true, Liveness::RUNNING},
      {"just past that", "running", 17001, true, Liveness::STALE},
      {"process gone", "running", 1000, false, Liveness::STALE},
      {"stopped cleanly", "stopped", 600000, false, Liveness::STOPPED},
  };
  for (const auto& c : cases) {
    HubStatus status = Running();
    status.state = c.state;
    status.writtenMillis = kNow - c.writtenAgoMillis;
    EXPECT_EQ(Judge(status, kNow, c.alive), c.want) << c.name;
  }
}

TEST(StatusView, FormatAge) {
  const struct {
    int64_t agoSeconds;
    const char* want;
  } cases[] = {{0, "0s"}, {59, "59s"}, {60, "1m00s"}, {3599, "59m59s"}, {3600, "1h00m"}, {90061, "1d01h"}};
  for (const auto& c : cases) EXPECT_EQ(FormatAge(kNow - c.agoSeconds * 1000, kNow), c.want) << c.agoSeconds;
  EXPECT_EQ(FormatAge(0, kNow), "-");
  EXPECT_EQ(FormatAge(kNow + 5000, kNow), "0s") << "a clock step backwards";
}

TEST(StatusView, ParseCommandLine) {
  const struct {
    const char* name;
    std::vector<const char*> args;
    bool ok;
    const char* directory;
    bool json;
  } cases[] = {
      {"plain", {"tavlo", "--status"}, true, "", false},
      {"dir and json", {"tavlo", "--status", "-d", "/data/hub", "--json"}, true, "/data/hub/", true},
      {"json first", {"tavlo", "--json", "--status", "-d", "/x/"}, true, "/x/", true},
      {"dir without value", {"tavlo", "--status", "-d"}, false, "", false},
      {"empty dir", {"tavlo", "--status", "-d", ""}, false, "", false},
      {"hub option", {"tavlo", "--status", "-c"}, false, "", false},
  };
  for (const auto& c : cases) {
    StatusOptions options;
    FILE* err = fopen("/dev/null", "w");
    std::vector<const char*> args = c.args;
    EXPECT_EQ(ParseStatusCommandLine(static_cast<int>(args.size()), args.data(), options, err), c.ok) << c.name;
    fclose(err);
    if (!c.ok) continue;
    EXPECT_EQ(options.directory, c.directory) << c.name;
    EXPECT_EQ(options.json, c.json) << c.name;
  }
  std::vector<const char*> version = {"tavlo", "-d", "/x"};
  EXPECT_FALSE(WantsStatus(3, version.data()));
}

TEST_F(StatusViewFiles, RunningHubAsATable) {
  Write(Running());
  const Output result = RunCommand(options);
  EXPECT_EQ(result.code, kStatusRunning);
  EXPECT_EQ(result.out.rfind("tavlo is running", 0), 0u) << result.out;
  for (const char* want : {"up 1h02m", "1 of 8 in use, 2 waiting", "connected (127.0.0.1:6969)", "relayed 12, dropped 0",
                           "acct-1", "logged in", "0a0b0c0d0e0f1001", "-58", "2s ago", "2m05s"})
    EXPECT_NE(result.out.find(want), std::string::npos) << want << " in\n" << result.out;
}

TEST_F(StatusViewFiles, JsonIsTheRecordAsWritten) {
  Write(Running());
  options.json = true;
  const Output result = RunCommand(options);
  EXPECT_EQ(result.code, kStatusRunning);
  EXPECT_EQ(result.out, StatusRecord::Serialize(Running()));
}

TEST_F(StatusViewFiles, NotRunning) {
  // No record at all.
  Output result = RunCommand(options);
  EXPECT_EQ(result.code, kStatusNotRunning);
  EXPECT_EQ(result.out, "tavlo is not running: no status record in " + options.directory + "\n");

  // Stopped cleanly.
  HubStatus stopped = Running();
  stopped.state = "stopped";
  stopped.writtenMillis = kNow - 120000;
  Write(stopped);
  result = RunCommand(options);
  EXPECT_EQ(result.code, kStatusNotRunning);
  EXPECT_EQ(result.out.rfind("tavlo is not running: it stopped 2m00s ago", 0), 0u) << result.out;

  // Killed: the record stays behind, its process is gone.
  HubStatus killed = Running();
  killed.pid = 0x7ffffff0;
  Write(killed);
  result = RunCommand(options);
  EXPECT_EQ(result.code, kStatusNotRunning);
  EXPECT_EQ(result.out.rfind("tavlo is not running: its status record is stale", 0), 0u) << result.out;
  options.json = true;
  EXPECT_EQ(RunCommand(options).code, kStatusNotRunning);

  // Hung: the process is there but the record is old.
  HubStatus hung = Running();
  hung.writtenMillis = kNow - 60000;
  Write(hung);
  options.json = false;
  result = RunCommand(options);
  EXPECT_EQ(result.code, kStatusNotRunning);
  EXPECT_EQ(result.out.rfind("tavlo is not responding", 0), 0u) << result.out;
}

TEST(StatusView, OutagesInTheAccountTable) {
  const struct {
    const char* name;
    int64_t sinceAgoMillis;  // 0: no outage under way
    uint64_t outages, spooled, replayed, dropped, held;
    const char* want;
  } cases[] = {
      {"never", 0, 0, 0, 0, 0, 0, "  -  "},
      {"under way, nothing spooled", 12000, 1, 0, 0, 0, 0, "since 12s ago  "},
      {"under way, spooling", 12000, 1, 7, 0, 1, 6, "since 12s ago: spooled 7, held 6, dropped 1"},
      {"ridden out", 0, 3, 7, 6, 1, 0, "last 5m00s ago: spooled 7, replayed 6, dropped 1"},
  };
  for (const auto& c : cases) {
    HubStatus status = Running();
    AccountStatus& account = status.accounts[0];
    account.outageSinceMillis = c.sinceAgoMillis ? kNow - c.sinceAgoMillis : 0;
    account.outages = c.outages;
    account.lastOutageMillis = c.sinceAgoMillis ? kNow - c.sinceAgoMillis : kNow - 300000;
    account.eventsSpooled = c.spooled;
    account.outageReplayed = c.replayed;
    account.outageDropped = c.dropped;
    account.spoolHeld = c.held;
    const std::string table = FormatTable(status, kNow);
    EXPECT_NE(table.find(c.want), std::string::npos) << c.name << "\n" << table;
  }
}

TEST_F(StatusViewFiles, UnreadableRecord) {
  std::ofstream(options.directory + StatusRecord::kFileName) << "{\"format\":7}";
  const Output result = RunCommand(options);
  EXPECT_EQ(result.code, kStatusUnreadable);
  EXPECT_NE(result.err.find("not a status record"), std::string::npos) << result.err;
}

TEST_F(StatusViewFiles, TextsFromTheRecordCannotDriveTheTerminal) {
  HubStatus status = Running();
  status.accounts[0].lastError = "bad\x1b[2Jnews\n";
  status.accounts[0].lastErrorCode = 500;
  status.accounts[0].lastErrorMillis = kNow - 1000;
  Write(status);
  const Output result = RunCommand(options);
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
  EXPECT_NE(result.out.find("500 bad?[2Jnews? (1s ago)"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace app
}  // namespace velto
