#include "core/TavloStatusReporter.h"

#include <unistd.h>

#include <fstream>
#include <set>
#include <utility>

#include "cloud/HubSynod.h"
#include "core/Configuration.h"
#include "core/Endpoints.h"
#include "core/Logger.h"
#include "core/TavloVersion.h"
#include "core/Utils.h"
#include "peripherals/IBlueToothAdapter.h"
#include "peripherals/Peripheral.h"
#include "peripherals/PeripheralActivity.h"
#include "peripherals/PeripheralManager.h"

namespace velto {

namespace {

constexpr size_t kMaxAssociationIdBytes = 256;

const char* PeripheralStateName(int state) {
  switch (state) {
    case Peripheral::IDLE:
      return "idle";
    case Peripheral::CONNECTING:
      return "connecting";
    case Peripheral::CONNECTED:
      return "connected";
    case Peripheral::DISCONNECTING:
      return "disconnecting";
    default:
      return "unknown";
  }
}

// The association id the setup store keeps in |directory| ("" when there is none): a short
// text of the hub's own, read once at start.
std::string ReadAssociationId(const std::string& directory) {
  std::ifstream file(directory + "association.id", std::ios::in | std::ios::binary);
  if (!file) return "";
  std::string id(kMaxAssociationIdBytes + 1, '\0');
  file.read(&id[0], static_cast<std::streamsize>(id.size()));
  id.resize(static_cast<size_t>(file.gcount()));
  if (id.size() > kMaxAssociationIdBytes) return "";
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ')) id.pop_back();
  for (char c : id)
    if (c < 0x20 || c > 0x7e) return "";
  return id;
}

AccountStatus SessionStatus(const std::string& accountId, const HubSynod& session, int64_t startedMillis) {
  const SessionStats& stats = session.GetStats();
  AccountStatus account;
  account.accountId = accountId;
  account.stateSinceMillis = stats.stateSinceMillis != 0 ? stats.stateSinceMillis : startedMillis;
  if (session.IsStopped()) {
    account.state = "stopped";
  } else if (session.IsLoggedIn()) {
    account.state = "logged in";
  } else if (!session.IsOpened()) {
    account.state = "waiting for network";
  } else {
    account.state = "connecting";
  }
  // Riding out an outage (devices kept, events spooled), or logged out after having been logged
  // in: the service is out of reach since then.
  const HubSynod::OutageStats outage = session.GetOutageStats();
  if (outage.inWindow) {
    account.outageSinceMillis = outage.startMillis;
  } else if (!session.IsLoggedIn() && stats.logins > 0) {
    account.outageSinceMillis = account.stateSinceMillis;
  }
  account.outages = outage.outages;
  account.lastOutageMillis = outage.startMillis;
  account.eventsSpooled = outage.spooled;
  account.outageReplayed = outage.replayed;
  account.outageDropped = outage.dropped;
  account.spoolHeld = outage.held;
  account.reconnects = stats.Reconnects();
  account.lastErrorCode = stats.lastErrorCode;
  account.lastError = stats.lastErrorMessage;
  account.lastErrorMillis = stats.lastErrorMillis;
  account.eventsRelayed = stats.eventsRelayed;
  account.eventsDropped = stats.eventsDropped;
  return account;
}

}  // namespace

std::shared_ptr<TavloStatusReporter> TavloStatusReporter::Create(event_base* base, Sources sources,
                                                                 std::string directory, unsigned periodSeconds) {
  return std::make_shared<TavloStatusReporter>(base, std::move(sources), std::move(directory), periodSeconds);
}

TavloStatusReporter::TavloStatusReporter(event_base* base, Sources sources, std::string directory,
                                         unsigned periodSeconds)
    : mSources(std::move(sources)),
      mDirectory(std::move(directory)),
      mPeriodSeconds(periodSeconds == 0 ? kDefaultPeriodSeconds : periodSeconds),
      mActivity(std::make_shared<PeripheralActivity>()),
      mTimer(base) {}

void TavloStatusReporter::Start() {
  mStartedMillis = Utils::GetCurrentTimeMillis();
  mStartedSteadyMillis = Utils::GetSteadyTimeMillis();
  if (!mDirectory.empty()) mAssociationId = ReadAssociationId(mDirectory);
  if (mSources.peripheralManager) mSources.peripheralManager->AddListener(mActivity);
  mState = "running";
  WriteNow("running");
}

void TavloStatusReporter::Stop() {
  mTimer.Cancel();
  WriteNow("stopped");
  if (mSources.peripheralManager) (void)mSources.peripheralManager->DeleteListener(mActivity);
}

void TavloStatusReporter::WriteNow(const char* state) {
  mState = state;
  if (mDirectory.empty()) return;
  const Status written = StatusRecord::Write(mDirectory, Collect());
  if (written != Status::OK && !mFailing) {
    LOG_WARNING("TavloStatusReporter::WriteNow(%s): status record not written status=%s", mDirectory.c_str(),
                StatusToString(written));
  }
  mFailing = written != Status::OK;
  if (mState != "running") return;
  std::weak_ptr<TavloStatusReporter> weak = weak_from_this();
  if (!mTimer.Arm(mPeriodSeconds, [weak] {
        if (auto self = weak.lock()) self->HandleTimerFire();
      }))
    LOG_ERROR("TavloStatusReporter::WriteNow(): unable to arm the status timer");
}

void TavloStatusReporter::HandleTimerFire() { WriteNow("running"); }

HubStatus TavloStatusReporter::Collect() const {
  HubStatus status;
  status.state = mState;
  status.version = TAVLO_VERSION;
  status.pid = static_cast<int64_t>(getpid());
  status.startedMillis = mStartedMillis;
  status.writtenMillis = Utils::GetCurrentTimeMillis();
  status.uptimeSeconds = (Utils::GetSteadyTimeMillis() - mStartedSteadyMillis) / 1000;
  status.periodSeconds = mPeriodSeconds;
  status.associationId = mAssociationId;
  if (mSources.configuration) {
    const Configuration& configuration = *mSources.configuration;
    status.hubId = configuration.GetConfigValueAsString(ConfigName::HUB_ID, "");
    status.daemonAddress = configuration.GetConfigValueAsString(ConfigName::OSTREL_HOST, "") + ":" +
                           configuration.GetConfigValueAsString(ConfigName::OSTREL_PORT, "");
  }

  // Served devices of every session, beside the ones that showed activity.
  std::set<std::string> ids;
  const auto sessions = mSources.sessions ? mSources.sessions() : std::map<std::string, std::shared_ptr<HubSynod>>();
  for (const auto& entry : sessions) {
    if (!entry.second) continue;
    AccountStatus account = SessionStatus(entry.first, *entry.second, mStartedMillis);
    status.eventsRelayed += account.eventsRelayed;
    status.eventsDropped += account.eventsDropped + account.outageDropped;
    status.eventsSpooled += account.eventsSpooled;
    status.accounts.push_back(std::move(account));
    for (const auto& device : entry.second->GetDevices())
      if (device.first != status.hubId) ids.insert(device.first);
    if (status.accounts.size() == StatusRecord::kMaxAccounts) break;
  }
  for (const auto& entry : mActivity->Entries()) ids.insert(entry.first);

  const auto& manager = mSources.peripheralManager;
  if (manager) {
    status.daemonLink = manager->IsBluetoothEnabled() ? "connected" : "disconnected";
    status.slotsInUse = static_cast<unsigned>(manager->CurrentConnectionCount());
    status.slotsWaiting = static_cast<unsigned>(manager->WaitingConnectionCount());
  }
  if (mSources.adapter) status.slotsTotal = mSources.adapter->MaxNumberOfSimultaneousConnections();

  const auto& activity = mActivity->Entries();
  for (const auto& id : ids) {
    if (status.peripherals.size() == StatusRecord::kMaxPeripherals) break;
    PeripheralStatus peripheral;
    peripheral.id = id;
    auto known = manager ? manager->GetPeripheral(id) : nullptr;
    peripheral.state = known ? PeripheralStateName(known->GetState()) : "unknown";
    auto seen = activity.find(id);
    if (seen != activity.end()) {
      peripheral.hasRssi = seen->second.hasRssi;
      peripheral.rssi = seen->second.rssi;
      peripheral.lastHeardMillis = seen->second.lastHeardMillis;
      peripheral.connectedSinceMillis = seen->second.connectedSinceMillis;
      peripheral.notifications = seen->second.notifications;
      peripheral.errors = seen->second.errors;
    } else if (known && known->ReportedRssi() != 0) {
      peripheral.hasRssi = true;
      peripheral.rssi = known->ReportedRssi();
    }
    status.peripherals.push_back(std::move(peripheral));
  }
  return status;
}

unsigned TavloStatusReporter::PeriodFromEnvironment() {
  const std::string text = Endpoints::GetEnv("TAVLO_STATUS_SECONDS");
  if (text.empty() || text.size() > 4) return kDefaultPeriodSeconds;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultPeriodSeconds;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 3600 ? value : kDefaultPeriodSeconds;
}

std::string TavloStatusReporter::DirectoryOf(const Configuration& configuration) {
  std::string directory = configuration.GetConfigValueAsString(ConfigName::SOFT_HUB_SETUP_PATH, "");
  if (directory.empty()) directory = configuration.GetConfigValueAsString(ConfigName::PROFILE_PATH, "");
  if (!directory.empty() && directory.back() != '/') directory += '/';
  return directory;
}

}  // namespace velto
