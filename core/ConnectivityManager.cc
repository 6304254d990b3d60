#include "core/ConnectivityManager.h"

#include <algorithm>

#include "core/EventTask.h"
#include "core/Logger.h"

namespace velto {

// Carries one verdict from the monitor's worker thread to the main loop; holds the manager so
// the watcher list outlives the queued task.
class ConnectivityManager::ConnectivityChangeTask : public IEventTask {
 public:
  ConnectivityChangeTask(std::shared_ptr<ConnectivityManager> manager, bool connected)
      : mManager(std::move(manager)), mConnected(connected) {}
  void Run() override { mManager->RunWatchers(mConnected); }

 private:
  std::shared_ptr<ConnectivityManager> mManager;
  bool mConnected;
};

void ConnectivityManager::RegisterConnectivityWatcher(IConnectivityWatcher* watcher) {
  mConnectivityWatchers.push_back(watcher);
}

void ConnectivityManager::UnregisterConnectivityWatcher(IConnectivityWatcher* watcher) {
  LOG_VERBOSE("ConnectivityManager::UnregisterConnectivityWatcher(): unregister watcher");
  auto it = std::find(mConnectivityWatchers.begin(), mConnectivityWatchers.end(), watcher);
  if (it != mConnectivityWatchers.end()) mConnectivityWatchers.erase(it);
}

void ConnectivityManager::NotifyWatchers(bool connected) {
  std::shared_ptr<ConnectivityManager> self = weak_from_this().lock();
  if (!self) {
    // Only a manager owned by a shared_ptr can hand itself to the main loop.
    LOG_ERROR("ConnectivityManager::NotifyWatchers(%s): manager not owned by a shared pointer",
              connected ? "true" : "false");
    return;
  }
  Status status = EventTask::AddTask(std::make_unique<ConnectivityChangeTask>(std::move(self), connected));
  if (status != Status::OK) {
    LOG_ERROR("ConnectivityManager::NotifyWatchers(%s): unable to add event task status=%s",
              connected ? "true" : "false", StatusToString(status));
  }
}

void ConnectivityManager::RunWatchers(bool connected) {
  LOG_DEBUG("ConnectivityManager::NotifyWatchers(%s)", connected ? "true" : "false");
  // A watcher may register or unregister watchers (itself included) from its callback: walk a
  // copy, and skip any watcher that has left the list meanwhile, as it may be gone.
  const std::vector<IConnectivityWatcher*> snapshot = mConnectivityWatchers;
  for (IConnectivityWatcher* watcher : snapshot) {
    if (std::find(mConnectivityWatchers.begin(), mConnectivityWatchers.end(), watcher) == mConnectivityWatchers.end())
      continue;
    watcher->OnConnectivityChange(connected);
  }
}

}  // namespace velto
