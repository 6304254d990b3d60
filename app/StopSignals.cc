#include "app/StopSignals.h"

#include <csignal>
#include <cstdio>

#include <atomic>

namespace velto {
namespace app {

namespace {

std::atomic<bool> sStopRequested{false};
// Set before the destructor wakes the watcher, so the wake-up is not taken for a stop.
std::atomic<bool> sWatcherEnding{false};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignalWatcher::StopSignalWatcher(std::function<void()> onStop) : mOnStop(std::move(onStop)) {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, &mPreviousMask);
  sWatcherEnding = false;
  const int error = pthread_create(&mThread, nullptr, &StopSignalWatcher::ThreadMain, this);
  if (error != 0) {
    // Without the watcher the signals keep their default effect, which still ends the process.
    fprintf(stderr, "StopSignalWatcher(): unable to start the signal thread (%d)\n", error);
    pthread_sigmask(SIG_SETMASK, &mPreviousMask, nullptr);
    return;
  }
  mStarted = true;
}

StopSignalWatcher::~StopSignalWatcher() {
  if (!mStarted) return;
  sWatcherEnding = true;
  pthread_kill(mThread, SIGTERM);
  pthread_join(mThread, nullptr);
  pthread_sigmask(SIG_SETMASK, &mPreviousMask, nullptr);
}

bool StopSignalWatcher::StopRequested() { return sStopRequested.load(); }

void StopSignalWatcher::ClearStopRequested() { sStopRequested = false; }

void* StopSignalWatcher::ThreadMain(void* self) {
  auto* watcher = static_cast<StopSignalWatcher*>(self);
  const sigset_t set = StopSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (sWatcherEnding) return nullptr;
    sStopRequested = true;
    if (watcher->mOnStop) watcher->mOnStop();
  }
}

}  // namespace app
}  // namespace velto
