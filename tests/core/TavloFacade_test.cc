// The facade operations a host calls while the hub runs: accounts from another thread, the
// association report, local viewing, and the signal bars.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/HubSynod.h"
#include "core/EventTask.h"
#include "core/Tavlo.h"
#include "core/TavloInternal.h"
#include "softhub/IProduct.h"
#include "tests/core/TavloTestFixture.h"

namespace velto {
namespace {

using testing::FunctionTask;
using testing::RecordingCallback;
using TavloFacade = testing::TavloRun;
using testing::Overrides;

void OnLoop(std::function<void()> run) {
  ASSERT_EQ(EventTask::AddTask(std::make_unique<FunctionTask>(std::move(run))), Status::OK);
}

std::vector<std::string> SessionIds() {
  std::vector<std::string> ids;
  for (const auto& entry : TavloInternal::GetSessions()) ids.push_back(entry.first);
  return ids;
}

// A host thread adds a second account and removes it at once: the removal is queued behind the
// addition and the account ends up not served. Updates from the host thread reach the session.
TEST_F(TavloFacade, AccountsAddedAndRemovedFromAHostThreadAtOnce) {
  auto callback = std::make_shared<RecordingCallback>();
  std::vector<std::string> whileAdded, atEnd;
  bool removed = false, updated = false;
  callback->onInit = [&] {
    std::thread host([&] {
      ASSERT_EQ(Tavlo::AddAccount(std::make_shared<Account>("acct-2", "dev-2", "")), Status::OK);
      updated = Tavlo::UpdateAccount(std::make_shared<Account>("acct-2", "dev-2", "other.example"));
      OnLoop([&] { whileAdded = SessionIds(); });
      removed = Tavlo::RemoveAccount("acct-2");
      OnLoop([&] {
        atEnd = SessionIds();
        Tavlo::Stop();
      });
    });
    host.join();
  };
  EXPECT_EQ(Tavlo::Run(BaseOverrides(), MakeAccount(), callback, nullptr), Status::OK);
  EXPECT_TRUE(updated);
  EXPECT_TRUE(removed);
  EXPECT_EQ(whileAdded, (std::vector<std::string>{"acct-1", "acct-2"}));
  EXPECT_EQ(atEnd, std::vector<std::string>{"acct-1"});
  EXPECT_TRUE(mCapture->Contains("Tavlo::AddAccount(Account(accountId=acct-2, deviceId=dev-2"));
  EXPECT_TRUE(mCapture->Contains("HubSynod::Stop(): for account Account(accountId=acct-2"));
}

// The host reports that the association was deleted: the setup files go, and the run ends with
// ASSOCIATION_REMOVED as the reason.
TEST_F(TavloFacade, AssociationDeletedDuringARunRemovesTheFilesAndEndsTheRun) {
  auto callback = std::make_shared<RecordingCallback>();
  callback->onInit = [] { Tavlo::SecureHubAssociationCompleted(Tavlo::ASSOCIATION_DELETED); };
  EXPECT_EQ(Tavlo::Run(BaseOverrides(), MakeAccount(), callback, nullptr), Status::OK);
  EXPECT_EQ(callback->Calls(), (std::vector<std::string>{"init", "complete:5"}));
  for (const char* file : {"softHubPrivate.pem", "softHubPublic.pem", "serverPublic.pem", "device.id", "account.id",
                           "association.id", "synod.host"})
    EXPECT_FALSE(testing::Exists(mFiles.Path(file))) << file;
}

TEST_F(TavloFacade, AssociationErrorDuringARunEndsItAsFailed) {
  auto callback = std::make_shared<RecordingCallback>();
  callback->onInit = [] { Tavlo::SecureHubAssociationCompleted(Tavlo::ASSOCIATION_ERROR); };
  EXPECT_EQ(Tavlo::Run(BaseOverrides(), MakeAccount(), callback, nullptr), Status::OK);
  EXPECT_EQ(callback->Calls(), (std::vector<std::string>{"init", "complete:4"}));
  EXPECT_TRUE(testing::Exists(mFiles.Path("softHubPrivate.pem")));
}

// Sessions stopped because the service wanted the association again start once the host reports
// it done.
TEST_F(TavloFacade, AssociationOkStartsTheStoppedSessionsAgain) {
  auto callback = std::make_shared<RecordingCallback>();
  bool stoppedBefore = false, stoppedAfter = true;
  callback->onInit = [&] {
    OnLoop([&] {
      TavloInternal::StopAllSessions();
      stoppedBefore = TavloInternal::GetSessions().at("acct-1")->IsStopped();
      Tavlo::SecureHubAssociationCompleted(Tavlo::ASSOCIATION_OK);
      OnLoop([&] {
        stoppedAfter = TavloInternal::GetSessions().at("acct-1")->IsStopped();
        Tavlo::Stop();
      });
    });
  };
  EXPECT_EQ(Tavlo::Run(BaseOverrides(), MakeAccount(), callback, nullptr), Status::OK);
  EXPECT_TRUE(stoppedBefore);
  EXPECT_FALSE(stoppedAfter);
}

// A profile the hub installed for itself ends the run with its own reason, so the host knows to
// start it again.
TEST_F(TavloFacade, AStopForAnInstalledProfileReachesTheHostAsItsOwnReason) {
  auto callback = std::make_shared<RecordingCallback>();
  callback->onInit = [] {
    OnLoop([] { TavloInternal::GetProduct()->LocalOtaComplete({0x04, 0x00}, "/tmp/hub.profile"); });
  };
  EXPECT_EQ(Tavlo::Run(BaseOverrides(), MakeAccount(), callback, nullptr), Status::OK);
  EXPECT_EQ(callback->Calls(), (std::vector<std::string>{"init", "complete:9"}));
}

TEST_F(TavloFacade, LocalViewingReachesThePeripheralManagerUnderTheLocalViewerId) {
  auto callback = std::make_shared<RecordingCallback>();
  Status queued = Status::FAIL;
  callback->onInit = [&] {
    std::thread host([&] { queued = Tavlo::LocalViewingStateChange("0102030405060708", true); });
    host.join();
    OnLoop([] { Tavlo::Stop(); });
  };
  Overrides overrides = BaseOverrides();
  overrides[ConfigName::LOG_LEVEL] = "TRACE";  // the manager logs the change at TRACE
  EXPECT_EQ(Tavlo::Run(overrides, MakeAccount(), callback, nullptr), Status::OK);
  EXPECT_EQ(queued, Status::OK);
  EXPECT_TRUE(mCapture->Contains(
      "PeripheralManager::ViewingStateChange(viewingId=___localViewingId___, deviceId=0102030405060708, viewing=true)"));
}

TEST_F(TavloFacade, OperationsOutsideARunAreRefused) {
  EXPECT_EQ(Tavlo::AddAccount(MakeAccount()), Status::SHUTDOWN);
  EXPECT_FALSE(Tavlo::UpdateAccount(MakeAccount()));
  EXPECT_FALSE(Tavlo::RemoveAccount("acct-1"));
  EXPECT_EQ(Tavlo::LocalViewingStateChange("0102030405060708", false), Status::SHUTDOWN);
  // Before a run the association report only decides the result, and the next run starts from 0.
  Tavlo::SecureHubAssociationCompleted(Tavlo::ASSOCIATION_DELETED);
  EXPECT_EQ(Tavlo::sHubRunResultType, 3);
  auto callback = std::make_shared<RecordingCallback>();
  callback->onInit = [] { Tavlo::Stop(); };
  EXPECT_EQ(Tavlo::Run(BaseOverrides(), MakeAccount(), callback, nullptr), Status::OK);
  EXPECT_EQ(callback->Calls(), (std::vector<std::string>{"init", "complete:0"}));
}

TEST(TavloBars, SignalStrengthTable) {
  const struct {
    int rssi;
    int bars;
  } cases[] = {{-128, 0}, {-100, 0}, {-99, 1}, {-90, 1}, {-89, 2}, {-80, 2}, {-79, 3}, {-70, 3},
               {-69, 4},  {-60, 4},  {-59, 5}, {-1, 5},  {0, 0},   {5, 5},   {127, 127}};
  for (const auto& c : cases) EXPECT_EQ(Tavlo::ConvertRSSIToBars(static_cast<signed char>(c.rssi)), c.bars) << c.rssi;
}

}  // namespace
}  // namespace velto
