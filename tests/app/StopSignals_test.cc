#include "app/StopSignals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velto {
namespace app {
namespace {

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool Blocked(int signal) {
  sigset_t current;
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  return sigismember(&current, signal) == 1;
}

TEST(StopSignalWatcher, EachSignalBecomesAStopRequest) {
  // The flag is process-wide and sticky: an earlier run of this test in the same program set it.
  StopSignalWatcher::ClearStopRequested();
  std::atomic<int> stops{0};
  {
    StopSignalWatcher watcher([&] { ++stops; });
    ASSERT_TRUE(watcher.Started());
    EXPECT_TRUE(Blocked(SIGTERM));
    EXPECT_TRUE(Blocked(SIGINT));
    EXPECT_FALSE(StopSignalWatcher::StopRequested());

    // Sent to the process, as a supervisor or Ctrl-C does: the watcher takes it, the process
    // lives on.
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(WaitFor([&] { return stops.load() == 1; }));
    EXPECT_TRUE(StopSignalWatcher::StopRequested());

    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_TRUE(WaitFor([&] { return stops.load() == 2; }));
  }
  // Ending the watcher is not taken for one more signal, and the mask is back.
  EXPECT_EQ(stops.load(), 2);
  EXPECT_FALSE(Blocked(SIGTERM));
  EXPECT_FALSE(Blocked(SIGINT));
  StopSignalWatcher::ClearStopRequested();
}

TEST(StopSignalWatcher, EndsWithoutAnySignal) {
  std::atomic<int> stops{0};
  { StopSignalWatcher watcher([&] { ++stops; }); }
  EXPECT_EQ(stops.load(), 0);
  EXPECT_FALSE(Blocked(SIGTERM));
}

}  // namespace
}  // namespace app
}  // namespace velto
