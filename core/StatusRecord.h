#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Status.h"

// The hub's status record: a small JSON file ("status.json") that the running hub rewrites in
// its data directory every few seconds, and that `tavlo --status` reads. It says what the hub
// is doing (version, uptime, cloud sessions, daemon link, connection slots, peripherals,
// relay counters) and holds no secrets: no tokens, keys or advertising secrets, only ids,
// states, counters and the service's error texts. Written with mode 0600 and replaced by a
// rename, so a reader never sees half a record.
//
// Times are wall-clock milliseconds since the epoch; 0 means never. Any thread.
namespace velto {

struct AccountStatus {
  std::string accountId;
  // "logged in", "connecting", "waiting for network" or "stopped".
  std::string state;
  int64_t stateSinceMillis = 0;
  // Since when the service is out of reach, when an outage is under way.
  int64_t outageSinceMillis = 0;
  uint64_t reconnects = 0;
  int lastErrorCode = 0;
  std::string lastError;
  int64_t lastErrorMillis = 0;
  // Over the session's life: events handed to the stream (sent live or replayed after an
  // outage), and events the gate could not send nor keep.
  uint64_t eventsRelayed = 0;
  uint64_t eventsDropped = 0;
  // Outages ridden out (grace windows opened) over the session's life; of the current or last
  // one: its start, the events spooled, replayed after the log-in and dropped (spool bounds,
  // devices no longer served, window ran out); and the events held in the spool now.
  uint64_t outages = 0;
  int64_t lastOutageMillis = 0;
  uint64_t eventsSpooled = 0;
  uint64_t outageReplayed = 0;
  uint64_t outageDropped = 0;
  uint64_t spoolHeld = 0;
};

struct PeripheralStatus {
  std::string id;
  // "idle", "connecting", "connected", "disconnecting", or "unknown" (not heard since start).
  std::string state;
  bool hasRssi = false;
  int rssi = 0;
  int64_t lastHeardMillis = 0;
  int64_t connectedSinceMillis = 0;
  uint64_t notifications = 0;
  uint64_t errors = 0;
};

struct HubStatus {
  // "running" while the hub runs; "stopped" in the record a clean shutdown leaves.
  std::string state;
  std::string version;
  int64_t pid = 0;
  int64_t startedMillis = 0;
  int64_t writtenMillis = 0;
  // From the steady clock: right even when the wall clock was set after the start (a board
  // without a real-time clock).
  int64_t uptimeSeconds = 0;
  // How often the record is rewritten: a record much older than this is stale.
  unsigned periodSeconds = 0;
  std::string hubId;
  std::string associationId;
  // Daemon link: "connected" or "disconnected", and where the daemon is.
  std::string daemonLink;
  std::string daemonAddress;
  // Bluetooth connection slots: in use (connecting or connected) of the total, and the
  // connection attempts waiting for one.
  unsigned slotsInUse = 0;
  unsigned slotsTotal = 0;
  unsigned slotsWaiting = 0;
  std::vector<AccountStatus> accounts;
  std::vector<PeripheralStatus> peripherals;
  // Sums over the accounts: relayed, dropped (at the gate and from the spools), spooled in the
  // current or last outage.
  uint64_t eventsRelayed = 0;
  uint64_t eventsDropped = 0;
  uint64_t eventsSpooled = 0;
};

namespace StatusRecord {

// The record's file name in the data directory.
constexpr const char* kFileName = "status.json";
// Largest record a reader accepts.
constexpr size_t kMaxRecordBytes = 256 * 1024;
// Most accounts and peripherals a reader takes from one record.
constexpr size_t kMaxAccounts = 64;
constexpr size_t kMaxPeripherals = 1024;

// The record as JSON text (one object, key order fixed, pretty enough to read by eye).
std::string Serialize(const HubStatus& status);

// Reads |text|. INVALID_PARAM when it is not a status record of this format: not JSON, not an
// object, another format number, a field of the wrong type, or too many entries.
[[nodiscard]] Status Parse(const std::string& text, HubStatus& out);

// Replaces |directory|'s record (|directory| ends with "/"). The record is volatile: it is
// renamed into place but not synced (rewritten every few seconds, it would only wear the
// storage). OK or FILE_IO_ERROR (logged).
[[nodiscard]] Status Write(const std::string& directory, const HubStatus& status);

// Reads |directory|'s record: NOT_FOUND when there is none, FILE_IO_ERROR when it cannot be
// read or is larger than kMaxRecordBytes, INVALID_PARAM when it does not parse. |text| gets the
// file's content whenever it could be read.
[[nodiscard]] Status Read(const std::string& directory, HubStatus& out, std::string* text = nullptr);

}  // namespace StatusRecord
}  // namespace velto
