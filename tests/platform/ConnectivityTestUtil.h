#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/ConnectivityManager.h"

namespace velto {
namespace testing {

// Runs Stop on another thread and waits for it with a generous safety deadline: a lost stop
// request would hang the test forever instead of failing it.
inline Status StopWithin(ConnectivityManager& manager, std::chrono::seconds safety = std::chrono::seconds(60)) {
  std::promise<Status> done;
  std::future<Status> result = done.get_future();
  std::thread stopper([&] { done.set_value(manager.Stop()); });
  if (result.wait_for(safety) != std::future_status::ready) {
    std::fprintf(stderr, "LinuxConnectivityManager::Stop() did not return: the stop request was lost\n");
    std::abort();
  }
  stopper.join();
  return result.get();
}

}  // namespace testing
}  // namespace velto
