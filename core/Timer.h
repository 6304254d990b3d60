#pragma once

#include <cstdint>
#include <functional>
#include <memory>

struct event;
struct event_base;

// A one-shot timer owned by the object that arms it; destroying the timer cancels it, so a
// callback can never reach a dead owner. Used on the thread that runs |base| only.
//
// This is the one seam between the hub's timers and time itself: in production a Timer waits on
// its base, among the other timers of that base under one libevent timer; while a ManualClock exists (tests), Arm() schedules on that clock
// instead and nothing fires until the test advances it.
namespace velto {

namespace detail {
class ManualClockCore;
class LoopTimers;
}

class Timer {
 public:
  explicit Timer(event_base* base);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // (Re)arms the timer; |callback| runs once after the delay. Returns false when libevent
  // refuses the timer (logged).
  bool Arm(uint32_t seconds, std::function<void()> callback);
  bool ArmMillis(uint64_t millis, std::function<void()> callback);
  void Cancel();
  bool IsPending() const;

 private:
  friend class detail::ManualClockCore;
  friend class detail::LoopTimers;
  // What only an armed timer needs. Made by Arm and dropped when the timer fires or is
  // cancelled, so the many timers that sit idle (a device has several) cost two pointers each.
  struct Armed;
  // Runs the callback of an armed timer that came due, leaving the timer idle first.
  void Fire();

  event_base* mBase;
  std::unique_ptr<Armed> mArmed;
};

// Test clock: while one exists, every Timer armed in the process waits on it, and the Utils
// clocks read it. Only one may exist at a time. Callbacks run on the thread that advances it.
class ManualClock {
 public:
  ManualClock();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Steady time in milliseconds since the clock was made (starts at an arbitrary offset).
  int64_t NowMillis() const;

  // Moves time forward, firing every timer that falls due, in due order, each at its own time.
  void AdvanceMillis(uint64_t millis);
  void Advance(double seconds);
  // Fires the timers due now (those armed with no delay, or re-armed by a firing callback).
  void RunDue();
  // Runs due timers and queued event tasks until neither has work left.
  void RunUntilIdle();

  size_t PendingTimers() const;
  // Delay until the earliest pending timer; -1 when none is pending.
  int64_t NextTimerDelayMillis() const;
  double NextTimerDelaySeconds() const;

 private:
  std::shared_ptr<detail::ManualClockCore> mCore;
};

}  // namespace velto
