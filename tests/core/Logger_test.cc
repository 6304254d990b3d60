/*
 * Drives the logging macros against a capturing logger and checks which lines arrive and whether
 * their arguments were evaluated. The level and the installed instance are process-wide, so each
 * test installs its own capture or puts the earlier state back before it ends. The last test swaps
 * the instance while a second thread logs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/Logger.h"
#include "support/CapturingLogger.h"

namespace velto {
namespace {

using testing::ScopedCapturingLogger;

// Used as a log argument, it leaves a trace of being evaluated: the counter stays at 0 when the
// macro skips its arguments, and the printed number gives the call order.
int CountCall(int* calls) {
  ++*calls;
  return *calls;
}

TEST(Logger, LevelFiltersAndSkipsArgumentsWhenDisabled) {
  ScopedCapturingLogger capture(Logger::WARNING);
  int calls = 0;
  LOG_INFO("Test::Info(): %d", CountCall(&calls));
  LOG_DEBUG("Test::Debug(): %d", CountCall(&calls));
  EXPECT_EQ(calls, 0) << "arguments of a disabled level must not be evaluated";
  LOG_WARNING("Test::Warning(): %d", CountCall(&calls));
  LOG_ERROR("Test::Error(): %d", CountCall(&calls));
  // Only the warning and the error evaluated their argument, which is why their texts end in 1 and
  // 2.
  EXPECT_EQ(calls, 2);
  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Test::Warning(): 1");
  EXPECT_EQ(lines[0].level, Logger::WARNING);
  EXPECT_EQ(lines[1].text, "Test::Error(): 2");
}

TEST(Logger, TraceOnlyAtTrace) {
  ScopedCapturingLogger capture(Logger::VERBOSE);
  LOG_TRACE("Test::Trace(): hidden");
  ASSERT_EQ(Logger::SetLogLevel("TRACE"), Status::OK);
  LOG_TRACE("Test::Trace(): shown");
  EXPECT_FALSE(capture->Contains("hidden"));
  EXPECT_TRUE(capture->Contains("shown"));
}

TEST(Logger, NoneSuppressesEvenErrors) {
  ScopedCapturingLogger capture(Logger::TRACE);
  ASSERT_EQ(Logger::SetLogLevel("NONE"), Status::OK);
  int calls = 0;
  LOG_ERROR("Test::Error(): %d", CountCall(&calls));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(capture->Lines().empty());
}

TEST(Logger, WithoutInstanceNothingIsLoggedOrEvaluated) {
  auto previous = Logger::Instance();
  const Logger::LogLevel previousLevel = Logger::sLogLevel.load();
  Logger::SetInstance(nullptr);
  // With the level wide open, the missing instance is the one thing left that can disable logging.
  Logger::sLogLevel.store(Logger::TRACE);
  int calls = 0;
  LOG_ERROR("Test::Error(): %d", CountCall(&calls));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(Logger::IsEnabled(Logger::ERROR));
  Logger::SetInstance(previous);
  Logger::sLogLevel.store(previousLevel);
}

TEST(Logger, SetLogLevelNames) {
  ScopedCapturingLogger capture(Logger::VERBOSE);
  const struct {
    const char* name;
    Status status;
    // Rows depend on their order: a refused name leaves the level alone, so the last three rows
    // still see the NONE set by the row before them.
    Logger::LogLevel level;  // level in force afterwards
  } cases[] = {
      {"TRACE", Status::OK, Logger::TRACE},       {"VERBOSE", Status::OK, Logger::VERBOSE},
      {"DEBUG", Status::OK, Logger::DEBUG},       {"INFO", Status::OK, Logger::INFO},
      {"WARNING", Status::OK, Logger::WARNING},   {"ERROR", Status::OK, Logger::ERROR},
      {"NONE", Status::OK, Logger::NONE},         {"warning", Status::INVALID_PARAM, Logger::NONE},
      {"", Status::INVALID_PARAM, Logger::NONE},  {"INFO ", Status::INVALID_PARAM, Logger::NONE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Logger::SetLogLevel(c.name), c.status) << c.name;
    EXPECT_EQ(Logger::sLogLevel.load(), c.level) << c.name;
  }
  EXPECT_EQ(static_cast<unsigned>(Logger::NONE), 0xFFFFFFu);
}

// A logger replaced while another thread logs must never be used after it is released
// (every run installs a new one while a host thread may be calling Stop()).
TEST(Logger, InstanceSwapWhileLoggingFromAnotherThread) {
  auto capture = testing::CapturingLogger::Install(Logger::TRACE);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) LOG_INFO("Test::Writer(): %s", "line");
  });
  for (int i = 0; i < 2000; ++i) {
    auto replacement = std::make_shared<testing::CapturingLogger>();
    // The test keeps no reference past this pass, so the next swap can release this logger while
    // the writer is inside a call.
    Logger::SetInstance(replacement);
  }
  done = true;
  // The writer has to finish before the capture is put back and uninstalled.
  writer.join();
  Logger::SetInstance(capture);
  capture->Uninstall();
}

}  // namespace
}  // namespace velto
