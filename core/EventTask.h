#pragma once

#include <memory>
#include <string>

#include "core/Status.h"

struct event_base;

// One-shot work items run on the main loop. AddTask is the one door between threads: a worker
// packs copies and shared pointers into a task and queues it; the loop runs it once and
// destroys it.
namespace velto {

class IEventTask {
 public:
  virtual ~IEventTask() = default;
  virtual void Run() = 0;
};

class PeripheralManager;

// Base of the peripheral manager's tasks: keeps the manager alive while the task is queued.
class CommonTaskBase : public IEventTask {
 public:
  CommonTaskBase(std::shared_ptr<PeripheralManager> manager, std::string address)
      : mPeripheralManager(std::move(manager)), mAddress(std::move(address)) {}

 protected:
  std::shared_ptr<PeripheralManager> mPeripheralManager;
  std::string mAddress;
};

class EventTask {
 public:
  // Binds the queue to the main loop's base. Tasks are refused until Start().
  static void Initialize(event_base* base);
  static void Start();
  // Refuses further tasks. Tasks already queued stay queued until FreeBase().
  static void Stop();
  // Stops, destroys every task still queued without running it, then frees the base bound by
  // Initialize. Safe against AddTask racing from other threads.
  static void FreeBase();

  // Callable from any thread. OK: the loop owns the task now. SHUTDOWN (stopped) or FAIL
  // (libevent refused): the task was not queued and the caller still owns it.
  [[nodiscard]] static Status AddTask(IEventTask* task);

  // Convenience for the common pattern: queues |task| or destroys it, returning the status.
  [[nodiscard]] static Status AddTask(std::unique_ptr<IEventTask> task);

  // Tasks queued and not yet run.
  static size_t PendingCount();
  // Runs what is ready on the base without waiting (tests drive the loop with this).
  static void RunPending();

  static event_base* Base();

  static void TaskFired(int fd, short what, void* task);
};

}  // namespace velto
