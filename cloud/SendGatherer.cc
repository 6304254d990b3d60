#include "cloud/SendGatherer.h"

#include <event2/event.h>

#include "core/Logger.h"

namespace velto {

SendGatherer::SendGatherer(event_base* base, size_t maxBytes) : mMaxBytes(maxBytes) {
  mTurnEnd = event_new(base, -1, 0, &SendGatherer::TurnEndCallback, this);
  mNextTurn = evtimer_new(base, &SendGatherer::NextTurnCallback, this);
  if (mTurnEnd == nullptr || mNextTurn == nullptr)
    LOG_ERROR("SendGatherer::SendGatherer(): unable to create events, every line is sent alone");
}

SendGatherer::~SendGatherer() {
  if (mTurnEnd != nullptr) event_free(mTurnEnd);
  if (mNextTurn != nullptr) event_free(mNextTurn);
}

void SendGatherer::Attach(Sink sink, BusyCheck busy) {
  Clear();
  mSink = std::move(sink);
  mBusy = std::move(busy);
}

int SendGatherer::Write(const std::string& text) {
  if (!mSink) return -1;
  // Without its events the gatherer could never send what it holds: every line goes alone.
  if (mTurnEnd == nullptr || mNextTurn == nullptr) return mSink(text);
  if (!mGathering && mGathered.empty() && !Busy()) {
    const int result = mSink(text);
    if (result >= 0) {
      mGathering = true;
      ScheduleTurnEnd();
    }
    return result;
  }
  mGathered += text;
  if (mGathered.size() >= mMaxBytes) {
    const int result = Flush();
    if (result < 0 && result != kNotTaken) return result;
  } else {
    ScheduleTurnEnd();
  }
  return static_cast<int>(text.size());
}

int SendGatherer::Flush() {
  if (mGathered.empty()) return 0;
  std::string text;
  text.swap(mGathered);
  mGathering = true;
  const int result = mSink ? mSink(text) : kNotTaken;
  // Refused whole: nothing of it left, so it may still go (or be taken back) later.
  if (result == kNotTaken) mGathered = std::move(text);
  return result;
}

std::string SendGatherer::TakeGathered() {
  std::string text;
  text.swap(mGathered);
  return text;
}

void SendGatherer::Drained() {
  if (!mGathered.empty()) ScheduleTurnEnd();
}

void SendGatherer::Clear() {
  mGathered.clear();
  mGathering = false;
  mTurnEndScheduled = false;
  if (mTurnEnd != nullptr) event_del(mTurnEnd);
  if (mNextTurn != nullptr) event_del(mNextTurn);
}

void SendGatherer::ScheduleTurnEnd() {
  if (mTurnEndScheduled) return;
  mTurnEndScheduled = true;
  // Activated now, it runs after every callback this loop turn has already lined up.
  event_active(mTurnEnd, 0, 1);
}

void SendGatherer::TurnEndCallback(int /*fd*/, short /*what*/, void* arg) {
  static_cast<SendGatherer*>(arg)->HandleTurnEnd();
}

void SendGatherer::NextTurnCallback(int /*fd*/, short /*what*/, void* arg) {
  // The turn after a flush: look again at its end whether the stream is still going.
  static_cast<SendGatherer*>(arg)->ScheduleTurnEnd();
}

void SendGatherer::HandleTurnEnd() {
  mTurnEndScheduled = false;
  if (mGathered.empty()) {
    mGathering = false;  // a turn passed without a line: the next one goes at once
    return;
  }
  if (Busy()) return;  // Drained() brings us back
  // The sink's failures are its own to report. A connection that refused the lines is gone:
  // they wait for their owner to take them back, without another try every turn.
  if (Flush() < 0) return;
  static const timeval kNextTurn{0, 0};
  event_add(mNextTurn, &kNextTurn);
}

}  // namespace velto
