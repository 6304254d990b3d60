#include "app/StatusView.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velto {
namespace app {

namespace {

// A record not rewritten within this many periods (plus a little slack for a busy board) is
// stale.
constexpr int64_t kStalePeriods = 3;
constexpr int64_t kStaleSlackMillis = 2000;

// Texts come from the record, some from the service (error messages): nothing may reach the
// terminal as a control sequence.
std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  return out.empty() ? "-" : out;
}

std::string Ago(int64_t sinceMillis, int64_t nowMillis) {
  if (sinceMillis == 0) return "-";
  return FormatAge(sinceMillis, nowMillis) + " ago";
}

std::string Count(uint64_t value) { return std::to_string(value); }

// Columns as wide as their widest cell, two blanks apart; the last one is not padded.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) {
      if (widths.size() <= i) widths.push_back(0);
      if (row[i].size() > widths[i]) widths[i] = row[i].size();
    }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

// The current outage (since when, what the spool holds), else the last one ridden out.
std::string OutageText(const AccountStatus& account, int64_t nowMillis) {
  if (account.outageSinceMillis != 0) {
    std::string text = "since " + Ago(account.outageSinceMillis, nowMillis);
    if (account.eventsSpooled != 0 || account.spoolHeld != 0)
      text += ": spooled " + Count(account.eventsSpooled) + ", held " + Count(account.spoolHeld) + ", dropped " +
              Count(account.outageDropped);
    return text;
  }
  if (account.outages == 0) return "-";
  return "last " + Ago(account.lastOutageMillis, nowMillis) + ": spooled " + Count(account.eventsSpooled) +
         ", replayed " + Count(account.outageReplayed) + ", dropped " + Count(account.outageDropped);
}

std::string Usage() { return "usage: tavlo --status [-d DIR] [--json]\n"; }

}  // namespace

const std::vector<std::string>& DefaultStatusDirectories() {
  static const std::vector<std::string> directories = {"/var/lib/tavlo/", "/etc/tavlo/"};
  return directories;
}

bool WantsStatus(int argc, const char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--status") == 0) return true;
  return false;
}

bool ParseStatusCommandLine(int argc, const char** argv, StatusOptions& out, FILE* err) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--status") continue;
    if (argument == "--json") {
      out.json = true;
    } else if (argument == "-d" && i + 1 < argc && argv[i + 1][0] != '\0') {
      out.directory = argv[++i];
      if (out.directory.back() != '/') out.directory += '/';
    } else {
      fputs(Usage().c_str(), err);
      return false;
    }
  }
  return true;
}

Liveness Judge(const HubStatus& status, int64_t nowMillis, bool processAlive) {
  if (status.state == "stopped") return Liveness::STOPPED;
  const int64_t period = static_cast<int64_t>(status.periodSeconds == 0 ? 1 : status.periodSeconds) * 1000;
  if (!processAlive || nowMillis - status.writtenMillis > kStalePeriods * period + kStaleSlackMillis)
    return Liveness::STALE;
  return Liveness::RUNNING;
}

