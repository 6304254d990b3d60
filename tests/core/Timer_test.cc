#include <event2/event.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Timer.h"
#include "support/CapturingLogger.h"
#include "support/MainLoop.h"

namespace velto {
namespace {

TEST(TimerManualClock, ArmFiresAtItsTimeOnce) {
  ManualClock clock;
  Timer timer(nullptr);
  int fired = 0;
  ASSERT_TRUE(timer.Arm(5, [&] { ++fired; }));
  EXPECT_TRUE(timer.IsPending());
  EXPECT_EQ(clock.NextTimerDelayMillis(), 5000);
  EXPECT_DOUBLE_EQ(clock.NextTimerDelaySeconds(), 5.0);
  clock.AdvanceMillis(4999);
  EXPECT_EQ(fired, 0);
  clock.AdvanceMillis(1);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer.IsPending());
  clock.Advance(100);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock.NextTimerDelayMillis(), -1);
}

TEST(TimerManualClock, ReArmReplacesTheEarlierArming) {
  ManualClock clock;
  Timer timer(nullptr);
  std::vector<std::string> fired;
  ASSERT_TRUE(timer.Arm(1, [&] { fired.push_back("first"); }));
  ASSERT_TRUE(timer.Arm(3, [&] { fired.push_back("second"); }));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(2);
  EXPECT_TRUE(fired.empty());
  clock.Advance(1);
  EXPECT_EQ(fired, std::vector<std::string>{"second"});
}

TEST(TimerManualClock, CancelAndDestroyWhilePending) {
  ManualClock clock;
  int fired = 0;
  Timer cancelled(nullptr);
  ASSERT_TRUE(cancelled.ArmMillis(10, [&] { ++fired; }));
  cancelled.Cancel();
  EXPECT_FALSE(cancelled.IsPending());
  cancelled.Cancel();  // twice is harmless
  {
    Timer destroyed(nullptr);
    ASSERT_TRUE(destroyed.ArmMillis(10, [&] { ++fired; }));
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(1);
  EXPECT_EQ(fired, 0);
}

TEST(TimerManualClock, FireInDueOrderEachAtItsOwnTime) {
  ManualClock clock;
  const int64_t start = clock.NowMillis();
  std::vector<std::pair<std::string, int64_t>> fired;
  Timer a(nullptr), b(nullptr), c(nullptr), d(nullptr), zero(nullptr);
  auto record = [&](const char* name) { return [&, name] { fired.emplace_back(name, clock.NowMillis() - start); }; };
  ASSERT_TRUE(a.Arm(3, record("a")));
  ASSERT_TRUE(b.Arm(1, record("b")));
  ASSERT_TRUE(c.ArmMillis(2000, record("c")));
  ASSERT_TRUE(d.Arm(1, record("d")));  // same time as b, armed later: fires after b
  ASSERT_TRUE(zero.ArmMillis(0, record("zero")));
  clock.RunDue();
  ASSERT_EQ(fired.size(), 1u);
  clock.Advance(10);
  const std::vector<std::pair<std::string, int64_t>> want = {
      {"zero", 0}, {"b", 1000}, {"d", 1000}, {"c", 2000}, {"a", 3000}};
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock.NowMillis() - start, 10000);
}

TEST(TimerManualClock, CallbackMayReArmOrDestroyItsTimer) {
  ManualClock clock;
  Timer periodic(nullptr);
  int ticks = 0;
  std::function<void()> tick = [&] {
    ++ticks;
    if (ticks < 4) periodic.Arm(30, tick);
  };
  ASSERT_TRUE(periodic.Arm(30, tick));
  clock.Advance(1000);
  EXPECT_EQ(ticks, 4);
  EXPECT_FALSE(periodic.IsPending());

  auto owned = std::make_unique<Timer>(nullptr);
  bool fired = false;
  ASSERT_TRUE(owned->Arm(1, [&] {
    owned.reset();  // the owner goes away inside its own timer's callback
    fired = true;
  }));
  clock.Advance(1);
  EXPECT_TRUE(fired);
  EXPECT_EQ(owned, nullptr);
}

TEST(TimerManualClock, ClockGoneBeforeTimer) {
  Timer timer(nullptr);
  {
    ManualClock clock;
    ASSERT_TRUE(timer.Arm(1, [] {}));
  }
  timer.Cancel();  // must not reach the dead clock
  EXPECT_FALSE(timer.IsPending());
}

