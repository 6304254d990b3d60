#pragma once

#include <event2/event.h>
#include <event2/thread.h>

#include <chrono>
#include <functional>

#include "core/EventTask.h"

// A main loop for tests: a fresh libevent base bound to the event-task queue, torn down with
// every task still queued. RunUntil() pumps it until a condition holds; the deadline is a
// safety net for a broken test, never a timing guess.
namespace velto {
namespace testing {

class MainLoop {
 public:
  MainLoop() {
    static const bool threaded = (evthread_use_pthreads() == 0);
    (void)threaded;
    mBase = event_base_new();
    EventTask::Initialize(mBase);
    EventTask::Start();
  }
  ~MainLoop() {
    EventTask::Stop();
    EventTask::FreeBase();  // frees mBase
  }
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  event_base* base() const { return mBase; }

  // Runs the loop until |done| returns true; false when the safety deadline passed first.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds safety = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + safety;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Wake at least every 10 ms to re-test |done| (conditions can change on other threads).
      timeval slice{0, 10000};
      event_base_loopexit(mBase, &slice);
      event_base_loop(mBase, EVLOOP_ONCE);
    }
    return true;
  }

  // Runs what is ready now without waiting.
  void RunPending() { event_base_loop(mBase, EVLOOP_NONBLOCK); }

 private:
  event_base* mBase = nullptr;
};

}  // namespace testing
}  // namespace velto
