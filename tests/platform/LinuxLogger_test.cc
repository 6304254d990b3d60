#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <cctype>
#include <cstring>
#include <string>

#include "core/Logger.h"
#include "platform/linux/LinuxLogger.h"
#include "support/CapturingLogger.h"

namespace velto {
namespace {

// "HH:MM:SS.mmm " at the start of |line|.
bool StartsWithTime(const std::string& line) {
  const char* shape = "dd:dd:dd.ddd ";
  if (line.size() < std::strlen(shape)) return false;
  for (size_t i = 0; shape[i] != '\0'; ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  }
  return true;
}

// Keeps the process logger, its level and TAVLO_LOG as they were.
class LoggerCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    mPrevious = Logger::Instance();
    mPreviousLevel = Logger::sLogLevel.load();
    const char* destination = getenv("TAVLO_LOG");
    mHadDestination = destination != nullptr;
    if (mHadDestination) mDestination = destination;
  }
  void TearDown() override {
    Logger::SetFactory(nullptr);
    Logger::SetInstance(mPrevious);
    Logger::sLogLevel.store(mPreviousLevel);
    if (mHadDestination) {
      setenv("TAVLO_LOG", mDestination.c_str(), 1);
    } else {
      unsetenv("TAVLO_LOG");
    }
  }

  std::shared_ptr<Logger> mPrevious;
  Logger::LogLevel mPreviousLevel = Logger::VERBOSE;
  bool mHadDestination = false;
  std::string mDestination;
};

TEST_F(LoggerCreate, SystemLogByDefaultAndLevelResetToVerbose) {
  unsetenv("TAVLO_LOG");
  Logger::sLogLevel.store(Logger::ERROR);
  auto logger = Logger::Create("ignored");
  ASSERT_NE(logger, nullptr);
  EXPECT_NE(dynamic_cast<LinuxLogger*>(logger.get()), nullptr);
  EXPECT_EQ(Logger::Instance(), logger);
  EXPECT_EQ(Logger::sLogLevel.load(), Logger::VERBOSE);
}

TEST_F(LoggerCreate, StandardErrorWhenAsked) {
  setenv("TAVLO_LOG", "stderr", 1);
  auto logger = Logger::Create("tavlo");
  ASSERT_NE(dynamic_cast<StderrLogger*>(logger.get()), nullptr);

  ::testing::internal::CaptureStderr();
  LOG_INFO("Test::Line(%d): %s", 7, "text");
  LOG_TRACE("Test::Hidden(): below VERBOSE");
  Logger::sLogLevel.store(Logger::TRACE);
  LOG_TRACE("Test::Trace(): shown");
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(StartsWithTime(output)) << output;
  EXPECT_EQ(output.substr(13, output.find('\n') + 1 - 13), "tavlo INFO Test::Line(7): text\n") << output;
  EXPECT_EQ(output.find("Hidden"), std::string::npos);
  EXPECT_NE(output.find(" tavlo TRACE Test::Trace(): shown\n"), std::string::npos) << output;
}

TEST_F(LoggerCreate, OverlongLinesAreCutButEndTheLine) {
  setenv("TAVLO_LOG", "stderr", 1);
  Logger::Create("tavlo");
  const std::string longText(10000, 'x');
  ::testing::internal::CaptureStderr();
  LOG_ERROR("Test::Long(): %s", longText.c_str());
  LOG_ERROR("Test::Next()");
  const std::string output = ::testing::internal::GetCapturedStderr();
  const size_t firstEnd = output.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_LT(firstEnd, 4096u);
  EXPECT_NE(output.find("ERROR Test::Next()\n", firstEnd), std::string::npos);
}

TEST_F(LoggerCreate, FactoryReplacesThePlatformLogger) {
  auto capture = std::make_shared<testing::CapturingLogger>();
  Logger::SetFactory([capture] { return capture; });
  EXPECT_EQ(Logger::Create("tavlo"), capture);
  LOG_INFO("Test::Captured()");
  EXPECT_TRUE(capture->Contains("Test::Captured()"));
  Logger::SetFactory(nullptr);
  unsetenv("TAVLO_LOG");
  EXPECT_NE(dynamic_cast<LinuxLogger*>(Logger::Create("tavlo").get()), nullptr);
}

}  // namespace
}  // namespace velto
