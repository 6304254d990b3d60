/*
 * Wraps one libevent event so that calls on an empty holder do nothing or return false.
 */
#include "cloud/SocketEvent.h"

#include <event2/event.h>

namespace velto {

bool SocketEvent::Assign(event_base* base, int fd, short what, Callback callback, void* arg) {
  // Without this the earlier event would leak, as the pointer is overwritten next.
  Reset();
  mEvent = event_new(base, fd, what, callback, arg);
  mWhat = what;
  return mEvent != nullptr;
}

void SocketEvent::Reset() {
  if (mEvent == nullptr) return;
  event_free(mEvent);
  mEvent = nullptr;
}

bool SocketEvent::Add() { return mEvent != nullptr && event_add(mEvent, nullptr) == 0; }

void SocketEvent::Delete() {
  if (mEvent != nullptr) event_del(mEvent);
}

// EV_PERSIST is masked out, so the callback is given only readiness flags.
void SocketEvent::Activate() {
  if (mEvent != nullptr) event_active(mEvent, mWhat & (EV_READ | EV_WRITE), 1);
}

bool SocketEvent::IsPending() const {
  return mEvent != nullptr && event_pending(mEvent, mWhat & (EV_READ | EV_WRITE), nullptr) != 0;
}

}  // namespace velto
