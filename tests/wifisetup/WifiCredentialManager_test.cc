#include "wifisetup/WifiCredentialManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Configuration.h"
#include "core/Timer.h"
#include "core/Utils.h"
#include "peripherals/VSPMessage.h"
#include "support/CapturingLogger.h"
#include "support/HubSynodFakes.h"
#include "support/MainLoop.h"

namespace velto {
namespace {

using testing::Entries;
using testing::Journal;
using Bytes = std::vector<unsigned char>;

constexpr const char* kTarget = "0a0b0c0d0e0f1011";
constexpr const char* kOwnHub = "own-hub";

class FakeDelegate : public IWifiCredentialManagerDelegate {
 public:
  explicit FakeDelegate(Journal* journal) : mJournal(journal) {}
  Status SendPeripheralModeChange(const std::string& hubId, bool enable) override {
    mJournal->push_back("PeripheralMode " + hubId + " " + testing::Flag(enable));
    return modeStatus;
  }
  Status SendMessageToDevice(const std::string& hubId, const std::string& name, const std::string& message) override {
    mJournal->push_back("Message " + hubId + " " + name + " " + message);
    return messageStatus;
  }
  Status ClaimDevice(const std::string& hubId, uint16_t seconds) override {
    mJournal->push_back("ClaimDevice " + hubId + " " + std::to_string(seconds));
    return claimStatus;
  }
  Status modeStatus = Status::OK;
  Status messageStatus = Status::OK;
  Status claimStatus = Status::OK;

 private:
  Journal* mJournal;
};

class WifiManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configuration->SetupDefaults();
    configuration->SetConfigValue(ConfigName::HUB_ID, kOwnHub);
    Make(0);
  }
  void TearDown() override { log->Uninstall(); }

  void Make(int hubType) {
    wifi = WifiCredentialManager::Create(loop.base(), peripherals, configuration, hubType);
    wifi->SetDelegate(delegate);
  }

  WifiCredentialManager::StateCallback OnState() {
    return [this](const std::string& hub, SetupWifiState state) {
      states.push_back(static_cast<int>(state));
      stateHubs.push_back(hub);
    };
  }
  WifiCredentialManager::ServiceWriteCallback OnWrite() {
    return [this](const std::string& hub, int attribute, const std::string& kind, const std::string& value) {
      writes.push_back(hub + " " + std::to_string(attribute) + " " + kind);
      writtenValue = value;
      return writeResult;
    };
  }
  WifiCredentialManager::ListCallback OnList() {
    return [this](const std::string&, const std::vector<WifiSSIDEntry>& entries) {
      lists.push_back(entries);
    };
  }

  Status SendCredential(const std::string& password = "secret") {
    return wifi->SendCredentialToHub(kTarget, "home", password, OnState(), OnWrite());
  }
  Status GetList() { return wifi->GetSSIDListFromHub(kTarget, OnState(), OnWrite(), OnList()); }

  // The secret written to the target's write channel last, parsed out of the journal.
  std::shared_ptr<SecretMessage> WrittenSecret() {
    auto writes = Entries(journal, std::string("Write ") + kTarget + " 65026 ");
    if (writes.empty()) return nullptr;
    std::string hex = writes.back().substr(std::string("Write ").size() + 16 + 7);
    hex = hex.substr(0, hex.find(' '));
    Bytes bytes;
    Utils::Hex2Data(hex, bytes);
    // Wifi secret message: length, type, request id, attribute, value length, value.
    if (bytes.size() < 8) return nullptr;
    return SecretMessage::Parse(std::string(bytes.begin() + 8, bytes.end()));
  }
  void Echo(const SecretMessage& secret) {
    const std::string json = secret.Serialize();
    wifi->OnUpdateVAttribute(kTarget, 65025,
                             WifiSecretMessage(65011, 0, Bytes(json.begin(), json.end())).Serialize(), Status::OK);
  }
  void Progress(uint8_t value) {
    wifi->OnUpdateVAttribute(kTarget, 65025, WifiSetupProgressMessage(value).Serialize(), Status::OK);
  }
  // Target seen and reachable: the secret goes out at once.
  void StartNearby(bool list = false) {
    wifi->OnAvailable(kTarget, true, -50, 0);
    ASSERT_EQ(list ? GetList() : SendCredential(), Status::OK);
    ASSERT_EQ(wifi->GetState(), WifiCredentialManager::WAITING_FOR_ACK);
  }

