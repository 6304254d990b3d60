#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/HubSynod.h"
#include "core/Account.h"
#include "core/CommandExecutor.h"
#include "core/Configuration.h"
#include "core/Json.h"
#include "core/Timer.h"
#include "core/Utils.h"
#include "peripherals/VSPMessage.h"
#include "softhub/IAuthenticator.h"
#include "support/CapturingLogger.h"
#include "support/FakeSynod.h"
#include "support/HexBytes.h"
#include "support/MainLoop.h"

// A logged-in hub session between a recording peripheral manager, product and device updater,
// played by a FakeSynod on the manual clock. Calls on the neighbours are kept as short text
// lines, so a test compares sequences.
namespace velto {
namespace testing {

class RecordingPeripheralManager : public IPeripheralManager {
 public:
  void AddListener(std::shared_ptr<IPeripheralManagerListener>) override {}
  Status DeleteListener(std::shared_ptr<IPeripheralManagerListener>) override { return Status::OK; }
  Status Activate(const std::string& id, bool active) override {
    return Record("activate " + id + (active ? " on" : " off"), Status::OK);
  }
  Status WriteVAttribute(const std::string& id, unsigned attribute, const std::vector<unsigned char>& data,
                         const std::string& requestId) override {
    return Record("write " + id + " " + std::to_string(attribute) + " " + Utils::Data2Hex(data) + " " + requestId,
                  writeResult);
  }
  Status ReadVAttribute(const std::string&, unsigned, const std::string&) override { return Status::OK; }
  Status Probe(const std::string& id) override { return Record("probe " + id, Status::OK); }
  Status ProbeConnection(const std::string& id) override { return Record("probeconnection " + id, Status::OK); }
  Status ViewingStateChange(const std::string& viewer, const std::string& id, bool viewing) override {
    return Record("view " + viewer + " " + id + (viewing ? " on" : " off"), viewResult);
  }
  void ResetAllViewingStates() override { Record("resetviews", Status::OK); }
  Status Disconnect(const std::string& id) override { return Record("disconnect " + id, Status::OK); }
  Status MuteDevice(const std::string& id, int seconds) override {
    return Record("mute " + id + " " + std::to_string(seconds), muteResult);
  }
  void SetAdvertisingSecretData(const std::string& id, const std::vector<unsigned char>& secret, unsigned duration,
                                unsigned sinceLink) override {
    Record("secret " + id + " " + Utils::Data2Hex(secret) + " " + std::to_string(duration) + " " +
               std::to_string(sinceLink),
           Status::OK);
  }
  void SetAdvertisingInterval(const std::string& id, unsigned interval) override {
    Record("interval " + id + " " + std::to_string(interval), Status::OK);
  }
  Status SupportsOTAV2(const std::string&, bool& output) override {
    output = false;
    return Status::OK;
  }
  Status ClaimStateChange(const std::string& claimant, const std::string& id, bool claimed) override {
    return Record("claim " + claimant + " " + id + (claimed ? " on" : " off"), claimResult);
  }
  void ResetAllClaimStates() override { Record("resetclaims", Status::OK); }
  void PrepareForPeripheralMode(std::function<void()> callback) override { callback(); }

  // Calls since the last Take(), then forgets them.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }

  std::vector<std::string> calls;
  Status writeResult = Status::OK;
  Status muteResult = Status::OK;
  Status viewResult = Status::OK;
  Status claimResult = Status::OK;

 private:
  Status Record(const std::string& call, Status result) {
    calls.push_back(call);
    return result;
  }
};

class RecordingProduct : public IProduct {
 public:
  Status Start() override { return Status::OK; }
  void Stop() override {}
  std::shared_ptr<IHubSituation> GetHubSituation() override { return nullptr; }
  void SetProductDelegate(const std::string&, std::shared_ptr<IProductDelegate>) override {}
  void NewBarcodeScanResult(const std::string& text, int result) override {
    calls.push_back("scanresult " + text + " " + std::to_string(result));
  }
  std::shared_ptr<IAuthenticator> GetAuthenticator(std::shared_ptr<Account>) override { return nullptr; }
  Status NewVAttributeData(const std::string& accountId, const std::vector<unsigned char>& data,
                           uint16_t channel) override {
    calls.push_back("data " + accountId + " " + Utils::Data2Hex(data) + " " + std::to_string(channel));
    return newDataResult;
  }
  void LoggedIntoSynod(const std::string& accountId) override { calls.push_back("loggedin " + accountId); }
  void LoggedOffSynod(const std::string& accountId) override { calls.push_back("loggedoff " + accountId); }
  void ViewingStateChange(const std::string& viewer, bool viewing) override {
    calls.push_back("view " + viewer + (viewing ? " on" : " off"));
  }
  void LinkingComplete(const std::string&) override {}
  void LocalOtaComplete(const std::vector<unsigned char>&, const std::string&) override {}
  bool LocalOtaAllowed(int type, uint64_t version) override {
    calls.push_back("otaallowed " + std::to_string(type) + " " + std::to_string(version));
    return otaAllowed;
  }
  // Stands in for the secure session: the "encrypted" frame is the message's plain wire form.
  Status PrepareOutboundData(const std::string&, std::shared_ptr<VSPMessage> message,
                             std::vector<unsigned char>& out) override {
    prepared.push_back(message);
    if (prepareResult == Status::OK) out = message->Serialize();
    return prepareResult;
  }

  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }

