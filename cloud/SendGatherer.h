#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct event;
struct event_base;

// Gathers the outgoing lines of a stream so that a burst leaves as one send (one deflate flush,
// one TLS record) while a lone line still leaves at once.
//
// - Idle (nothing sent in this loop turn or the one before, the connection holds nothing
//   unsent): a line goes to the sink at once.
// - After a send, the lines written in the same loop turn are gathered and leave together at the
//   end of that turn; a turn that ends with a flush keeps the next turn gathering as well, so a
//   steady stream leaves as one send per turn. A turn that ends with nothing gathered returns
//   to idle.
// - While the connection holds bytes it could not write yet (busy), lines are gathered and wait
//   for Drained(): they then leave together instead of as one record each behind the others.
// - Gathered text never exceeds |maxBytes| plus one line: reaching it sends at once.
//
// - Gathered text the sink refuses without taking any of it (kNotTaken: the connection is gone)
//   stays gathered, so that its owner can take it back (TakeGathered) and send it on a later
//   connection; text the sink may have taken in part (another negative result) is given up, so
//   that no line can reach the peer twice.
//
// Nothing waits for a timer: the end of a turn is an event activated within the turn, and the
// next-turn marker only decides whether the next lone line goes at once. Main loop thread only.
namespace velto {

class SendGatherer {
 public:
  // The sink's answer for text of which nothing reached the connection.
  static constexpr int kNotTaken = -1;
  // Hands text to the connection: >= 0 taken (or queued by it), kNotTaken refused whole, any
  // other negative value failed after the connection may have taken part of it.
  using Sink = std::function<int(const std::string& text)>;
  // True while the connection holds bytes it has not written yet.
  using BusyCheck = std::function<bool()>;

  SendGatherer(event_base* base, size_t maxBytes);
  ~SendGatherer();
  SendGatherer(const SendGatherer&) = delete;
  SendGatherer& operator=(const SendGatherer&) = delete;

  // The connection to write to; forgets anything gathered for an earlier one.
  void Attach(Sink sink, BusyCheck busy);

  // Sends |text| now or gathers it (see above). The sink's result when it was sent now, the
  // length of |text| when it was gathered (also when reaching the cap forced a send that the
  // sink refused whole: the text stays gathered), or the failed sink's result when that forced
  // send failed otherwise.
  int Write(const std::string& text);
  // Sends whatever is gathered now: the sink's result, 0 when nothing was gathered.
  int Flush();
  // Removes and returns the gathered text (lines the connection never took).
  std::string TakeGathered();
  // The connection has written everything it held: gathered lines may go.
  void Drained();
  // Drops what is gathered (the connection is gone) and returns to idle.
  void Clear();

  size_t GatheredBytes() const { return mGathered.size(); }
  // True from a send until a loop turn ends without anything gathered.
  bool IsGathering() const { return mGathering; }

 private:
  static void TurnEndCallback(int fd, short what, void* arg);
  static void NextTurnCallback(int fd, short what, void* arg);
  void ScheduleTurnEnd();
  void HandleTurnEnd();
  bool Busy() const { return mBusy && mBusy(); }

  const size_t mMaxBytes;
  Sink mSink;
  BusyCheck mBusy;
  std::string mGathered;
  bool mGathering = false;
  bool mTurnEndScheduled = false;
  event* mTurnEnd = nullptr;
  event* mNextTurn = nullptr;
};

}  // namespace velto
