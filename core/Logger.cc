/*
 * Keeps the level, the installed logger and an optional factory, the last behind its own mutex,
 * and passes formatted calls on to the platform's PlatformLog.
 */
#include "core/Logger.h"

#include <mutex>
#include <utility>

namespace velto {

std::atomic<Logger::LogLevel> Logger::sLogLevel{Logger::VERBOSE};
std::shared_ptr<Logger> Logger::sLoggerInstance;

namespace {
std::mutex gFactoryMutex;
std::function<std::shared_ptr<Logger>()> gFactory;
}  // namespace

void Logger::SetFactory(std::function<std::shared_ptr<Logger>()> factory) {
  std::lock_guard<std::mutex> lock(gFactoryMutex);
  gFactory = std::move(factory);
}

std::shared_ptr<Logger> Logger::FromFactory() {
  std::lock_guard<std::mutex> lock(gFactoryMutex);
  // The factory runs with the mutex held, so it must not call SetFactory itself.
  return gFactory ? gFactory() : nullptr;
}

void Logger::InstallCreated(std::shared_ptr<Logger> logger) {
  sLogLevel.store(VERBOSE, std::memory_order_relaxed);
  SetInstance(std::move(logger));
}

Status Logger::SetLogLevel(const std::string& name) {
  static const struct {
    const char* name;
    LogLevel level;
  } kLevels[] = {{"TRACE", TRACE},     {"VERBOSE", VERBOSE}, {"DEBUG", DEBUG}, {"INFO", INFO},
                 {"WARNING", WARNING}, {"ERROR", ERROR},     {"NONE", NONE}};
  for (const auto& entry : kLevels) {
    if (name == entry.name) {
      sLogLevel.store(entry.level, std::memory_order_relaxed);
      return Status::OK;
    }
  }
  // The earlier level stays in force; "info" in lower case, for example, ends here.
  return Status::INVALID_PARAM;
}

// Does not test the level: the macros do that, so a direct call reaches PlatformLog at any
// setting. |args| is valid only until va_end, so PlatformLog must finish with it before returning.
void Logger::Log(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PlatformLog(level, format, args);
  va_end(args);
}

}  // namespace velto
