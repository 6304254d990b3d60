#include <gtest/gtest.h>

#include <event2/event.h>
#include <event2/thread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/EventTask.h"
#include "support/MainLoop.h"

namespace velto {
namespace {

using testing::MainLoop;

// Records its Run and its destruction in a shared journal.
class JournalTask : public IEventTask {
 public:
  JournalTask(std::vector<std::string>* journal, std::string name) : mJournal(journal), mName(std::move(name)) {}
  ~JournalTask() override { mJournal->push_back("~" + mName); }
  void Run() override { mJournal->push_back(mName); }

 private:
  std::vector<std::string>* mJournal;
  std::string mName;
};

// Counts across threads: how many were made, ran, died.
struct Counters {
  std::atomic<int> created{0};
  std::atomic<int> ran{0};
  std::atomic<int> destroyed{0};
};

class CountingTask : public IEventTask {
 public:
  explicit CountingTask(Counters* counters) : mCounters(counters) { ++mCounters->created; }
  ~CountingTask() override { ++mCounters->destroyed; }
  void Run() override { ++mCounters->ran; }

 private:
  Counters* mCounters;
};

class FunctionTask : public IEventTask {
 public:
  explicit FunctionTask(std::function<void()> run) : mRun(std::move(run)) {}
  void Run() override { mRun(); }

 private:
  std::function<void()> mRun;
};

TEST(EventTask, RefusedBeforeStartAndTaskStaysWithCaller) {
  evthread_use_pthreads();
  event_base* base = event_base_new();
  ASSERT_NE(base, nullptr);
  EventTask::Initialize(base);
  std::vector<std::string> journal;
  JournalTask task(&journal, "a");
  EXPECT_EQ(EventTask::AddTask(&task), Status::SHUTDOWN);
  // The unique_ptr form destroys what it could not queue.
  EXPECT_EQ(EventTask::AddTask(std::make_unique<JournalTask>(&journal, "b")), Status::SHUTDOWN);
  event_base_loop(base, EVLOOP_NONBLOCK);
  EXPECT_EQ(journal, (std::vector<std::string>{"~b"}));
  EventTask::FreeBase();
  EXPECT_EQ(EventTask::Base(), nullptr);
}

TEST(EventTask, RunInOrderEachOnceAndDestroyedRightAfter) {
  MainLoop loop;
  std::vector<std::string> journal;
  for (const char* name : {"1", "2", "3"})
    ASSERT_EQ(EventTask::AddTask(std::make_unique<JournalTask>(&journal, name)), Status::OK);
  EXPECT_EQ(EventTask::PendingCount(), 3u);
  ASSERT_TRUE(loop.RunUntil([&] { return EventTask::PendingCount() == 0; }));
  loop.RunPending();
  EXPECT_EQ(journal, (std::vector<std::string>{"1", "~1", "2", "~2", "3", "~3"}));
}

TEST(EventTask, TaskQueuedByATaskRunsAfterIt) {
  MainLoop loop;
  std::vector<std::string> order;
  ASSERT_EQ(EventTask::AddTask(std::make_unique<FunctionTask>([&] {
              order.push_back("outer");
              ASSERT_EQ(EventTask::AddTask(std::make_unique<FunctionTask>([&] { order.push_back("inner"); })),
                        Status::OK);
            })),
            Status::OK);
  ASSERT_EQ(EventTask::AddTask(std::make_unique<FunctionTask>([&] { order.push_back("second"); })), Status::OK);
  ASSERT_TRUE(loop.RunUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "second", "inner"}));
}

TEST(EventTask, RefusedAfterStop) {
  MainLoop loop;
  EventTask::Stop();
  Counters counters;
  EXPECT_EQ(EventTask::AddTask(std::make_unique<CountingTask>(&counters)), Status::SHUTDOWN);
  loop.RunPending();
  EXPECT_EQ(counters.ran, 0);
  EXPECT_EQ(counters.destroyed, 1);
}

