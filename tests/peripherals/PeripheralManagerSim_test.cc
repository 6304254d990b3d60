// The peripheral manager over the real daemon link against the simulated BLE daemon with
// simulated hub peripherals (tools/sim/ble_sim_devices.py): advertisement check, connection,
// discovery, 20-byte writes released by the device's app acks, pieced notifications with the
// hub's acks, daemon restarts, random advertisers. A ManualClock drives every timer.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/Json.h"
#include "tests/peripherals/ManagerSimFixture.h"

namespace velto {
namespace testing {
namespace {

constexpr const char* kSecretHex = "00112233445566778899aabbccddeeff";
constexpr const char* kD1 = "D1:00";
constexpr const char* kD2 = "D2:00";
constexpr const char* kId1 = "0102030405060708";
constexpr const char* kId2 = "0102030405060709";

// The period of 3600 and the since_link of 7300 are the same figures the tests pass to
// SetAdvertisingSecretData, so the simulator and the manager arrive at matching digests. Changing
// only one side makes genuine advertisements fail the check.
std::string DeviceJson(const std::string& address, const std::string& id) {
  return R"({"address":")" + address + R"(","device_id":")" + id + R"(","secret":")" + kSecretHex +
         R"(","period":3600,"since_link":7300})";
}

class ManagerSimTest : public ManagerOverDaemonSim {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.AddPeripheral(DeviceJson(kD1, kId1)));
    ASSERT_TRUE(sim.AddPeripheral(DeviceJson(kD2, kId2)));
    Link();
  }

  bool Has(const std::string& event) {
    for (const auto& e : listener->events)
      if (e == event) return true;
    return false;
  }
  std::set<std::string> SimConnections() {
    std::set<std::string> out;
    auto reply = Json::Parse(sim.Command(R"({"cmd":"status"})"));
    json_object* connections = Json::GetObject(reply.get(), "connections");
    if (connections) {
      json_object_object_foreach(connections, key, value) {
        (void)key;
        out.insert(json_object_get_string(value));
      }
    }
    return out;
  }
  std::string SimStatus() { return sim.Command(R"({"cmd":"status"})"); }
  // Both devices advertise once.
  bool Advertise() {
    mAdverts += 2;
    return sim.Advertise() && Pump([&] { return listener->adverts.size() >= mAdverts; });
  }
  void ConnectD1() {
    manager->SetAdvertisingSecretData(kId1, FromHex(kSecretHex), 3600, 7300);
    ASSERT_TRUE(Advertise());
    ASSERT_EQ(manager->Activate(kId1, true), Status::OK);
    ASSERT_TRUE(Pump([&] {
      auto p = manager->GetPeripheral(kId1);
      return p->HasFlag(Peripheral::DISCOVERED) && p->ActiveCount() == 0;
    }));
  }

  size_t mAdverts = 0;
};

