#include "cloud/HubSynod.h"

#include <utility>

#include "cloud/Synod.h"
#include "core/Account.h"
#include "core/CommandExecutor.h"
#include "core/Configuration.h"
#include "core/EventTask.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "softhub/IAuthenticator.h"

// The session's life: construction, start and stop, network and account changes, the start
// timer, and the log-in bookkeeping of hello, welcome, join and leave.
namespace velto {

namespace {

// Events hubs publish themselves; the same events arriving from the service (another hub's)
// are ignored.
const char* const kOwnEventNames[] = {"device:connected", "status_change",       "device:state",
                                      "device:state_update", "device:ble_stats", "device:add",
                                      "device:error",     "device:ota_progress", "device:connection_probe"};

constexpr int kDisconnectError = 905;
constexpr int kReauthenticateError = 906;
constexpr int kProbeDisconnectError = 912;

}  // namespace

// Stops the session after a server error that the authenticator says ends the stream. Runs
// outside the stream client's dispatch, which a Stop() inside it would pull the stream from
// under; asks again because a new account may have arrived meanwhile.
class HubSynod::StopTask : public IEventTask {
 public:
  StopTask(std::shared_ptr<HubSynod> session, std::shared_ptr<IAuthenticator> authenticator, int code)
      : mSession(std::move(session)), mAuthenticator(std::move(authenticator)), mCode(code) {}
  void Run() override {
    if (mAuthenticator && mAuthenticator->DisconnectAfterError(mCode)) mSession->Stop();
  }

