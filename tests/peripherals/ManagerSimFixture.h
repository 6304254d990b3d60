#pragma once

// The peripheral manager over the real daemon link against the simulated BLE daemon, on a test
// loop whose timers a ManualClock drives. A test adds its simulated devices, then calls Link().
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "peripherals/LinuxBluetoothAdapter.h"
#include "support/BleDaemonSim.h"
#include "tests/peripherals/PeripheralTestFixture.h"

namespace velto {
namespace testing {

class ManagerOverDaemonSim : public ::testing::Test {
 protected:
  ~ManagerOverDaemonSim() override {
    if (manager) manager->Stop();
    logger->Uninstall();
  }

  // Makes the daemon link and the manager (with |listener| added) and waits until the link is up.
  void Link() {
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    adapter = LinuxBluetoothAdapter::Create(loop.base(), config, nullptr);
    manager = PeripheralManager::Create(loop.base(), config, adapter, nullptr);
    adapter->SetListener(manager);
    manager->AddListener(listener);
    ASSERT_TRUE(Pump([&] { return adapter->IsConnected() && sim.HubConnected(); }));
  }

  // Pumps the loop; timers due now run, and a new connection's settle time passes at once.
  bool Pump(const std::function<bool()>& done) {
    return loop.RunUntil([&] {
      clock.RunDue();
      if (adapter && adapter->IsSettlingConnection()) clock.AdvanceMillis(LinuxBluetoothAdapter::kConnectSettleMillis);
      return done();
    });
  }

  std::shared_ptr<CapturingLogger> logger = CapturingLogger::Install(Logger::DEBUG);
  BleDaemonSim sim;
  MainLoop loop;
  ManualClock clock;
  std::shared_ptr<Configuration> config = MakeConfiguration(sim.Port());
  std::shared_ptr<LinuxBluetoothAdapter> adapter;
  std::shared_ptr<PeripheralManager> manager;
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();

 private:
  static std::shared_ptr<Configuration> MakeConfiguration(int port) {
    auto configuration = std::make_shared<Configuration>();
    configuration->SetupDefaults();
    configuration->SetConfigValue(ConfigName::OSTREL_HOST, "127.0.0.1");
    configuration->SetConfigValue(ConfigName::OSTREL_PORT, std::to_string(port));
    return configuration;
  }
};

}  // namespace testing
}  // namespace velto
