#pragma once

#include <string>

#include "core/Tavlo.h"

// The executable's receiver of hub notifications: prints the ones an operator watching the
// console cares about to standard output. Called on the main loop thread.
namespace velto {
namespace app {

class NotificationHandler : public Tavlo::INotificationCallback {
 public:
  void InitializationComplete() override;
  void RunComplete(CompleteReason reason) override;
  void OtaStatus(Tavlo::OtaState state, const std::string& deviceId, unsigned offset, unsigned total) override;
  void SecureHubAssociationNeeded(const std::string& associationId) override;
  void SetupModeDeviceDetected(const std::string& deviceId, const std::string& associationId,
                               unsigned long long profileVersion) override;
};

}  // namespace app
}  // namespace velto
