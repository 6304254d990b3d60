// The association flow against the simulated cloud when it does not run to its end: a stop
// from another thread (in a pause, while polling, inside a request the service never answers)
// and a re-association that fails half-way over an earlier one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "CloudSimProcess.h"
#include "SoftHubTestUtil.h"
#include "core/StopFlag.h"
#include "softhub/SoftHubSetup.h"

namespace velto {
namespace {

using testing::Exists;
using testing::TempDir;

using SoftHubAssociationStop = testing::CloudSimSuite;

// Raises |flag| from its own thread once the simulator has counted |count| requests of
// |endpoint| (the flow is then in the step under test), and remembers when.
class StopWhenReached {
 public:
  StopWhenReached(testing::CloudSimProcess& sim, StopFlag& flag, std::string endpoint, int count)
      : mThread([&sim, &flag, endpoint, count, this] {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (sim.Count(endpoint) < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          mRaisedAt = std::chrono::steady_clock::now();
          flag.Raise();
        }) {}
  ~StopWhenReached() { Join(); }
  void Join() {
    if (mThread.joinable()) mThread.join();
  }
  std::chrono::steady_clock::time_point RaisedAt() const { return mRaisedAt; }

 private:
  std::chrono::steady_clock::time_point mRaisedAt;
  std::thread mThread;
};

TEST_F(SoftHubAssociationStop, StopEndsTheFlowPromptly) {
  const struct {
    const char* name;
    const char* request;
    const char* body;
    const char* endpoint;
    int reached;
  } cases[] = {
      {"in the pause after a 503", "fail", R"({"endpoint": "associate", "status": 503, "count": 3})", "associate", 2},
      {"while the stage is polled", "config", R"({"scanAfter": -1})", "stage", 2},
      {"inside a request never answered", "fail", R"({"endpoint": "stage", "action": "hang"})", "stage", 1},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(sSim->Control("POST", "reset", "{}"), 200);
    ASSERT_EQ(sSim->Control("POST", c.request, c.body), 200) << c.name;
    TempDir tmp;
    SoftHubSetup setup(tmp.Dir(), SoftHubSetup::CONSUMER);
    StopFlag stop;
    setup.SetStopFlag(&stop);
    std::chrono::steady_clock::time_point raisedAt;
    Status status;
    ::testing::internal::CaptureStderr();
    {
      StopWhenReached stopper(*sSim, stop, c.endpoint, c.reached);
      status = setup.Setup(sSim->Url(), nullptr);
      stopper.Join();
      raisedAt = stopper.RaisedAt();
    }
    const auto ended = std::chrono::steady_clock::now();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, Status::CANCELLED) << c.name;
    EXPECT_NE(errors.find("SoftHubSetup::Setup(): stopped"), std::string::npos) << c.name << ": " << errors;
    // Generous bound: the held request alone would last a minute and polling forever.
    EXPECT_LT(ended - raisedAt, std::chrono::seconds(10)) << c.name;
    EXPECT_EQ(sSim->Count(c.endpoint), c.reached) << c.name;  // nothing after the stop
    EXPECT_FALSE(Exists(tmp.Path("softHubPrivate.pem"))) << c.name;
  }
}

// A re-association over an earlier one that fails after the service assigned its id leaves a
// directory that loads as nothing (the next start associates again), never as the earlier
// keys beside the new id.
TEST_F(SoftHubAssociationStop, FailedReassociationNeverLoadsAsAMix) {
  TempDir tmp;
  std::string firstId;
  {
    SoftHubSetup first(tmp.Dir(), SoftHubSetup::CONSUMER);
    first.SetSleepFunction([](unsigned) {});
    ASSERT_EQ(first.Setup(sSim->Url(), nullptr), Status::OK);
    firstId = first.GetAssociationId();
  }
  ASSERT_EQ(sSim->Control("POST", "config", R"({"scanAfter": -1})"), 200);
  SoftHubSetup second(tmp.Dir(), SoftHubSetup::CONSUMER);
  second.SetSleepFunction([](unsigned) { sSim->Control("POST", "stage", R"({"stage": "failure"})"); });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(second.Setup(sSim->Url(), nullptr), Status::FAIL);
  ::testing::internal::GetCapturedStderr();
  ASSERT_NE(second.GetAssociationId(), firstId);

  SoftHubSetup loaded(tmp.Dir(), SoftHubSetup::CONSUMER);
  ::testing::internal::CaptureStderr();
  const Status status = loaded.Load();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, Status::NOT_FOUND) << "loaded association " << loaded.GetAssociationId();
}

}  // namespace
}  // namespace velto
