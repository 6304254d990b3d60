#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Status.h"
#include "core/Timer.h"

struct event_base;

// The one place that decides which connection attempts reach the radio: the slots in use
// (never more than the adapter's maximum), the attempts in flight (one at a time when the
// adapter serialises them) and the one queue of attempts waiting for their turn.
//
// Each attempt has an id and ends exactly once. Its requester hears the outcome through |done|
// (OK: connected, the slot is the requester's until the connection closes or is released;
// anything else: not connected, the slot is free again), unless it cancelled the attempt first:
// a cancelled attempt is the admission's alone from then on. It leaves the queue at once, or
// the radio is asked to cancel it; an answer that comes for it later is not passed on, and a
// connection that comes up for it anyway is closed again. Every step the radio might never
// answer has a time limit, so no slot stays taken for ever.
//
// Each device has at most one attempt, so the queue is bounded by the manager's device table.
//
// Owned by the PeripheralManager; |adapter| is the manager's and outlives the admission.
// Main loop thread only.
namespace velto {

class Configuration;
class IBlueToothAdapter;

class ConnectionAdmission {
 public:
  using AttemptId = uint64_t;
  static constexpr AttemptId kNoAttempt = 0;
  // How long a daemon that answered "busy" is left alone when no connection closes meanwhile.
  static constexpr uint32_t kBusyHoldSeconds = 5;

  // |started| runs once, when the attempt first goes to the radio; |done| once with the outcome.
  // Neither runs after Cancel(id).
  using Started = std::function<void(AttemptId)>;
  using Done = std::function<void(AttemptId, Status)>;

  // What a closed connection meant to the admission.
  enum class Closed { kOwned, kUnwanted, kUnknown };

  ConnectionAdmission(event_base* base, std::shared_ptr<Configuration> configuration, IBlueToothAdapter* adapter);
  ~ConnectionAdmission();
  ConnectionAdmission(const ConnectionAdmission&) = delete;
  ConnectionAdmission& operator=(const ConnectionAdmission&) = delete;

  // Queues an attempt for |address| and starts it when its turn comes. A radio that refuses
  // to send the request is reported through |done| (NOT_CONNECTED: the link can't carry it)
  // from the loop, never from inside this call.
  AttemptId Request(const std::string& address, Started started, Done done);
  // The requester no longer wants attempt |id|; nothing more is heard of it.
  void Cancel(AttemptId id);
  // Attempt |id| took too long: it is cancelled at the radio, and the requester still hears how
  // it ended (CANCELLED, or the connection if the radio made it first).
  void TimeOut(AttemptId id);

  // The radio's answer for |address|: OK connected, BUSY try later, CANCELLED the answer to a
  // cancel, anything else failed.
  void OnConnectResult(const std::string& address, Status status);
  // The connection of |address| closed: its slot is free.
  Closed OnDisconnected(const std::string& address);
  // The owner of |address|'s connection gave up waiting for the radio to confirm its close:
  // the slot is freed and the radio forgets the connection.
  void Release(const std::string& address);
  // The radio link is gone: nothing is outstanding any more. Requesters are not told; each
  // hears of the link itself.
  void LinkDown();

  // For diagnostics and tests.
  size_t SlotsInUse() const { return mInFlight.size() + mSlots.size(); }
  size_t ConnectedCount() const { return mSlots.size(); }
  size_t InFlightCount() const { return mInFlight.size(); }
  size_t WaitingCount() const { return mWaiting.size(); }
  bool IsHeld() const { return mHeld; }
  // The address of the (first) attempt in flight; empty when none.
  std::string InFlightAddress() const;
  bool IsWaiting(AttemptId id) const;

 private:
  struct Attempt {
    AttemptId id = kNoAttempt;
    std::string address;
    Started started;
    Done done;
    bool startedOnce = false;
  };
  // An attempt the radio is working on.
  struct InFlight {
    Attempt attempt;
    bool wanted = true;
    bool cancelSent = false;
    // Bounds the wait for the answer to a cancel.
    std::unique_ptr<Timer> guard;
  };
  // A connection that is up (owned by its requester) or being closed because nobody wants it.
  struct Slot {
    AttemptId id = kNoAttempt;
    bool owned = true;
    // Bounds the wait for the radio to confirm closing an unwanted connection.
    std::unique_ptr<Timer> release;
  };

  std::vector<InFlight>::iterator FindInFlight(const std::string& address);
  bool AddressBusy(const std::string& address) const;
  size_t MaxSlots() const;
  bool Serialized() const;
  void StartNext();
  // Closes a connection that came up for an attempt nobody wants.
  void CloseUnwanted(const std::string& address, AttemptId id);
  void EndInFlight(std::vector<InFlight>::iterator it);
  // Sends the cancel of |it|; false when it could not leave (the attempt is then over).
  bool SendCancel(std::vector<InFlight>::iterator it);
  void Hold();
  void Unhold();
  void ReportLater(Attempt attempt, Status status);
  void RunReports();
  // The limits on the radio's answers, read from the configuration at each use.
  uint32_t CancelGuardSeconds() const;
  uint32_t ReleaseSeconds() const;

  event_base* mBase;
  std::shared_ptr<Configuration> mConfiguration;
  IBlueToothAdapter* mAdapter;
  AttemptId mNextId = 1;
  std::deque<Attempt> mWaiting;
  std::vector<InFlight> mInFlight;
  std::map<std::string, Slot> mSlots;
  // Set after a busy answer: nothing more is asked of the radio until a connection closes or
  // the hold ends.
  bool mHeld = false;
  Timer mHoldTimer;
  // Outcomes decided inside a requester's call, delivered from the loop by one queued task.
  std::deque<std::pair<Attempt, Status>> mReports;
  bool mReportQueued = false;
  // The queued task holds this weakly: an admission that is gone takes no report.
  std::shared_ptr<ConnectionAdmission*> mSelf;
};

}  // namespace velto