TEST(EventTask, QueuedAtShutdownAreDestroyedWithoutRunning) {
  Counters counters;
  {
    MainLoop loop;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(EventTask::AddTask(std::make_unique<CountingTask>(&counters)), Status::OK);
    // The loop never runs: shutdown finds all five still queued.
  }
  EXPECT_EQ(counters.created, 5);
  EXPECT_EQ(counters.ran, 0);
  EXPECT_EQ(counters.destroyed, 5);
  EXPECT_EQ(EventTask::AddTask(std::make_unique<CountingTask>(&counters)), Status::SHUTDOWN);
}

// A task's destructor may release a component that tries to queue more work while the queue
// is being torn down: refused, no deadlock.
class RequeueOnDestroyTask : public IEventTask {
 public:
  explicit RequeueOnDestroyTask(Status* status) : mStatus(status) {}
  ~RequeueOnDestroyTask() override { *mStatus = EventTask::AddTask(std::make_unique<FunctionTask>([] {})); }
  void Run() override {}

 private:
  Status* mStatus;
};

TEST(EventTask, DestructorQueuingDuringShutdownIsRefused) {
  Status status = Status::OK;
  {
    MainLoop loop;
    ASSERT_EQ(EventTask::AddTask(std::make_unique<RequeueOnDestroyTask>(&status)), Status::OK);
  }
  EXPECT_EQ(status, Status::SHUTDOWN);
}

TEST(EventTask, WorkerThreadWakesTheSleepingLoop) {
  evthread_use_pthreads();
  event_base* base = event_base_new();
  ASSERT_NE(base, nullptr);
  EventTask::Initialize(base);
  EventTask::Start();

  // Safety net for a broken wake-up only; a passing run never gets near it.
  bool safetyFired = false;
  struct Safety {
    event_base* base;
    bool* fired;
  } safety{base, &safetyFired};
  event* safetyTimer = evtimer_new(
      base,
      [](int, short, void* arg) {
        auto* s = static_cast<Safety*>(arg);
        *s->fired = true;
        event_base_loopbreak(s->base);
      },
      &safety);
  timeval thirtySeconds{30, 0};
  evtimer_add(safetyTimer, &thirtySeconds);

  std::atomic<bool> loopRunning{false};
  std::atomic<bool> workerTaskRan{false};
  std::thread::id workerTaskThread;
  ASSERT_EQ(EventTask::AddTask(std::make_unique<FunctionTask>([&] { loopRunning = true; })), Status::OK);
  std::thread worker([&] {
    while (!loopRunning) std::this_thread::yield();
    // The loop has nothing left to do and waits in its backend: only the queue's own
    // cross-thread notification can wake it.
    Status status = EventTask::AddTask(std::make_unique<FunctionTask>([&] {
      workerTaskThread = std::this_thread::get_id();
      workerTaskRan = true;
      event_base_loopbreak(base);
    }));
    EXPECT_EQ(status, Status::OK);
  });
  event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY);
  worker.join();

  EXPECT_TRUE(workerTaskRan);
  EXPECT_FALSE(safetyFired);
  EXPECT_EQ(workerTaskThread, std::this_thread::get_id()) << "tasks run on the loop's thread";
  event_free(safetyTimer);
  EventTask::Stop();
  EventTask::FreeBase();
}

// Workers keep queuing while the loop shuts down: every task is either run once, destroyed
// unrun by the shutdown, or refused and destroyed by its caller; none leaks or runs twice.
TEST(EventTask, AddTaskRacingShutdown) {
  for (int round = 0; round < 50; ++round) {
    Counters counters;
    std::atomic<int> accepted{0};
    std::atomic<bool> go{false};
    auto loop = std::make_unique<MainLoop>();
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w) {
      workers.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i)
          if (EventTask::AddTask(std::make_unique<CountingTask>(&counters)) == Status::OK) ++accepted;
      });
    }
    go = true;
    loop->RunUntil([&] { return counters.ran >= 20 || counters.created == 400; });
    // Teardown (stop, destroy queued tasks, free the base) while the workers still queue.
    loop.reset();
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(counters.created, 400) << "round " << round;
    EXPECT_EQ(counters.destroyed, 400) << "round " << round;
    EXPECT_LE(counters.ran, accepted.load()) << "round " << round;
  }
}

}  // namespace
}  // namespace velto
