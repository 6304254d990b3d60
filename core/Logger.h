#pragma once

#include <atomic>
#include <cstdarg>
#include <functional>
#include <memory>
#include <string>

#include "core/Status.h"

// Process-wide logger. Call sites use the LOG_* macros, which test the level before they
// evaluate any argument. Callable from any thread.
namespace velto {

class Logger {
 public:
  enum LogLevel : unsigned {
    TRACE = 0,
    VERBOSE = 1,
    DEBUG = 2,
    INFO = 3,
    WARNING = 4,
    ERROR = 5,
    NONE = 0xFFFFFF,
  };

  virtual ~Logger() = default;

  // Creates the platform logger (the system log, or standard error when TAVLO_LOG=stderr),
  // resets the level to VERBOSE and installs it as the one instance. |name| is not used:
  // the system-log identifier is always "tavlo". Defined by the platform folder.
  static std::shared_ptr<Logger> Create(const std::string& name);

  // Sets the level from one of "TRACE" … "NONE" (exact match); anything else is refused.
  static Status SetLogLevel(const std::string& name);

  void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  static bool IsLevelEnabled(LogLevel level) { return sLogLevel.load(std::memory_order_relaxed) <= level; }
  static bool IsEnabled(LogLevel level) { return IsLevelEnabled(level) && Instance() != nullptr; }

  // The installed logger, read atomically: every Run() installs a new one while a host's
  // thread (Stop, a worker of the previous run) may be logging, and a plain read could reach
  // a logger that was just released.
  static std::shared_ptr<Logger> Instance() { return std::atomic_load(&sLoggerInstance); }
  static void SetInstance(std::shared_ptr<Logger> logger) { std::atomic_store(&sLoggerInstance, std::move(logger)); }

  // When set, Create() installs what |factory| returns instead of the platform logger, so a
  // test sees the lines of a whole run (Run() creates its own logger). Empty function: off.
  static void SetFactory(std::function<std::shared_ptr<Logger>()> factory);

  static std::atomic<LogLevel> sLogLevel;
  // Access through Instance()/SetInstance(); tests may also swap it directly while no other
  // thread runs.
  static std::shared_ptr<Logger> sLoggerInstance;

 protected:
  // For Create(): what the factory makes (empty when none is set), and the installing step
  // (level back to VERBOSE, then the instance replaced).
  static std::shared_ptr<Logger> FromFactory();
  static void InstallCreated(std::shared_ptr<Logger> logger);

  virtual void PlatformLog(LogLevel level, const char* format, va_list args) = 0;
};

}  // namespace velto

// Arguments are evaluated only when the level is enabled and a logger exists.
#define VELTO_LOG(level, ...)                                                       \
  do {                                                                              \
    if (::velto::Logger::IsLevelEnabled(level)) {                                   \
      if (auto velto_log_instance_ = ::velto::Logger::Instance())                   \
        velto_log_instance_->Log((level), __VA_ARGS__);                             \
    }                                                                               \
  } while (0)

#define LOG_TRACE(...) VELTO_LOG(::velto::Logger::TRACE, __VA_ARGS__)
#define LOG_VERBOSE(...) VELTO_LOG(::velto::Logger::VERBOSE, __VA_ARGS__)
#define LOG_DEBUG(...) VELTO_LOG(::velto::Logger::DEBUG, __VA_ARGS__)
#define LOG_INFO(...) VELTO_LOG(::velto::Logger::INFO, __VA_ARGS__)
#define LOG_WARNING(...) VELTO_LOG(::velto::Logger::WARNING, __VA_ARGS__)
#define LOG_ERROR(...) VELTO_LOG(::velto::Logger::ERROR, __VA_ARGS__)
