#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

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
  size_t SlotsInUse() const { return mCount[kInFlight] + mCount[kConnected]; }
  size_t ConnectedCount() const { return mCount[kConnected]; }
  size_t InFlightCount() const { return mCount[kInFlight]; }
  size_t WaitingCount() const { return mCount[kWaiting]; }
  // The attempts waiting because every slot is taken (or the radio said it has none free); 0
  // while they only wait for their turn at the radio.
  size_t WaitingForSlotCount() const { return mHeld || SlotsInUse() >= MaxSlots() ? WaitingCount() : 0; }
  bool IsHeld() const { return mHeld; }
  // The address of the (oldest) attempt in flight; empty when none.
  std::string InFlightAddress() const;
  bool IsWaiting(AttemptId id) const;

 private:
  enum Phase : uint8_t { kWaiting, kReporting, kInFlight, kConnected, kPhases };
  // One attempt through its whole life: waiting its turn, its outcome waiting to be delivered,
  // at the radio, and connected until the connection closes. A connection the radio made for
  // an attempt nobody wants any more has a record of its own while it is closed again.
  struct Record {
    explicit Record(event_base* base) : timer(base) {}
    AttemptId id = kNoAttempt;
    std::string address;
    Started started;
    Done done;
    Phase phase = kWaiting;
    Status report = Status::OK;  // what a kReporting record delivers
    bool wanted = true;          // false once its requester cancelled it
    bool cancelSent = false;
    bool startedOnce = false;
    // In flight: bounds the wait for the answer to a cancel. Connected and unwanted: bounds
    // the wait for the radio to confirm its close.
    Timer timer;
  };
  using Records = std::list<Record>;

  Records::iterator Find(AttemptId id);
  Records::iterator Find(const std::string& address, Phase phase);
  bool AddressBusy(const std::string& address) const;
  void SetPhase(Record& record, Phase phase);
  void Erase(Records::iterator it);
  size_t MaxSlots() const;
  bool Serialized() const;
  void StartNext();
  // Ends |it| with |status|, delivered to its requester from the loop.
  void ReportLater(Records::iterator it, Status status);
  void RunReports();
  // Sends the cancel of |it|; false when it could not leave.
  bool SendCancel(Records::iterator it);
  void HandleCancelGuard(AttemptId id);
  // Closes a connection that came up for an attempt nobody wants.
  void CloseUnwanted(const std::string& address);
  void HandleReleaseTimer(AttemptId id);
  void Hold();
  void Unhold();
  // The limits on the radio's answers, read from the configuration at each use.
  uint32_t CancelGuardSeconds() const;
  uint32_t ReleaseSeconds() const;

  event_base* mBase;
  std::shared_ptr<Configuration> mConfiguration;
  IBlueToothAdapter* mAdapter;
  AttemptId mNextId = 1;
  // Oldest first: the order requests wait in.
  Records mRecords;
  size_t mCount[kPhases] = {};
  // Set after a busy answer: nothing more is asked of the radio until a connection closes or
  // the hold ends.
  bool mHeld = false;
  Timer mHoldTimer;
  // One task delivers the outcomes decided inside a requester's call; it holds this weakly, so
  // an admission that is gone takes none.
  bool mReportQueued = false;
  std::shared_ptr<ConnectionAdmission*> mSelf;
};

}  // namespace velto