  // Target seen but the daemon won't connect yet: the secret waits.
  void StartNearbyRefused() {
    wifi->OnAvailable(kTarget, true, -50, 0);
    ASSERT_EQ(SendCredential(), Status::OK);
    ASSERT_EQ(wifi->GetState(), WifiCredentialManager::WAITING_TO_CONNECT);
  }

  std::shared_ptr<testing::CapturingLogger> log = testing::CapturingLogger::Install();
  testing::MainLoop loop;
  ManualClock clock;
  Journal journal;
  std::shared_ptr<testing::FakePeripheralManager> peripherals = std::make_shared<testing::FakePeripheralManager>(&journal);
  std::shared_ptr<FakeDelegate> delegate = std::make_shared<FakeDelegate>(&journal);
  std::shared_ptr<Configuration> configuration = std::make_shared<Configuration>();
  std::shared_ptr<WifiCredentialManager> wifi;
  std::vector<int> states;
  std::vector<std::string> stateHubs;
  std::vector<std::string> writes;
  std::string writtenValue;
  bool writeResult = true;
  std::vector<std::vector<WifiSSIDEntry>> lists;
};

TEST_F(WifiManagerTest, HandOverToANearbyHub) {
  StartNearby();
  EXPECT_EQ(states, (std::vector<int>{0, 1}));
  EXPECT_FALSE(Entries(journal, std::string("View ") + kOwnHub + " " + kTarget + " 1").empty());
  EXPECT_FALSE(Entries(journal, std::string("ClaimDevice ") + kTarget + " 120").empty());
  auto secret = WrittenSecret();
  ASSERT_NE(secret, nullptr);

  Echo(*secret);
  EXPECT_EQ(writes, (std::vector<std::string>{std::string(kTarget) + " 65010 attribute_write"}));
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::WAITING_FOR_CREDENTIAL_CHANGE);
  Bytes payload;
  Utils::Hex2Data(writtenValue, payload);
  auto credential = WifiCredentialMessage::Parse(payload, *secret);
  ASSERT_NE(credential, nullptr);
  EXPECT_EQ(credential->Ssid(), "home");
  EXPECT_EQ(credential->Password(), "secret");
  EXPECT_TRUE(credential->Fgu());

  wifi->AttributeChanged(kTarget, 65010, {1});
  EXPECT_EQ(states.back(), 3);
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::IDLE);
  EXPECT_FALSE(Entries(journal, std::string("View ") + kOwnHub + " " + kTarget + " 0").empty());
  EXPECT_FALSE(Entries(journal, std::string("ClaimDevice ") + kTarget + " 0").empty());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(WifiManagerTest, SecondOperationWhileBusyIsRefused) {
  StartNearby();
  const size_t before = journal.size();
  EXPECT_EQ(wifi->SendCredentialToHub("ffffffffffffffff", "x", "y", OnState(), OnWrite()), Status::NOT_ALLOWED);
  EXPECT_EQ(wifi->GetSSIDListFromHub("ffffffffffffffff", OnState(), OnWrite(), OnList()), Status::NOT_ALLOWED);
  EXPECT_EQ(journal.size(), before);
  EXPECT_EQ(wifi->GetTargetHubId(), kTarget);
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::WAITING_FOR_ACK);
  EXPECT_TRUE(log->Contains("already busy talking to hub 0a0b0c0d0e0f1011, state 4"));
}

