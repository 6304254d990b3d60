#pragma once

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/NameResolver.h"

// A name resolver that hangs, as one whose DNS server has gone silent does: the first |hangs|
// lookups block until Release() (or a safety time-out, so a broken test ends), then resolve
// |realHost| (the asked host when empty). Later lookups resolve at once. Installed for its
// lifetime; the state a blocked worker uses is shared, so the worker may outlive this object.
namespace velto {
namespace testing {

class HangingResolver {
 public:
  explicit HangingResolver(int hangs = 1, std::string realHost = std::string(),
                           std::chrono::seconds safety = std::chrono::seconds(30))
      : mState(std::make_shared<State>()),
        mScoped([state = mState, hangs, realHost, safety](const char* host, const char* service,
                                                          const addrinfo* hints, addrinfo** result) {
          {
            std::unique_lock<std::mutex> lock(state->mutex);
            ++state->entered;
            state->changed.notify_all();
            if (state->entered <= hangs)
              state->changed.wait_for(lock, safety, [&] { return state->released; });
          }
          const int status = getaddrinfo(realHost.empty() ? host : realHost.c_str(), service, hints, result);
          std::lock_guard<std::mutex> lock(state->mutex);
          ++state->returned;
          state->changed.notify_all();
          return status;
        }) {}
  ~HangingResolver() { Release(); }
  HangingResolver(const HangingResolver&) = delete;
  HangingResolver& operator=(const HangingResolver&) = delete;

  void Release() {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->released = true;
    mState->changed.notify_all();
  }
  int Entered() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->entered;
  }
  // Waits (safety-bounded) until |count| lookups have returned.
  bool WaitReturned(int count, std::chrono::seconds safety = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mState->mutex);
    return mState->changed.wait_for(lock, safety, [&] { return mState->returned >= count; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int entered = 0;
    int returned = 0;
  };
  std::shared_ptr<State> mState;
  ScopedResolver mScoped;
};

}  // namespace testing
}  // namespace velto
