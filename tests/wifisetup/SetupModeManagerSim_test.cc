// Setup-mode detection over the real peripheral manager and daemon link against the simulated
// BLE daemon, whose device in setup mode answers the request with its association id and
// profile version. A ManualClock drives every timer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Json.h"
#include "tests/peripherals/ManagerSimFixture.h"
#include "wifisetup/SetupModeManager.h"

namespace velto {
namespace testing {
namespace {

constexpr const char* kAddress = "S1:00";
constexpr const char* kDevice = "0a0b0c0d0e0f1011";
constexpr const char* kAssociation = "a1a2a3a4a5a6a7a8a9aaabac";

std::string SetupMode(int answerFlags) {
  return std::string(R"({"association_id":")") + kAssociation + R"(","profile_version":7,"answer_flags":)" +
         std::to_string(answerFlags) + "}";
}

class SetupModeSimTest : public ManagerOverDaemonSim {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.AddPeripheral(std::string(R"({"address":")") + kAddress + R"(","device_id":")" + kDevice +
                                  R"(","setup_mode":)" + SetupMode(0x02) + "}"));
    Link();
    detector = std::make_shared<SetupModeManager>(
        loop.base(), config, manager,
        [this](const std::string& device, const std::string& association, unsigned long long version) {
          detected.push_back(device + " " + association + " " + std::to_string(version));
        });
    manager->AddListener(detector);
  }
  void TearDown() override { (void)manager->DeleteListener(detector); }

  // One advertisement of the device, handled by every listener.
  bool Advertise() {
    const size_t before = listener->adverts.size();
    return sim.Advertise() && Pump([&] { return listener->adverts.size() > before; });
  }
  int SetupRequests() {
    auto status = Json::Parse(sim.Command(R"({"cmd":"status"})"));
    json_object* peripherals = Json::GetArray(status.get(), "peripherals");
    if (peripherals == nullptr || json_object_array_length(peripherals) == 0) return -1;
    int requests = -1;
    Json::GetInt(json_object_array_get_idx(peripherals, 0), "setup_requests", requests);
    return requests;
  }
  bool SetDevice(const std::string& fields) {
    return sim.Call(std::string(R"({"cmd":"set_device","address":")") + kAddress + "\"," + fields + "}");
  }
  // Until the device has answered (or the detector forgot it).
  bool Answered() {
    return Pump([&] { return detector->HasAnswered(kDevice) || !detector->IsTracked(kDevice); });
  }

  std::shared_ptr<SetupModeManager> detector;
  std::vector<std::string> detected;
};

const std::string kDetected = std::string(kDevice) + " " + kAssociation + " 7";

TEST_F(SetupModeSimTest, TwoAdvertisementsAskOnceAndTheHostIsToldOnce) {
  ASSERT_TRUE(Advertise());
  ASSERT_TRUE(Advertise());
  ASSERT_TRUE(Answered());
  EXPECT_EQ(detected, std::vector<std::string>{kDetected});
  EXPECT_EQ(SetupRequests(), 1);
  EXPECT_EQ(logger->Count("SetupModeManager::OnAdvertisement(" + std::string(kDevice) + "): setup mode detected!"), 1u);
  ASSERT_TRUE(Advertise());
  EXPECT_EQ(SetupRequests(), 1);
  EXPECT_EQ(detected.size(), 1u);
}

TEST_F(SetupModeSimTest, AnAnswerThatTheDeviceIsDoneForgetsItWithoutTellingTheHost) {
  ASSERT_TRUE(SetDevice(R"("setup_mode":)" + SetupMode(0x06)));
  ASSERT_TRUE(Advertise());
  ASSERT_TRUE(Pump([&] { return logger->Contains("flags 0x06"); }));
  EXPECT_FALSE(detector->IsTracked(kDevice));
  EXPECT_TRUE(detected.empty());
}

TEST_F(SetupModeSimTest, ADisconnectAfterTheAnswerKeepsItUntilItLeavesSetupMode) {
  ASSERT_TRUE(Advertise());
  ASSERT_TRUE(Answered());
  ASSERT_TRUE(sim.DisconnectPeripheral(kAddress, 0, 19));
  const std::string disconnected = "connect " + std::string(kDevice) + " 0";
  ASSERT_TRUE(Pump([&] { return listener->Count(disconnected) > 0; }));
  EXPECT_TRUE(detector->IsTracked(kDevice));
  ASSERT_TRUE(SetDevice(R"("setup_mode":null)"));
  ASSERT_TRUE(Advertise());
  EXPECT_FALSE(detector->IsTracked(kDevice));
  EXPECT_TRUE(logger->Contains("had setup mode results, forgetting now..."));
  // Back in setup mode: asked again, and the host is told again.
  ASSERT_TRUE(SetDevice(R"("setup_mode":)" + SetupMode(0x02)));
  ASSERT_TRUE(Advertise());
  ASSERT_TRUE(Answered());
  EXPECT_EQ(detected, (std::vector<std::string>{kDetected, kDetected}));
}

TEST_F(SetupModeSimTest, AFailedWriteLeavesItUntrackedAndTheNextAdvertisementAsksAgain) {
  ASSERT_TRUE(sim.FailNext("wri", 1));
  ASSERT_TRUE(Advertise());
  ASSERT_TRUE(Pump([&] { return !detector->IsTracked(kDevice); }));
  EXPECT_TRUE(logger->Contains("SetupModeManager::OnError(" + std::string(kDevice) + "): status="));
  EXPECT_TRUE(detected.empty());
  ASSERT_TRUE(Advertise());
  ASSERT_TRUE(Answered());
  EXPECT_EQ(detected, std::vector<std::string>{kDetected});
}

// A device nobody serves that falls silent in setup mode is forgotten after the available
// timeout, so the host hears of it again when it comes back.
TEST_F(SetupModeSimTest, ADeviceThatFallsSilentIsForgottenAndReportedAgainWhenBack) {
  ASSERT_TRUE(Advertise());
  ASSERT_TRUE(Answered());
  // Nothing more to say to it: the idle timeout disconnects it, then it stays silent.
  clock.Advance(15);
  ASSERT_TRUE(Pump([&] { return manager->GetPeripheral(kDevice)->GetState() == Peripheral::IDLE; }));
  EXPECT_TRUE(detector->IsTracked(kDevice));
  clock.Advance(31);
  ASSERT_TRUE(Pump([&] { return !detector->IsTracked(kDevice); }));
  ASSERT_TRUE(Advertise());
  ASSERT_TRUE(Answered());
  EXPECT_EQ(detected, (std::vector<std::string>{kDetected, kDetected}));
  EXPECT_EQ(SetupRequests(), 2);
}

}  // namespace
}  // namespace testing
}  // namespace velto
