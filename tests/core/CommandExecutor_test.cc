/*
 * Runs commands by their text name through an executor and checks the returned status, the log
 * lines and the state that the handlers leave behind. The first tests register small lambdas
 * directly, to pin down replacement, removal and lookup. The fixture then connects the real
 * configuration handlers to an executor and a Configuration that share one fixture lifetime, so a
 * command goes from JSON text through the executor to a handler and ends in a stored setting. Log
 * output is captured throughout the fixture, because a skipped or refused element shows up there
 * and not in the status.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <memory>
#include <string>

#include "core/CommandExecutor.h"
#include "core/CommandHandlers.h"
#include "core/Configuration.h"
#include "support/CapturingLogger.h"

namespace velto {
namespace {

using testing::ScopedCapturingLogger;

// Parsed JSON owned for the length of a test.
class Json {
 public:
  // The parsed tree starts with one reference, which the destructor gives back. Keep the object in
  // a named local for the whole call, because get() hands out a borrowed pointer.
  explicit Json(const char* text) : mObject(json_tokener_parse(text)) {}
  ~Json() { json_object_put(mObject); }
  json_object* get() const { return mObject; }

 private:
  json_object* mObject;
};

// The numbers are cast to the enum, so the table can also go past the last enumerator: 7 is the
// first value without a name, and 1000 shows that the same text comes back far out of range.
TEST(CommandName, KeyTexts) {
  const struct {
    unsigned number;
    const char* text;
  } cases[] = {
      {0, "CommandName::SET_CONFIG_VALUES"},  {1, "CommandName::SET_LOG_LEVEL"},
      {2, "CommandName::OTA"},                {3, "CommandName::SET_HUB_PERIPHERAL_MODE"},
      {4, "CommandName::LOG_BLE_STATS"},      {5, "CommandName::PROBE_CONNECTION"},
      {6, "CommandName::LIMITED_TIME_RSSI_REPORTING"}, {7, "unknown command name"},
      {1000, "unknown command name"},
  };
  for (const auto& c : cases) EXPECT_STREQ(CommandNameToString(static_cast<CommandName>(c.number)), c.text);
}

// Registering twice under one name keeps the later handler. The two lambdas count separately and
// return different statuses, so both the counters and the result show which one ran.
TEST(CommandExecutor, RegisterReplaceUnregisterExecute) {
  ScopedCapturingLogger capture(Logger::INFO);
  auto executor = CommandExecutor::Create(nullptr);
  ASSERT_NE(executor, nullptr);
  int first = 0, second = 0;
  executor->RegisterCommand(CommandName::LOG_BLE_STATS, [&](json_object*) {
    ++first;
    return Status::OK;
  });
  executor->RegisterCommand(CommandName::LOG_BLE_STATS, [&](json_object*) {
    ++second;
    return Status::BUSY;
  });
  EXPECT_EQ(executor->ExecuteCommand("CommandName::LOG_BLE_STATS", nullptr), Status::BUSY);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // Null arguments print as nothing, which leaves the space after the comma directly before the
  // closing parenthesis.
  EXPECT_TRUE(capture->Contains("CommandExecutor::ExecuteCommand(CommandName::LOG_BLE_STATS, ): status=Status::BUSY"));

  executor->UnregisterCommand(CommandName::LOG_BLE_STATS);
  EXPECT_FALSE(executor->IsRegistered(CommandName::LOG_BLE_STATS));
  // Once the entry is gone, the status comes from the executor itself, so BUSY from the removed
  // handler must no longer appear.
  EXPECT_EQ(executor->ExecuteCommand("CommandName::LOG_BLE_STATS", nullptr), Status::NOT_FOUND);
  executor->UnregisterCommand(CommandName::LOG_BLE_STATS);  // absent: no effect
}

TEST(CommandExecutor, UnknownAndUnregisteredNamesAreNotFound) {
  ScopedCapturingLogger capture(Logger::INFO);
  auto executor = CommandExecutor::Create(nullptr);
  Json arguments(R"({"enable":true})");
  // The name is a valid command but nobody registered it. The result is the same NOT_FOUND as for
  // the unknown texts below, and the arguments are still logged as compact JSON.
  EXPECT_EQ(executor->ExecuteCommand("CommandName::SET_HUB_PERIPHERAL_MODE", arguments.get()), Status::NOT_FOUND);
  EXPECT_TRUE(capture->Contains(
      R"(CommandExecutor::ExecuteCommand(CommandName::SET_HUB_PERIPHERAL_MODE, {"enable":true}): status=Status::NOT_FOUND)"));
  // Lookup needs the full key text with its prefix. The bare enumerator name does not match, and
  // neither does an empty string.
  EXPECT_EQ(executor->ExecuteCommand("SET_LOG_LEVEL", nullptr), Status::NOT_FOUND);
  EXPECT_EQ(executor->ExecuteCommand("", nullptr), Status::NOT_FOUND);
}

// The handler removes the entry it is being run from, so the executor must keep the callable alive
// until it returns. The second call finds nothing, which leaves the count at 1.
TEST(CommandExecutor, HandlerMayUnregisterItself) {
  auto executor = CommandExecutor::Create(nullptr);
  int calls = 0;
  // The lambda captures a raw pointer because the executor stores the lambda. A shared pointer in
  // there would make the executor own itself and never be destroyed.
  CommandExecutor* raw = executor.get();
  executor->RegisterCommand(CommandName::PROBE_CONNECTION, [raw, &calls](json_object*) {
    ++calls;
    raw->UnregisterCommand(CommandName::PROBE_CONNECTION);
    return Status::OK;
  });
  EXPECT_EQ(executor->ExecuteCommand("CommandName::PROBE_CONNECTION", nullptr), Status::OK);
  EXPECT_EQ(executor->ExecuteCommand("CommandName::PROBE_CONNECTION", nullptr), Status::NOT_FOUND);
  EXPECT_EQ(calls, 1);
}

// Gives each test a fresh configuration filled with defaults and an executor that has the
// configuration commands registered. Handlers and tests share the same Configuration object, so a
// test can read back directly what a command stored.
class CommandHandlersTest : public ::testing::Test {
 protected:
  CommandHandlersTest() : mConfiguration(std::make_shared<Configuration>()), mExecutor(CommandExecutor::Create(nullptr)) {
    mConfiguration->SetupDefaults();
    CommandHandlers::RegisterConfigurationCommands(*mExecutor, mConfiguration);
  }

  // Parses the text, runs the command and releases the tree on return. A handler therefore can't
  // keep the pointer it was given; values that must last have to be copied out during the call.
  Status Execute(const char* name, const char* json) {
    Json arguments(json);
    return mExecutor->ExecuteCommand(name, arguments.get());
  }

  // Declared first, so it is built before the other members and destroyed after them. Log lines
  // written while the defaults and handlers are set up are captured too.
  ScopedCapturingLogger mCapture{Logger::VERBOSE};
  std::shared_ptr<Configuration> mConfiguration;
  std::shared_ptr<CommandExecutor> mExecutor;
};

TEST_F(CommandHandlersTest, SetConfigValuesStoresAndLogsTheConfiguration) {
  // One value is a JSON string and the other a JSON number. Both end up as text in the
  // configuration and read back as 5 and 20.
  EXPECT_EQ(Execute("CommandName::SET_CONFIG_VALUES",
                    R"([{"name":"ConfigName::OTA_MAX_SEND_ATTEMPTS","value":"5"},
                        {"name":"ConfigName::PERIPHERAL_IDLE_TIMEOUT_SECONDS","value":20}])"),
            Status::OK);
  EXPECT_EQ(mConfiguration->GetConfigValueAsUInt32(ConfigName::OTA_MAX_SEND_ATTEMPTS, 0), 5u);
  EXPECT_EQ(mConfiguration->GetConfigValueAsUInt32(ConfigName::PERIPHERAL_IDLE_TIMEOUT_SECONDS, 0), 20u);
  EXPECT_TRUE(mCapture->Contains("Configuration::LogConfigs(): name=ConfigName::OTA_MAX_SEND_ATTEMPTS, value=5"));
}

// A lone object is refused even though its fields would be valid as an array element, and null is
// refused the same way. Comparing snapshots proves that nothing at all was written, not just that
// one key stayed the same.
TEST_F(CommandHandlersTest, SetConfigValuesNeedsAnArray) {
  const auto before = mConfiguration->Snapshot();
  EXPECT_EQ(Execute("CommandName::SET_CONFIG_VALUES", R"({"name":"ConfigName::OTA_MAX_SEND_ATTEMPTS","value":"5"})"),
            Status::INVALID_PARAM);
  // Execute() takes text to parse, so the case without arguments goes to the executor directly.
  EXPECT_EQ(mExecutor->ExecuteCommand("CommandName::SET_CONFIG_VALUES", nullptr), Status::INVALID_PARAM);
  EXPECT_EQ(mConfiguration->Snapshot(), before);
  EXPECT_TRUE(mCapture->Contains(
      R"(CommandExecutor::SET_CONFIG_VALUES({"name":"ConfigName::OTA_MAX_SEND_ATTEMPTS","value":"5"}): missing config values)"));
  // The handler writes null arguments as "null", while the executor's own line leaves the place
  // empty.
  EXPECT_TRUE(mCapture->Contains("CommandExecutor::SET_CONFIG_VALUES(null): missing config values"));
}

// Each bad element stands before a good one, so a handler that stopped at the first error would
// leave the good value unset. The status stays OK, which makes the ERROR text the sign that
// something was skipped.
TEST_F(CommandHandlersTest, SetConfigValuesSkipsBadElementsAndAppliesTheRest) {
  const struct {
    const char* element;
    const char* log;  // expected ERROR text
  } bad[] = {
      {R"({"name":"ConfigName::SYNOD_PORT"})", "missing config value"},
      {R"({"value":"1"})", "missing config name"},
      {R"({"name":7,"value":"1"})", "missing config name"},
      {R"({"name":"ConfigName::SYNOD_PORT","value":null})", "missing config value"},
      {R"({"name":"ConfigName::SYNOD_PORT","value":{"a":1}})", "missing config value"},
      {R"("ConfigName::SYNOD_PORT")", "missing config name"},
  };
  for (const auto& c : bad) {
    mCapture->Clear();
    const std::string arguments =
        std::string("[") + c.element + R"(,{"name":"ConfigName::OTA_MAX_SEND_ATTEMPTS","value":"9"}])";
    // Back to 3 before every round, so that the 9 read below must come from this round and not
    // from the one before.
    mConfiguration->SetConfigValue(ConfigName::OTA_MAX_SEND_ATTEMPTS, "3");
    EXPECT_EQ(Execute("CommandName::SET_CONFIG_VALUES", arguments.c_str()), Status::OK) << c.element;
    // 443 is the default, so the bad element has neither replaced nor emptied the setting.
    EXPECT_EQ(mConfiguration->GetConfigValueAsString(ConfigName::SYNOD_PORT, ""), "443") << c.element;
    EXPECT_EQ(mConfiguration->GetConfigValueAsUInt32(ConfigName::OTA_MAX_SEND_ATTEMPTS, 0), 9u) << c.element;
    EXPECT_TRUE(mCapture->Contains(c.log)) << c.element;
  }
}

// The three directory settings can be set by local code but not by a command. Each refused element
// logs one ERROR, the command as a whole still returns OK, and the snapshot stays equal to the one
// taken before.
TEST_F(CommandHandlersTest, SetConfigValuesNeverMovesFilePaths) {
  mConfiguration->SetConfigValue(ConfigName::PROFILE_PATH, "/var/lib/tavlo/");
  mConfiguration->SetConfigValue(ConfigName::OTA_WORKING_PATH, "/var/lib/tavlo/ota/");
  mConfiguration->SetConfigValue(ConfigName::SOFT_HUB_SETUP_PATH, "/var/lib/tavlo/setup/");
  const auto before = mConfiguration->Snapshot();
  EXPECT_EQ(Execute("CommandName::SET_CONFIG_VALUES", R"([{"name":"ConfigName::PROFILE_PATH","value":"/etc/"},
        {"name":"ConfigName::OTA_WORKING_PATH","value":"/"},
        {"name":"ConfigName::SOFT_HUB_SETUP_PATH","value":"/tmp/evil/"}])"),
            Status::OK);
  EXPECT_EQ(mConfiguration->Snapshot(), before);
  EXPECT_EQ(mCapture->Count("can't be set remotely"), 3u);
  for (const auto& line : mCapture->Lines()) {
    if (line.text.find("can't be set remotely") != std::string::npos) {
      EXPECT_EQ(line.level, Logger::ERROR);
    }
  }
}

// Both elements are stored by their raw key, so "LOG_LEVEL" and "ConfigName::LOG_LEVEL" become two
// separate entries. Neither reaches the logger; changing its level remotely takes the
// SET_LOG_LEVEL command.
TEST_F(CommandHandlersTest, SetConfigValuesStoresUnknownKeysAndDoesNotApplyLogLevel) {
  // Start from a known level that differs from the ERROR sent below, otherwise an unchanged level
  // would prove nothing.
  ASSERT_EQ(Logger::SetLogLevel("VERBOSE"), Status::OK);
  EXPECT_EQ(Execute("CommandName::SET_CONFIG_VALUES",
                    R"([{"name":"LOG_LEVEL","value":"x"},{"name":"ConfigName::LOG_LEVEL","value":"ERROR"}])"),
            Status::OK);
  auto snapshot = mConfiguration->Snapshot();
  EXPECT_EQ(snapshot["LOG_LEVEL"], "x");
  EXPECT_EQ(snapshot["ConfigName::LOG_LEVEL"], "ERROR");
  EXPECT_EQ(Logger::sLogLevel.load(), Logger::VERBOSE);
}

TEST_F(CommandHandlersTest, SetLogLevel) {
  EXPECT_EQ(Execute("CommandName::SET_LOG_LEVEL", R"({"level":"DEBUG"})"), Status::OK);
  EXPECT_EQ(Logger::sLogLevel.load(), Logger::DEBUG);
  EXPECT_EQ(mConfiguration->GetConfigValueAsString(ConfigName::LOG_LEVEL, ""), "DEBUG");

  // An unusable level is stored before it is judged: the setting becomes "loud" and the logger
  // stays at DEBUG. The status is what tells the sender.
  EXPECT_EQ(Execute("CommandName::SET_LOG_LEVEL", R"({"level":"loud"})"), Status::INVALID_PARAM);
  EXPECT_EQ(Logger::sLogLevel.load(), Logger::DEBUG);
  EXPECT_EQ(mConfiguration->GetConfigValueAsString(ConfigName::LOG_LEVEL, ""), "loud");

  // No key, a level that isn't a string, and an array instead of an object all count as a missing
  // level.
  const char* missing[] = {R"({})", R"({"level":3})", R"(["DEBUG"])"};
  for (const char* arguments : missing) {
    mCapture->Clear();
    EXPECT_EQ(Execute("CommandName::SET_LOG_LEVEL", arguments), Status::INVALID_PARAM) << arguments;
    EXPECT_TRUE(mCapture->Contains("): missing log level")) << arguments;
  }
  EXPECT_EQ(mExecutor->ExecuteCommand("CommandName::SET_LOG_LEVEL", nullptr), Status::INVALID_PARAM);
  EXPECT_TRUE(mCapture->Contains("CommandExecutor::SET_LOG_LEVEL(null): missing log level"));
  // Still "loud", so the calls with a missing level returned before storing anything.
  EXPECT_EQ(mConfiguration->GetConfigValueAsString(ConfigName::LOG_LEVEL, ""), "loud");
}

class MockBleStats : public IBleStatsSource {
 public:
  MOCK_METHOD(void, LogBleStats, (), (override));
};

// The handler must not keep the source alive. While the test holds it, the command reaches the
// mock once; after the last owner lets go, the same command gives NOT_FOUND instead of touching a
// dead object. The arguments make no difference.
TEST_F(CommandHandlersTest, LogBleStatsReachesTheSourceWhileItLives) {
  auto source = std::make_shared<MockBleStats>();
  CommandHandlers::RegisterLogBleStats(*mExecutor, source);
  EXPECT_CALL(*source, LogBleStats()).Times(1);
  Json ignored(R"({"anything":1})");
  EXPECT_EQ(mExecutor->ExecuteCommand("CommandName::LOG_BLE_STATS", ignored.get()), Status::OK);
  ::testing::Mock::VerifyAndClearExpectations(source.get());
  // The expectation was verified above, while the mock still existed. This drops the sole strong
  // reference.
  source.reset();
  EXPECT_EQ(mExecutor->ExecuteCommand("CommandName::LOG_BLE_STATS", nullptr), Status::NOT_FOUND);
}

}  // namespace
}  // namespace velto
