// The hub session over the real peripheral manager (with a scripted radio): what a lost stream
// does to connection probes and to claims that wait for a device not heard yet.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "cloud/HubSynod.h"
#include "support/HubSynodFakes.h"
#include "tests/peripherals/PeripheralTestFixture.h"

namespace velto {
namespace testing {
namespace {

constexpr const char* kAddress = "addr0";
constexpr const char* kOwnId = "hub-own-1";

// A device advertisement: 2 bytes, the updates byte, the 8 id bytes 01..08, a heartbeat request,
// a linking byte and 2 digest bytes (no secret: no check).
Bytes Advert() {
  Bytes data(15, 0);
  for (size_t i = 0; i < 8; ++i) data[3 + i] = static_cast<unsigned char>(i + 1);
  return data;
}
const std::string kDeviceId = "0102030405060708";

class SessionOverManager : public ::testing::TestWithParam<unsigned> {
 protected:
  SessionOverManager() {
    configuration->SetupDefaults();
    configuration->SetConfigValue(ConfigName::HUB_ID, kOwnId);
    manager = PeripheralManager::Create(loop.base(), configuration, adapter, nullptr);
    adapter->SetListener(manager);
    authenticator = std::make_shared<FakeHubAuthenticator>(
        loop.base(), HubSynodHarness::MakeAccount("token", "chan-1"), &journal);
    product->authenticator = authenticator;
    session = std::make_shared<HubSynod>(manager, updater, loop.base(), connectivity, configuration, executor,
                                         authenticator, product, 0, FakeSynod::MakeFactory(&synod));
    manager->AddListener(session);
  }
  ~SessionOverManager() override {
    session->Stop();
    manager->DeleteListener(session);
    manager->Stop();
    logger->Uninstall();
  }

  void LogIn(int sessionId) {
    if (session->IsStopped()) session->Start();
    synod->Hello();
    synod->Welcome(sessionId);
    synod->Private(0, "peripheralList",
                   "{\"currentSeq\":1,\"currentTimestamp\":100,\"peripherals\":[{\"id\":\"" + kDeviceId + "\"}]}");
    clock.RunUntilIdle();
  }
  void Advertise() {
    manager->OnAdvertisement(kAddress, Advert(), -50);
    clock.RunUntilIdle();
  }
  Status ProbeCommand() {
    JsonPtr arguments = Json::Parse("{\"device\":\"" + kDeviceId + "\"}");
    // The probe command of this session's service (a session answers its own, never the registry).
    const Status status = session->HandleProbeConnection(arguments.get());
    clock.RunUntilIdle();
    return status;
  }
  bool Connecting() {
    for (const auto& call : adapter->calls)
      if (call == std::string("con ") + kAddress) return true;
    return false;
  }

