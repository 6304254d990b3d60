#include <map>
#include <memory>
#include <string>
#include <utility>

#include "cloud/HubSynod.h"
#include "core/EventTask.h"
#include "core/Logger.h"
#include "core/Tavlo.h"
#include "core/TavloInternal.h"
#include "ota/DeviceUpdater.h"
#include "peripherals/IPeripheralManager.h"
#include "softhub/IAuthenticator.h"
#include "softhub/IProduct.h"

// The facade's account operations: one cloud session (HubSynod) per account, created, updated
// and removed on the main loop. Hosts call in from any thread; the calls only queue tasks, and
// every decision about which accounts are served is taken by the task on the main loop.
namespace velto {

namespace {

// sActiveAccounts. Main loop thread only: no other thread reads it, so it needs no lock.
std::map<std::string, std::shared_ptr<HubSynod>> sActiveAccounts;

std::shared_ptr<HubSynod> FindSession(const std::string& accountId) {
  auto found = sActiveAccounts.find(accountId);
  return found != sActiveAccounts.end() ? found->second : nullptr;
}

std::string AccountText(const std::shared_ptr<HubSynod>& session) {
  const std::shared_ptr<Account> account = session->GetAccount();
  return account ? account->ToString() : std::string();
}

// Hooks a new session into what reports to it besides its stream: the product (its answers for
// this account), the peripheral manager (peripheral events) and the firmware updater (progress).
void AttachSession(const std::string& accountId, const std::shared_ptr<HubSynod>& session) {
  if (auto product = TavloInternal::GetProduct()) product->SetProductDelegate(accountId, session);
  if (auto manager = TavloInternal::GetPeripheralManager()) manager->AddListener(session);
  if (auto updater = TavloInternal::GetDeviceUpdater()) updater->AddDelegate(session);
  TavloInternal::RegisterWifiAttributes(session);
}

// Unhooks a session from everything AttachSession hooked it into: each of them would keep it
// alive, and the session holds them in turn.
void DetachSession(const std::string& accountId, const std::shared_ptr<HubSynod>& session) {
  if (auto product = TavloInternal::GetProduct()) product->SetProductDelegate(accountId, nullptr);
  if (auto manager = TavloInternal::GetPeripheralManager()) (void)manager->DeleteListener(session);
  if (auto updater = TavloInternal::GetDeviceUpdater()) (void)updater->DeleteDelegate(session);
  TavloInternal::UnregisterWifiAttributes(session);
}

class AddAccountTask : public IEventTask {
 public:
  explicit AddAccountTask(std::shared_ptr<Account> account) : mAccount(std::move(account)) {}
  void Run() override {
    const std::string text = mAccount->ToString();
    LOG_INFO("Tavlo::AddAccount(%s)", text.c_str());
    const std::string accountId = mAccount->GetAccountId();
    if (auto existing = FindSession(accountId)) {
      LOG_WARNING("Tavlo::AddAccount(%s): account already active, updating instead %s", text.c_str(),
                  AccountText(existing).c_str());
      existing->UpdateAccount(mAccount);
      return;
    }
    auto product = TavloInternal::GetProduct();
    auto manager = TavloInternal::GetPeripheralManager();
    event_base* base = TavloInternal::GetMainEvent();
    if (!product || !manager || base == nullptr) {
      LOG_ERROR("Tavlo::AddAccount(%s): hub not running", text.c_str());
      return;
    }
    // The product makes the account's own authenticator: each account logs in as itself.
    auto authenticator = product->GetAuthenticator(mAccount);
    auto session = std::make_shared<HubSynod>(manager, TavloInternal::GetDeviceUpdater(), base,
                                              TavloInternal::GetConnectivityManager(),
                                              TavloInternal::GetConfiguration(), TavloInternal::GetCommandExecutor(),
                                              authenticator, product, Tavlo::sHubType);
    session->Start();
    AttachSession(accountId, session);
    sActiveAccounts[accountId] = session;
  }

 private:
  std::shared_ptr<Account> mAccount;
};

class UpdateAccountTask : public IEventTask {
 public:
  explicit UpdateAccountTask(std::shared_ptr<Account> account) : mAccount(std::move(account)) {}
  void Run() override {
    auto session = FindSession(mAccount->GetAccountId());
    if (!session) {
      LOG_INFO("Tavlo::UpdateAccount(%s): account not active, nothing to update", mAccount->ToString().c_str());
      return;
    }
    session->UpdateAccount(mAccount);
  }

 private:
  std::shared_ptr<Account> mAccount;
};

class RemoveAccountTask : public IEventTask {
 public:
  explicit RemoveAccountTask(std::string accountId) : mAccountId(std::move(accountId)) {}
  void Run() override {
    auto session = FindSession(mAccountId);
    if (!session) {
      LOG_INFO("Tavlo::RemoveAccount(%s): account not active, nothing to remove", mAccountId.c_str());
      return;
    }
    session->Stop();
    DetachSession(mAccountId, session);
    sActiveAccounts.erase(mAccountId);
  }

 private:
  std::string mAccountId;
};

}  // namespace

Status Tavlo::AddAccount(const std::shared_ptr<Account>& account) {
  if (!account) {
    LOG_ERROR("Tavlo::AddAccount(): no account");
    return Status::INVALID_PARAM;
  }
  const Status status = EventTask::AddTask(std::make_unique<AddAccountTask>(account));
  if (status != Status::OK)
    LOG_ERROR("Tavlo::AddAccount(%s): unable to add event task status=%s", account->ToString().c_str(),
              StatusToString(status));
  return status;
}

// Update and remove queue their task whatever the calling thread believes is served: only the
// main loop knows (an AddAccount queued just before is served by the time the task runs).
bool Tavlo::UpdateAccount(const std::shared_ptr<Account>& account) {
  if (!account) {
    LOG_ERROR("Tavlo::UpdateAccount(): no account");
    return false;
  }
  const std::string text = account->ToString();
  LOG_INFO("Tavlo::UpdateAccount(%s)", text.c_str());
  const Status status = EventTask::AddTask(std::make_unique<UpdateAccountTask>(account));
  if (status != Status::OK)
    LOG_ERROR("Tavlo::UpdateAccount(%s): unable to add event task status=%s", text.c_str(), StatusToString(status));
  return status == Status::OK;
}

bool Tavlo::RemoveAccount(const std::string& accountId) {
  LOG_INFO("Tavlo::RemoveAccount(%s)", accountId.c_str());
  const Status status = EventTask::AddTask(std::make_unique<RemoveAccountTask>(accountId));
  if (status != Status::OK)
    LOG_ERROR("Tavlo::RemoveAccount(%s): unable to add event task status=%s", accountId.c_str(),
              StatusToString(status));
  return status == Status::OK;
}

namespace TavloInternal {

std::map<std::string, std::shared_ptr<HubSynod>> GetSessions() { return sActiveAccounts; }

void StopAllSessions() {
  for (const auto& entry : GetSessions()) entry.second->Stop();
}

void StartAllSessions() {
  for (const auto& entry : GetSessions()) entry.second->Start();
}

void EndAllSessions() {
  std::map<std::string, std::shared_ptr<HubSynod>> sessions;
  sessions.swap(sActiveAccounts);
  for (const auto& entry : sessions) {
    entry.second->Stop();
    DetachSession(entry.first, entry.second);
  }
}

}  // namespace TavloInternal
}  // namespace velto
