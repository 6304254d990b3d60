#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/Status.h"

// The hub's own BLE peripheral role shares the daemon link with the central role: the link
// hands it every line whose first word it does not know, and tells it when the link opens and
// closes. The role lives elsewhere; this is the seam. Main loop thread only.
namespace velto {

class IBlueToothAdapterListener;

class IPeripheralRoleHandler {
 public:
  virtual ~IPeripheralRoleHandler() = default;

  // The adapter's listener, for OnPeripheralModeChange.
  virtual void SetListener(std::shared_ptr<IBlueToothAdapterListener> listener) = 0;
  virtual void WebSocketConnectionChange(bool connected) = 0;
  // One received line split at every single space (the first token is the command word).
  // OK when handled; INVALID_PARAM for a wrong token count; NOT_FOUND for an unknown word.
  virtual Status HandleCommand(const std::vector<std::string>& tokens) = 0;
};

}  // namespace velto
