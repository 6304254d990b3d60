#pragma once

struct event;
struct event_base;

// A libevent event on a descriptor, owned by its holder: destroying or resetting the holder frees
// the event, so nobody calls event_free by hand and no callback can reach a dead owner. Used on
// the thread that runs its base only.
namespace velto {

class SocketEvent {
 public:
  using Callback = void (*)(int fd, short what, void* arg);

  SocketEvent() = default;
  ~SocketEvent() { Reset(); }
  SocketEvent(const SocketEvent&) = delete;
  SocketEvent& operator=(const SocketEvent&) = delete;

  // Creates the event (freeing any earlier one); |what| is EV_READ or EV_WRITE, maybe with
  // EV_PERSIST. False when libevent refuses it.
  bool Assign(event_base* base, int fd, short what, Callback callback, void* arg);
  // Frees the event; the holder is empty afterwards.
  void Reset();
  bool IsSet() const { return mEvent != nullptr; }

  // Waits for readiness with no time-out. False when empty or libevent refuses.
  bool Add();
  void Delete();
  // Runs the callback on the next loop turn as if the descriptor were ready.
  void Activate();
  bool IsPending() const;

 private:
  event* mEvent = nullptr;
  short mWhat = 0;
};

}  // namespace velto