  std::vector<std::string> calls;
  std::vector<std::shared_ptr<VSPMessage>> prepared;
  Status newDataResult = Status::OK;
  Status prepareResult = Status::OK;
  bool otaAllowed = true;
};

class RecordingDeviceUpdater : public IDeviceUpdater {
 public:
  Status PerformUpdate(const std::string& id, const std::string& url) override {
    calls.push_back("update " + id + " " + url);
    return result;
  }
  void AddDelegate(std::shared_ptr<IDeviceUpdaterDelegate>) override {}
  Status DeleteDelegate(std::shared_ptr<IDeviceUpdaterDelegate>) override { return Status::OK; }

  std::vector<std::string> calls;
  Status result = Status::OK;
};

class UpConnectivity : public ConnectivityManager {
 public:
  Status Start() override { return Status::OK; }
  Status Stop() override { return Status::OK; }
  bool IsDeviceConnected() override { return true; }
};

// Keeps the link packets it is handed and answers each with one message through the callback.
class LinkingAuthenticator : public IAuthenticator {
 public:
  LinkingAuthenticator(event_base* base, std::shared_ptr<Configuration> configuration, std::shared_ptr<Account> account)
      : IAuthenticator(base, std::move(configuration), std::move(account), nullptr, nullptr) {}
  void UpdateAccount(std::shared_ptr<Account> account) override { mAccount = std::move(account); }
  void Authenticate(JsonCallback) override {}
  void HandleAuthPacket(json_object* body, JsonCallback callback) override {
    packets.push_back(Json::ToString(body));
    callback(Json::Parse("{\"link\":{\"answer\":1}}"));
  }
  void HandleAuthError(int, JsonCallback) override {}
  bool DisconnectAfterError(int) override { return false; }

  std::vector<std::string> packets;
};

class HubSynodEventsTest : public ::testing::Test {
 protected:
  static constexpr int kOwnSession = 7;
  static constexpr const char* kAccountId = "account-1";
  static constexpr const char* kOwnId = "00aa00bb00cc00dd";
  static constexpr const char* kDevice = "1122334455667788";
  static constexpr const char* kOther = "8877665544332211";

  void SetUp() override { Build(0); }

  void TearDown() override {
    if (mSession) mSession->Stop();
    mClock.RunUntilIdle();
  }

  // A new session of |hubType|, started and logged in, serving kDevice (activated) and kOther
  // (listed but not advertising yet).
  void Build(int hubType, bool withUpdater = true) {
    if (mSession) mSession->Stop();
    mConfiguration = std::make_shared<Configuration>();
    mConfiguration->SetupDefaults();
    mExecutor = CommandExecutor::Create(mLoop.base());
    mAuthenticator = std::make_shared<LinkingAuthenticator>(
        mLoop.base(), mConfiguration, std::make_shared<Account>(kAccountId, kOwnId, "stream.example"));
    mUpdater = withUpdater ? std::make_shared<RecordingDeviceUpdater>() : nullptr;
    mSession = std::make_shared<HubSynod>(mPeripherals, mUpdater, mLoop.base(), mConnectivity, mConfiguration,
                                          mExecutor, mAuthenticator, mProduct, hubType,
                                          FakeSynod::MakeFactory(&mSynod));
    ASSERT_EQ(mSession->Start(), 0);
    mSynod->Hello();
    mSynod->Welcome(kOwnSession);
    mSynod->Private(kOwnSession, "peripheralList",
                    std::string("{\"currentSeq\":1,\"currentTimestamp\":100,\"peripherals\":[{\"id\":\"") + kDevice +
                        "\"},{\"id\":\"" + kOther + "\"}]}");
    mSession->OnAdvertisement(kDevice, 0, -60);
    mClock.RunUntilIdle();
    ASSERT_TRUE(mSession->IsLoggedIn());
    ASSERT_EQ(mSession->GetDevices().count(kDevice), 1u);
    ASSERT_TRUE(mSession->GetDevices().at(kDevice));
    mSynod->sent.clear();
    mPeripherals->Take();
    mProduct->Take();
    mLog->Clear();
  }

  // The "data" texts of the "say" messages of |event| since the last Clear.
  std::vector<std::string> Said(const std::string& event) const { return mSynod->Said(event); }

  ManualClock mClock;
  MainLoop mLoop;
  ScopedCapturingLogger mLog{Logger::TRACE};
  std::shared_ptr<Configuration> mConfiguration;
  std::shared_ptr<CommandExecutor> mExecutor;
  std::shared_ptr<RecordingPeripheralManager> mPeripherals = std::make_shared<RecordingPeripheralManager>();
  std::shared_ptr<RecordingProduct> mProduct = std::make_shared<RecordingProduct>();
  std::shared_ptr<RecordingDeviceUpdater> mUpdater;
  std::shared_ptr<UpConnectivity> mConnectivity = std::make_shared<UpConnectivity>();
  std::shared_ptr<LinkingAuthenticator> mAuthenticator;
  std::shared_ptr<FakeSynod> mSynod;
  std::shared_ptr<HubSynod> mSession;
};

}  // namespace testing
}  // namespace velto
