/*
 * Checks how a connectivity verdict travels from the thread that reports it to the registered
 * watchers. A verdict becomes a task on the main loop, and the watchers are called only when that
 * loop runs, in the order of the list. A fake manager lets the test report verdicts by hand, and
 * recording watchers append their id and the verdict to a shared vector, so one comparison covers
 * both order and content. The loop must exist before anything is reported, and the watchers are
 * raw pointers that have to outlive their registration.
 */
#include "core/ConnectivityManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "core/EventTask.h"
#include "support/CapturingLogger.h"
#include "support/MainLoop.h"

namespace velto {
namespace {

// A monitor whose verdicts the test hands in, from whatever thread it likes.
class FakeConnectivityManager : public ConnectivityManager {
 public:
  Status Start() override { return Status::OK; }
  Status Stop() override { return Status::OK; }
  bool IsDeviceConnected() override { return false; }
  void Report(bool connected) { NotifyWatchers(connected); }
};

// Notes the call first and then runs the optional hook, so a hook that changes the watcher list
// still leaves its own call on record.
class RecordingWatcher : public ConnectivityManager::IConnectivityWatcher {
 public:
  RecordingWatcher(std::vector<std::pair<int, bool>>* log, int id) : mLog(log), mId(id) {}
  void OnConnectivityChange(bool connected) override {
    mLog->push_back({mId, connected});
    if (mOnCall) mOnCall();
  }
  std::function<void()> mOnCall;

 private:
  std::vector<std::pair<int, bool>>* mLog;
  int mId;
};

TEST(ConnectivityManager, WatchersHearVerdictsOnTheMainLoopInListOrder) {
  testing::MainLoop loop;
  testing::ScopedCapturingLogger logger;
  auto manager = std::make_shared<FakeConnectivityManager>();
  std::vector<std::pair<int, bool>> calls;
  RecordingWatcher first(&calls, 1), second(&calls, 2);
  manager->RegisterConnectivityWatcher(&first);
  manager->RegisterConnectivityWatcher(&second);

  // Reported from another thread, as the worker does; nothing runs until the loop does.
  std::thread worker([&] { manager->Report(true); });
  // After the join the report has certainly been made. An empty list here shows that the verdict
  // is waiting in the queue, not that the thread was slow.
  worker.join();
  EXPECT_TRUE(calls.empty());
  ASSERT_TRUE(loop.RunUntil([&] { return calls.size() == 2; }));
  EXPECT_EQ(calls, (std::vector<std::pair<int, bool>>{{1, true}, {2, true}}));
  EXPECT_TRUE(logger->Contains("ConnectivityManager::NotifyWatchers(true)"));

  manager->Report(false);
  ASSERT_TRUE(loop.RunUntil([&] { return calls.size() == 4; }));
  EXPECT_EQ(calls[2], std::make_pair(1, false));
  EXPECT_EQ(calls[3], std::make_pair(2, false));
}

// The last owner lets go while the verdict is still queued. The task must hold a strong reference,
// otherwise it would run on a destroyed manager.
TEST(ConnectivityManager, QueuedTaskKeepsTheManagerAlive) {
  testing::MainLoop loop;
  std::vector<std::pair<int, bool>> calls;
  RecordingWatcher watcher(&calls, 1);
  std::weak_ptr<ConnectivityManager> weak;
  {
    auto manager = std::make_shared<FakeConnectivityManager>();
    weak = manager;
    manager->RegisterConnectivityWatcher(&watcher);
    manager->Report(true);
  }
  EXPECT_FALSE(weak.expired());
  ASSERT_TRUE(loop.RunUntil([&] { return calls.size() == 1; }));
  // The call is recorded while the task is still running. One more turn of the loop lets the task
  // finish and drop its reference to the manager.
  loop.RunPending();
  EXPECT_TRUE(weak.expired());
}

// The same watcher may be listed more than once. The list 1, 2, 1 loses its first entry and
// becomes 2, 1, which is the order of the calls expected below.
TEST(ConnectivityManager, UnregisterRemovesFirstOccurrenceOnly) {
  testing::MainLoop loop;
  testing::ScopedCapturingLogger logger;
  auto manager = std::make_shared<FakeConnectivityManager>();
  std::vector<std::pair<int, bool>> calls;
  RecordingWatcher twice(&calls, 1), other(&calls, 2), never(&calls, 3);
  manager->RegisterConnectivityWatcher(&twice);
  manager->RegisterConnectivityWatcher(&other);
  manager->RegisterConnectivityWatcher(&twice);
  manager->UnregisterConnectivityWatcher(&twice);
  manager->UnregisterConnectivityWatcher(&never);  // not registered: nothing to remove
  // Two calls give two messages: the line is logged even when the watcher isn't in the list.
  EXPECT_EQ(logger->Count("ConnectivityManager::UnregisterConnectivityWatcher(): unregister watcher"), 2u);

  manager->Report(true);
  ASSERT_TRUE(loop.RunUntil([&] { return calls.size() == 2; }));
  EXPECT_EQ(calls, (std::vector<std::pair<int, bool>>{{2, true}, {1, true}}));
}

// The list changes while it is being walked. The notification has to notice removals made by an
// earlier watcher, since a removed one may already be gone, and must not lose its place and skip
// the third.
TEST(ConnectivityManager, WatcherMayUnregisterOthersAndItselfDuringNotification) {
  testing::MainLoop loop;
  auto manager = std::make_shared<FakeConnectivityManager>();
  std::vector<std::pair<int, bool>> calls;
  RecordingWatcher first(&calls, 1), second(&calls, 2), third(&calls, 3);
  // The first watcher leaves and takes the second with it (a session being stopped may drop
  // another): the second must not be called, the third still is.
  first.mOnCall = [&] {
    manager->UnregisterConnectivityWatcher(&first);
    manager->UnregisterConnectivityWatcher(&second);
  };
  manager->RegisterConnectivityWatcher(&first);
  manager->RegisterConnectivityWatcher(&second);
  manager->RegisterConnectivityWatcher(&third);

  manager->Report(false);
  ASSERT_TRUE(loop.RunUntil([&] { return calls.size() >= 2; }));
  // Waiting stops at two calls, so run whatever is left to catch a late third one.
  loop.RunPending();
  EXPECT_EQ(calls, (std::vector<std::pair<int, bool>>{{1, false}, {3, false}}));
}

TEST(ConnectivityManager, RefusedTaskIsLogged) {
  testing::MainLoop loop;
  testing::ScopedCapturingLogger logger;
  auto manager = std::make_shared<FakeConnectivityManager>();
  // With the event queue stopped, the verdict can't be delivered. NotifyWatchers returns nothing
  // to its caller, so the log line with the status is the trace that remains.
  EventTask::Stop();
  manager->Report(false);
  EXPECT_TRUE(logger->Contains(
      "ConnectivityManager::NotifyWatchers(false): unable to add event task status=Status::SHUTDOWN"));
}

}  // namespace
}  // namespace velto
