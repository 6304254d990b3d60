#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// A stop request that any thread may raise and that blocking work watches: the association flow
// before the main loop exists checks it between steps, and its pauses end as soon as it is
// raised. Thread-safe.
namespace velto {

class StopFlag {
 public:
  void Raise() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mRaised = true;
    }
    mWake.notify_all();
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mRaised = false;
  }

  bool IsRaised() const { return mRaised.load(); }

  // Waits up to |duration|; true when the flag is raised (before or during the wait).
  bool WaitFor(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mWake.wait_for(lock, duration, [this] { return mRaised.load(); });
  }

 private:
  std::atomic<bool> mRaised{false};
  std::mutex mMutex;
  std::condition_variable mWake;
};

}  // namespace velto
