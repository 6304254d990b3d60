#include "core/EventTask.h"

#include <event2/event.h>

#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/Logger.h"

namespace velto {
namespace {

// One lock covers the stopped flag, the base pointer and the queued set, so a task can never
// be queued on a base that is being freed.
std::mutex gMutex;
event_base* gBase = nullptr;
const timeval* gZeroSeconds = nullptr;
bool gStopped = true;
std::unordered_set<IEventTask*> gQueued;

}  // namespace

void EventTask::Initialize(event_base* base) {
  std::lock_guard<std::mutex> lock(gMutex);
  gBase = base;
  timeval zero{0, 0};
  gZeroSeconds = event_base_init_common_timeout(base, &zero);
}

void EventTask::Start() {
  LOG_INFO("EventTask::Start()");
  std::lock_guard<std::mutex> lock(gMutex);
  gStopped = false;
}

void EventTask::Stop() {
  LOG_INFO("EventTask::Stop()");
  std::lock_guard<std::mutex> lock(gMutex);
  gStopped = true;
}

void EventTask::FreeBase() {
  std::unordered_set<IEventTask*> orphans;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gStopped = true;
    orphans.swap(gQueued);
  }
  // Destroyed outside the lock: a task's destructor may release components that try to queue
  // more work (refused now) or free events on the still-living base.
  for (IEventTask* task : orphans) delete task;

  std::lock_guard<std::mutex> lock(gMutex);
  if (gBase != nullptr) event_base_free(gBase);
  gBase = nullptr;
  gZeroSeconds = nullptr;
}

Status EventTask::AddTask(IEventTask* task) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gStopped || gBase == nullptr) return Status::SHUTDOWN;
  LOG_TRACE("EventTask::AddTask(): %p", static_cast<void*>(task));
  if (event_base_once(gBase, -1, EV_TIMEOUT, &EventTask::TaskFired, task, gZeroSeconds) != 0) {
    return Status::FAIL;
  }
  gQueued.insert(task);
  return Status::OK;
}

Status EventTask::AddTask(std::unique_ptr<IEventTask> task) {
  Status status = AddTask(task.get());
  if (status == Status::OK) task.release();
  return status;
}

size_t EventTask::PendingCount() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gQueued.size();
}

void EventTask::RunPending() {
  event_base* base = Base();
  if (base != nullptr) event_base_loop(base, EVLOOP_NONBLOCK);
}

event_base* EventTask::Base() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gBase;
}

void EventTask::TaskFired(int /*fd*/, short /*what*/, void* arg) {
  auto* task = static_cast<IEventTask*>(arg);
  {
    std::lock_guard<std::mutex> lock(gMutex);
    // Already destroyed by FreeBase: libevent may still hold the one-shot event.
    if (gQueued.erase(task) == 0) return;
  }
  LOG_TRACE("EventTask::TaskFired(): %p", arg);
  task->Run();
  delete task;
}

}  // namespace velto
