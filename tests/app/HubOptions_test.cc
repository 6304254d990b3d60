/*
 * Tests the hub program's start, from parsing the command line to the configuration overrides, the
 * internet wait, the hardware text and hubMain's early exit. Usage texts go to stdout, so the
 * parsing tests capture it and count them. The network tests run against loopback servers that
 * count or hold connections, so they need no outside network. ScopedEnv and TempDir undo their
 * changes to the environment and to /tmp when the test ends.
 */
#include "app/HubOptions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "LoopbackHttpServer.h"
#include "app/HubMain.h"

namespace velto {
namespace app {
namespace {

const std::string kUsage = "tavlo -c\nor\ntavlo\n";

// Counts matches that do not overlap: "aaaa" holds "aa" twice. The piece must not be empty, or the
// search would never move on.
size_t CountOf(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

// argv for |args|, which must outlive the result.
std::vector<const char*> Argv(const std::vector<std::string>& args) {
  // The program name takes slot 0, so the count passed on is one more than the number of
  // arguments. No closing null pointer is added; the callee has to go by the count.
  std::vector<const char*> argv{"tavlo"};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  return argv;
}

// Sets an environment variable for the life of a test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : mName(name) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    const char* old = getenv(name);
    mHadValue = old != nullptr;
    if (mHadValue) mOldValue = old;
    setenv(name, value.c_str(), 1);
  }
  // A variable that was unset is removed again rather than left empty; mHadValue tells the two
  // cases apart.
  ~ScopedEnv() {
    if (mHadValue)
      setenv(mName, mOldValue.c_str(), 1);
    else
      unsetenv(mName);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* mName;
  bool mHadValue = false;
  std::string mOldValue;
};

TEST(ParseCommandLine, Table) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    // How often the usage text must appear on stdout. A word without a dash prints it and parsing
    // goes on, so a row can have ok true and one usage.
    size_t usages;
    bool setupOnly;
    const char* directory;
    bool enterprise;
    const char* host;
    const char* port;
  } cases[] = {
      {"nothing", {}, true, 0, false, "", false, "", ""},
      {"setup only", {"-c"}, true, 0, true, "", false, "", ""},
      {"directory without slash", {"-d", "/data/hub"}, true, 0, false, "/data/hub/", false, "", ""},
      {"directory with slash", {"-d", "/data/hub/"}, true, 0, false, "/data/hub/", false, "", ""},
      {"relative one-letter directory", {"-d", "a"}, true, 0, false, "a/", false, "", ""},
      {"only the letter after the dash counts", {"-dd", "/a"}, true, 0, false, "/a/", false, "", ""},
      {"-cx is -c", {"-cx"}, true, 0, true, "", false, "", ""},
      {"enterprise", {"-e"}, true, 0, false, "", true, "", ""},
      {"host without port", {"-h", "10.1.2.3"}, true, 0, false, "", false, "10.1.2.3", ""},
      {"port", {"-p", "7000"}, true, 0, false, "", false, "", "7000"},
      {"-j value is ignored", {"-j", "-c"}, true, 0, false, "", false, "", ""},
      {"word without dash continues", {"foo", "-c"}, true, 1, true, "", false, "", ""},
      {"empty word continues", {"", "-e"}, true, 1, false, "", true, "", ""},
      {"everything", {"-c", "-e", "-d", "/x", "-h", "h", "-p", "1"}, true, 0, true, "/x/", true, "h", "1"},
      {"last value wins", {"-d", "/a", "-d", "/b/"}, true, 0, false, "/b/", false, "", ""},
      {"unknown letter", {"-x"}, false, 1, false, "", false, "", ""},
      {"lone dash", {"-"}, false, 1, false, "", false, "", ""},
      {"-d without value", {"-d"}, false, 1, false, "", false, "", ""},
      {"-h without value", {"-c", "-h"}, false, 1, true, "", false, "", ""},
      {"-j without value", {"-j"}, false, 1, false, "", false, "", ""},
      {"empty directory", {"-d", ""}, false, 1, false, "", false, "", ""},
      {"stops at the first error", {"-x", "foo"}, false, 1, false, "", false, "", ""},
  };
  for (const auto& c : cases) {
    auto argv = Argv(c.args);
    CommandLine line;
    ::testing::internal::CaptureStdout();
    const bool ok = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), line);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(CountOf(out, kUsage), c.usages) << c.name;
    // Together with the count this shows that nothing else was printed: the usage text is 18
    // characters, so one usage means exactly 18 bytes of output.
    EXPECT_EQ(out.size(), c.usages * kUsage.size()) << c.name;
    // After a failure the parsed fields are not compared, so the expected values in the failing
    // rows have no effect.
    if (!ok) continue;
    EXPECT_EQ(line.setupOnly, c.setupOnly) << c.name;
    EXPECT_EQ(line.dataDirectory, c.directory) << c.name;
    EXPECT_EQ(line.enterprise, c.enterprise) << c.name;
    EXPECT_EQ(line.ostrelHost, c.host) << c.name;
    EXPECT_EQ(line.ostrelPort, c.port) << c.name;
  }
}