TEST_F(ManagerSimTest, GenuineAdvertisementsPassAndWrongDigestsAreReported) {
  manager->SetAdvertisingSecretData(kId1, FromHex(kSecretHex), 3600, 7300);
  ASSERT_TRUE(Advertise());
  ASSERT_EQ(manager->Activate(kId1, true), Status::OK);
  // Three more rounds after activation; a single genuine digest taken for a wrong one would show
  // up in the count.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Advertise());
  EXPECT_EQ(listener->Count("check-fail"), 0u);
  ASSERT_TRUE(sim.Call(std::string(R"({"cmd":"set_device","address":")") + kD1 + R"(","wrong_digest":true})"));
  ASSERT_TRUE(Advertise());
  // One round with the wrong digest gives exactly one report.
  EXPECT_EQ(listener->Count("check-fail " + std::string(kId1)), 1u);
}

TEST_F(ManagerSimTest, MessagesBothWays) {
  ConnectD1();
  EXPECT_TRUE(Has("connect " + std::string(kId1) + " 1"));
  // A 45-byte message leaves in three pieces, each released by the device's app ack.
  Bytes message(45);
  // The first two bytes give the length of what follows, low byte first: 45 - 2 = 43, and
  // message[1] stays 0. The other bytes count up, so swapped pieces would change the compared
  // text.
  message[0] = 43;
  for (size_t i = 2; i < message.size(); ++i) message[i] = static_cast<unsigned char>(i);
  ASSERT_EQ(manager->WriteVAttribute(kId1, 0xFE01, message, "m1"), Status::OK);
  // 65025 is 0xFE01 in decimal. The whole hex string can match only after all pieces, 20 + 20 + 5
  // bytes, have arrived.
  const std::string expected = "[65025, \"" + ToHex(message) + "\"]";
  ASSERT_TRUE(Pump([&] { return SimStatus().find(expected) != std::string::npos; })) << SimStatus();
  // The last piece remains active until its app ack is back.
  ASSERT_TRUE(Pump([&] { return manager->GetPeripheral(kId1)->ActiveCount() == 0; }));
  EXPECT_EQ(listener->Count("update"), 0u) << "app acks are not passed on";
  // The device answers in pieces: one update, one ack per piece.
  ASSERT_TRUE(sim.Call(std::string(R"({"cmd":"notify_message","address":")") + kD1 +
                       R"(","attribute":"fffd","data":")" + ToHex(message) + "\"}"));
  ASSERT_TRUE(Pump([&] { return listener->Count("update") == 1; }));
  EXPECT_TRUE(Has("update " + std::string(kId1) + " fffd " + ToHex(message)));
  // The 45 bytes travel as three pieces, hence three acks for the single update.
  ASSERT_TRUE(Pump([&] { return SimStatus().find("\"acks_received\": 3") != std::string::npos; }));
}

TEST_F(ManagerSimTest, DaemonRestartHoldsReconnectionAndResumesIt) {
  ConnectD1();
  // D2 waits for a connection the daemon keeps back as busy.
  ASSERT_TRUE(sim.ConAnswer("busy"));
  ASSERT_TRUE(Advertise());
  ASSERT_EQ(manager->Activate(kId2, true), Status::OK);
  ASSERT_TRUE(Pump([&] { return manager->Admission().IsHeld(); }));
  ASSERT_EQ(SimConnections(), (std::set<std::string>{kD1}));

  ASSERT_TRUE(sim.Drop());
  // The link comes back by itself; both devices connect again without a failure counted.
  ASSERT_TRUE(Pump([&] { return SimConnections() == std::set<std::string>{kD1, kD2}; })) << SimStatus();
  EXPECT_EQ(sim.HubConnects(), 2);
  EXPECT_TRUE(logger->Contains("reconnect flag set"));
  EXPECT_EQ(listener->Count("connection-error"), 0u);
  for (const char* id : {kId1, kId2}) EXPECT_EQ(manager->GetPeripheral(id)->FailureCount(), 0u) << id;
  ASSERT_TRUE(Pump([&] { return manager->GetPeripheral(kId1)->HasFlag(Peripheral::DISCOVERED); }));
}

// The daemon answers busy again and again while the device goes silent: its availability runs
// out, which ends the attempt at the admission, and the next device connects.
TEST_F(ManagerSimTest, ABusyAttemptThatOutlivesItsDeviceLeavesNothingBehind) {
  ASSERT_TRUE(sim.Call(R"({"cmd":"con_answer","answers":["busy","busy","busy","busy","busy","busy","busy","busy",)"
                       R"("busy","busy","busy","busy","busy","busy","busy","busy","busy","busy","busy","busy"]})"));
  ASSERT_TRUE(Advertise());
  ASSERT_EQ(manager->Activate(kId1, true), Status::OK);
  ASSERT_TRUE(Pump([&] { return manager->Admission().IsHeld(); }));
  for (int second = 0; second < 31; ++second) {
    clock.Advance(1);
    ASSERT_TRUE(Pump([&] { return manager->Admission().InFlightCount() == 0; })) << second;
  }
  EXPECT_EQ(manager->GetPeripheral(kId1)->GetState(), Peripheral::IDLE);
  EXPECT_EQ(manager->CurrentConnectionCount(), 0u);
  EXPECT_EQ(manager->WaitingConnectionCount(), 0u);
  ASSERT_TRUE(sim.Call(R"({"cmd":"reset"})"));
  mAdverts += 1;
  ASSERT_TRUE(sim.Call(std::string(R"({"cmd":"advertise","address":")") + kD2 + "\"}"));
  ASSERT_TRUE(Pump([&] { return listener->adverts.size() >= mAdverts; }));
  ASSERT_EQ(manager->Activate(kId2, true), Status::OK);
  ASSERT_TRUE(Pump([&] { return SimConnections() == std::set<std::string>{kD2}; })) << SimStatus();
}

TEST_F(ManagerSimTest, ManyRandomAdvertisersStayBounded) {
  ASSERT_TRUE(sim.Call(R"({"cmd":"random_adverts","count":3000,"seed":7})"));
  // Each advertisement reaches the listener, even though the table cannot hold all the devices.
  ASSERT_TRUE(Pump([&] { return listener->adverts.size() >= 3000; }));
  EXPECT_LE(manager->PeripheralCount(), PeripheralManager::kMaxIdlePeripherals);
}

}  // namespace
}  // namespace testing
}  // namespace velto
