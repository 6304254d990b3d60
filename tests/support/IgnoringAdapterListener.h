#pragma once

#include <string>
#include <vector>

#include "core/Status.h"
#include "peripherals/IBlueToothAdapter.h"

namespace velto {
namespace testing {

// A daemon link listener that ignores every event; a test or benchmark overrides the few it
// watches.
class IgnoringAdapterListener : public IBlueToothAdapterListener {
 public:
  void OnConnect(const std::string&, Status) override {}
  void OnDisconnect(const std::string&, Status, int) override {}
  void OnDiscovery(const std::string&, unsigned, unsigned, bool) override {}
  void OnSetNotify(const std::string&, unsigned, Status) override {}
  void OnRead(const std::string&, unsigned, const std::vector<unsigned char>&, Status) override {}
  void OnWrite(const std::string&, unsigned, Status) override {}
  void OnAdvertisement(const std::string&, const std::vector<unsigned char>&, int) override {}
  void OnNotification(const std::string&, unsigned, const std::vector<unsigned char>&) override {}
  void OnBluetoothStateChange(bool) override {}
  void OnPeripheralModeChange(bool) override {}
};

}  // namespace testing
}  // namespace velto