TEST_F(WifiManagerTest, UnseenTargetIsAskedToAdvertiseThenTimesOut) {
  ASSERT_EQ(SendCredential(), Status::OK);
  EXPECT_EQ(states, (std::vector<int>{0}));
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::WAITING_FOR_ADVERTISING);
  EXPECT_FALSE(Entries(journal, std::string("Message ") + kTarget +
                                    " device:command {\"command\":\"CommandName::SET_HUB_PERIPHERAL_MODE\","
                                    "\"args\":{\"enable\":true}}")
                   .empty());
  EXPECT_TRUE(Entries(journal, "Write").empty());
  clock.Advance(59);
  EXPECT_EQ(states.size(), 1u);
  clock.Advance(1);
  EXPECT_EQ(states, (std::vector<int>{0, 5}));
  EXPECT_TRUE(log->Contains("WifiCredentialManager::HandleTimerFire(): state=1"));
}

TEST_F(WifiManagerTest, EnterpriseHubUsesPeripheralModeAndClaimsOnlyWhenSeen) {
  Make(1);
  ASSERT_EQ(SendCredential(), Status::OK);
  EXPECT_FALSE(Entries(journal, std::string("PeripheralMode ") + kTarget + " 1").empty());
  EXPECT_TRUE(Entries(journal, "ClaimDevice").empty());
  wifi->OnAdvertisement(kTarget, 0, -60);
  EXPECT_EQ(Entries(journal, "ClaimDevice"), (Journal{std::string("ClaimDevice ") + kTarget + " 120"}));
  wifi->OnAdvertisement(kTarget, 0, -60);
  EXPECT_EQ(Entries(journal, "ClaimDevice").size(), 1u);
}

TEST_F(WifiManagerTest, LinkLostWhileWaitingForTheEchoResendsTheSameSecret) {
  StartNearby();
  auto first = WrittenSecret();
  ASSERT_NE(first, nullptr);
  wifi->OnConnect(kTarget, false, -50, 0);
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::WAITING_TO_CONNECT);
  wifi->OnAdvertisement(kTarget, 0x08, -50);  // busy with another central: wait
  EXPECT_EQ(Entries(journal, std::string("Write ") + kTarget).size(), 1u);
  wifi->OnAdvertisement(kTarget, 0, -50);
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::WAITING_FOR_ACK);
  auto second = WrittenSecret();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Key(), first->Key());
  EXPECT_EQ(second->Iv(), first->Iv());
  EXPECT_EQ(Entries(journal, std::string("Write ") + kTarget).size(), 2u);
  Echo(*second);
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::WAITING_FOR_CREDENTIAL_CHANGE);
}

TEST_F(WifiManagerTest, WriteErrorWhileWaitingRestartsWhenTheTargetConnects) {
  StartNearby();
  wifi->OnError(kTarget, Status::FAIL, 65026, "");
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::WAITING_TO_CONNECT);
  wifi->OnConnect(kTarget, true, -50, 0);
  EXPECT_EQ(states.back(), 2);
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::WAITING_FOR_ACK);
  EXPECT_EQ(Entries(journal, std::string("Write ") + kTarget).size(), 2u);
}

TEST_F(WifiManagerTest, LinkingTargetGetsTheSecretOnceLinked) {
  ASSERT_EQ(SendCredential(), Status::OK);
  wifi->OnAvailable(kTarget, true, -50, 0x02);
  wifi->OnAdvertisement(kTarget, 0x02, -50);
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::WAITING_FOR_LINKING);
  wifi->OnConnect(kTarget, true, -50, 0x02);
  EXPECT_TRUE(log->Contains("hub has connected but still waiting for linking to finish"));
  wifi->OnAdvertisement(kTarget, 0x02, -50);
  EXPECT_TRUE(Entries(journal, "Write").empty());
  wifi->OnAdvertisement(kTarget, 0x00, -50);
  EXPECT_TRUE(log->Contains("hub has finished linking"));
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::WAITING_FOR_ACK);
  EXPECT_EQ(Entries(journal, "Write").size(), 1u);
  clock.Advance(60);
  EXPECT_EQ(states.back(), 7);
}

