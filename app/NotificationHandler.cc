#include "app/NotificationHandler.h"

#include <cstdio>

#include "app/StopSignals.h"

namespace velto {
namespace app {

// Output is flushed at once: when standard output is a pipe (a supervisor, a test) the lines
// would otherwise wait in the buffer until the hub exits.

void NotificationHandler::InitializationComplete() {
  fprintf(stdout, "Tavlo init finished, id %s\n", Tavlo::GetId().c_str());
  fflush(stdout);
  // A stop signal taken while the hub was starting may have reached Stop() before the loop
  // existed; asking again here, just before the loop, makes sure it is not lost.
  if (StopSignalWatcher::StopRequested()) Tavlo::Stop();
}

void NotificationHandler::RunComplete(CompleteReason) {}

void NotificationHandler::OtaStatus(Tavlo::OtaState state, const std::string& deviceId, unsigned offset,
                                    unsigned total) {
  fprintf(stdout, "Tavlo ota function %d::%s::%u::%u\n", static_cast<int>(state), deviceId.c_str(), offset, total);
  fflush(stdout);
}

void NotificationHandler::SecureHubAssociationNeeded(const std::string&) {}

void NotificationHandler::SetupModeDeviceDetected(const std::string& deviceId, const std::string& associationId,
                                                  unsigned long long profileVersion) {
  fprintf(stdout, "********Setup mode device detected device id = %s, ass id = %s, profile version = %llu\n",
          deviceId.c_str(), associationId.c_str(), profileVersion);
  fflush(stdout);
}

}  // namespace app
}  // namespace velto
