#pragma once

#include <pthread.h>

#include <functional>

// Turns SIGINT and SIGTERM into a stop request for the executable. Stopping the hub is not
// async-signal-safe, so the two signals are blocked in every thread and taken by one watcher
// thread with sigwait(), which calls |onStop| as ordinary code.
namespace velto {
namespace app {

class StopSignalWatcher {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, and therefore in every thread started
  // after it, and starts the watcher. Create it on the main thread before the hub starts any
  // thread of its own. |onStop| runs on the watcher thread, once per signal.
  explicit StopSignalWatcher(std::function<void()> onStop);
  // Ends the watcher thread and restores the calling thread's signal mask.
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  bool Started() const { return mStarted; }

  // True once a stop signal has arrived in this process (stays true).
  static bool StopRequested();
  // Tests only: forgets earlier stop signals, so each test of one program starts clean.
  static void ClearStopRequested();

 private:
  static void* ThreadMain(void* self);

  std::function<void()> mOnStop;
  sigset_t mPreviousMask;
  pthread_t mThread{};
  bool mStarted = false;
};

}  // namespace app
}  // namespace velto
