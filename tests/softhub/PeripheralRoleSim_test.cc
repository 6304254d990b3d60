// The hub's peripheral role on the daemon link against the simulated BLE daemon
// (tools/sim/ble_daemon_sim.py) over real TCP, with a ManualClock driving every timer: a daemon
// that never answers a registration step.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/Configuration.h"
#include "core/Timer.h"
#include "peripherals/LinuxBluetoothAdapter.h"
#include "softhub/LinuxBluetoothPeripheral.h"
#include "support/BleDaemonSim.h"
#include "support/CapturingLogger.h"
#include "support/MainLoop.h"

namespace velto {
namespace {

class PeripheralRoleSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.Configure(*config);
    config->SetConfigValue(ConfigName::HUB_ID, "0102030405060708");
    // As the composition root wires it.
    LinuxBluetoothAdapter::SetPeripheralRoleFactory(
        [base = loop.base()](std::shared_ptr<WebSocket> socket, std::shared_ptr<Configuration> settings) {
          return LinuxBluetoothPeripheral::Create(std::move(socket), std::move(settings), base);
        });
    adapter = LinuxBluetoothAdapter::Create(loop.base(), config, nullptr);
    LinuxBluetoothAdapter::SetPeripheralRoleFactory(nullptr);
    role = std::dynamic_pointer_cast<LinuxBluetoothPeripheral>(adapter->GetPeripheralRoleHandler());
    ASSERT_TRUE(role);
  }

  bool Pump(const std::function<bool()>& done) {
    return loop.RunUntil([&] {
      clock.RunDue();
      return done();
    });
  }
  bool PumpReceived(const std::string& line) {
    return Pump([&] {
      const auto lines = sim.Received();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }

  ManualClock clock;
  testing::MainLoop loop;
  testing::ScopedCapturingLogger log;
  testing::BleDaemonSim sim;
  std::shared_ptr<Configuration> config = std::make_shared<Configuration>();
  std::shared_ptr<LinuxBluetoothAdapter> adapter;
  std::shared_ptr<LinuxBluetoothPeripheral> role;
};

TEST_F(PeripheralRoleSimTest, SilentDaemonEndsTheRegistrationAndTheNextLinkRegistersInFull) {
  ASSERT_TRUE(sim.Call(R"({"cmd":"role_answers","pka_silent":1})"));
  adapter->StartScan();
  ASSERT_TRUE(PumpReceived("pka fffe 0008"));
  ASSERT_TRUE(sim.ClearReceived());
  clock.Advance(LinuxBluetoothPeripheral::kAnswerTimeoutSeconds);
  ASSERT_TRUE(PumpReceived("mod cen"));
  EXPECT_FALSE(role->CharacteristicsRegistered());
  EXPECT_TRUE(log->Contains("LinuxBluetoothPeripheral::HandleAnswerTimerFire(): no answer for channel 65534, flags 8"));
  // The transport reconnects at once after a broken link; the role starts over.
  ASSERT_TRUE(sim.Drop());
  ASSERT_TRUE(Pump([&] {
    const auto lines = sim.Received();
    return role->CharacteristicsRegistered() && std::count(lines.begin(), lines.end(), "mod cen") == 2;
  }));
  const auto lines = sim.Received();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "pka fffe 0008"), 1) << "the silenced entry again";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "pka 0000 0000"), 1) << "the last entry";
  EXPECT_EQ(lines.back(), "mod cen");
}

}  // namespace
}  // namespace velto
