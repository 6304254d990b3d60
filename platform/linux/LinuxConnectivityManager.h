#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/ConnectivityManager.h"
#include "core/Configuration.h"
#include "core/Timer.h"

struct event;

// The Linux connectivity monitor. A worker thread with its own event base listens to the
// kernel's routing socket for link and address changes and judges the internet reachable when
// a TCP connect to CONNECTIVITY_CHECK_HOST:CONNECTIVITY_CHECK_PORT completes within
// CONNECTIVITY_CHECK_TIME_LIMIT_SECONDS. While offline it checks again every second; while
// online only an interface change starts a check. Verdict changes reach the watchers as event
// tasks, so libevent's pthreads locking must be on before the main base is created.
//
// Start and Stop are called on the main thread. The main thread never touches the worker's
// base: Stop wakes the worker through an eventfd that both its loop and a running check watch,
// so a stop can't be lost however it interleaves with the worker. Stop never waits long for
// the worker: a check stuck in name resolution (which nothing can interrupt) is left to finish
// on its own, keeping the manager alive until then, and reports nothing.
namespace velto {

class LinuxConnectivityManager : public ConnectivityManager {
 public:
  explicit LinuxConnectivityManager(std::shared_ptr<Configuration> configuration);
  ~LinuxConnectivityManager() override;

  // BUSY (logged) while the worker of an earlier run, left behind by Stop, has not ended yet.
  Status Start() override;
  // Returns within kStopGraceMillis, whatever the worker is doing.
  Status Stop() override;
  bool IsDeviceConnected() override;

  // One connection check: resolves the check host and port and tries each address in turn.
  // Blocks the caller, at most the time limit per address. Ends early, judging offline, once
  // a stop is requested.
  bool CheckConnection();

  enum class ConnectResult { CONNECTED, FAILED, NO_SOCKET, STOPPED };
  // One non-blocking connect. A connect still pending after |limitMillis| has failed. Gives up
  // early (STOPPED) when |wakeFd| (-1: none) becomes readable. The socket is always closed.
  static ConnectResult ConnectWithin(int family, int type, int protocol, const sockaddr* address,
                                     socklen_t length, int limitMillis, int wakeFd);

  struct InterfaceChange {
    uint16_t type;   // RTM_NEWLINK, RTM_DELLINK, RTM_NEWADDR or RTM_DELADDR
    uint32_t flags;  // the interface flags of a link message, the address flags of an address message
  };
  // Picks the link and address changes out of one receive from the routing socket. A message
  // cut off by the end of the buffer still counts when its header arrived (link messages are
  // often larger than a page of buffer). A malformed header ends the walk: the changes before
  // it are kept and INVALID_PARAM is returned.
  static Status ParseNetlinkMessages(const unsigned char* data, size_t size, std::vector<InterfaceChange>& changes);

  static constexpr size_t kReceiveBufferSize = 8192;
  // How long Stop gives the worker to leave its loop before leaving it behind. A worker in its
  // loop or in a connect wait ends at once on the stop request; only a name lookup takes longer.
  static constexpr int kStopGraceMillis = 200;

 protected:
  // The worker thread's steps, split out so tests can play the worker thread on a base of
  // their own (with a ManualClock driving the check timer). Worker thread only.
  //
  // Watches |netlinkSocket| (skipped when -1) and the stop eventfd (when started) on |base|
  // and arms the first check for one second from now.
  Status SetUpWorker(event_base* base, int netlinkSocket);
  // Frees the events and the timer; the base and the socket stay with the caller.
  void TearDownWorker();
  // Read readiness on the routing socket.
  void HandleInterfaceChange();
  // After a failed receive: true when monitoring goes on (the caller re-adds the read event).
  bool HandleReceiveError(int error);
  void HandleInterfaceMessages(const unsigned char* data, size_t size);
  void HandleCheckTimerFire();
  bool IsCheckTimerPending() const;
  bool IsMonitoringInterfaces() const;

 private:
  // Told by the worker when it ends; a Stop that left it behind puts a reference to the manager
  // here, which the worker drops as its last act.
  struct WorkerExit {
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    std::shared_ptr<ConnectivityManager> keepAlive;
  };
  struct WorkerStart;

  static void* WorkerThreadMain(void* start);
  // Joins the worker that has ended (or is about to) and closes its eventfd.
  Status JoinWorker();
  void WorkerThread();
  // A check on an interface change (or lost changes), unless the check timer will make one.
  void CheckAfterInterfaceChange();
  void ArmCheckTimer();
  void ResumeInterfaceMonitoring();
  static void OnInterfaceEvent(int fd, short what, void* self);
  static void OnStopEvent(int fd, short what, void* self);

  event_base* mWorkerBase = nullptr;
  std::shared_ptr<Configuration> mConfiguration;
  int mNetlinkSocket = -1;
  std::atomic<bool> mConnected{false};
  event* mInterfaceEvent = nullptr;
  std::unique_ptr<Timer> mCheckTimer;
  pthread_t mWorkerThread{};
  bool mWorkerStarted = false;
  std::atomic<bool> mStopRequested{false};
  int mWakeFd = -1;
  event* mStopEvent = nullptr;
  std::shared_ptr<WorkerExit> mWorkerExit;
};

}  // namespace velto
