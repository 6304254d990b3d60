#pragma once

#include <memory>
#include <vector>

#include "core/Status.h"

struct event_base;

// Tells the hub whether the internet is reachable. The platform implementation watches the
// network on a worker thread of its own and reports every change of its verdict to the
// watchers, always on the main loop. Start, Stop and the watcher list belong to the main loop
// thread; IsDeviceConnected may be read from any thread. Always owned by a shared_ptr.
namespace velto {

class Configuration;

class ConnectivityManager : public std::enable_shared_from_this<ConnectivityManager> {
 public:
  class IConnectivityWatcher {
   public:
    virtual ~IConnectivityWatcher() = default;
    // Main loop thread; called only when the verdict changed.
    virtual void OnConnectivityChange(bool connected) = 0;
  };

  // Creates the platform's monitor, not yet started. |base| (the main loop's) is not used: the
  // monitor runs its own loop on its worker thread.
  static std::shared_ptr<ConnectivityManager> Create(event_base* base, std::shared_ptr<Configuration>& configuration);

  virtual Status Start() = 0;
  // Must be called before the last reference is released while started.
  virtual Status Stop() = 0;
  virtual bool IsDeviceConnected() = 0;
  virtual ~ConnectivityManager() = default;

  // |watcher| is not owned: it must unregister before it dies. Main loop thread only.
  void RegisterConnectivityWatcher(IConnectivityWatcher* watcher);
  // Removes the first registration of |watcher|.
  void UnregisterConnectivityWatcher(IConnectivityWatcher* watcher);

 protected:
  // Any thread: queues the verdict for the watchers on the main loop.
  void NotifyWatchers(bool connected);

 private:
  class ConnectivityChangeTask;
  void RunWatchers(bool connected);

  std::vector<IConnectivityWatcher*> mConnectivityWatchers;
};

}  // namespace velto