TEST_F(WifiManagerTest, TimeoutResultsByStep) {
  const struct {
    const char* name;
    std::function<void()> drive;
    int want;
  } cases[] = {
      {"waiting to connect", [&] {
         peripherals->writeStatus = Status::CONNECTION_NOT_ALLOWED;
         StartNearbyRefused();
       }, 6},
      {"linking", [&] {
         ASSERT_EQ(SendCredential(), Status::OK);
         wifi->OnAdvertisement(kTarget, 0x02, -50);
       }, 8},
      {"connection error", [&] {
         ASSERT_EQ(SendCredential(), Status::OK);
         wifi->OnConnectionError(kTarget, Status::TIMED_OUT, {});
       }, 6},
      {"list", [&] {
         StartNearby(true);
         Echo(*WrittenSecret());
       }, 7},
  };
  for (const auto& c : cases) {
    states.clear();
    peripherals->writeStatus = Status::OK;
    c.drive();
    clock.Advance(60);
    ASSERT_FALSE(states.empty()) << c.name;
    EXPECT_EQ(states.back(), c.want) << c.name;
    EXPECT_EQ(wifi->GetState(), WifiCredentialManager::IDLE) << c.name;
    wifi->OnAvailable(kTarget, false, 0, 0);
  }
}

TEST_F(WifiManagerTest, ProgressReportsReachTheCallerAndRestartTheStepTimer) {
  StartNearby();
  Echo(*WrittenSecret());
  Progress(0x01);
  EXPECT_EQ(states.back(), 0x81);
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::SETUP_PROGRESS);
  // Progress for longer than one step's time is no time-out while reports keep coming.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(50);
    Progress(0x81);
    EXPECT_EQ(states.back(), 1);
  }
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::SETUP_PROGRESS);
  Progress(0xFF);
  EXPECT_EQ(states.back(), 3);
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::IDLE);
}

TEST_F(WifiManagerTest, CredentialChangeCountsOnlyAfterTheHandOver) {
  StartNearby();
  wifi->AttributeChanged(kTarget, 65010, {1});
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::WAITING_FOR_ACK);
  EXPECT_EQ(states, (std::vector<int>{0, 1}));
  Echo(*WrittenSecret());
  Progress(0x02);
  wifi->AttributeChanged(kTarget, 65010, {1});
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::SETUP_PROGRESS);
  EXPECT_EQ(states.back(), 0x82);
}

TEST_F(WifiManagerTest, NetworkListDeliveredOrFailed) {
  StartNearby(true);
  auto secret = WrittenSecret();
  Echo(*secret);
  EXPECT_EQ(writes, (std::vector<std::string>{std::string(kTarget) + " 65009 attribute_write"}));
  EXPECT_EQ(writtenValue, "");
  std::map<std::string, WifiSSIDEntry> map{{"home", {"home", -40, true, false}}};
  wifi->AttributeChanged(kTarget, 65009, WifiSSIDList::Serialize(map, *secret));
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].size(), 1u);
  EXPECT_EQ(lists[0][0].ssid, "home");
  EXPECT_EQ(states.back(), 3);

  // A list sealed with another key (or cut short) fails the operation: no list, value 9.
  const Bytes cut{5, 0, 1, 2};
  for (const Bytes& bad : {WifiSSIDList::Serialize(map, SecretMessage()), cut, Bytes{}}) {
    states.clear();
    lists.clear();
    StartNearby(true);
    Echo(*WrittenSecret());
    wifi->AttributeChanged(kTarget, 65009, bad);
    EXPECT_TRUE(lists.empty());
    EXPECT_EQ(states.back(), 9);
    EXPECT_EQ(wifi->GetState(), WifiCredentialManager::IDLE);
  }
}

TEST_F(WifiManagerTest, EchoOfAnotherSecretIsNoAcknowledgement) {
  StartNearby();
  Echo(SecretMessage());
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::WAITING_FOR_ACK);
  EXPECT_TRUE(writes.empty());
  wifi->OnUpdateVAttribute(kTarget, 65025, {1, 2, 3}, Status::OK);
  EXPECT_TRUE(log->Contains("unable to parse VSP message data length = 3"));
}

TEST_F(WifiManagerTest, FailedServiceWriteEndsTheOperation) {
  writeResult = false;
  StartNearby();
  Echo(*WrittenSecret());
  EXPECT_EQ(states.back(), 9);
  EXPECT_TRUE(log->Contains("unable to send data to server"));
}