bool ProcessExists(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string FormatAge(int64_t sinceMillis, int64_t nowMillis) {
  if (sinceMillis == 0) return "-";
  int64_t seconds = (nowMillis - sinceMillis) / 1000;
  if (seconds < 0) seconds = 0;
  char text[32];
  if (seconds < 60) {
    snprintf(text, sizeof(text), "%llds", static_cast<long long>(seconds));
  } else if (seconds < 3600) {
    snprintf(text, sizeof(text), "%lldm%02llds", static_cast<long long>(seconds / 60),
             static_cast<long long>(seconds % 60));
  } else if (seconds < 86400) {
    snprintf(text, sizeof(text), "%lldh%02lldm", static_cast<long long>(seconds / 3600),
             static_cast<long long>(seconds / 60 % 60));
  } else {
    snprintf(text, sizeof(text), "%lldd%02lldh", static_cast<long long>(seconds / 86400),
             static_cast<long long>(seconds / 3600 % 24));
  }
  return text;
}

std::string FormatTable(const HubStatus& status, int64_t nowMillis) {
  std::string out;
  out += Table({
      {"version", Printable(status.version)},
      {"process", "pid " + std::to_string(status.pid) + ", up " +
                      FormatAge(nowMillis - status.uptimeSeconds * 1000, nowMillis)},
      {"record", "written " + Ago(status.writtenMillis, nowMillis) + ", every " +
                     std::to_string(status.periodSeconds) + "s"},
      {"hub id", Printable(status.hubId)},
      {"association", Printable(status.associationId)},
      {"daemon link", Printable(status.daemonLink) + " (" + Printable(status.daemonAddress) + ")"},
      {"slots", std::to_string(status.slotsInUse) + " of " + std::to_string(status.slotsTotal) + " in use, " +
                    std::to_string(status.slotsWaiting) + " waiting"},
      {"events", "relayed " + Count(status.eventsRelayed) + ", dropped " + Count(status.eventsDropped) +
                     ", spooled in the last outage " + Count(status.eventsSpooled)},
  });

  std::vector<std::vector<std::string>> accounts = {
      {"ACCOUNT", "STREAM", "FOR", "RECONNECTS", "RELAYED", "DROPPED", "OUTAGE", "LAST ERROR"}};
  for (const auto& account : status.accounts) {
    std::string error = "-";
    if (account.lastErrorMillis != 0)
      error = std::to_string(account.lastErrorCode) + " " + Printable(account.lastError) + " (" +
              Ago(account.lastErrorMillis, nowMillis) + ")";
    accounts.push_back({Printable(account.accountId), Printable(account.state),
                        FormatAge(account.stateSinceMillis, nowMillis), Count(account.reconnects),
                        Count(account.eventsRelayed), Count(account.eventsDropped), OutageText(account, nowMillis),
                        error});
  }
  out += "\n" + Table(accounts);

  std::vector<std::vector<std::string>> peripherals = {
      {"PERIPHERAL", "STATE", "RSSI", "LAST HEARD", "CONNECTED FOR", "NOTIFICATIONS", "ERRORS"}};
  for (const auto& peripheral : status.peripherals) {
    peripherals.push_back({Printable(peripheral.id), Printable(peripheral.state),
                           peripheral.hasRssi ? std::to_string(peripheral.rssi) : "-",
                           Ago(peripheral.lastHeardMillis, nowMillis),
                           FormatAge(peripheral.connectedSinceMillis, nowMillis), Count(peripheral.notifications),
                           Count(peripheral.errors)});
  }
  if (status.peripherals.empty()) {
    out += "\nno peripherals\n";
  } else {
    out += "\n" + Table(peripherals);
  }
  return out;
}

int RunStatusCommand(const StatusOptions& options, FILE* out, FILE* err, int64_t nowMillis) {
  std::vector<std::string> directories;
  if (!options.directory.empty()) {
    directories.push_back(options.directory);
  } else {
    directories = DefaultStatusDirectories();
  }

  HubStatus status;
  std::string text;
  std::string directory;
  Status read = Status::NOT_FOUND;
  for (const auto& candidate : directories) {
    read = StatusRecord::Read(candidate, status, &text);
    directory = candidate;
    if (read != Status::NOT_FOUND) break;
  }
  if (read == Status::NOT_FOUND) {
    std::string where;
    for (const auto& candidate : directories) where += (where.empty() ? "" : " or ") + candidate;
    fprintf(out, "tavlo is not running: no status record in %s\n", where.c_str());
    return kStatusNotRunning;
  }
  if (read != Status::OK) {
    const std::string path = directory + StatusRecord::kFileName;
    // The service's data directory is its own: other users are not let in.
    const bool denied = read == Status::FILE_IO_ERROR && access(path.c_str(), R_OK) != 0 && errno == EACCES;
    fprintf(err, "tavlo --status: the status record %s cannot be read (%s)\n", path.c_str(),
            read == Status::INVALID_PARAM ? "not a status record"
            : denied                      ? "permission denied; as root: sudo tavlo --status"
                                          : "unreadable or too large");
    return kStatusUnreadable;
  }

  const Liveness liveness = Judge(status, nowMillis, status.state == "stopped" || ProcessExists(status.pid));
  if (options.json) {
    fputs(text.c_str(), out);
    return liveness == Liveness::RUNNING ? kStatusRunning : kStatusNotRunning;
  }
  switch (liveness) {
    case Liveness::RUNNING:
      fprintf(out, "tavlo is running (%s)\n\n", directory.c_str());
      break;
    case Liveness::STOPPED:
      fprintf(out, "tavlo is not running: it stopped %s (%s); its last record:\n\n",
              Ago(status.writtenMillis, nowMillis).c_str(), directory.c_str());
      break;
    case Liveness::STALE:
      if (ProcessExists(status.pid)) {
        fprintf(out, "tavlo is not responding: its status record is stale, written %s (every %us), process %lld "
                     "still exists; its last record:\n\n",
                Ago(status.writtenMillis, nowMillis).c_str(), status.periodSeconds,
                static_cast<long long>(status.pid));
      } else {
        fprintf(out, "tavlo is not running: its status record is stale, written %s, and process %lld is gone; "
                     "its last record:\n\n",
                Ago(status.writtenMillis, nowMillis).c_str(), static_cast<long long>(status.pid));
      }
      break;
  }
  fputs(FormatTable(status, nowMillis).c_str(), out);
  return liveness == Liveness::RUNNING ? kStatusRunning : kStatusNotRunning;
}

}  // namespace app
}  // namespace velto
