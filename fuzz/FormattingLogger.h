#pragma once

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "core/Logger.h"

// The fuzz targets' logger: formats every message, so each log call's arguments (the masked
// quotes of bad input included) run under the sanitizers too, and prints nothing.
namespace fuzzsupport {

class FormattingLogger : public velto::Logger {
 protected:
  void PlatformLog(LogLevel, const char* format, va_list args) override {
    thread_local char buffer[1 << 16];
    vsnprintf(buffer, sizeof(buffer), format, args);
  }
};

// Installs it for every level; once per process is enough.
inline void InstallFormattingLogger() {
  velto::Logger::SetInstance(std::make_shared<FormattingLogger>());
  velto::Logger::sLogLevel.store(velto::Logger::TRACE);
}

}  // namespace fuzzsupport