TEST(TimerLibevent, FiresOnTheLoopAndCancelsOnDestruction) {
  testing::MainLoop loop;
  bool fired = false;
  Timer timer(loop.base());
  ASSERT_TRUE(timer.ArmMillis(1, [&] { fired = true; }));
  ASSERT_TRUE(loop.RunUntil([&] { return fired; }));
  EXPECT_FALSE(timer.IsPending());

  bool lateFired = false;
  {
    Timer pending(loop.base());
    ASSERT_TRUE(pending.ArmMillis(1, [&] { lateFired = true; }));
  }
  bool settled = false;
  Timer after(loop.base());
  ASSERT_TRUE(after.ArmMillis(20, [&] { settled = true; }));
  ASSERT_TRUE(loop.RunUntil([&] { return settled; }));
  EXPECT_FALSE(lateFired);
}

// An armed timer's state lives only while it is armed: each arming after a fire or a cancel
// starts afresh, and an idle timer is small (a device keeps several).
TEST(TimerLibevent, ReArmsAfterFiringAndAfterCancelling) {
  static_assert(sizeof(Timer) <= 2 * sizeof(void*), "an idle timer holds no callback or event");
  testing::MainLoop loop;
  int fired = 0;
  Timer timer(loop.base());
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(timer.ArmMillis(1, [&] { ++fired; }));
    ASSERT_TRUE(loop.RunUntil([&] { return fired == round; })) << round;
    EXPECT_FALSE(timer.IsPending());
  }
  bool cancelledFired = false;
  ASSERT_TRUE(timer.ArmMillis(1, [&] { cancelledFired = true; }));
  timer.Cancel();
  EXPECT_FALSE(timer.IsPending());
  ASSERT_TRUE(timer.ArmMillis(5, [&] { ++fired; }));
  EXPECT_TRUE(timer.IsPending());
  ASSERT_TRUE(loop.RunUntil([&] { return fired == 4; }));
  EXPECT_FALSE(cancelledFired);
}

// The timers of a base share one libevent timer: they still fire in due order (arming order on
// a tie), a callback may cancel, destroy or re-arm other timers, one re-armed with no delay waits
// for the next wake-up, and once all have fired the base holds no event of theirs.
TEST(TimerLibevent, SharedTimersFireInDueOrderWhileCallbacksChangeThem) {
  testing::MainLoop loop;
  // The loop is run by hand here, so nothing but the timers adds events to the base.
  auto eventsOnBase = [&] { return event_base_get_num_events(loop.base(), EVENT_BASE_COUNT_ADDED); };
  const int eventsBefore = eventsOnBase();
  std::vector<std::string> fired;
  Timer tie(loop.base()), first(loop.base()), cancelled(loop.base()), last(loop.base());
  auto destroyed = std::make_unique<Timer>(loop.base());
  ASSERT_TRUE(tie.ArmMillis(10, [&] {
    fired.push_back("tie");
    destroyed.reset();
  }));
  ASSERT_TRUE(first.ArmMillis(10, [&] {
    fired.push_back("first");
    cancelled.Cancel();
    ASSERT_TRUE(first.ArmMillis(0, [&] {
      fired.push_back("first again");
      ASSERT_TRUE(last.ArmMillis(5, [&] { fired.push_back("last"); }));
    }));
  }));
  ASSERT_TRUE(cancelled.ArmMillis(20, [&] { fired.push_back("cancelled"); }));
  ASSERT_TRUE(destroyed->ArmMillis(30, [&] { fired.push_back("destroyed"); }));
  EXPECT_EQ(eventsOnBase(), eventsBefore + 1) << "one libevent timer for them all";
  while (fired.size() < 4) event_base_loop(loop.base(), EVLOOP_ONCE);
  EXPECT_EQ(fired, (std::vector<std::string>{"tie", "first", "first again", "last"}));
  EXPECT_EQ(eventsOnBase(), eventsBefore);
}

TEST(TimerLibevent, NoBaseIsRefused) {
  testing::ScopedCapturingLogger capture(Logger::ERROR);
  Timer timer(nullptr);
  EXPECT_FALSE(timer.Arm(1, [] {}));
  EXPECT_FALSE(timer.IsPending());
  EXPECT_TRUE(capture->Contains("Timer::ArmMillis(1000): no event base"));
}

}  // namespace
}  // namespace velto