 private:
  std::shared_ptr<HubSynod> mSession;
  std::shared_ptr<IAuthenticator> mAuthenticator;
  int mCode;
};

HubSynod::HubSynod(std::shared_ptr<IPeripheralManager> peripheralManager,
                   std::shared_ptr<IDeviceUpdater> deviceUpdater, event_base* base,
                   std::shared_ptr<ConnectivityManager> connectivityManager,
                   std::shared_ptr<Configuration> configuration, std::shared_ptr<CommandExecutor> commandExecutor,
                   std::shared_ptr<IAuthenticator> authenticator, std::shared_ptr<IProduct> product, int hubType,
                   const SynodFactory& synodFactory)
    : mBase(base),
      mPeripheralManager(std::move(peripheralManager)),
      mDeviceUpdater(std::move(deviceUpdater)),
      mConnectivityManager(std::move(connectivityManager)),
      mConfiguration(std::move(configuration)),
      mCommandExecutor(std::move(commandExecutor)),
      mAuthenticator(std::move(authenticator)),
      mProduct(std::move(product)),
      mHubType(hubType),
      mStartTimer(base),
      mMuteTimer(base),
      mAccessCheckTimer(base),
      mGraceSeconds(GraceSecondsFromEnvironment()),
      mGraceTimer(base) {
  if (synodFactory) mSynod = synodFactory(mBase, mConfiguration, mAuthenticator);
  if (!mSynod) mSynod = Synod::Create(mBase, mConfiguration, mAuthenticator);
  mSynod->SetDelegate(this);
  mSynod->SetHubType(mHubType);
  mOwnEventNames.insert(std::begin(kOwnEventNames), std::end(kOwnEventNames));
}

HubSynod::~HubSynod() {
  // Nothing may call back into a dead session: the stream client, the network monitor and the
  // command registry all hold plain references.
  mSynod->SetDelegate(nullptr);
  if (!mStopped) {
    if (mConnectivityManager) mConnectivityManager->UnregisterConnectivityWatcher(this);
    mSynod->Close();
  }
}

std::shared_ptr<Account> HubSynod::GetAccount() const { return mSynod->GetAccount(); }

std::string HubSynod::OwnDeviceId() const {
  const std::shared_ptr<Account> account = GetAccount();
  return account ? account->GetDeviceId() : std::string();
}

std::string HubSynod::AccountText() const {
  const std::shared_ptr<Account> account = GetAccount();
  return account ? account->ToString() : std::string("(no account)");
}

std::string HubSynod::AccountId() const {
  const std::shared_ptr<Account> account = GetAccount();
  return account ? account->GetAccountId() : std::string();
}

int HubSynod::Start() {
  if (!mStopped) {
    LOG_INFO("HubSynod::Start(): for account %s, already started...", AccountText().c_str());
    return 0;
  }
  LOG_INFO("HubSynod::Start(): for account %s", AccountText().c_str());
  if (mConnectivityManager) mConnectivityManager->RegisterConnectivityWatcher(this);
  mStopped = false;
  ArmStartTimer();
  // Without a network monitor the network is taken as up: the stream retries on its own.
  if (!mConnectivityManager || mConnectivityManager->IsDeviceConnected()) return OpenSynod();
  LOG_INFO("HubSynod::Start(): device not connected waiting to start...");
  return 0;
}

int HubSynod::Stop() {
  if (mStopped) {
    LOG_WARNING("HubSynod::Stop(): for account %s, already stopped...", AccountText().c_str());
    return 0;
  }
  LOG_INFO("HubSynod::Stop(): for account %s", AccountText().c_str());
  auto self = shared_from_this();
  if (mConnectivityManager) mConnectivityManager->UnregisterConnectivityWatcher(this);
  mStopped = true;
  mOpened = false;
  // Closing reports the own session as left, which logs off and re-arms the start timer; a
  // stopped session has nothing to report, so the timer goes after the close.
  mSynod->Close();
  // A stream already lost reports no second leave: the window ends here.
  AbandonGraceWindow();
  mStartTimer.Cancel();
  return 0;
}

int HubSynod::OpenSynod() {
  const int result = mSynod->Open();
  if (result == 0) mOpened = true;
  return result;
}

void HubSynod::OnConnectivityChange(bool connected) {
  LOG_INFO("HubSynod::OnConnectivityChange(%s)", connected ? "true" : "false");
  if (connected) {
    if (mStopped || mOpened) return;
    const int result = OpenSynod();
    if (result != 0)
      LOG_ERROR("HubSynod::OnConnectivityChange(): error starting synod now that network is up %d", result);
  } else if (mOpened) {
    auto self = shared_from_this();
    mOpened = false;
    mSynod->Close();
  }
}

void HubSynod::UpdateAccount(std::shared_ptr<Account> account) {
  if (!account) {
    LOG_ERROR("HubSynod::UpdateAccount(): no account");
    return;
  }
  auto self = shared_from_this();
  const std::shared_ptr<Account> current = GetAccount();
  // Same stream and channel with a fresh token: the open stream only needs the new token.
  const bool tokenOnly = current && account->GetChannelId() == current->GetChannelId() &&
                         account->GetSynodHost() == current->GetSynodHost() && !account->GetSynodToken().empty();
  const std::string text = account->ToString();
  mSynod->UpdateAccount(account);

  // A stopped session starts whatever the network says: Start itself waits for the network.
  if (mStopped) {
    Start();
    return;
  }
  if (mConnectivityManager && !mConnectivityManager->IsDeviceConnected()) {
    LOG_INFO("HubSynod::UpdateAccount(%s): account updated but device not connected at the moment", text.c_str());
    return;
  }
  if (tokenOnly) {
    mSynod->Reauth();
    return;
  }
  // Another host or channel may serve other devices: no grace window for this close.
  mDeliberateClose = true;
  mSynod->Close();
  mDeliberateClose = false;
  AbandonGraceWindow();
  mOpened = false;
  OpenSynod();
  ArmStartTimer();
}

void HubSynod::ArmStartTimer() {
  const uint32_t seconds =
      mConfiguration ? mConfiguration->GetConfigValueAsUInt32(ConfigName::HUB_SYNOD_START_TIME_LIMIT_SECONDS, 1) : 1;
  std::weak_ptr<HubSynod> weak = weak_from_this();
  if (!mStartTimer.Arm(seconds, [weak] {
        if (auto self = weak.lock()) self->HandleStartTimerFire();
      }))
    LOG_ERROR("HubSynod::ArmStartTimer(): unable to arm start timer");
}

void HubSynod::HandleStartTimerFire() {
  const uint32_t seconds =
      mConfiguration ? mConfiguration->GetConfigValueAsUInt32(ConfigName::HUB_SYNOD_START_TIME_LIMIT_SECONDS, 1) : 1;
  LOG_WARNING("HubSynod::HandleStartTimerFire(): not happily talking to synod within the configured time of %d seconds",
              static_cast<int>(seconds));
  if (!mProduct) return;
  if (auto situation = mProduct->GetHubSituation()) situation->SituationStarted(IHubSituation::NOT_TALKING_TO_SYNOD);
}

void HubSynod::OnMessage(const std::string& type, json_object* body) {
  LOG_DEBUG("HubSynod::OnMessage(%s, %s)", type.c_str(), ForLog(body).c_str());
}

void HubSynod::OnEcho(json_object* body) { LOG_INFO("HubSynod::OnEcho(%s)", ForLog(body).c_str()); }

void HubSynod::OnHello() {
  mStartTimer.Cancel();
  if (!mProduct) return;
  if (auto situation = mProduct->GetHubSituation()) situation->SituationEnded(IHubSituation::NOT_TALKING_TO_SYNOD);
}

void HubSynod::OnWelcome(int seq, int sessionId, const std::string& channelId) {
  LOG_DEBUG("HubSynod::OnWelcome(seq=%d, sessionId=%d, channelId=%s)", seq, sessionId, channelId.c_str());
  auto self = shared_from_this();
  mOwnSessionId = sessionId;
  mLoggedIn = true;
  ++mStats.logins;
  mStats.stateSinceMillis = Utils::GetCurrentTimeMillis();
  const std::string own = OwnDeviceId();

  // Back within a grace window: the own device's spooled events go first; those of the
  // peripherals wait for the peripheral list, which says which are still served.
  if (mGraceActive) {
    ++mOutage.reconnects;
    mAwaitingList = true;
    mOutage.replayed += ReplaySpooled(mSpool.TakeDevice(own));
  }

  // The hub itself is one more served device from now on.
  mDevices[own] = true;
  OnAvailable(own, true, 0, 0);

  // Product updates held while logged out go first, in order, before the product hears of the
  // log-in (and starts producing new ones).
  if (!mWaitingUpdates.empty()) {
    LOG_INFO("HubSynod::OnWelcome(): just logged into synod sending queued updates %d",
             static_cast<int>(mWaitingUpdates.size()));
    std::vector<WaitingUpdate> waiting;
    waiting.swap(mWaitingUpdates);
    for (const auto& update : waiting) SendProductUpdate(update.data, update.channel);
  }
  if (mProduct) mProduct->LoggedIntoSynod(AccountId());
  LOG_INFO("HubSynod::OnWelcome(): hub running as %s type", mHubType == 1 ? "ENTERPRISE" : "CONSUMER");
}

void HubSynod::OnJoin(int sessionId, const std::string& type, const std::string& deviceId) {
  LOG_DEBUG("HubSynod::OnJoin(sessionId=%d, type=%s, identifier=%s)", sessionId, type.c_str(), deviceId.c_str());
  mSessions[sessionId] = deviceId;
  // A device that talks to the service on its own is no longer served through this hub.
  auto device = mDevices.find(deviceId);
  if (device == mDevices.end() || deviceId == OwnDeviceId()) return;
  device->second = false;
  mPeripheralManager->Activate(deviceId, false);
}

void HubSynod::OnLeave(int sessionId, const std::string& type, const std::string& deviceId) {
  LOG_DEBUG("HubSynod::OnLeave(sessionId=%d, type=%s, identifier=%s)", sessionId, type.c_str(), deviceId.c_str());
  auto self = shared_from_this();
  auto session = mSessions.find(sessionId);
  if (sessionId == mOwnSessionId) {
    HandleOwnSessionLeft();
  } else if (session != mSessions.end()) {
    // Whatever that session was viewing or claiming ends with it.
    const std::string viewer = session->second;
    std::vector<std::string> devices;
    for (const auto& entry : mDevices) devices.push_back(entry.first);
    for (const auto& id : devices) {
      mPeripheralManager->ViewingStateChange(viewer, id, false);
      mPeripheralManager->ClaimStateChange(viewer, id, false);
    }
    if (mProduct) mProduct->ViewingStateChange(viewer, false);
  } else {
    LOG_WARNING("HubSynod::OnLeave(sessionId=%d, type=%s, identifier=%s): unable to find session id in map", sessionId,
                type.c_str(), deviceId.c_str());
  }
  mSessions.erase(sessionId);
  mViewQueue.erase(sessionId);
  mClaimQueue.erase(sessionId);
}

// The own session ended (a leave, or the connection closed): everything that lived on the
// log-in goes, and the start timer watches for the next one.
void HubSynod::HandleOwnSessionLeft() {
  mPeripheralManager->ResetAllViewingStates();
  mPeripheralManager->ResetAllClaimStates();
  ArmStartTimer();
  const bool ride = RidesOutOutage();
  mLoggedIn = false;
  mStats.stateSinceMillis = Utils::GetCurrentTimeMillis();
  mAwaitingList = false;
  if (ride) {
    // The devices stay served and connected for the grace window; their events are spooled.
    if (!mGraceActive) StartGraceWindow();
  } else {
    if (mGraceActive || !mSpool.Empty()) EndGraceWindow(WindowEnd::ABANDONED);
    LetGoOfDevices(false);
  }
  // Probes report to the session that asked for them; their results would reach nobody.
  mProbePending.clear();
  mProbeResults.clear();
  mAccessRejected.clear();
  mAccessPending.clear();
  // Session ids belong to the connection that ended: the other sessions will not say they left,
  // and kept entries would pile up over every reconnect (viewing and claims were reset above).
  mSessions.clear();
  mViewQueue.clear();
  mClaimQueue.clear();
  // A batch of access checks would only be dropped by the gate now.
  mAccessBatch.clear();
  mAccessCheckTimer.Cancel();
  if (mProduct) mProduct->LoggedOffSynod(AccountId());
}

void HubSynod::OnError(int code, const std::string& message, json_object* body) {
  LOG_ERROR("HubSynod::OnError(%d, %s)", code, message.c_str());
  mStats.lastErrorCode = code;
  mStats.lastErrorMessage = message;
  mStats.lastErrorMillis = Utils::GetCurrentTimeMillis();
  if (code == kDisconnectError || code == kReauthenticateError) {
    HandleStopAfterError(code, message);
    return;
  }
  if (code != kProbeDisconnectError) return;

  std::string deviceId;
  if (!Json::GetString(body, "deviceId", deviceId)) {
    LOG_ERROR("HubSynod::OnError(%d, %s): no deviceId, payload %s", code, message.c_str(), ForLog(body).c_str());
    return;
  }
  Utils::ToLower(deviceId);
  // Only this session's devices: another account's probe connection is not ours to end.
  if (!IsServed(deviceId)) {
    LOG_WARNING("HubSynod::OnError(%d, %s): device %s not found", code, message.c_str(), deviceId.c_str());
    return;
  }
  LOG_INFO("HubSynod::OnError(%d, %s): disconnecting from device %s", code, message.c_str(), deviceId.c_str());
  const Status status = mPeripheralManager->Disconnect(deviceId);
  if (status != Status::OK)
    LOG_WARNING("HubSynod::OnError(%d, %s): error disconnecting from device %s status=%s", code, message.c_str(),
                deviceId.c_str(), StatusToString(status));
}

void HubSynod::HandleStopAfterError(int code, const std::string& message) {
  if (!mAuthenticator || !mAuthenticator->DisconnectAfterError(code)) return;
  const Status status = EventTask::AddTask(std::make_unique<StopTask>(shared_from_this(), mAuthenticator, code));
  if (status != Status::OK)
    LOG_ERROR("HubSynod::OnError(%d, %s): unable to add event task status=%s", code, message.c_str(), StatusToString(status));
  if (!mWaitingUpdates.empty()) {
    LOG_WARNING("HubSynod::OnError(%d, %s): have non empty waiting updates to send %d, clearing now", code, message.c_str(),
                static_cast<int>(mWaitingUpdates.size()));
    mWaitingUpdates.clear();
  }
}

}  // namespace velto
