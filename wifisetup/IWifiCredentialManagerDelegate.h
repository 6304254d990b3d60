#pragma once

#include <cstdint>
#include <string>

#include "core/Status.h"

// How the Wi-Fi credential manager reaches another hub through the service (the facade tries
// each cloud session in turn). Main loop thread only.
namespace velto {

class IWifiCredentialManagerDelegate {
 public:
  virtual ~IWifiCredentialManagerDelegate() = default;
  // Asks an enterprise hub to start (or stop) advertising as a Bluetooth peripheral.
  virtual Status SendPeripheralModeChange(const std::string& hubId, bool enable) = 0;
  // Sends the event |name| with the JSON text |message| to the device's own sessions.
  virtual Status SendMessageToDevice(const std::string& hubId, const std::string& name,
                                     const std::string& message) = 0;
  // Claims the device for |seconds|; 0 releases the claim.
  virtual Status ClaimDevice(const std::string& hubId, uint16_t seconds) = 0;
};

}  // namespace velto
