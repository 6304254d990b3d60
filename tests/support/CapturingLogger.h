#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Logger.h"

// Installs itself as the process logger for the life of a test and keeps every line, so tests
// can check log texts (and that secrets never appear). Restores the previous logger and level.
namespace velto {
namespace testing {

class CapturingLogger : public Logger {
 public:
  struct Line {
    LogLevel level;
    std::string text;
  };

  // Use Install(); the logger must be owned by a shared_ptr.
  static std::shared_ptr<CapturingLogger> Install(LogLevel level = TRACE) {
    auto logger = std::make_shared<CapturingLogger>();
    logger->mPreviousInstance = Instance();
    logger->mPreviousLevel = sLogLevel.load();
    SetInstance(logger);
    sLogLevel.store(level);
    return logger;
  }

  // Puts the previous logger back (call before the test ends if Install() was used).
  void Uninstall() {
    if (Instance().get() == this) {
      SetInstance(mPreviousInstance);
      sLogLevel.store(mPreviousLevel);
    }
  }

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines;
  }

  // True when some line contains |fragment|.
  bool Contains(const std::string& fragment) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& line : mLines)
      if (line.text.find(fragment) != std::string::npos) return true;
    return false;
  }

  size_t Count(const std::string& fragment) const {
    std::lock_guard<std::mutex> lock(mMutex);
    size_t count = 0;
    for (const auto& line : mLines)
      if (line.text.find(fragment) != std::string::npos) ++count;
    return count;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.clear();
  }

 protected:
  void PlatformLog(LogLevel level, const char* format, va_list args) override {
    char buffer[8192];
    vsnprintf(buffer, sizeof(buffer), format, args);
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.push_back({level, buffer});
  }

 private:
  mutable std::mutex mMutex;
  std::vector<Line> mLines;
  std::shared_ptr<Logger> mPreviousInstance;
  LogLevel mPreviousLevel = VERBOSE;
};

// RAII form: installs on construction, uninstalls on destruction.
class ScopedCapturingLogger {
 public:
  explicit ScopedCapturingLogger(Logger::LogLevel level = Logger::TRACE)
      : mLogger(CapturingLogger::Install(level)) {}
  ~ScopedCapturingLogger() { mLogger->Uninstall(); }
  CapturingLogger* operator->() const { return mLogger.get(); }
  CapturingLogger& operator*() const { return *mLogger; }

 private:
  std::shared_ptr<CapturingLogger> mLogger;
};

}  // namespace testing
}  // namespace velto
