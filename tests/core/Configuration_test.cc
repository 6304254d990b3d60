/*
 * Exercises a store that keeps settings as text under a key text, with typed reads on top. The
 * tests follow a value from the defaults or a setter into the map and back out through the string
 * and number getters, and check what a missing, empty or malformed value gives. Two side effects
 * get their own tests: storing the log level by name changes the logger at once, and every store
 * or removal moves a generation counter. The environment and the logger level are state of the
 * whole process, so tests that change them have to think of the tests that follow.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "core/Configuration.h"
#include "core/Logger.h"
#include "support/CapturingLogger.h"

namespace velto {
namespace {

using testing::ScopedCapturingLogger;

// A missing entry leaves the output string as it was, and the converting getters return the
// caller's fallback. Callers may therefore fill in their own default before asking.
TEST(Configuration, FreshConfigurationHasNothing) {
  Configuration configuration;
  std::string value = "untouched";
  EXPECT_EQ(configuration.GetConfigValue(ConfigName::SERVICE, value), Status::NOT_FOUND);
  EXPECT_EQ(value, "untouched");
  EXPECT_EQ(configuration.GetConfigValueAsUInt32(ConfigName::OTA_MAX_SEND_ATTEMPTS, 7), 7u);
  EXPECT_EQ(configuration.GetConfigValueAsString(ConfigName::SYNOD_PORT, "fallback"), "fallback");
}

TEST(Configuration, Defaults) {
  Configuration configuration;
  configuration.SetupDefaults();
  // A null value means the name must report NOT_FOUND after the defaults are set. The 30 rows
  // cover all 12 such names and 18 of those with a default; the other 27 are covered by the entry
  // count alone, so a new default has to change that number.
  const struct {
    ConfigName name;
    const char* value;  // nullptr: no default entry
  } cases[] = {
      {ConfigName::HUB_VERSION, "1.0.673"},
      {ConfigName::SERVICE, nullptr},
      {ConfigName::SYNOD_HOST, nullptr},
      {ConfigName::SYNOD_PORT, "443"},
      {ConfigName::HUB_ID, nullptr},
      {ConfigName::LOG_LEVEL, "VERBOSE"},
      {ConfigName::OSTREL_HOST, "127.0.0.1"},
      {ConfigName::OSTREL_PORT, "6969"},
      {ConfigName::WS_CONNECT_MAX_INTERVAL_SECONDS, "900"},
      {ConfigName::PERIPHERAL_IDLE_TIMEOUT_SECONDS, "14"},
      {ConfigName::PERIPHERAL_RSSI_LIMITED_TIME_REPORTING_SECONDS, nullptr},
      {ConfigName::PERIPHERAL_RSSI_THRESHOLD, "-90"},
      {ConfigName::PERIPHERAL_ADVERTISING_INTERVAL_CONNECT_THRESHOLD_MILLISECONDS, "2000"},
      {ConfigName::OTA_WORKING_PATH, nullptr},
      {ConfigName::OTA_MAX_SEND_ATTEMPTS, "3"},
      {ConfigName::CONNECTIVITY_CHECK_PORT, "80"},
      {ConfigName::PROFILE_PATH, nullptr},
      {ConfigName::SOFT_HUB_SETUP_PATH, nullptr},
      {ConfigName::HARDWARE_INFO, nullptr},
      {ConfigName::QUARN_RADIO_BAUD_RATE, "3000000"},
      {ConfigName::QUARN_RADIO_DEVICE, "/dev/ttyATH0"},
      {ConfigName::QUARN_NO_ACCOUNT_RELINK_PERIOD_SECONDS, "86400"},
      {ConfigName::HUB_TYPE, "CONSUMER"},
      {ConfigName::SELF_AWARE_OUTGOING_ATTRS_SCRIPT_FILE, nullptr},
      {ConfigName::SELF_AWARE_INCOMING_ATTRS_SCRIPT_FILE, nullptr},
      {ConfigName::SELF_AWARE_LEGION_COUNT, nullptr},
      {ConfigName::SELF_AWARE_LINKING_DELAY_MILLISECONDS, nullptr},
      {ConfigName::PERIPHERAL_MAX_DISCONNECT_TIME_SECONDS, "10"},
      {ConfigName::HUB_SYNOD_MIN_ACCESS_CHECK_TIME_MILLISECONDS, "500"},
      {ConfigName::PERIPHERAL_LIMITED_STATUS_CHANGE_REPORTING, "1"},
  };
  for (const auto& c : cases) {
    std::string value;
    const Status status = configuration.GetConfigValue(c.name, value);
    if (c.value == nullptr) {
      EXPECT_EQ(status, Status::NOT_FOUND) << ConfigNameToString(c.name);
    } else {
      EXPECT_EQ(status, Status::OK) << ConfigNameToString(c.name);
      EXPECT_EQ(value, c.value) << ConfigNameToString(c.name);
    }
  }
  // 57 names, 12 of them without a default.
  EXPECT_EQ(configuration.Snapshot().size(), 45u);
  // Just checked for being present, because the environment can replace the host.
  EXPECT_FALSE(configuration.GetConfigValueAsString(ConfigName::CONNECTIVITY_CHECK_HOST, "").empty());
  // The fallback differs from the default, so 3 can only come from the stored entry.
  EXPECT_EQ(configuration.GetConfigValueAsUInt32(ConfigName::OTA_MAX_SEND_ATTEMPTS, 7), 3u);
}

// Deployments and tests name their own connectivity-check listener through the environment.
TEST(Configuration, CheckHostAndPortDefaultsComeFromTheEnvironment) {
  // Whatever the program was started with comes back afterwards: later tests of this program
  // (whole runs among them) read these variables too.
  struct Restore {
    std::string name;
    // Separates a variable that was unset from one that was set to an empty text. Setting it to ""
    // would leave it defined.
    bool had;
    std::string value;
    // Restoring in the destructor also covers the early return of a failed ASSERT.
    ~Restore() {
      if (had)
        setenv(name.c_str(), value.c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  };
  const char* oldHost = getenv("TAVLO_CHECK_HOST");
  const char* oldPort = getenv("TAVLO_CHECK_PORT");
  // The value is copied into a string before the first setenv, because a later change of the
  // environment may invalidate the pointer that getenv returned.
  Restore restoreHost{"TAVLO_CHECK_HOST", oldHost != nullptr, oldHost != nullptr ? oldHost : ""};
  Restore restorePort{"TAVLO_CHECK_PORT", oldPort != nullptr, oldPort != nullptr ? oldPort : ""};
  ASSERT_EQ(setenv("TAVLO_CHECK_HOST", "127.0.0.1", 1), 0);
  ASSERT_EQ(setenv("TAVLO_CHECK_PORT", "4321", 1), 0);
  Configuration configuration;
  configuration.SetupDefaults();
  // The variables go away before the values are read, which shows that SetupDefaults copied them
  // and that the getters don't look at the environment.
  unsetenv("TAVLO_CHECK_HOST");
  unsetenv("TAVLO_CHECK_PORT");
  EXPECT_EQ(configuration.GetConfigValueAsString(ConfigName::CONNECTIVITY_CHECK_HOST, ""), "127.0.0.1");
  EXPECT_EQ(configuration.GetConfigValueAsUInt32(ConfigName::CONNECTIVITY_CHECK_PORT, 0), 4321u);

  // A new object, set up without the variables, gets the fixed defaults.
  Configuration unset;
  unset.SetupDefaults();
  EXPECT_EQ(unset.GetConfigValueAsString(ConfigName::CONNECTIVITY_CHECK_HOST, ""), "echo.tavlo.example.net");
  EXPECT_EQ(unset.GetConfigValueAsString(ConfigName::CONNECTIVITY_CHECK_PORT, ""), "80");
}

// SetupDefaults overwrites the names it has a value for and leaves the rest alone: 8443 goes back
// to 443, while "qa" stays because SERVICE has no default. Settings meant to differ from the
// defaults must be stored after this call.
TEST(Configuration, DefaultsReplaceEarlierValues) {
  Configuration configuration;
  configuration.SetConfigValue(ConfigName::SYNOD_PORT, "8443");
  configuration.SetConfigValue(ConfigName::SERVICE, "qa");
  configuration.SetupDefaults();
  EXPECT_EQ(configuration.GetConfigValueAsString(ConfigName::SYNOD_PORT, ""), "443");
  EXPECT_EQ(configuration.GetConfigValueAsString(ConfigName::SERVICE, ""), "qa");
}

TEST(ConfigName, KeyTexts) {
  EXPECT_STREQ(ConfigNameToString(ConfigName::HUB_VERSION), "ConfigName::HUB_VERSION");
  EXPECT_STREQ(ConfigNameToString(ConfigName::LOG_LEVEL), "ConfigName::LOG_LEVEL");
  EXPECT_STREQ(ConfigNameToString(ConfigName::PERIPHERAL_LIMITED_STATUS_CHANGE_REPORTING),
               "ConfigName::PERIPHERAL_LIMITED_STATUS_CHANGE_REPORTING");
  // 57 is one past the last name, and the all-ones value is the far end of the range. Both give
  // the same text instead of reading outside the table.
  EXPECT_STREQ(ConfigNameToString(static_cast<ConfigName>(57)), "unknown config name");
  EXPECT_STREQ(ConfigNameToString(static_cast<ConfigName>(0xFFFFFFFFu)), "unknown config name");
  // Every key text is distinct and carries its prefix.
  std::set<std::string> keys;
  for (unsigned i = 0; i < kConfigNameCount; ++i) {
    std::string key = ConfigNameToString(static_cast<ConfigName>(i));
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    // The text for unknown names would fail it.
    EXPECT_EQ(key.rfind("ConfigName::", 0), 0u) << key;
    keys.insert(key);
  }
  // The set drops duplicates, so two names sharing a key text would make it smaller than the
  // count. Such a pair would overwrite each other's setting.
  EXPECT_EQ(keys.size(), kConfigNameCount);
}

// The store goes by key text, so a name out of range isn't dropped but ends up in an entry called
// "unknown config name".
TEST(Configuration, UnknownNameStoresUnderItsKeyText) {
  Configuration configuration;
  configuration.SetConfigValue(static_cast<ConfigName>(57), "x");
  auto snapshot = configuration.Snapshot();
  ASSERT_EQ(snapshot.count("unknown config name"), 1u);
  EXPECT_EQ(snapshot["unknown config name"], "x");
}

// Presence is decided by the entry, not by its length. An empty value returns OK and overwrites
// the output; only removal brings NOT_FOUND back.
TEST(Configuration, EmptyValueIsSetNotMissing) {
  Configuration configuration;
  configuration.SetConfigValue(ConfigName::SERVICE, "");
  std::string value = "untouched";
  EXPECT_EQ(configuration.GetConfigValue(ConfigName::SERVICE, value), Status::OK);
  EXPECT_EQ(value, "");
  configuration.RemoveConfigValue(ConfigName::SERVICE);
  EXPECT_EQ(configuration.GetConfigValue(ConfigName::SERVICE, value), Status::NOT_FOUND);
}

// The text is stored as given and converted on reading. Leading blanks are skipped and decimal
// digits are taken up to the first other character, so "12abc" gives 12 and "0x10" gives 0. Text
// without digits also gives 0 and not the fallback of 99, which is reserved for missing entries.
TEST(Configuration, NumbersAreReadAtEachUse) {
  Configuration configuration;
  const struct {
    const char* text;
    unsigned want;
  } cases[] = {
      {"5", 5}, {"  42", 42}, {"12abc", 12}, {"abc", 0}, {"", 0}, {"4294967295", 4294967295u}, {"0x10", 0},
  };
  for (const auto& c : cases) {
    configuration.SetConfigValue(ConfigName::OTA_MAX_SEND_ATTEMPTS, c.text);
    EXPECT_EQ(configuration.GetConfigValueAsUInt32(ConfigName::OTA_MAX_SEND_ATTEMPTS, 99), c.want) << c.text;
  }
}

// Readers that keep converted values reload them when the generation moves: every kind of
// store and removal must move it, reads must not.
TEST(Configuration, GenerationMovesWithEveryChange) {
  Configuration configuration;
  std::string value;
  // The changes run in this order on one object. "same value again" needs the -70 stored by the
  // row before it, and "remove" needs an entry that is there.
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"defaults", [&] { configuration.SetupDefaults(); }},
      {"set", [&] { configuration.SetConfigValue(ConfigName::PERIPHERAL_RSSI_THRESHOLD, "-70"); }},
      {"same value again", [&] { configuration.SetConfigValue(ConfigName::PERIPHERAL_RSSI_THRESHOLD, "-70"); }},
      {"by key", [&] { configuration.SetConfigValueByKey("ConfigName::PERIPHERAL_RSSI_THRESHOLD", "-60"); }},
      {"remove", [&] { configuration.RemoveConfigValue(ConfigName::PERIPHERAL_RSSI_THRESHOLD); }},
  };
  for (const auto& c : cases) {
    const uint64_t before = configuration.Generation();
    (void)configuration.GetConfigValue(ConfigName::PERIPHERAL_RSSI_THRESHOLD, value);
    EXPECT_EQ(configuration.Generation(), before) << c.what << ": a read";
    c.change();
    // Only a difference is required, not a step of one, since setting up the defaults stores many
    // entries. Readers should compare for inequality too.
    EXPECT_NE(configuration.Generation(), before) << c.what;
  }
}

TEST(Configuration, LogLevelIsAppliedAtOnce) {
  ScopedCapturingLogger capture(Logger::VERBOSE);
  Configuration configuration;
  configuration.SetConfigValue(ConfigName::LOG_LEVEL, "ERROR");
  EXPECT_EQ(Logger::sLogLevel.load(), Logger::ERROR);
  // An unknown level is kept as text, but the logger stays on the last usable one.
  configuration.SetConfigValue(ConfigName::LOG_LEVEL, "chatty");
  EXPECT_EQ(configuration.GetConfigValueAsString(ConfigName::LOG_LEVEL, ""), "chatty");
  EXPECT_EQ(Logger::sLogLevel.load(), Logger::ERROR);
  // A raw key store (remote commands) does not touch the logger.
  configuration.SetConfigValueByKey("ConfigName::LOG_LEVEL", "TRACE");
  EXPECT_EQ(Logger::sLogLevel.load(), Logger::ERROR);
}

// The entries are stored out of order on purpose. The listing sorts by key text, so HUB_ID comes
// before SYNOD_PORT and the raw key "zzz" comes last.
TEST(Configuration, LogConfigsListsEveryEntryInKeyOrder) {
  ScopedCapturingLogger capture(Logger::INFO);
  Configuration configuration;
  configuration.SetConfigValue(ConfigName::SYNOD_PORT, "443");
  configuration.SetConfigValue(ConfigName::HUB_ID, "hub-1");
  configuration.SetConfigValueByKey("zzz", "last");
  configuration.LogConfigs();
  auto lines = capture->Lines();
  // Exactly three lines at INFO also means that the setters above logged nothing at that level.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "Configuration::LogConfigs(): name=ConfigName::HUB_ID, value=hub-1");
  EXPECT_EQ(lines[1].text, "Configuration::LogConfigs(): name=ConfigName::SYNOD_PORT, value=443");
  EXPECT_EQ(lines[2].text, "Configuration::LogConfigs(): name=zzz, value=last");
  EXPECT_EQ(lines[0].level, Logger::INFO);
}

// The connectivity monitor's worker reads while the main loop writes: every read sees one of
// the values written, whole.
TEST(Configuration, ReadsWhileAnotherThreadWrites) {
  Configuration configuration;
  configuration.SetConfigValue(ConfigName::CONNECTIVITY_CHECK_HOST, "a.example");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The two hosts have very different lengths, so a read that mixed old and new content or
    // length would equal neither of them. An odd number stores the short one, an even number the
    // long one.
    for (int i = 0; i < 20000; ++i)
      configuration.SetConfigValue(ConfigName::CONNECTIVITY_CHECK_HOST, i % 2 ? "a.example" : "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.example");
    done = true;
  });
  // Counted on the reading thread and judged after the join. The writer must have ended before the
  // configuration and the flag leave scope.
  int bad = 0;
  while (!done) {
    std::string host = configuration.GetConfigValueAsString(ConfigName::CONNECTIVITY_CHECK_HOST, "");
    if (host != "a.example" && host != "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.example") ++bad;
  }
  writer.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace velto
