/*
 * Chooses where log messages go and turns a level, a format and its arguments into output there.
 * Logger::Create prefers a logger from FromFactory, then consults TAVLO_LOG, and hands whatever it
 * got to InstallCreated before returning it. Both PlatformLog overrides drop a level outside the
 * six they list; one leaves the formatting to syslog, the other builds the line itself.
 */
#include "platform/linux/LinuxLogger.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/time.h>

namespace velto {

std::shared_ptr<Logger> Logger::Create(const std::string& /*name*/) {
  std::shared_ptr<Logger> logger = FromFactory();
  if (!logger) {
    const char* destination = std::getenv("TAVLO_LOG");
    if (destination != nullptr && std::strcmp(destination, "stderr") == 0) {
      logger = std::make_shared<StderrLogger>();
    } else {
      logger = std::make_shared<LinuxLogger>();
    }
  }
  InstallCreated(logger);
  return logger;
}

// openlog may keep the pointer instead of copying the text, so the identifier must stay valid
// afterwards; a string literal does.
LinuxLogger::LinuxLogger() { openlog("tavlo", LOG_PID, LOG_USER); }

void LinuxLogger::PlatformLog(LogLevel level, const char* format, va_list args) {
  int priority;
  switch (level) {
    case TRACE:
    case VERBOSE:
    case DEBUG:
      priority = LOG_DEBUG;
      break;
    case INFO:
      priority = LOG_INFO;
      break;
    case WARNING:
      priority = LOG_WARNING;
      break;
    case ERROR:
      priority = LOG_ERR;
      break;
    default:
      return;
  }
  vsyslog(priority, format, args);
}

void StderrLogger::PlatformLog(LogLevel level, const char* format, va_list args) {
  const char* word;
  switch (level) {
    case TRACE: word = "TRACE"; break;
    case VERBOSE: word = "VERBOSE"; break;
    case DEBUG: word = "DEBUG"; break;
    case INFO: word = "INFO"; break;
    case WARNING: word = "WARNING"; break;
    case ERROR: word = "ERROR"; break;
    default: return;
  }
  // Format into one buffer and write it with one call so lines from threads don't interleave.
  char line[4096];
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  int used = std::snprintf(line, sizeof(line), "%02d:%02d:%02d.%03ld tavlo %s ", local.tm_hour, local.tm_min,
                           local.tm_sec, static_cast<long>(now.tv_usec / 1000), word);
  if (used < 0) return;
  int body = std::vsnprintf(line + used, sizeof(line) - used, format, args);
  if (body < 0) return;
  // vsnprintf returns the length the whole message needs, which can exceed the buffer, so the
  // stored text is measured instead. A 5000-byte message leaves 4095 characters, and the newline
  // then replaces the last of them.
  size_t length = std::strlen(line);
  if (length + 1 < sizeof(line)) {
    line[length++] = '\n';
  } else {
    line[sizeof(line) - 2] = '\n';
    length = sizeof(line) - 1;
  }
  fwrite(line, 1, length, stderr);
}

}  // namespace velto