// With no options the map holds just these four entries, and a missing hub type counts as 0.
TEST(BuildOverrides, DefaultsWithoutOptions) {
  const auto overrides = BuildOverrides(CommandLine{}, "hw");
  const std::map<ConfigName, std::string> expected = {
      {ConfigName::OTA_WORKING_PATH, "/tmp/"},
      {ConfigName::PROFILE_PATH, "/etc/tavlo/"},
      {ConfigName::SOFT_HUB_SETUP_PATH, "/etc/tavlo/"},
      {ConfigName::HARDWARE_INFO, "hw"},
  };
  EXPECT_EQ(overrides, expected);
  EXPECT_EQ(SetupHubType(overrides), 0);
}

TEST(BuildOverrides, FromCommandLine) {
  // Here -j takes "x" as its value, so "x" is not treated as a stray word and leaves no trace in
  // the overrides.
  const std::vector<std::string> args = {"-d", "/data/hub", "-h", "10.0.0.9", "-j", "x", "-e"};
  auto argv = Argv(args);
  CommandLine line;
  ASSERT_TRUE(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), line));
  const auto overrides = BuildOverrides(line, "hw");
  EXPECT_EQ(overrides.at(ConfigName::PROFILE_PATH), "/data/hub/");
  EXPECT_EQ(overrides.at(ConfigName::SOFT_HUB_SETUP_PATH), "/data/hub/");
  EXPECT_EQ(overrides.at(ConfigName::OSTREL_HOST), "10.0.0.9");
  // Without -p the port keeps the configuration's default.
  EXPECT_EQ(overrides.count(ConfigName::OSTREL_PORT), 0u);
  EXPECT_EQ(overrides.at(ConfigName::HUB_TYPE), "ENTERPRISE");
  EXPECT_EQ(SetupHubType(overrides), 4);
  // The four entries that exist without options, plus the host and the hub type.
  EXPECT_EQ(overrides.size(), 6u);
}

// The name has to match as a whole: "SELF_AWARE_ENTERPRISE" ends in "ENTERPRISE" and still gives
// 0.
TEST(SetupHubType, OnlyEnterpriseIsFour) {
  EXPECT_EQ(SetupHubType({{ConfigName::HUB_TYPE, "ENTERPRISE"}}), 4);
  EXPECT_EQ(SetupHubType({{ConfigName::HUB_TYPE, "CONSUMER"}}), 0);
  EXPECT_EQ(SetupHubType({{ConfigName::HUB_TYPE, "SELF_AWARE_ENTERPRISE"}}), 0);
  EXPECT_EQ(SetupHubType({}), 0);
}

// Accepts 1 to 65535 written in plain digits. " 80" and "000080" are refused although a lenient
// number parser would read both as 80.
TEST(IsValidPort, Table) {
  const struct {
    const char* text;
    bool want;
  } cases[] = {{"1", true},     {"443", true}, {"65535", true}, {"0", false},  {"65536", false},
               {"", false},     {"-1", false}, {"80a", false},  {" 80", false}, {"000080", false},
               {"99999", false}};
  for (const auto& c : cases) EXPECT_EQ(IsValidPort(c.text), c.want) << c.text;
}

// libcurl takes any return value other than size times count as a write error, so the exact result
// matters as much as the appended text.
TEST(Writefunc, AppendsSizeTimesCount) {
  std::string sink = "ab";
  const char data[] = "cdefgh";
  // 2 * 3 = 6 bytes are taken, which leaves out the array's terminating zero.
  EXPECT_EQ(writefunc(const_cast<char*>(data), 2, 3, &sink), 6u);
  EXPECT_EQ(sink, "abcdefgh");
  EXPECT_EQ(writefunc(const_cast<char*>(data), 1, 0, &sink), 0u);
  EXPECT_EQ(sink, "abcdefgh");
}

