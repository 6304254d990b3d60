/*
 * Decides which connection attempts reach the radio and follows each one until its slot is free
 * again. Request appends a waiting record, and StartNext hands waiting records to the adapter as
 * slots free up. The radio's answers and the timers then advance or erase the record. Outcomes
 * decided without an answer from the radio, such as a refused request, normally go through
 * ReportLater and RunReports, so that requesters hear of them from the loop. The counts per phase
 * decide whether a slot is free, so they must match the list at each step.
 */
#include "peripherals/ConnectionAdmission.h"

#include <algorithm>
#include <utility>

#include "core/Configuration.h"
#include "core/EventTask.h"
#include "core/Logger.h"
#include "peripherals/IBlueToothAdapter.h"
#include "peripherals/Settings.h"

namespace velto {

namespace {

class ReportTask : public IEventTask {
 public:
  explicit ReportTask(std::weak_ptr<ConnectionAdmission*> admission, void (*run)(ConnectionAdmission&))
      : mAdmission(std::move(admission)), mRun(run) {}
  void Run() override {
    if (auto admission = mAdmission.lock()) mRun(**admission);
  }

 private:
  std::weak_ptr<ConnectionAdmission*> mAdmission;
  void (*mRun)(ConnectionAdmission&);
};

}  // namespace

ConnectionAdmission::ConnectionAdmission(event_base* base, std::shared_ptr<Configuration> configuration,
                                         IBlueToothAdapter* adapter)
    : mBase(base),
      mConfiguration(std::move(configuration)),
      mAdapter(adapter),
      mHoldTimer(base),
      mSelf(std::make_shared<ConnectionAdmission*>(this)) {}

ConnectionAdmission::~ConnectionAdmission() = default;

uint32_t ConnectionAdmission::CancelGuardSeconds() const {
  return mConfiguration ? Settings::ReadUnsigned(*mConfiguration, ConfigName::PERIPHERAL_MAX_CONNECT_TIME_SECONDS, 10)
                        : 10;
}

uint32_t ConnectionAdmission::ReleaseSeconds() const {
  return mConfiguration
             ? Settings::ReadUnsigned(*mConfiguration, ConfigName::PERIPHERAL_MAX_DISCONNECT_TIME_SECONDS, 10)
             : 10;
}

size_t ConnectionAdmission::MaxSlots() const { return mAdapter ? mAdapter->MaxNumberOfSimultaneousConnections() : 0; }

bool ConnectionAdmission::Serialized() const { return mAdapter && mAdapter->SerializeConnectionOperations(); }

// ---- records -------------------------------------------------------------------------------------

ConnectionAdmission::Records::iterator ConnectionAdmission::Find(AttemptId id) {
  return std::find_if(mRecords.begin(), mRecords.end(), [id](const Record& r) { return r.id == id; });
}

// One address can have several records, such as an attempt in flight and an unwanted connection
// being closed, so the phase is part of the search.
ConnectionAdmission::Records::iterator ConnectionAdmission::Find(const std::string& address, Phase phase) {
  return std::find_if(mRecords.begin(), mRecords.end(),
                      [&](const Record& r) { return r.phase == phase && r.address == address; });
}

// Waiting and reporting records don't make a device busy, as they hold no slot. A connection being
// closed does, which keeps a new attempt for that device queued until the close is confirmed or
// its time limit ends.
bool ConnectionAdmission::AddressBusy(const std::string& address) const {
  return std::any_of(mRecords.begin(), mRecords.end(), [&](const Record& r) {
    return (r.phase == kInFlight || r.phase == kConnected) && r.address == address;
  });
}

void ConnectionAdmission::SetPhase(Record& record, Phase phase) {
  --mCount[record.phase];
  ++mCount[phase];
  record.phase = phase;
}

void ConnectionAdmission::Erase(Records::iterator it) {
  --mCount[it->phase];
  mRecords.erase(it);
}

std::string ConnectionAdmission::InFlightAddress() const {
  auto it = std::find_if(mRecords.begin(), mRecords.end(), [](const Record& r) { return r.phase == kInFlight; });
  return it == mRecords.end() ? std::string() : it->address;
}

bool ConnectionAdmission::IsWaiting(AttemptId id) const {
  return std::any_of(mRecords.begin(), mRecords.end(),
                     [id](const Record& r) { return r.id == id && r.phase == kWaiting; });
}

// ---- requests ------------------------------------------------------------------------------------

ConnectionAdmission::AttemptId ConnectionAdmission::Request(const std::string& address, Started started, Done done) {
  Record& record = mRecords.emplace_back(mBase);
  ++mCount[kWaiting];
  record.id = mNextId++;
  record.address = address;
  record.started = std::move(started);
  record.done = std::move(done);
  // Copied before StartNext, because the record may be gone when that returns: |started| can
  // cancel the attempt.
  const AttemptId id = record.id;
  StartNext();
  if (IsWaiting(id)) {
    if (SlotsInUse() >= MaxSlots()) {
      LOG_INFO("PeripheralManager::Connect(%s): added connection request for device to waiting queue, size = %d",
               address.c_str(), static_cast<int>(WaitingCount()));
    } else {
      LOG_INFO("PeripheralManager::Connect(%s): serializing connections, added connection request for device to "
               "waiting queue, size = %d",
               address.c_str(), static_cast<int>(WaitingCount()));
    }
  }
  return id;
}

// A waiting or reporting attempt holds no slot, so it is just erased and its |done| goes with it.
// One in flight keeps its slot until the radio answers the cancel or the guard ends it, unless the
// cancel can't be sent.
void ConnectionAdmission::Cancel(AttemptId id) {
  if (id == kNoAttempt) return;
  auto it = Find(id);
  if (it == mRecords.end()) return;
  switch (it->phase) {
    case kWaiting:
    case kReporting:
      LOG_DEBUG("ConnectionAdmission::Cancel(%s): attempt %llu left the queue", it->address.c_str(),
                static_cast<unsigned long long>(id));
      Erase(it);
      return;
    case kInFlight:
      if (!it->wanted) return;
      it->wanted = false;
      LOG_DEBUG("ConnectionAdmission::Cancel(%s): attempt %llu in flight, cancelling it", it->address.c_str(),
                static_cast<unsigned long long>(id));
      // TimeOut has already asked the radio to cancel; clearing |wanted| is enough, and the guard
      // armed then still bounds the wait.
      if (it->cancelSent) return;
      if (!SendCancel(it)) {
        Erase(it);
        StartNext();
      }
      return;
    default:
      return;  // a connection is closed by its owner, not cancelled
  }
}

// |wanted| stays true, unlike in Cancel, so the outcome still reaches |done|. A waiting attempt
// has nothing at the radio and is reported CANCELLED from the loop. A second call while the cancel
// is outstanding changes nothing, so it doesn't extend the guard.
void ConnectionAdmission::TimeOut(AttemptId id) {
  if (id == kNoAttempt) return;
  auto it = Find(id);
  if (it == mRecords.end() || !it->wanted) return;
  if (it->phase == kWaiting) {
    ReportLater(it, Status::CANCELLED);
    return;
  }
  if (it->phase != kInFlight || it->cancelSent) return;
  if (!SendCancel(it)) {
    ReportLater(it, Status::CANCELLED);
    StartNext();
  }
}

bool ConnectionAdmission::SendCancel(Records::iterator it) {
  if (!mAdapter || !mAdapter->CancelConnect(it->address)) {
    // The cancel can't leave: the link is gone or refuses, and with it the attempt.
    LOG_ERROR("PeripheralManager::CancelConnect(%s): error cancelling connect", it->address.c_str());
    return false;
  }
  it->cancelSent = true;
  it->timer.Arm(CancelGuardSeconds(), [this, id = it->id] { HandleCancelGuard(id); });
  return true;
}

void ConnectionAdmission::HandleCancelGuard(AttemptId id) {
  auto it = Find(id);
  if (it == mRecords.end() || it->phase != kInFlight) return;
  LOG_WARNING("ConnectionAdmission::HandleCancelGuard(%s): no answer to the cancel in %u seconds, attempt ended",
              it->address.c_str(), CancelGuardSeconds());
  // |done| is moved out before Erase destroys the record. A cancelled attempt gets an empty one,
  // so its requester hears nothing.
  Done done = it->wanted ? std::move(it->done) : Done();
  Erase(it);
  StartNext();
  if (done) done(id, Status::CANCELLED);
}

// ---- starting attempts -------------------------------------------------------------------------------

void ConnectionAdmission::StartNext() {
  // Searched afresh after each start: a requester's |started| may change the records.
  for (bool started = true; started;) {
    started = false;
    // Checked again before each start, because a start takes a slot: with 3 slots, 2 in use and 4
    // requests waiting, one attempt starts and the next pass returns here.
    if (mHeld || SlotsInUse() >= MaxSlots() || (Serialized() && InFlightCount() > 0)) return;
    // The oldest request whose device has nothing else outstanding at the radio.
    for (auto it = mRecords.begin(); it != mRecords.end(); ++it) {
      // A busy device is passed over and does not block the queue: with A connected and requests
      // for A and then B waiting, B starts.
      if (it->phase != kWaiting || AddressBusy(it->address)) continue;
      LOG_INFO("PeripheralManager::ProcessNextWaitingConnection(%s): starting connection for waiting device %s, "
               "size = %d",
               it->address.c_str(), it->address.c_str(), static_cast<int>(WaitingCount() - 1));
      if (!mAdapter || !mAdapter->Connect(it->address)) {
        LOG_ERROR("ProcessNextWaitingConnection(%s): error starting connection for waiting device %s",
                  it->address.c_str(), it->address.c_str());
        // The refused record leaves kWaiting, so the next pass can't pick it again and the loop
        // comes to an end. If no task can be queued, ReportLater delivers at once and erases the
        // record, so |it| is not used after this.
        ReportLater(it, Status::NOT_CONNECTED);
        started = true;
        break;
      }
      SetPhase(*it, kInFlight);
      // An attempt answered busy returns to the queue and passes here again; |startedOnce| keeps
      // |started| from running a second time.
      const bool first = !it->startedOnce;
      it->startedOnce = true;
      if (first && it->started) {
        // Called through a copy, because |started| may cancel the attempt, which can erase the
        // record and destroy the stored function while it runs.
        const Started call = it->started;
        call(it->id);
      }
      started = true;
      break;
    }
  }
}

// ---- answers of the radio ------------------------------------------------------------------------------

void ConnectionAdmission::OnConnectResult(const std::string& address, Status status) {
  // Only an attempt in flight can own this answer. A connection that comes up after the guard
  // ended its attempt finds none, and is closed unless the address already has a connected record.
  auto it = Find(address, kInFlight);
  if (it == mRecords.end()) {
    if (status == Status::OK) {
      LOG_WARNING("ConnectionAdmission::OnConnectResult(%s): connected, but no attempt is in flight; disconnecting",
                  address.c_str());
      CloseUnwanted(address);
    } else {
      LOG_DEBUG("ConnectionAdmission::OnConnectResult(%s): status=%s for no attempt in flight, ignored",
                address.c_str(), StatusToString(status));
    }
    return;
  }
  if (!it->wanted) {
    // Cancelled: the attempt ends with the answer to the cancel (or its time limit); whatever
    // else the radio says of it changes nothing, but a connection it made is closed again.
    if (status == Status::CANCELLED || !it->cancelSent) {
      Erase(it);
      StartNext();
    } else if (status == Status::OK) {
      // The record in flight stays, as the answer to the cancel is still due. The connection being
      // closed gets its own record, so this address can take two slots until one of them ends.
      CloseUnwanted(address);
    }
    return;
  }
  if (status == Status::CANCELLED && !it->cancelSent) {
    // No cancel was asked for this attempt: an answer to an earlier one.
    LOG_DEBUG("ConnectionAdmission::OnConnectResult(%s): cancel answer for an attempt not cancelled, ignored",
              address.c_str());
    return;
  }
  // Timed out and answered busy: the daemon never started it, and the cancel's answer follows.
  if (status == Status::BUSY && it->cancelSent) status = Status::CANCELLED;
  if (status == Status::BUSY) {
    // The daemon can't take it now: it keeps its place, first in line once a connection closes.
    LOG_INFO("ConnectionAdmission::OnConnectResult(%s): radio busy, request waits for a connection to close, "
             "waiting %d",
             address.c_str(), static_cast<int>(WaitingCount() + 1));
    // The record keeps its position in the list, so it stays ahead of later requests. Its slot is
    // freed, but the hold stops StartNext from sending it again at once.
    SetPhase(*it, kWaiting);
    Hold();
    return;
  }
  const AttemptId id = it->id;
  Done done = std::move(it->done);
  it->timer.Cancel();
  if (status == Status::OK) {
    SetPhase(*it, kConnected);
  } else {
    Erase(it);
    LOG_DEBUG("PeripheralManager::OnConnect(%s): removing from current connections list, size = %d", address.c_str(),
              static_cast<int>(SlotsInUse()));
  }
  // The next attempt goes first; the owner's reaction (a retry) queues behind the others.
  StartNext();
  // Runs last, on values copied from the record: the record may be erased by now, and the callback
  // may change the list.
  if (done) done(id, status);
}

ConnectionAdmission::Closed ConnectionAdmission::OnDisconnected(const std::string& address) {
  // A close of any address may give the radio room, even one with no record here. The hold must
  // end before StartNext, which would otherwise return without starting anything.
  Unhold();
  Closed closed = Closed::kUnknown;
  auto it = Find(address, kConnected);
  if (it != mRecords.end()) {
    closed = it->wanted ? Closed::kOwned : Closed::kUnwanted;
    Erase(it);
    LOG_DEBUG("PeripheralManager::OnDisconnect(%s): removing from current connections list, size = %d",
              address.c_str(), static_cast<int>(SlotsInUse()));
  }
  StartNext();
  return closed;
}

void ConnectionAdmission::Release(const std::string& address) {
  auto it = Find(address, kConnected);
  if (it != mRecords.end()) {
    LOG_WARNING("ConnectionAdmission::Release(%s): close never confirmed, slot freed", address.c_str());
    Erase(it);
  }
  if (mAdapter) mAdapter->ForgetConnection(address);
  StartNext();
}

void ConnectionAdmission::LinkDown() {
  if (!mRecords.empty())
    LOG_INFO("ConnectionAdmission::LinkDown(): dropping %d waiting, %d in flight, %d connected",
             static_cast<int>(WaitingCount()), static_cast<int>(InFlightCount()), static_cast<int>(ConnectedCount()));
  // Clearing the list drops the callbacks without running them, outcomes not yet delivered
  // included; a report task already queued finds nothing to deliver. Erase is bypassed, so the
  // counts are reset separately.
  mRecords.clear();
  std::fill(std::begin(mCount), std::end(mCount), 0);
  Unhold();
}

// ---- helpers -----------------------------------------------------------------------------------------

void ConnectionAdmission::CloseUnwanted(const std::string& address) {
  // An owned connection stays (the radio only repeated itself); one being closed is closing.
  if (Find(address, kConnected) != mRecords.end()) return;
  if (!mAdapter || !mAdapter->Disconnect(address)) {
    if (mAdapter) mAdapter->ForgetConnection(address);
    return;
  }
  // This record keeps the slot taken while the radio closes the connection, and has no |done|
  // because nobody waits for it. Normally OnDisconnected erases it; the timer does when no
  // confirmation comes.
  Record& record = mRecords.emplace_back(mBase);
  ++mCount[kConnected];
  record.id = mNextId++;
  record.address = address;
  record.phase = kConnected;
  record.wanted = false;
  record.timer.Arm(ReleaseSeconds(), [this, id = record.id] { HandleReleaseTimer(id); });
}

void ConnectionAdmission::HandleReleaseTimer(AttemptId id) {
  auto it = Find(id);
  if (it == mRecords.end() || it->phase != kConnected) return;
  LOG_WARNING("ConnectionAdmission::HandleReleaseTimer(%s): close of an unwanted connection never confirmed, slot "
              "freed",
              it->address.c_str());
  const std::string address = it->address;
  Erase(it);
  if (mAdapter) mAdapter->ForgetConnection(address);
  StartNext();
}

void ConnectionAdmission::Hold() {
  mHeld = true;
  mHoldTimer.Arm(kBusyHoldSeconds, [this] {
    mHeld = false;
    StartNext();
  });
}

void ConnectionAdmission::Unhold() {
  if (!mHeld) return;
  mHeld = false;
  mHoldTimer.Cancel();
}

// The record moves to kReporting at once, so an attempt in flight gives up its slot before its
// outcome is delivered. Until delivery the requester can still cancel it and hear nothing.
void ConnectionAdmission::ReportLater(Records::iterator it, Status status) {
  it->report = status;
  it->timer.Cancel();
  SetPhase(*it, kReporting);
  if (mReportQueued) return;
  const Status queued = EventTask::AddTask(
      std::make_unique<ReportTask>(mSelf, [](ConnectionAdmission& admission) { admission.RunReports(); }));
  if (queued != Status::OK) {
    // Dropping the reports would leave their requesters connecting for ever.
    LOG_ERROR("ConnectionAdmission::ReportLater(): unable to add event task status=%s, reporting at once",
              StatusToString(queued));
    RunReports();
    return;
  }
  mReportQueued = true;
}

void ConnectionAdmission::RunReports() {
  mReportQueued = false;
  while (true) {
    // Searched from the start each time, since |done| may add or erase records. The record is
    // erased before its callback runs, so no outcome is delivered twice.
    auto it = std::find_if(mRecords.begin(), mRecords.end(), [](const Record& r) { return r.phase == kReporting; });
    if (it == mRecords.end()) return;
    const AttemptId id = it->id;
    const Status status = it->report;
    Done done = std::move(it->done);
    Erase(it);
    if (done) done(id, status);
  }
}

}  // namespace velto
