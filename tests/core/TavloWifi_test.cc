#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/HubSynod.h"
#include "core/EventTask.h"
#include "core/Tavlo.h"
#include "core/TavloInternal.h"
#include "tests/core/TavloTestFixture.h"
#include "wifisetup/WifiCredentialManager.h"

namespace velto {
namespace {

using testing::FunctionTask;
using TavloWifi = testing::TavloRun;

void Queue(std::function<void()> run) {
  ASSERT_EQ(EventTask::AddTask(std::make_unique<FunctionTask>(std::move(run))), Status::OK);
}

TEST_F(TavloWifi, RefusedOutsideARun) {
  auto noState = [](const std::string&, Tavlo::SetupWifiState) { ADD_FAILURE() << "no callback outside a run"; };
  auto noWrite = [](const std::string&, int, const std::string&, const std::string&) { return true; };
  EXPECT_EQ(Tavlo::SendWifiCredentialToHub("0a0b0c0d0e0f1011", "home", "abc123", noState, noWrite), Status::SHUTDOWN);
  EXPECT_EQ(Tavlo::GetWifiSSIDListFromHub("0a0b0c0d0e0f1011", noState, noWrite, nullptr), Status::SHUTDOWN);
  EXPECT_EQ(Tavlo::CancelSendWifiCredentialToHub("0a0b0c0d0e0f1011"), Status::SHUTDOWN);
  EXPECT_EQ(Tavlo::CancelGetWifiSSIDListFromHub("0a0b0c0d0e0f1011"), Status::SHUTDOWN);
  EXPECT_TRUE(mCapture->Contains(
      "Tavlo::SendCredentialToHub(0a0b0c0d0e0f1011, home, ******): unable to add event task status=Status::SHUTDOWN"));
  EXPECT_FALSE(mCapture->Contains("abc123"));
}

TEST_F(TavloWifi, ManagerServesEverySessionAndAFailedStartReportsNine) {
  auto callback = std::make_shared<testing::RecordingCallback>();
  std::vector<int> states;
  Status registeredWhileServed = Status::OK;
  Status registeredAfterRemoval = Status::FAIL;
  bool managerListening = false;
  callback->onInit = [&] {
    // The account's session is added by a task queued before this one.
    Queue([&] {
      auto manager = TavloInternal::GetWifiCredentialManager();
      ASSERT_NE(manager, nullptr);
      managerListening = TavloInternal::GetPeripheralManager()->DeleteListener(manager) == Status::OK;
      TavloInternal::GetPeripheralManager()->AddListener(manager);
      auto sessions = TavloInternal::GetSessions();
      ASSERT_EQ(sessions.size(), 1u);
      auto session = sessions.begin()->second;
      registeredWhileServed = session->RegisterAttributeChangeHandler(65010, manager);
      // Nothing can reach the target (no session is logged in): the start fails, reported as 9.
      ASSERT_EQ(Tavlo::SendWifiCredentialToHub(
                    "0A0B0C0D0E0F1011", "home", "abc123",
                    [&](const std::string&, Tavlo::SetupWifiState state) { states.push_back(state); },
                    [](const std::string&, int, const std::string&, const std::string&) { return true; }),
                Status::OK);
      ASSERT_TRUE(Tavlo::RemoveAccount("acct-1"));
      Queue([&, session, manager] {
        registeredAfterRemoval = session->RegisterAttributeChangeHandler(65009, manager);
        Tavlo::Stop();
      });
    });
  };
  EXPECT_EQ(Tavlo::Run(BaseOverrides(), MakeAccount("127.0.0.1"), callback, nullptr), Status::OK);
  EXPECT_TRUE(managerListening);
  EXPECT_EQ(registeredWhileServed, Status::ALREADY);
  EXPECT_EQ(registeredAfterRemoval, Status::OK);
  EXPECT_EQ(states, std::vector<int>{9});
  EXPECT_EQ(TavloInternal::GetWifiCredentialManager(), nullptr);
  EXPECT_FALSE(mCapture->Contains("abc123"));
}

}  // namespace
}  // namespace velto
