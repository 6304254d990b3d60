#pragma once

#include "core/Logger.h"

// Loggers of the Linux build. Both are thread-safe.
namespace velto {

// Writes to the system log under the identifier "tavlo".
class LinuxLogger : public Logger {
 public:
  LinuxLogger();

 protected:
  void PlatformLog(LogLevel level, const char* format, va_list args) override;
};

// Writes one line per message to standard error, prefixed with the time and the level, for
// foreground runs and tests (selected with TAVLO_LOG=stderr).
class StderrLogger : public Logger {
 protected:
  void PlatformLog(LogLevel level, const char* format, va_list args) override;
};

}  // namespace velto