  std::shared_ptr<CapturingLogger> logger = CapturingLogger::Install(Logger::DEBUG);
  ManualClock clock;
  MainLoop loop;
  Journal journal;
  std::shared_ptr<Configuration> configuration = std::make_shared<Configuration>();
  std::shared_ptr<CommandExecutor> executor = CommandExecutor::Create(loop.base());
  std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>();
  std::shared_ptr<PeripheralManager> manager;
  std::shared_ptr<FakeProduct> product = std::make_shared<FakeProduct>(&journal);
  std::shared_ptr<FakeConnectivityManager> connectivity = std::make_shared<FakeConnectivityManager>();
  std::shared_ptr<FakeDeviceUpdater> updater = std::make_shared<FakeDeviceUpdater>(&journal);
  std::shared_ptr<FakeHubAuthenticator> authenticator;
  std::shared_ptr<HubSynod> session;
  std::shared_ptr<FakeSynod> synod;
};

// A probe accepted while the device was still connecting, then the stream drops: with the
// devices let go at once (grace 0), and with them kept through a grace window. Either way the
// next probe after the log-in is carried out instead of being refused as "still probing".
TEST_P(SessionOverManager, ProbeCutShortByALostStreamDoesNotBlockTheNextOne) {
  session->SetGraceWindowSeconds(GetParam());
  LogIn(7);
  Advertise();
  ASSERT_TRUE(Connecting());
  ASSERT_EQ(ProbeCommand(), Status::OK);

  synod->Drop();
  clock.RunUntilIdle();
  // Without a window the device was let go while connecting: the daemon answers the cancel of
  // that attempt before the next one can start.
  if (GetParam() == 0) {
    manager->OnConnect(kAddress, Status::CANCELLED);
    clock.RunUntilIdle();
  }
  LogIn(8);
  Advertise();
  EXPECT_EQ(ProbeCommand(), Status::OK);
  // The device answers and the probe is reported.
  manager->OnConnect(kAddress, Status::OK);
  clock.RunUntilIdle();
  manager->OnDiscovery(kAddress, 0xFFFD, 0x10, false);
  manager->OnDiscovery(kAddress, 0, 0, true);
  clock.RunUntilIdle();
  manager->OnSetNotify(kAddress, 0xFFFD, Status::OK);
  clock.RunUntilIdle();
  EXPECT_EQ(synod->Said("device:connection_probe").size(), 1u);
}

// The device goes quiet while its probe waits for a connection that the radio never makes: the
// probe is reported failed when the device counts as gone, and the next one runs.
TEST_P(SessionOverManager, ProbeOfADeviceThatGoesQuietIsReportedFailed) {
  LogIn(7);
  Advertise();
  ASSERT_EQ(ProbeCommand(), Status::OK);
  clock.Advance(configuration->GetConfigValueAsUInt32(ConfigName::PERIPHERAL_AVAILABLE_TIMEOUT_SECONDS, 30) + 1);
  clock.RunUntilIdle();
  const auto results = synod->Said("device:connection_probe");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("Status::CONNECTION_FAILED"), std::string::npos) << results[0];
  Advertise();
  EXPECT_EQ(ProbeCommand(), Status::OK);
}

// Another hub claims a listed device the radio has not heard yet; the stream drops before the
// device advertises. Its claim ended with its session: the device is connected when it shows up.
TEST_P(SessionOverManager, ClaimWaitingForADeviceEndsWithTheLostStream) {
  session->SetGraceWindowSeconds(GetParam());
  LogIn(7);
  synod->Join(30, "other-hub", "hub");
  synod->Public(30, "device:claim", "{\"id\":\"" + kDeviceId + "\",\"claiming\":true}");
  clock.RunUntilIdle();
  ASSERT_EQ(manager->WaitingViewAndClaimChanges(), 1u);

  synod->Drop();
  clock.RunUntilIdle();
  EXPECT_EQ(manager->WaitingViewAndClaimChanges(), 0u);
  LogIn(8);
  Advertise();
  EXPECT_TRUE(Connecting()) << "a stale claim keeps the device away";
}

// The service writes to a device that is still connecting, then lets the device go before the
// connection is made: the device joins the service on its own, is taken off this hub, or is
// left out of the next peripheral list. The
// write is not dropped without a word: the service hears it failed, once; before it hears the
// device is gone from here, unless the list that left it out said so first.
TEST_P(SessionOverManager, AWriteToADeviceLetGoWhileConnectingIsReported) {
  const struct {
    const char* name;
    std::function<void()> letGo;
    bool goneFirst;
  } cases[] = {
      {"joins on its own", [this] { synod->Join(40, kDeviceId); }, false},
      {"taken off this hub", [this] { session->OnPeripheralListChanged(false, kDeviceId); }, false},
      {"left out of the list",
       [this] { synod->Private(0, "peripheralList", "{\"currentSeq\":2,\"currentTimestamp\":200,\"peripherals\":[]}"); },
       true},
  };
  for (const auto& c : cases) {
    session->SetGraceWindowSeconds(GetParam());
    LogIn(7);
    Advertise();
    ASSERT_TRUE(Connecting()) << c.name;
    synod->Public(30, "device:write",
                  "{\"id\":\"" + kDeviceId + "\",\"requestId\":\"42\",\"payload\":{\"channelId\":65021,\"data\":\"0102\"}}");
    clock.RunUntilIdle();
    synod->sent.clear();
    c.letGo();
    clock.RunUntilIdle();
    const auto errors = synod->Said("device:error");
    ASSERT_EQ(errors.size(), 1u) << c.name << ::testing::PrintToString(synod->sent);
    EXPECT_NE(errors[0].find("\"status\":\"Status::DEVICE_NOT_AVAILABLE\""), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("\"requestId\":42"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("\"channelId\":65021"), std::string::npos) << errors[0];
    size_t error = synod->sent.size();
    size_t gone = synod->sent.size();
    for (size_t i = 0; i < synod->sent.size(); ++i) {
      if (synod->sent[i].find("device:error") != std::string::npos && error == synod->sent.size()) error = i;
      if (synod->sent[i].find("status_change") != std::string::npos && gone == synod->sent.size()) gone = i;
    }
    EXPECT_EQ(synod->Said("status_change").size(), 1u) << c.name << ::testing::PrintToString(synod->sent);
    EXPECT_EQ(c.goneFirst ? gone < error : error < gone, true) << c.name << ::testing::PrintToString(synod->sent);
    // The next session finds the device as new: the daemon answers the cancelled attempt.
    manager->OnConnect(kAddress, Status::CANCELLED);
    synod->Drop();
    clock.RunUntilIdle();
    adapter->calls.clear();
  }
}

INSTANTIATE_TEST_SUITE_P(GraceWindow, SessionOverManager, ::testing::Values(0u, 120u));

}  // namespace
}  // namespace testing
}  // namespace velto
