#include "core/Timer.h"

#include <event2/event.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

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
  static constexpr uint32_t kNoPlace = UINT32_MAX;
  Timer* owner = nullptr;
  std::function<void()> callback;
  // On the loop: its due time (steady ms), arming order and place in the heap of its base's
  // timers. On a test clock, |order| is the clock's id for this arming.
  int64_t due = 0;
  uint64_t order = 0;
  uint32_t place = kNoPlace;
  std::unique_ptr<std::weak_ptr<detail::ManualClockCore>> manual;  // the test clock waited on
};

namespace detail {

// The armed timers of one event base, on the thread that runs it: a heap ordered by due time
// (then arming order) under a single libevent timer set for the earliest. A pending timer then
// costs its own small record instead of a libevent event each, which matters with a timer or
// two for each of a thousand devices. Exists while it holds timers; the libevent timer goes with
// it, so a base is never left holding an event of ours.
class LoopTimers {
 public:
  // The timers of |base| on this thread, or null.
  static LoopTimers* Find(event_base* base) {
    for (LoopTimers* timers : Registry()) {
      if (timers->mBase == base) return timers;
    }
    return nullptr;
  }

  // The timers of |base| on this thread, made when missing.
  static LoopTimers* For(event_base* base) {
    if (LoopTimers* found = Find(base)) return found;
    auto* timers = new LoopTimers(base);
    if (timers->mEvent == nullptr) {
      delete timers;
      return nullptr;
    }
    Registry().push_back(timers);
    return timers;
  }

  bool Add(Timer::Armed* armed, uint64_t millis) {
    armed->due = NowMillis() + static_cast<int64_t>(millis);
    armed->order = ++mArmed;
    armed->place = static_cast<uint32_t>(mHeap.size());
    mHeap.push_back(armed);
    SiftUp(armed->place);
    if (mHeap.front() == armed && !mDraining) return SetWakeUp();
    return true;
  }

  void Remove(Timer::Armed* armed) {
    if (armed->place == Timer::Armed::kNoPlace) return;
    const uint32_t place = armed->place;
    armed->place = Timer::Armed::kNoPlace;
    Timer::Armed* last = mHeap.back();
    mHeap.pop_back();
    if (last != armed) {
      mHeap[place] = last;
      last->place = place;
      SiftDown(place);
      SiftUp(last->place);
    }
    // A wake-up set for a removed timer finds nothing due and sets the next one.
    if (!mDraining) ForgetIfIdle();
  }

 private:
  explicit LoopTimers(event_base* base) : mBase(base), mEvent(evtimer_new(base, &LoopTimers::OnEvent, this)) {}
  ~LoopTimers() {
    if (mEvent != nullptr) event_free(mEvent);
  }

  static std::vector<LoopTimers*>& Registry() {
    thread_local std::vector<LoopTimers*> registry;
    return registry;
  }

  static int64_t NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  static bool Before(const Timer::Armed* a, const Timer::Armed* b) {
    return a->due != b->due ? a->due < b->due : a->order < b->order;
  }

  void Swap(size_t a, size_t b) {
    std::swap(mHeap[a], mHeap[b]);
    mHeap[a]->place = static_cast<uint32_t>(a);
    mHeap[b]->place = static_cast<uint32_t>(b);
  }

  void SiftUp(size_t place) {
    while (place > 0) {
      const size_t parent = (place - 1) / 2;
      if (!Before(mHeap[place], mHeap[parent])) return;
      Swap(place, parent);
      place = parent;
    }
  }

  void SiftDown(size_t place) {
    for (;;) {
      size_t first = place;
      for (size_t child = 2 * place + 1; child <= 2 * place + 2 && child < mHeap.size(); ++child) {
        if (Before(mHeap[child], mHeap[first])) first = child;
      }
      if (first == place) return;
      Swap(place, first);
      place = first;
    }
  }

  bool SetWakeUp() {
    const int64_t wait = std::max<int64_t>(0, mHeap.front()->due - NowMillis());
    timeval delay{static_cast<time_t>(wait / 1000), static_cast<suseconds_t>((wait % 1000) * 1000)};
    if (evtimer_add(mEvent, &delay) == 0) return true;
    LOG_ERROR("Timer::ArmMillis(%lld): unable to add timer event", static_cast<long long>(wait));
    return false;
  }

  // Drops this base's timers once none is left.
  void ForgetIfIdle() {
    if (!mHeap.empty()) return;
    auto& registry = Registry();
    registry.erase(std::remove(registry.begin(), registry.end(), this), registry.end());
    delete this;
  }

  static void OnEvent(int /*fd*/, short /*what*/, void* arg) { static_cast<LoopTimers*>(arg)->Fire(); }

  // Fires every timer due now that was armed before this wake-up, in due order. Callbacks may
  // arm, cancel or destroy any timer: the heap is read afresh after each one, and timers armed
  // meanwhile wait for the next wake-up even when due at once, as libevent would have them.
  void Fire() {
    const int64_t now = NowMillis();
    const uint64_t armedBefore = mArmed;
    mDraining = true;
    while (!mHeap.empty() && mHeap.front()->due <= now && mHeap.front()->order <= armedBefore) {
      Timer::Armed* armed = mHeap.front();
      Remove(armed);
      armed->owner->Fire();
    }
    mDraining = false;
    if (mHeap.empty()) {
      ForgetIfIdle();
    } else {
      (void)SetWakeUp();
    }
  }

  event_base* mBase;
  event* mEvent;
  std::vector<Timer::Armed*> mHeap;
  uint64_t mArmed = 0;  // timers armed so far, the order of the next one
  bool mDraining = false;
};

}  // namespace detail

Timer::Timer(event_base* base) : mBase(base) {}

Timer::~Timer() { Cancel(); }

bool Timer::Arm(uint32_t seconds, std::function<void()> callback) {
  return ArmMillis(static_cast<uint64_t>(seconds) * 1000, std::move(callback));
}

bool Timer::ArmMillis(uint64_t millis, std::function<void()> callback) {
  Cancel();
  auto armed = std::make_unique<Armed>();
  armed->callback = std::move(callback);
  armed->owner = this;
  if (auto manual = detail::Installed()) {
    armed->manual = std::make_unique<std::weak_ptr<detail::ManualClockCore>>(manual);
    armed->order = manual->Schedule(this, millis);
    mArmed = std::move(armed);
    return true;
  }
  if (mBase == nullptr) {
    LOG_ERROR("Timer::ArmMillis(%llu): no event base", static_cast<unsigned long long>(millis));
    return false;
  }
  detail::LoopTimers* loop = detail::LoopTimers::For(mBase);
  if (loop == nullptr) {
    LOG_ERROR("Timer::ArmMillis(%llu): unable to create timer event", static_cast<unsigned long long>(millis));
    return false;
  }
  if (!loop->Add(armed.get(), millis)) {
    loop->Remove(armed.get());
    return false;
  }
  mArmed = std::move(armed);
  return true;
}

void Timer::Cancel() {
  if (!mArmed) return;
  std::unique_ptr<Armed> armed = std::move(mArmed);
  if (armed->manual) {
    if (auto manual = armed->manual->lock()) manual->Unschedule(armed->order);
  } else if (auto* loop = detail::LoopTimers::Find(mBase)) {
    loop->Remove(armed.get());
  }
}

bool Timer::IsPending() const { return mArmed != nullptr; }

void Timer::Fire() {
  // The callback may re-arm this timer or destroy its owner (and this timer with it): the timer
  // is idle again before it runs, and nothing is touched afterwards.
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
