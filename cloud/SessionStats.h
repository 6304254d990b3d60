#pragma once

#include <cstdint>
#include <string>

// What one cloud session has done, for the hub's status record: kept by the session as it
// goes, read by the status reporter. Wall-clock times in milliseconds since the epoch, 0 for
// never. Holds no secrets: error texts are the service's own codes and messages.
namespace velto {

struct SessionStats {
  // Welcomes received: the first log-in and every one after a reconnect.
  uint64_t logins = 0;
  // Since when the session is logged in, or (logged out) since when it is not.
  int64_t stateSinceMillis = 0;
  // Events handed to the stream, and events the gate could not send (logged out, or the
  // stream refused them).
  uint64_t eventsRelayed = 0;
  uint64_t eventsDropped = 0;
  int lastErrorCode = 0;
  std::string lastErrorMessage;
  int64_t lastErrorMillis = 0;

  // Log-ins after the first.
  uint64_t Reconnects() const { return logins > 1 ? logins - 1 : 0; }
};

}  // namespace velto