TEST_F(WifiManagerTest, CancelRules) {
  StartNearby();
  EXPECT_EQ(wifi->CancelSendCredentialToHub("ffffffffffffffff"), Status::INVALID_PARAM);
  EXPECT_EQ(wifi->CancelSendCredentialToHub("0A0B0C0D0E0F1011"), Status::OK);
  EXPECT_EQ(states.back(), 4);
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::IDLE);

  StartNearby(true);
  Echo(*WrittenSecret());
  EXPECT_EQ(wifi->CancelSendCredentialToHub(kTarget), Status::INVALID_PARAM);
  EXPECT_EQ(wifi->CancelGetSSIDListFromHub(kTarget), Status::OK);
  EXPECT_EQ(states.back(), 4);
}

TEST_F(WifiManagerTest, StartFailuresReportNothing) {
  SecretMessage::SetRandomSourceForTest([](unsigned char*, size_t) { return false; });
  wifi->OnAvailable(kTarget, true, -50, 0);
  EXPECT_EQ(SendCredential(), Status::FAIL);
  SecretMessage::SetRandomSourceForTest(nullptr);
  EXPECT_TRUE(Entries(journal, "Write").empty());
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::IDLE);

  peripherals->writeStatus = Status::NOT_CONNECTED;
  EXPECT_EQ(SendCredential(), Status::NOT_CONNECTED);
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(wifi->GetTargetHubId(), "");

  wifi->OnAvailable(kTarget, false, 0, 0);
  delegate->messageStatus = Status::NOT_FOUND;
  EXPECT_EQ(GetList(), Status::NOT_FOUND);
  EXPECT_TRUE(log->Contains("WifiCredentialManager::GetSSIDListFromHub(0a0b0c0d0e0f1011): unable to start advertising "
                            "status=Status::NOT_FOUND"));
  EXPECT_TRUE(states.empty());
}

TEST_F(WifiManagerTest, PasswordNeverLogged) {
  ASSERT_EQ(SendCredential("abc123"), Status::OK);
  EXPECT_EQ(SendCredential("abc123"), Status::NOT_ALLOWED);
  EXPECT_TRUE(log->Contains("WifiCredentialManager::SendCredentialToHub(0a0b0c0d0e0f1011, home, ******)"));
  wifi->OnAvailable(kTarget, true, -50, 0);
  wifi->OnConnect(kTarget, true, -50, 0);
  auto secret = WrittenSecret();
  ASSERT_NE(secret, nullptr);
  Echo(*secret);
  wifi->AttributeChanged(kTarget, 65010, {});
  const std::string key = Utils::Data2Hex(secret->Key());
  const std::string iv = Utils::Data2Hex(secret->Iv());
  for (const auto& line : log->Lines()) {
    EXPECT_EQ(line.text.find("abc123"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(key), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(iv), std::string::npos) << line.text;
  }
}

TEST_F(WifiManagerTest, ShutdownEndsARunningOperationAsCancelled) {
  StartNearby();
  wifi->Shutdown();
  EXPECT_EQ(states.back(), 4);
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::IDLE);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  wifi->Shutdown();
  EXPECT_EQ(states.size(), 3u);
}

TEST_F(WifiManagerTest, StateCallbackMayStartTheNextOperation) {
  wifi->OnAvailable(kTarget, true, -50, 0);
  bool restarted = false;
  ASSERT_EQ(wifi->SendCredentialToHub(kTarget, "home", "pw",
                                      [&](const std::string&, SetupWifiState state) {
                                        states.push_back(state);
                                        if (state == SETUP_WIFI_CANCELLED && !restarted) {
                                          restarted = true;
                                          EXPECT_EQ(GetList(), Status::OK);
                                        }
                                      },
                                      OnWrite()),
            Status::OK);
  ASSERT_EQ(wifi->CancelSendCredentialToHub(kTarget), Status::OK);
  EXPECT_TRUE(restarted);
  EXPECT_EQ(wifi->GetTargetHubId(), kTarget);
  EXPECT_EQ(wifi->GetState(), WifiCredentialManager::WAITING_FOR_ACK);
}

}  // namespace
}  // namespace velto
