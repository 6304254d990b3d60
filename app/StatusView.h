#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/StatusRecord.h"

// `tavlo --status [-d DIR] [--json]`: reads the running hub's status record from its data
// directory and prints it as a table (or, with --json, as the hub wrote it), saying plainly
// when the hub is not running or the record is stale. Runs alone in its process, on the main
// thread; nothing of the hub is started.
namespace velto {
namespace app {

struct StatusOptions {
  // With a trailing "/"; empty: the default directories are tried.
  std::string directory;
  bool json = false;
};

// Exit statuses of `tavlo --status`.
constexpr int kStatusRunning = 0;
constexpr int kStatusUnreadable = 1;
constexpr int kStatusNotRunning = 3;

// Where the status record is looked for without -d: the packaged service's data directory,
// then the hub's built-in default.
const std::vector<std::string>& DefaultStatusDirectories();

// True when the arguments hold "--status" (the status view is asked for).
bool WantsStatus(int argc, const char** argv);
// The arguments after the program name: "--status", "--json", "-d DIR". False (after printing
// a usage line to |err|) on anything else or a -d without its value.
bool ParseStatusCommandLine(int argc, const char** argv, StatusOptions& out, FILE* err);

enum class Liveness {
  RUNNING,
  // The hub ended cleanly: its last record says "stopped".
  STOPPED,
  // The record was not rewritten in time: the hub died, or hangs.
  STALE,
};

// |processAlive|: whether the record's process still exists.
Liveness Judge(const HubStatus& status, int64_t nowMillis, bool processAlive);
// Whether the record's process still exists (a process the caller may not signal counts as
// existing).
bool ProcessExists(int64_t pid);

// The status as a table: a header block, then one line per account and per peripheral.
// Every text from the record is printed with control characters replaced.
std::string FormatTable(const HubStatus& status, int64_t nowMillis);
// "5s", "3m10s", "2h03m", "4d02h"; "-" for a time of 0.
std::string FormatAge(int64_t sinceMillis, int64_t nowMillis);

// The whole command: prints to |out| and |err| and returns the exit status.
int RunStatusCommand(const StatusOptions& options, FILE* out, FILE* err, int64_t nowMillis);

}  // namespace app
}  // namespace velto
