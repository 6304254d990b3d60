#include "core/Logger.h"

namespace velto {

std::atomic<Logger::LogLevel> Logger::sLogLevel{Logger::VERBOSE};
std::shared_ptr<Logger> Logger::sLoggerInstance;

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
  return Status::INVALID_PARAM;
}

void Logger::Log(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PlatformLog(level, format, args);
  va_end(args);
}

}  // namespace velto
