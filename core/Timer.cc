#include "core/Timer.h"

#include <event2/event.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "core/EventTask.h"
#include "core/Logger.h"

namespace velto {
namespace detail {

class ManualClockCore {
 public:
  int64_t Now() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mNow;
  }

  uint64_t Schedule(Timer* timer, uint64_t millis) {
    std::lock_guard<std::mutex> lock(mMutex);
    uint64_t id = ++mNextId;
    mTimers.emplace(Key{mNow + static_cast<int64_t>(millis), id}, timer);
    return id;
  }

  void Unschedule(uint64_t id) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mTimers.begin(); it != mTimers.end(); ++it) {
      if (it->first.second == id) {
        mTimers.erase(it);
        return;
      }
    }
  }

  // Fires the earliest timer due at or before |limit|, moving time to its due time.
  bool FireOne(int64_t limit) {
    Timer* timer = nullptr;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      auto it = mTimers.begin();
      if (it == mTimers.end() || it->first.first > limit) return false;
      if (it->first.first > mNow) mNow = it->first.first;
      timer = it->second;
      mTimers.erase(it);
    }
    timer->Fire();
    return true;
  }

  void AdvanceTo(int64_t target) {
    while (FireOne(target)) {
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (target > mNow) mNow = target;
  }

  size_t Pending() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTimers.size();
  }

  int64_t NextDelay() const {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mTimers.empty()) return -1;
    int64_t delay = mTimers.begin()->first.first - mNow;
    return delay < 0 ? 0 : delay;
  }

 private:
  using Key = std::pair<int64_t, uint64_t>;  // due time, arming order
  mutable std::mutex mMutex;
  int64_t mNow = 1000000;  // steady clocks never start at zero on a real board either
  uint64_t mNextId = 0;
  std::map<Key, Timer*> mTimers;
};

namespace {
std::mutex gInstalledMutex;
std::shared_ptr<ManualClockCore> gInstalled;
// Whether |gInstalled| is set, readable without the lock: production never installs a clock,
// and the clocks are read several times per advertisement.
std::atomic<bool> gAnyInstalled{false};

std::shared_ptr<ManualClockCore> Installed() {
  if (!gAnyInstalled.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> lock(gInstalledMutex);
  return gInstalled;
}
}  // namespace

bool ManualClockNowMillis(int64_t* now) {
  auto core = Installed();
  if (!core) return false;
  *now = core->Now();
  return true;
}

}  // namespace detail

struct Timer::Armed {
  ~Armed() {
    if (loopEvent != nullptr) event_free(loopEvent);
  }
  std::function<void()> callback;
  event* loopEvent = nullptr;                     // armed on the loop
  std::weak_ptr<detail::ManualClockCore> manual;  // or on a test clock, under |manualId|
  uint64_t manualId = 0;
};

Timer::Timer(event_base* base) : mBase(base) {}

Timer::~Timer() { Cancel(); }

bool Timer::Arm(uint32_t seconds, std::function<void()> callback) {
  return ArmMillis(static_cast<uint64_t>(seconds) * 1000, std::move(callback));
}

bool Timer::ArmMillis(uint64_t millis, std::function<void()> callback) {
  Cancel();
  auto armed = std::make_unique<Armed>();
  armed->callback = std::move(callback);
  if (auto manual = detail::Installed()) {
    armed->manual = manual;
    armed->manualId = manual->Schedule(this, millis);
    mArmed = std::move(armed);
    return true;
  }
  if (mBase == nullptr) {
    LOG_ERROR("Timer::ArmMillis(%llu): no event base", static_cast<unsigned long long>(millis));
    return false;
  }
  armed->loopEvent = evtimer_new(mBase, &Timer::OnEvent, this);
  if (armed->loopEvent == nullptr) {
    LOG_ERROR("Timer::ArmMillis(%llu): unable to create timer event", static_cast<unsigned long long>(millis));
    return false;
  }
  timeval delay{static_cast<time_t>(millis / 1000), static_cast<suseconds_t>((millis % 1000) * 1000)};
  if (evtimer_add(armed->loopEvent, &delay) != 0) {
    LOG_ERROR("Timer::ArmMillis(%llu): unable to add timer event", static_cast<unsigned long long>(millis));
    return false;
  }
  mArmed = std::move(armed);
  return true;
}

void Timer::Cancel() {
  if (!mArmed) return;
  std::unique_ptr<Armed> armed = std::move(mArmed);
  if (armed->manualId != 0) {
    if (auto manual = armed->manual.lock()) manual->Unschedule(armed->manualId);
  }
  // Freeing the event takes it off the loop.
}

bool Timer::IsPending() const { return mArmed != nullptr; }

void Timer::OnEvent(int /*fd*/, short /*what*/, void* arg) { static_cast<Timer*>(arg)->Fire(); }

void Timer::Fire() {
  // The callback may re-arm this timer or destroy its owner (and this timer with it): the timer
  // is idle again before it runs, and nothing is touched afterwards. The fired event is freed
  // inside its own callback, which libevent allows for a non-persistent event.
  std::unique_ptr<Armed> armed = std::move(mArmed);
  if (!armed) return;
  std::function<void()> callback = std::move(armed->callback);
  armed.reset();
  if (callback) callback();
}

ManualClock::ManualClock() : mCore(std::make_shared<detail::ManualClockCore>()) {
  std::lock_guard<std::mutex> lock(detail::gInstalledMutex);
  detail::gInstalled = mCore;
  detail::gAnyInstalled.store(true, std::memory_order_release);
}

ManualClock::~ManualClock() {
  std::lock_guard<std::mutex> lock(detail::gInstalledMutex);
  if (detail::gInstalled == mCore) {
    detail::gInstalled.reset();
    detail::gAnyInstalled.store(false, std::memory_order_release);
  }
}

int64_t ManualClock::NowMillis() const { return mCore->Now(); }

void ManualClock::AdvanceMillis(uint64_t millis) { mCore->AdvanceTo(mCore->Now() + static_cast<int64_t>(millis)); }

void ManualClock::Advance(double seconds) {
  AdvanceMillis(static_cast<uint64_t>(std::llround(seconds * 1000.0)));
}

void ManualClock::RunDue() { mCore->AdvanceTo(mCore->Now()); }

void ManualClock::RunUntilIdle() {
  // Bounded so a task that keeps re-queuing itself fails the test instead of hanging it.
  for (int round = 0; round < 100000; ++round) {
    bool worked = false;
    if (mCore->NextDelay() == 0) {
      RunDue();
      worked = true;
    }
    if (EventTask::PendingCount() > 0) {
      EventTask::RunPending();
      worked = true;
    }
    if (!worked) return;
  }
  LOG_ERROR("ManualClock::RunUntilIdle(): still busy after 100000 rounds");
}

size_t ManualClock::PendingTimers() const { return mCore->Pending(); }

int64_t ManualClock::NextTimerDelayMillis() const { return mCore->NextDelay(); }

double ManualClock::NextTimerDelaySeconds() const {
  int64_t delay = mCore->NextDelay();
  return delay < 0 ? -1.0 : static_cast<double>(delay) / 1000.0;
}

}  // namespace velto
