#pragma once

#include <event2/event.h>

#include <memory>
#include <string>
#include <vector>

#include "FormattingLogger.h"
#include "core/Configuration.h"
#include "peripherals/IBlueToothAdapter.h"
#include "peripherals/PeripheralManager.h"

// Shared by the peripheral fuzz targets: a radio that accepts every request and sends nothing,
// the formatting logger, and a manager built on them.
namespace fuzzsupport {

class QuietAdapter : public velto::IBlueToothAdapter {
 public:
  void StartScan() override {}
  void StopScan() override {}
  bool Connect(const std::string&) override { return true; }
  bool CancelConnect(const std::string&) override { return true; }
  bool Disconnect(const std::string&) override { return true; }
  velto::Status DiscoverServices(const std::string&) override { return velto::Status::OK; }
  velto::Status SetNotify(const std::string&, unsigned) override { return velto::Status::OK; }
  velto::Status Read(const std::string&, unsigned) override { return velto::Status::OK; }
  velto::Status Write(const std::string&, unsigned, const std::vector<unsigned char>&) override {
    return velto::Status::OK;
  }
  void Unavailable(const std::string&) override {}
  void RebootDetected(const std::string&) override {}
  bool DiscoverAfterEveryConnect() override { return false; }
  unsigned MaxNumberOfSimultaneousConnections() override { return 8; }
  bool SerializeConnectionOperations() override { return true; }
};

// One event base and configuration for the whole run; timers are armed on it but never run.
struct Environment {
  Environment() {
    InstallFormattingLogger();
    configuration->SetupDefaults();
  }
  event_base* base = event_base_new();
  std::shared_ptr<velto::Configuration> configuration = std::make_shared<velto::Configuration>();
};

inline Environment& Env() {
  static Environment environment;
  return environment;
}

inline std::shared_ptr<velto::PeripheralManager> NewManager() {
  return velto::PeripheralManager::Create(Env().base, Env().configuration, std::make_shared<QuietAdapter>(), nullptr);
}

}  // namespace fuzzsupport
