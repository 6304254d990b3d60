#pragma once

#include <memory>
#include <string>

#include "core/Status.h"

// Firmware updates of peripherals (and of the hub's own profile), as the cloud session sees
// them: it starts updates and receives their progress and errors. Main loop thread only.
namespace velto {

// Receiver of update progress and errors (the cloud session of each account).
class IDeviceUpdaterDelegate {
 public:
  // Progress states; the same values as the facade's Tavlo::OtaState.
  enum OtaState : unsigned { OTA_START = 0, OTA_PROGRESS = 1, OTA_END = 2 };

  virtual ~IDeviceUpdaterDelegate() = default;
  virtual void OnOTAError(const std::string& deviceId, Status status, unsigned attributeId) = 0;
  virtual void OnOTAProgress(unsigned state, const std::string& deviceId, unsigned offset, unsigned total) = 0;
};

class IDeviceUpdater {
 public:
  virtual ~IDeviceUpdater() = default;

  // Downloads the image at |url| and transfers it to |deviceId| (the hub's own id: the profile).
  virtual Status PerformUpdate(const std::string& deviceId, const std::string& url) = 0;
  virtual void AddDelegate(std::shared_ptr<IDeviceUpdaterDelegate> delegate) = 0;
  // NOT_FOUND when |delegate| was never added.
  virtual Status DeleteDelegate(std::shared_ptr<IDeviceUpdaterDelegate> delegate) = 0;
};

}  // namespace velto
