#include "peripherals/ConnectionAdmission.h"

#include <algorithm>
#include <utility>

#include "core/Configuration.h"
#include "core/EventTask.h"
#include "core/Logger.h"
#include "peripherals/IBlueToothAdapter.h"
#include "peripherals/Settings.h"

namespace velto {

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

std::string ConnectionAdmission::InFlightAddress() const {
  return mInFlight.empty() ? std::string() : mInFlight.front().attempt.address;
}

bool ConnectionAdmission::IsWaiting(AttemptId id) const {
  return std::any_of(mWaiting.begin(), mWaiting.end(), [id](const Attempt& a) { return a.id == id; });
}

std::vector<ConnectionAdmission::InFlight>::iterator ConnectionAdmission::FindInFlight(const std::string& address) {
  return std::find_if(mInFlight.begin(), mInFlight.end(),
                      [&](const InFlight& f) { return f.attempt.address == address; });
}

bool ConnectionAdmission::AddressBusy(const std::string& address) const {
  if (mSlots.count(address)) return true;
  return std::any_of(mInFlight.begin(), mInFlight.end(),
                     [&](const InFlight& f) { return f.attempt.address == address; });
}

// ---- requests ------------------------------------------------------------------------------------

ConnectionAdmission::AttemptId ConnectionAdmission::Request(const std::string& address, Started started, Done done) {
  Attempt attempt;
  attempt.id = mNextId++;
  attempt.address = address;
  attempt.started = std::move(started);
  attempt.done = std::move(done);
  const AttemptId id = attempt.id;
  mWaiting.push_back(std::move(attempt));
  StartNext();
  if (IsWaiting(id)) {
    if (SlotsInUse() >= MaxSlots()) {
      LOG_INFO("PeripheralManager::Connect(%s): added connection request for device to waiting queue, size = %d",
               address.c_str(), static_cast<int>(mWaiting.size()));
    } else {
      LOG_INFO("PeripheralManager::Connect(%s): serializing connections, added connection request for device to "
               "waiting queue, size = %d",
               address.c_str(), static_cast<int>(mWaiting.size()));
    }
  }
  return id;
}

void ConnectionAdmission::Cancel(AttemptId id) {
  if (id == kNoAttempt) return;
  auto waiting = std::find_if(mWaiting.begin(), mWaiting.end(), [id](const Attempt& a) { return a.id == id; });
  if (waiting != mWaiting.end()) {
    LOG_DEBUG("ConnectionAdmission::Cancel(%s): attempt %llu left the waiting queue", waiting->address.c_str(),
              static_cast<unsigned long long>(id));
    mWaiting.erase(waiting);
    return;
  }
  auto report = std::find_if(mReports.begin(), mReports.end(),
                             [id](const std::pair<Attempt, Status>& r) { return r.first.id == id; });
  if (report != mReports.end()) {
    mReports.erase(report);
    return;
  }
  auto it = std::find_if(mInFlight.begin(), mInFlight.end(), [id](const InFlight& f) { return f.attempt.id == id; });
  if (it == mInFlight.end() || !it->wanted) return;
  it->wanted = false;
  LOG_DEBUG("ConnectionAdmission::Cancel(%s): attempt %llu in flight, cancelling it", it->attempt.address.c_str(),
            static_cast<unsigned long long>(id));
  if (it->cancelSent) return;
  if (!SendCancel(it)) StartNext();
}

void ConnectionAdmission::TimeOut(AttemptId id) {
  if (id == kNoAttempt) return;
  auto waiting = std::find_if(mWaiting.begin(), mWaiting.end(), [id](const Attempt& a) { return a.id == id; });
  if (waiting != mWaiting.end()) {
    Attempt attempt = std::move(*waiting);
    mWaiting.erase(waiting);
    ReportLater(std::move(attempt), Status::CANCELLED);
    return;
  }
  auto it = std::find_if(mInFlight.begin(), mInFlight.end(), [id](const InFlight& f) { return f.attempt.id == id; });
  if (it == mInFlight.end() || !it->wanted || it->cancelSent) return;
  Attempt attempt = it->attempt;
  if (!SendCancel(it)) {
    ReportLater(std::move(attempt), Status::CANCELLED);
    StartNext();
  }
}

bool ConnectionAdmission::SendCancel(std::vector<InFlight>::iterator it) {
  const std::string address = it->attempt.address;
  const AttemptId id = it->attempt.id;
  if (!mAdapter || !mAdapter->CancelConnect(address)) {
    // The cancel can't leave: the link is gone or refuses, and with it the attempt.
    LOG_ERROR("PeripheralManager::CancelConnect(%s): error cancelling connect", address.c_str());
    EndInFlight(it);
    return false;
  }
  it->cancelSent = true;
  it->guard = std::make_unique<Timer>(mBase);
  const uint32_t seconds = CancelGuardSeconds();
  it->guard->Arm(seconds, [this, id, address, seconds] {
    auto found =
        std::find_if(mInFlight.begin(), mInFlight.end(), [id](const InFlight& f) { return f.attempt.id == id; });
    if (found == mInFlight.end()) return;
    LOG_WARNING("ConnectionAdmission::HandleCancelGuard(%s): no answer to the cancel in %u seconds, attempt ended",
                address.c_str(), seconds);
    Attempt attempt = std::move(found->attempt);
    const bool wanted = found->wanted;
    EndInFlight(found);
    StartNext();
    if (wanted && attempt.done) attempt.done(attempt.id, Status::CANCELLED);
  });
  return true;
}

// ---- starting attempts -------------------------------------------------------------------------------

void ConnectionAdmission::StartNext() {
  while (!mHeld && !mWaiting.empty() && SlotsInUse() < MaxSlots() && (!Serialized() || mInFlight.empty())) {
    // The oldest request whose device has nothing else outstanding at the radio.
    auto next = std::find_if(mWaiting.begin(), mWaiting.end(), [&](const Attempt& a) { return !AddressBusy(a.address); });
    if (next == mWaiting.end()) return;
    Attempt attempt = std::move(*next);
    mWaiting.erase(next);
    LOG_INFO("PeripheralManager::ProcessNextWaitingConnection(%s): starting connection for waiting device %s, size = "
             "%d",
             attempt.address.c_str(), attempt.address.c_str(), static_cast<int>(mWaiting.size()));
    if (!mAdapter || !mAdapter->Connect(attempt.address)) {
      LOG_ERROR("ProcessNextWaitingConnection(%s): error starting connection for waiting device %s",
                attempt.address.c_str(), attempt.address.c_str());
      ReportLater(std::move(attempt), Status::NOT_CONNECTED);
      continue;
    }
    const bool first = !attempt.startedOnce;
    attempt.startedOnce = true;
    const AttemptId id = attempt.id;
    Started started = first ? attempt.started : Started();
    InFlight flight;
    flight.attempt = std::move(attempt);
    mInFlight.push_back(std::move(flight));
    if (started) started(id);
  }
}

// ---- answers of the radio ------------------------------------------------------------------------------

void ConnectionAdmission::OnConnectResult(const std::string& address, Status status) {
  auto it = FindInFlight(address);
  if (it == mInFlight.end()) {
    if (status == Status::OK) {
      LOG_WARNING("ConnectionAdmission::OnConnectResult(%s): connected, but no attempt is in flight; disconnecting",
                  address.c_str());
      CloseUnwanted(address, kNoAttempt);
    } else {
      LOG_DEBUG("ConnectionAdmission::OnConnectResult(%s): status=%s for no attempt in flight, ignored",
                address.c_str(), StatusToString(status));
    }
    return;
  }
  InFlight& flight = *it;
  if (!flight.wanted) {
    // Cancelled: the attempt ends with the answer to the cancel (or its time limit); whatever
    // else the radio says of it changes nothing, but a connection it made is closed again.
    if (status == Status::CANCELLED || !flight.cancelSent) {
      EndInFlight(it);
      StartNext();
      return;
    }
    if (status == Status::OK) CloseUnwanted(address, flight.attempt.id);
    return;
  }
  if (status == Status::CANCELLED && !flight.cancelSent) {
    // No cancel was asked for this attempt: an answer to an earlier one.
    LOG_DEBUG("ConnectionAdmission::OnConnectResult(%s): cancel answer for an attempt not cancelled, ignored",
              address.c_str());
    return;
  }
  const bool cancelSent = flight.cancelSent;
  Attempt attempt = std::move(flight.attempt);
  mInFlight.erase(it);
  // Timed out and answered busy: the daemon never started it, and the cancel's answer follows.
  if (status == Status::BUSY && cancelSent) status = Status::CANCELLED;
  if (status == Status::BUSY) {
    // The daemon can't take it now: first in line again once a connection closes.
    LOG_INFO("ConnectionAdmission::OnConnectResult(%s): radio busy, request waits for a connection to close, "
             "waiting %d",
             address.c_str(), static_cast<int>(mWaiting.size() + 1));
    mWaiting.push_front(std::move(attempt));
    Hold();
    return;
  }
  if (status == Status::OK) {
    Slot& slot = mSlots[address];
    slot.id = attempt.id;
    slot.owned = true;
    slot.release.reset();
  } else {
    LOG_DEBUG("PeripheralManager::OnConnect(%s): removing from current connections list, size = %d", address.c_str(),
              static_cast<int>(SlotsInUse()));
  }
  // The next attempt goes first; the owner's reaction (a retry) queues behind the others.
  StartNext();
  if (attempt.done) attempt.done(attempt.id, status);
}

ConnectionAdmission::Closed ConnectionAdmission::OnDisconnected(const std::string& address) {
  Unhold();
  Closed closed = Closed::kUnknown;
  auto it = mSlots.find(address);
  if (it != mSlots.end()) {
    closed = it->second.owned ? Closed::kOwned : Closed::kUnwanted;
    mSlots.erase(it);
    LOG_DEBUG("PeripheralManager::OnDisconnect(%s): removing from current connections list, size = %d",
              address.c_str(), static_cast<int>(SlotsInUse()));
  }
  StartNext();
  return closed;
}

void ConnectionAdmission::Release(const std::string& address) {
  auto it = mSlots.find(address);
  if (it != mSlots.end()) {
    LOG_WARNING("ConnectionAdmission::Release(%s): close never confirmed, slot freed", address.c_str());
    mSlots.erase(it);
  }
  if (mAdapter) mAdapter->ForgetConnection(address);
  StartNext();
}

void ConnectionAdmission::LinkDown() {
  if (!mWaiting.empty() || !mInFlight.empty() || !mSlots.empty())
    LOG_INFO("ConnectionAdmission::LinkDown(): dropping %d waiting, %d in flight, %d connected",
             static_cast<int>(mWaiting.size()), static_cast<int>(mInFlight.size()), static_cast<int>(mSlots.size()));
  mWaiting.clear();
  mInFlight.clear();
  mSlots.clear();
  mReports.clear();
  Unhold();
}

// ---- helpers -----------------------------------------------------------------------------------------

void ConnectionAdmission::EndInFlight(std::vector<InFlight>::iterator it) { mInFlight.erase(it); }

void ConnectionAdmission::CloseUnwanted(const std::string& address, AttemptId id) {
  auto existing = mSlots.find(address);
  if (existing != mSlots.end() && existing->second.owned) {
    // Its owner's connection; the radio only repeated itself.
    LOG_DEBUG("ConnectionAdmission::CloseUnwanted(%s): connection already owned, kept", address.c_str());
    return;
  }
  if (!mAdapter || !mAdapter->Disconnect(address)) {
    mSlots.erase(address);
    if (mAdapter) mAdapter->ForgetConnection(address);
    return;
  }
  Slot& slot = mSlots[address];
  slot.id = id;
  slot.owned = false;
  slot.release = std::make_unique<Timer>(mBase);
  slot.release->Arm(ReleaseSeconds(), [this, address] {
    auto found = mSlots.find(address);
    if (found == mSlots.end() || found->second.owned) return;
    LOG_WARNING("ConnectionAdmission::HandleReleaseTimer(%s): close of an unwanted connection never confirmed, "
                "slot freed",
                address.c_str());
    mSlots.erase(found);
    if (mAdapter) mAdapter->ForgetConnection(address);
    StartNext();
  });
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

namespace {
class ReportTask : public IEventTask {
 public:
  ReportTask(std::weak_ptr<ConnectionAdmission*> admission, std::function<void(ConnectionAdmission&)> run)
      : mAdmission(std::move(admission)), mRun(std::move(run)) {}
  void Run() override {
    if (auto admission = mAdmission.lock()) mRun(**admission);
  }

 private:
  std::weak_ptr<ConnectionAdmission*> mAdmission;
  std::function<void(ConnectionAdmission&)> mRun;
};
}  // namespace

void ConnectionAdmission::ReportLater(Attempt attempt, Status status) {
  mReports.emplace_back(std::move(attempt), status);
  if (mReportQueued) return;
  const Status queued = EventTask::AddTask(std::make_unique<ReportTask>(
      mSelf, [](ConnectionAdmission& admission) { admission.RunReports(); }));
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
  while (!mReports.empty()) {
    auto report = std::move(mReports.front());
    mReports.pop_front();
    if (report.first.done) report.first.done(report.first.id, report.second);
  }
}

}  // namespace velto
