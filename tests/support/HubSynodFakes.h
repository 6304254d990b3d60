/*
 * Stands in for the parts a hub session talks to, so that a test can drive one session and read
 * back what it did. Calls from the session arrive at the overrides, many of which append a line of
 * text and answer with a result the test can preset in a public field. Events go the other way:
 * the test calls into the session through the collected listeners and delegates, or through the
 * synod double. The harness owns the pieces and wires them in two steps, construction and then
 * Make(), after which LogIn() brings the session to its logged-in state.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/HubSynod.h"
#include "core/Account.h"
#include "core/CommandExecutor.h"
#include "core/Configuration.h"
#include "core/ConnectivityManager.h"
#include "core/Json.h"
#include "core/Timer.h"
#include "core/Utils.h"
#include "ota/IDeviceUpdater.h"
#include "peripherals/IPeripheralManager.h"
#include "softhub/IAuthenticator.h"
#include "softhub/IProduct.h"
#include "support/FakeSynod.h"
#include "support/MainLoop.h"

// Neighbours of a hub session for tests, each writing the calls it receives as readable entries
// ("Activate aa01 1") into one journal shared by all of them, so a test can check what happened
// and in which order. HubSynodHarness builds a session over them with a FakeSynod and a manual
// clock.
namespace velto {
namespace testing {

using Journal = std::vector<std::string>;

inline std::string Flag(bool value) { return value ? "1" : "0"; }

// The journal entries starting with |prefix|, in order.
inline Journal Entries(const Journal& journal, const std::string& prefix) {
  // Matching is by plain prefix, so a trailing blank matters: "Probe" finds both "Probe aa01" and
  // "ProbeConnection aa01", while "Probe " finds just the first. An entry shorter than the prefix
  // does not match, and an empty prefix returns the whole journal.
  Journal out;
  for (const auto& entry : journal)
    if (entry.compare(0, prefix.size(), prefix) == 0) out.push_back(entry);
  return out;
}

// Presets change only what a call returns. The entry is written before the preset is looked up, so
// a call that is told to fail still shows in the journal.
class FakePeripheralManager : public IPeripheralManager {
 public:
  explicit FakePeripheralManager(Journal* journal) : mJournal(journal) {}

  // Listeners are held by strong reference and not checked for duplicates. One added twice has to
  // be deleted twice.
  void AddListener(std::shared_ptr<IPeripheralManagerListener> listener) override { listeners.push_back(listener); }
  Status DeleteListener(std::shared_ptr<IPeripheralManagerListener> listener) override {
    for (auto it = listeners.begin(); it != listeners.end(); ++it) {
      if (*it == listener) {
        // Erasing invalidates the iterator, so the method must return here instead of continuing
        // the loop.
        listeners.erase(it);
        return Status::OK;
      }
    }
    return Status::NOT_FOUND;
  }
  Status Activate(const std::string& id, bool active) override { return Note("Activate " + id + " " + Flag(active)); }
  Status WriteVAttribute(const std::string& id, unsigned attribute, const std::vector<unsigned char>& data,
                         const std::string& requestId) override {
    // The request id comes last, so an empty one leaves the entry ending in a blank, which an
    // exact comparison has to include.
    Note("Write " + id + " " + std::to_string(attribute) + " " + Utils::Data2Hex(data) + " " + requestId);
    return writeStatus;
  }
  Status ReadVAttribute(const std::string& id, unsigned attribute, const std::string& requestId) override {
    return Note("Read " + id + " " + std::to_string(attribute) + " " + requestId);
  }
  Status Probe(const std::string& id) override { return Note("Probe " + id); }
  Status ProbeConnection(const std::string& id) override {
    Note("ProbeConnection " + id);
    // Looked up with find() so that a device without a preset answers OK and asking about it adds
    // nothing to the map.
    auto preset = probeConnectionStatus.find(id);
    return preset != probeConnectionStatus.end() ? preset->second : Status::OK;
  }
  Status ViewingStateChange(const std::string& viewer, const std::string& id, bool viewing) override {
    Note("View " + viewer + " " + id + " " + Flag(viewing));
    return viewStatus;
  }
  void ResetAllViewingStates() override { Note("ResetAllViewingStates"); }
  Status Disconnect(const std::string& id) override {
    Note("Disconnect " + id);
    return disconnectStatus;
  }
  Status MuteDevice(const std::string& id, int seconds) override {
    Note("Mute " + id + " " + std::to_string(seconds));
    return muteStatus;
  }
  void SetAdvertisingSecretData(const std::string& id, const std::vector<unsigned char>& secret, unsigned duration,
                                unsigned sinceLink) override {
    Note("Secret " + id + " " + Utils::Data2Hex(secret) + " " + std::to_string(duration) + " " +
         std::to_string(sinceLink));
  }
  void SetAdvertisingInterval(const std::string& id, unsigned interval) override {
    Note("Interval " + id + " " + std::to_string(interval));
  }
  Status SupportsOTAV2(const std::string&, bool& output) override {
    // The query itself succeeds and the answer is no. It leaves no journal entry, so tests that
    // compare the whole journal need not expect one.
    output = false;
    return Status::OK;
  }
  Status ClaimStateChange(const std::string& claimant, const std::string& id, bool claimed) override {
    Note("Claim " + claimant + " " + id + " " + Flag(claimed));
    return claimStatus;
  }
  void ResetAllClaimStates() override { Note("ResetAllClaimStates"); }
  void PrepareForPeripheralMode(std::function<void()> callback) override {
    Note("PrepareForPeripheralMode");
    // Runs the callback before returning, so whatever it journals follows the entry above and the
    // caller must cope with being re-entered. An empty function is skipped, since calling one
    // would throw.
    if (callback) callback();
  }

  std::vector<std::shared_ptr<IPeripheralManagerListener>> listeners;
  // Keyed by device id, unlike the statuses below, which apply to every device alike.
  std::map<std::string, Status> probeConnectionStatus;
  Status writeStatus = Status::OK;
  Status viewStatus = Status::OK;
  Status claimStatus = Status::OK;
  Status disconnectStatus = Status::OK;
  Status muteStatus = Status::OK;

 private:
  // The OK result lets an override without a preset record and answer in a single return
  // statement.
  Status Note(const std::string& entry) {
    mJournal->push_back(entry);
    return Status::OK;
  }
  // Not owned: the journal must outlive this object.
  Journal* mJournal;
};

class FakeSituation : public IHubSituation {
 public:
  explicit FakeSituation(Journal* journal) : mJournal(journal) {}
  void SituationStarted(Situation situation) override {
    // The situation is written as its numeric enum value, so an expected entry needs the number
    // and not the enumerator's name.
    mJournal->push_back("SituationStarted " + std::to_string(situation));
  }
  void SituationEnded(Situation situation) override {
    mJournal->push_back("SituationEnded " + std::to_string(situation));
  }

 private:
  Journal* mJournal;
};

class FakeProduct : public IProduct {
 public:
  explicit FakeProduct(Journal* journal) : mJournal(journal), mSituation(std::make_shared<FakeSituation>(journal)) {}

  Status Start() override { return Status::OK; }
  void Stop() override {}
  std::shared_ptr<IHubSituation> GetHubSituation() override { return mSituation; }
  void SetProductDelegate(const std::string& accountId, std::shared_ptr<IProductDelegate> delegate) override {
    mJournal->push_back("SetProductDelegate " + accountId + " " + Flag(delegate != nullptr));
    // The parameter hides the field of the same name, hence this->. A null delegate is journalled
    // with flag 0 and empties the field.
    this->delegate = delegate;
  }
  void NewBarcodeScanResult(const std::string& text, int result) override {
    mJournal->push_back("NewBarcodeScanResult " + text + " " + std::to_string(result));
  }
  // The account is ignored: whichever one is asked for, the caller gets the single authenticator
  // set by the test, or null if none was set.
  std::shared_ptr<IAuthenticator> GetAuthenticator(std::shared_ptr<Account>) override { return authenticator; }
  Status NewVAttributeData(const std::string& accountId, const std::vector<unsigned char>& data,
                           uint16_t channel) override {
    mJournal->push_back("NewVAttributeData " + accountId + " " + Utils::Data2Hex(data) + " " + std::to_string(channel));
    return newDataStatus;
  }
  void LoggedIntoSynod(const std::string& accountId) override { mJournal->push_back("LoggedIntoSynod " + accountId); }
  void LoggedOffSynod(const std::string& accountId) override { mJournal->push_back("LoggedOffSynod " + accountId); }
  void ViewingStateChange(const std::string& id, bool viewing) override {
    // Named differently from the peripheral manager's "View" entries because both go into one
    // journal. Here there is no viewer, just the id and the flag.
    mJournal->push_back("ProductView " + id + " " + Flag(viewing));
  }
  void LinkingComplete(const std::string& accountId) override { mJournal->push_back("LinkingComplete " + accountId); }
  void LocalOtaComplete(const std::vector<unsigned char>&, const std::string&) override {}
  bool LocalOtaAllowed(int type, uint64_t version) override {
    mJournal->push_back("LocalOtaAllowed " + std::to_string(type) + " " + std::to_string(version));
    return localOtaAllowed;
  }
  // Hands back the message's serialised bytes unencrypted (or fails with |prepareStatus|).
  Status PrepareOutboundData(const std::string& accountId, std::shared_ptr<VSPMessage> message,
                             std::vector<unsigned char>& out) override;

  std::shared_ptr<IAuthenticator> authenticator;
  // Weak, so the product does not keep its delegate alive or form a cycle with a delegate that
  // holds the product. Tests must lock() it and check the result before use.
  std::weak_ptr<IProductDelegate> delegate;
  Status newDataStatus = Status::OK;
  Status prepareStatus = Status::OK;
  bool localOtaAllowed = true;
  // Messages given to PrepareOutboundData, in order.
  std::vector<std::shared_ptr<VSPMessage>> prepared;

 private:
  Journal* mJournal;
  std::shared_ptr<FakeSituation> mSituation;
};

// Defined outside the class, so it needs inline to be included from several source files without
// duplicate definitions.
inline Status FakeProduct::PrepareOutboundData(const std::string& accountId, std::shared_ptr<VSPMessage> message,
                                               std::vector<unsigned char>& out) {
  mJournal->push_back("PrepareOutboundData " + accountId);
  // Recorded before the status check, so a message whose preparation is made to fail is kept too.
  // In that case |out| stays as the caller passed it.
  prepared.push_back(message);
  if (prepareStatus != Status::OK) return prepareStatus;
  // The output is the same two bytes whatever the message holds. To check the content, look at
  // |prepared| instead.
  out = {0x01, 0x02};
  return Status::OK;
}

// Holds the account; whether errors end the stream is set by the test.
class FakeHubAuthenticator : public IAuthenticator {
 public:
  FakeHubAuthenticator(event_base* base, std::shared_ptr<Account> account, Journal* journal)
      : IAuthenticator(base, nullptr, std::move(account), nullptr, nullptr), mJournal(journal) {}
  void UpdateAccount(std::shared_ptr<Account> account) override { mAccount = std::move(account); }
  // The callback is dropped without being called, so nothing that waits for its answer moves on by
  // itself.
  void Authenticate(JsonCallback) override {}
  void HandleAuthPacket(json_object* body, JsonCallback callback) override {
    mJournal->push_back("HandleAuthPacket " + Json::ToString(body));
    // Answers within the call, before HandleAuthPacket returns, and parses the text anew each
    // time.
    if (callback && authAnswer) callback(Json::Parse(authAnswer));
  }
  void HandleAuthError(int, JsonCallback) override {}
  bool DisconnectAfterError(int code) override {
    mJournal->push_back("DisconnectAfterError " + std::to_string(code));
    return disconnectAfterError;
  }

  bool disconnectAfterError = false;
  // JSON text handed to HandleAuthPacket's callback; nullptr: nothing.
  const char* authAnswer = nullptr;

 private:
  Journal* mJournal;
};

class FakeConnectivityManager : public ConnectivityManager {
 public:
  Status Start() override { return Status::OK; }
  Status Stop() override { return Status::OK; }
  bool IsDeviceConnected() override { return connected; }
  // A plain field that is read on request; changing it notifies nobody.
  bool connected = true;
};

class FakeDeviceUpdater : public IDeviceUpdater {
 public:
  explicit FakeDeviceUpdater(Journal* journal) : mJournal(journal) {}
  // Notes the request and reports OK without doing any update. A test plays the progress or
  // outcome by calling the collected delegates.
  Status PerformUpdate(const std::string& id, const std::string& url) override {
    mJournal->push_back("PerformUpdate " + id + " " + url);
    return Status::OK;
  }
  void AddDelegate(std::shared_ptr<IDeviceUpdaterDelegate> delegate) override { delegates.push_back(delegate); }
  Status DeleteDelegate(std::shared_ptr<IDeviceUpdaterDelegate>) override { return Status::OK; }
  std::vector<std::shared_ptr<IDeviceUpdaterDelegate>> delegates;

 private:
  Journal* mJournal;
};

// A hub session over the fakes above, on a test loop with a manual clock. The own device is
// kOwnId; the account is kAccountId. Call Make() (after adjusting hubType / connectivity) before
// using |session| and |synod|.
struct HubSynodHarness {
  static constexpr const char* kAccountId = "acct-1";
  static constexpr const char* kOwnId = "hub-own-1";

  HubSynodHarness() {
    // Defaults are loaded first so that they cannot replace the own id set on the next line.
    configuration->SetupDefaults();
    configuration->SetConfigValue(ConfigName::HUB_ID, kOwnId);
    authenticator = std::make_shared<FakeHubAuthenticator>(loop.base(), MakeAccount("token", "chan-1"), &journal);
    // The product hands out the same authenticator that Make() gives the session, so a preset made
    // on it is seen by both routes.
    product->authenticator = authenticator;
  }
  ~HubSynodHarness() {
    // The session is null if Make() was never called, and the test may have stopped it already.
    if (session && !session->IsStopped()) session->Stop();
    // The manager owns its listeners, so a listener that also holds the manager would keep both
    // alive for good. Clearing the list breaks such a cycle, and doing it after Stop() still lets
    // the session remove itself first.
    manager->listeners.clear();
  }

  static std::shared_ptr<Account> MakeAccount(const std::string& token, const std::string& channel,
                                              const std::string& host = "synod.example") {
    // The arguments are pasted into the JSON unescaped, so they must not contain quotes or
    // backslashes. The account id and device id are fixed; calling this again with another token
    // gives a changed version of the same account, fit for UpdateAccount().
    std::string document = "{\"synodHosts\":[{\"type\":\"socket\",\"host\":\"" + host +
                           "\",\"port\":\"443\"}],\"tokens\":[{\"token\":\"" + token + "\",\"channelId\":\"" +
                           channel + "\",\"client\":{\"type\":\"softHub\",\"deviceId\":\"" + kOwnId + "\"}}]}";
    return std::make_shared<Account>(kAccountId, document);
  }

  void Make() {
    // The factory receives the address of |synod| and fills it in while the session is being
    // constructed, which is why the next statement can already use it. The hub type and the
    // collaborators are read at this point.
    session = std::make_shared<HubSynod>(manager, updater, loop.base(), connectivity, configuration, executor,
                                         authenticator, product, hubType, FakeSynod::MakeFactory(&synod));
    synod->journal = &journal;
  }
  // Started, opened, greeted and logged in as session |sessionId|; the journal and the sent
  // messages are cleared afterwards.
  void LogIn(int sessionId = 7) {
    if (!session) Make();
    session->Start();
    synod->Hello();
    synod->Welcome(sessionId);
    // Clearing comes last so that tests see only what follows the login. Right after LogIn(),
    // Has() finds nothing, even for entries the login itself produced.
    journal.clear();
    synod->sent.clear();
  }
  // Delivers a private message as JSON text.
  void Private(const std::string& event, const std::string& data, int sessionId = 1) {
    synod->Private(sessionId, event, data);
  }
  // Compares whole entries: "Mute aa01 3" does not match "Mute aa01 30". Use Entries() to search
  // by prefix.
  bool Has(const std::string& entry) const {
    for (const auto& line : journal)
      if (line == entry) return true;
    return false;
  }

  // The order of these members matters. The initialisers below use |loop| and |journal|, so both
  // must be declared before them. Destruction runs in reverse, so the session and the fakes are
  // released while the journal and the loop still exist.
  ManualClock clock;
  MainLoop loop;
  Journal journal;
  std::shared_ptr<Configuration> configuration = std::make_shared<Configuration>();
  std::shared_ptr<CommandExecutor> executor = CommandExecutor::Create(loop.base());
  std::shared_ptr<FakePeripheralManager> manager = std::make_shared<FakePeripheralManager>(&journal);
  std::shared_ptr<FakeProduct> product = std::make_shared<FakeProduct>(&journal);
  std::shared_ptr<FakeConnectivityManager> connectivity = std::make_shared<FakeConnectivityManager>();
  std::shared_ptr<FakeDeviceUpdater> updater = std::make_shared<FakeDeviceUpdater>(&journal);
  std::shared_ptr<FakeHubAuthenticator> authenticator;
  int hubType = 0;
  std::shared_ptr<HubSynod> session;
  std::shared_ptr<FakeSynod> synod;
};

}  // namespace testing
}  // namespace velto