TEST(WaitForInternet, RetriesUntilATransferCompletes) {
  // Connections 0 and 1 are dropped without an answer and the third gets one, hence two failures
  // and three connections.
  testing::LoopbackHttpServer server(2);
  unsigned pauses = 0;
  ::testing::internal::CaptureStderr();
  // The callback stands in for the pause between attempts, so the test does not wait; it must run
  // once after each failure.
  const unsigned failures = WaitForInternet(server.Url(), [&] { ++pauses; });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failures, 2u);
  EXPECT_EQ(pauses, 2u);
  EXPECT_EQ(server.Connections(), 3u);
  EXPECT_EQ(CountOf(err, "curl_easy_perform() failed: "), 2u) << err;
}

// Even a 503 proves that the network is up: only a failed transfer leads to another attempt.
TEST(WaitForInternet, AnyHttpAnswerCounts) {
  testing::LoopbackHttpServer server(0, "503 Service Unavailable");
  unsigned pauses = 0;
  EXPECT_EQ(WaitForInternet(server.Url(), [&] { ++pauses; }), 0u);
  EXPECT_EQ(pauses, 0u);
  EXPECT_EQ(server.Connections(), 1u);
}

// An answer that never ends counts once the probe has the first part of it: waiting for its end
// would fail the probe after its time limit, again and again, while the body filled memory.
TEST(WaitForInternet, EndlessAnswerCountsAtTheBodyCap) {
  testing::LoopbackHttpServer server(0, "200 OK", true);
  unsigned pauses = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForInternet(server.Url(), [&] { ++pauses; }), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // the time limit is 30 s
  EXPECT_EQ(pauses, 0u);
  EXPECT_EQ(server.Connections(), 1u);
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/tavlo-app-XXXXXX";
    mPath = mkdtemp(pattern);
  }
  // The "(void)!" drops the result without a warning where system() is declared as must-use.
  ~TempDir() { (void)!system(("rm -rf '" + mPath + "'").c_str()); }
  const std::string& Path() const { return mPath; }

 private:
  std::string mPath;
};

// Built from uname on the machine running the test, so the expected text fits any kernel.
std::string KernelLines() {
  utsname names{};
  uname(&names);
  return std::string("Kernel Release: ") + names.release + "\nMachine: " + names.machine + "\n";
}

TEST(GetHWInfo, ReleaseOutputThenKernelLines) {
  TempDir dir;
  const std::string program = dir.Path() + "/release";
  {
    // The inner scope closes the file before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream script(program);
    // The script prints its own arguments, which lets the test see that the program is called with
    // "-a".
    script << "#!/bin/sh\nprintf 'Distributor ID:\\tDebian\\n'\nprintf 'Args: %s\\n' \"$*\"\n";
  }
  chmod(program.c_str(), 0700);
  EXPECT_EQ(GetHWInfo(program), "Distributor ID:\tDebian\nArgs: -a\n" + KernelLines());
}

TEST(GetHWInfo, MissingReleaseProgramLeavesKernelLines) {
  TempDir dir;
  EXPECT_EQ(GetHWInfo(dir.Path() + "/no-such-program"), KernelLines());
}

// Usage errors end the program before the internet wait: the probe address, a listener
// nobody accepts on, must not see a connection attempt.
TEST(HubMain, UsageErrorsExitBeforeAnyNetworkAccess) {
  testing::SilentListener probe;
  // Set before hubMain runs, so a start that got as far as the probe would leave a connection
  // waiting at the listener.
  ScopedEnv env("TAVLO_PROBE_URL", probe.Url());
  // Each list must end in a usage error. "foo" alone would let the parser go on; it is the unknown
  // "-q" after it that stops the program.
  const std::vector<std::vector<std::string>> cases = {
      {"-x"}, {"-"}, {"-d"}, {"-d", ""}, {"-c", "-p"}, {"foo", "-q"}, {"-c", "-d", "/tmp/x", "-h"}};
  for (const auto& args : cases) {
    auto argv = Argv(args);
    ::testing::internal::CaptureStdout();
    const int status = hubMain(static_cast<int>(argv.size()), argv.data());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, -1) << args[0];
    // Searches instead of comparing, since {"foo", "-q"} prints the usage text twice.
    EXPECT_NE(out.find(kUsage), std::string::npos) << args[0];
  }
  // One check covers all the cases, because the listener never accepts and an attempt stays in its
  // backlog.
  EXPECT_FALSE(probe.WasContacted());
}

}  // namespace
}  // namespace app
}  // namespace velto
