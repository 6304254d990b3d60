#include "softhub/SoftHubProduct.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Account.h"
#include "core/Configuration.h"
#include "core/Crypto.h"
#include "core/DeviceProfile.h"
#include "core/Timer.h"
#include "core/Utils.h"
#include "peripherals/IPeripheralManager.h"
#include "peripherals/VSPMessage.h"
#include "peripherals/VSPMessageFactory.h"
#include "softhub/SoftHubAuthenticator.h"
#include "softhub/SoftHubSetup.h"
#include "softhub/SoftHubTestUtil.h"
#include "softhub/VSPSession.h"
#include "support/CapturingLogger.h"

namespace velto {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using testing::ScopedCapturingLogger;
using testing::TempDir;
using Bytes = std::vector<unsigned char>;

// The peripheral side as a mock. Tests state which viewing and claim calls must reach it; none
// sets an expectation on the other methods.
class MockPeripheralManager : public IPeripheralManager {
 public:
  MOCK_METHOD(void, AddListener, (std::shared_ptr<IPeripheralManagerListener>), (override));
  MOCK_METHOD(Status, DeleteListener, (std::shared_ptr<IPeripheralManagerListener>), (override));
  MOCK_METHOD(Status, Activate, (const std::string&, bool), (override));
  MOCK_METHOD(Status, WriteVAttribute, (const std::string&, unsigned, const Bytes&, const std::string&), (override));
  MOCK_METHOD(Status, ReadVAttribute, (const std::string&, unsigned, const std::string&), (override));
  MOCK_METHOD(Status, Probe, (const std::string&), (override));
  MOCK_METHOD(Status, ProbeConnection, (const std::string&), (override));
  MOCK_METHOD(Status, ViewingStateChange, (const std::string&, const std::string&, bool), (override));
  MOCK_METHOD(void, ResetAllViewingStates, (), (override));
  MOCK_METHOD(Status, Disconnect, (const std::string&), (override));
  MOCK_METHOD(Status, MuteDevice, (const std::string&, int), (override));
  MOCK_METHOD(void, SetAdvertisingSecretData, (const std::string&, const Bytes&, unsigned, unsigned), (override));
  MOCK_METHOD(void, SetAdvertisingInterval, (const std::string&, unsigned), (override));
  MOCK_METHOD(Status, SupportsOTAV2, (const std::string&, bool&), (override));
  MOCK_METHOD(Status, ClaimStateChange, (const std::string&, const std::string&, bool), (override));
  MOCK_METHOD(void, ResetAllClaimStates, (), (override));
  MOCK_METHOD(void, PrepareForPeripheralMode, (std::function<void()>), (override));
};

// The cloud session's side: keeps what the product sends.
class RecordingDelegate : public IProductDelegate {
 public:
  struct Sent {
    Bytes data;
    uint16_t channel;
  };
  void OnNewBarcodeScan(const std::string&) override {}
  // Keeps copies in arrival order. The list only grows, so a test clears it before looking for the
  // answer to a later message.
  void OnVAttributeUpdate(const Bytes& data, uint16_t channel) override { sent.push_back({data, channel}); }
  void OnPeripheralListChanged(bool added, const std::string& deviceId) override {
    listChanges.push_back((added ? "+" : "-") + deviceId);
  }
  std::vector<Sent> sent;
  std::vector<std::string> listChanges;
};

// The service's end of the secure session, written here on the AES-GCM primitive alone: frames
// towards the hub carry the service's counter first; the IV is the base plus the 32-bit value of
// frame bytes 2-5 (the base's low bytes are zero, so no carry is needed).
class ServiceSide {
 public:
  ServiceSide() : mKey(16), mIvBase(12, 0) {
    for (size_t i = 0; i < mKey.size(); ++i) mKey[i] = static_cast<unsigned char>(0x40 + i);
    for (size_t i = 0; i < 6; ++i) mIvBase[i] = static_cast<unsigned char>(0xA0 + i);
  }

  // The hub's "session.info": key, IV base, last inbound and outbound counters (0).
  Bytes Record() const {
    Bytes record = mKey;
    record.insert(record.end(), mIvBase.begin(), mIvBase.end());
    // 16 key bytes and 12 IV bytes make 28; the resize appends four zero bytes, two for each
    // counter.
    record.resize(32, 0);
    return record;
  }

  // With the next counter, or with |counter| when it is not negative.
  Bytes Seal(const VSPMessage& message, int counter = -1) {
    const Bytes plain = message.Serialize();
    if (counter < 0) counter = ++mCounter;
    Bytes header(6, 0);
    Utils::LE16(static_cast<int>(plain.size() + 10), header.data());
    Utils::LE16(counter, header.data() + 2);
    Bytes sealed;
    EXPECT_EQ(Crypto::AesGcmEncrypt(mKey, Iv(header.data() + 2), plain.data(), plain.size(), sealed), Status::OK);
    header.insert(header.end(), sealed.begin(), sealed.end());
    return header;
  }

  // Opens a frame from the hub and parses the message inside; nullptr when it does not open.
  std::shared_ptr<VSPMessage> Open(const Bytes& frame) const {
    // Keeps the code below in bounds: the IV is built from bytes 2 to 5, and size minus 6 would
    // wrap around for a frame shorter than that.
    if (frame.size() < 12) return nullptr;
    Bytes plain;
    if (Crypto::AesGcmDecrypt(mKey, Iv(frame.data() + 2), frame.data() + 6, frame.size() - 6, plain) != Status::OK)
      return nullptr;
    return VSPMessageFactory::CreateVSPMessage(plain);
  }

 private:
  Bytes Iv(const unsigned char* counters) const {
    Bytes iv = mIvBase;
    // The counters are read low byte first and written high byte first into IV bytes 8 to 11. For
    // the first sealed frame, 01 00 00 00 in the header becomes 00 00 00 01 at the end of the IV.
    Utils::BE32(Utils::LE32(counters), iv.data() + 8);
    return iv;
  }

  Bytes mKey;
  Bytes mIvBase;
  uint16_t mCounter = 0;
};

// High byte first, the order in which the CRC attribute is sent: 0x01020304 gives 01 02 03 04.
Bytes BE32(uint32_t value) {
  Bytes bytes(4);
  Utils::BE32(value, bytes.data());
  return bytes;
}

// Low byte first, the order of the relink interval: 60 gives 3C 00 00 00.
Bytes LE32(uint32_t value) {
  Bytes bytes(4);
  Utils::LE32(value, bytes.data());
  return bytes;
}

// Prepares everything around the product but leaves creating it to the test, which can first
// rewrite session.info, add synod.token or set mWithAuthenticator. The host callbacks write into
// the fixture's members, so they may run only while the fixture lives.
class SoftHubProductTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteAssociatedDir(mSetupDir);
    testing::WriteFile(mSetupDir.Path("session.info"), Text(mService.Record()));
    mConfig = std::make_shared<Configuration>();
    mConfig->SetupDefaults();
    mConfig->SetConfigValue(ConfigName::SOFT_HUB_SETUP_PATH, mSetupDir.Dir());
    mConfig->SetConfigValue(ConfigName::PROFILE_PATH, mProfileDir.Dir());
    mProfile = std::make_shared<DeviceProfile>(mConfig);
    mProfile->LoadProfile(false);  // the built-in profile
    Logger::sLogLevel.store(Logger::TRACE);  // the profile's LOG_LEVEL would hide the lines checked here
    mPeripherals = std::make_shared<NiceMock<MockPeripheralManager>>();
    // Viewing and claim changes succeed unless a test sets its own expectation; NiceMock keeps
    // calls without one from printing warnings.
    ON_CALL(*mPeripherals, ViewingStateChange(_, _, _)).WillByDefault(Return(Status::OK));
    ON_CALL(*mPeripherals, ClaimStateChange(_, _, _)).WillByDefault(Return(Status::OK));
  }

  std::shared_ptr<SoftHubProduct> MakeProduct(int hubType = 0) {
    SoftHubProduct::Host host;
    host.hubType = hubType;
    host.updateAccount = [this](std::shared_ptr<Account> account) { mUpdatedAccounts.push_back(account); };
    host.stopRun = [this] { ++mStops; };
    // When the flag is false the factory stays empty and GetAuthenticator returns nullptr, which
    // one test relies on.
    if (mWithAuthenticator)
      host.createAuthenticator = [](event_base* base, std::shared_ptr<Configuration> configuration,
                                    std::shared_ptr<Account> account, std::shared_ptr<SoftHubSetup> setup,
                                    std::shared_ptr<VSPSession> session, std::shared_ptr<IProduct> product) {
        return std::make_shared<SoftHubAuthenticator>(base, configuration, account, setup, session, product);
      };
    auto product = SoftHubProduct::Create(nullptr, mConfig, nullptr, mProfile, "acct-1", mPeripherals,
                                          [this](int16_t code) {
                                            mCommands.push_back(code);
                                            return Status::OK;
                                          },
                                          host);
    return product;
  }

  // A started product with the delegate set.
  std::shared_ptr<SoftHubProduct> StartedProduct() {
    auto product = MakeProduct();
    EXPECT_EQ(product->Start(), Status::OK);
    // The delegate is set after Start. Once this is done the account has a relink timer pending,
    // which tests that count timers have to include.
    product->SetProductDelegate("acct-1", mDelegate);
    return product;
  }

  // Returns the product's own status for the message; an answer, if there is one, is found in
  // mDelegate->sent. Every call uses up one value of the service's counter.
  Status Send(SoftHubProduct& product, const VSPMessage& message) {
    return product.NewVAttributeData("acct-1", mService.Seal(message), 0xfffe);
  }

  // The one update the product answered with, opened.
  std::shared_ptr<UpdateVSPMessage> OnlyAnswer() {
    // Non-fatal checks followed by explicit returns, because the ASSERT macros work only in
    // functions returning void. Callers have to test the result for nullptr.
    EXPECT_EQ(mDelegate->sent.size(), 1u);
    if (mDelegate->sent.size() != 1) return nullptr;
    EXPECT_EQ(mDelegate->sent[0].channel, 0xfffd);
    auto message = mService.Open(mDelegate->sent[0].data);
    EXPECT_NE(message, nullptr);
    if (!message) return nullptr;
    EXPECT_EQ(message->GetType(), VSPMessage::UPDATE);
    return std::dynamic_pointer_cast<UpdateVSPMessage>(message);
  }

  // Writes one command attribute to mProduct, so a test has to fill that member and not a local
  // variable. The answer is two bytes, the command code and a result; a missing answer gives an
  // empty value, which matches no expected pair.
  Bytes Command(const Bytes& value) {
    mDelegate->sent.clear();
    EXPECT_EQ(Send(*mProduct, SetVSPMessage(65012, 9, value)), Status::OK);
    auto answer = OnlyAnswer();
    return answer ? answer->GetAttributeData() : Bytes{};
  }

  static std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

  // Declared first and therefore destroyed last, after the product whose timers it runs.
  ManualClock mClock;
  ScopedCapturingLogger mLog{Logger::TRACE};
  TempDir mSetupDir;
  TempDir mProfileDir;
  ServiceSide mService;
  std::shared_ptr<Configuration> mConfig;
  std::shared_ptr<DeviceProfile> mProfile;
  std::shared_ptr<NiceMock<MockPeripheralManager>> mPeripherals;
  std::shared_ptr<RecordingDelegate> mDelegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<SoftHubProduct> mProduct;
  std::vector<std::shared_ptr<Account>> mUpdatedAccounts;
  std::vector<int16_t> mCommands;
  int mStops = 0;
  // Read by MakeProduct, so it takes effect only when set before the product is created.
  bool mWithAuthenticator = false;
};

// Attribute 51007 is read as 14 (0E 00) and then written as 30 (1E 00), and the write shows up in
// the configuration as the text "30". The write is answered with the new value, and both answers
// repeat the id of their request.
TEST_F(SoftHubProductTest, SettingAttributesAreReadAndWrittenThroughTheProfile) {
  auto product = StartedProduct();

  EXPECT_EQ(Send(*product, GetVSPMessage(51007, 21)), Status::OK);
  auto answer = OnlyAnswer();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->GetAttributeId(), 51007);
  EXPECT_EQ(answer->GetRequestId(), 21);
  EXPECT_EQ(answer->GetAttributeData(), (Bytes{14, 0}));
  EXPECT_EQ(answer->GetState(), UpdateVSPMessage::STATE_OK);
  EXPECT_EQ(answer->GetReason(), UpdateVSPMessage::REASON_RESPONSE);

  mDelegate->sent.clear();
  EXPECT_EQ(Send(*product, SetVSPMessage(51007, 22, {0x1E, 0x00})), Status::OK);
  answer = OnlyAnswer();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->GetRequestId(), 22);
  EXPECT_EQ(answer->GetAttributeData(), (Bytes{0x1E, 0x00}));
  EXPECT_EQ(mConfig->GetConfigValueAsString(ConfigName::PERIPHERAL_IDLE_TIMEOUT_SECONDS, ""), "30");
}

TEST_F(SoftHubProductTest, SettingAttributeFailures) {
  auto product = StartedProduct();
  // Not in the profile: the profile's status, nothing sent.
  EXPECT_EQ(Send(*product, GetVSPMessage(51400, 1)), Status::NOT_FOUND);
  EXPECT_TRUE(mDelegate->sent.empty());
  // An update is neither a read nor a write.
  EXPECT_EQ(Send(*product, UpdateVSPMessage(51001, 1, {1}, UpdateVSPMessage::STATE_OK, UpdateVSPMessage::REASON_NONE)),
            Status::INVALID_PARAM);
  EXPECT_TRUE(mLog->Contains("unhandled vsp type 13"));
  EXPECT_TRUE(mDelegate->sent.empty());
  // Unknown attributes are logged and ignored.
  EXPECT_EQ(Send(*product, SetVSPMessage(40000, 1, {1})), Status::OK);
  EXPECT_TRUE(mLog->Contains("unhandled attribute id 40000"));
  EXPECT_TRUE(mDelegate->sent.empty());
}

TEST_F(SoftHubProductTest, CrcMatchSendsNothingMismatchSendsTheWholeProfile) {
  auto product = StartedProduct();
  EXPECT_EQ(Send(*product, SetVSPMessage(65003, 1, BE32(mProfile->CalculateCRC()))), Status::OK);
  EXPECT_TRUE(mDelegate->sent.empty());

  // Flipping the lowest bit gives a value that is sure to differ from the real CRC.
  EXPECT_EQ(Send(*product, SetVSPMessage(65003, 2, BE32(mProfile->CalculateCRC() ^ 1))), Status::OK);
  EXPECT_TRUE(mLog->Contains("mismatch between server crc"));
  ASSERT_EQ(mDelegate->sent.size(), mProfile->Size());
  std::vector<uint16_t> ids;
  for (const auto& sent : mDelegate->sent) {
    EXPECT_EQ(sent.channel, 0xfffd);
    auto message = std::dynamic_pointer_cast<UpdateVSPMessage>(mService.Open(sent.data));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->GetReason(), UpdateVSPMessage::REASON_ALL_ATTRIBUTES);
    // These updates are pushed, so they carry request id 0 and not the 2 of the message that
    // caused them.
    EXPECT_EQ(message->GetRequestId(), 0);
    ids.push_back(message->GetAttributeId());
  }
  EXPECT_EQ(ids.front(), 2004);
  EXPECT_EQ(ids.back(), 65066);
}

// Values of the CRC and relink attributes shorter than their 4 bytes are refused, not read past.
TEST_F(SoftHubProductTest, ShortCrcAndRelinkValuesAreRejected) {
  auto product = StartedProduct();
  for (uint16_t id : {65003, 65002}) {
    for (const Bytes& value : {Bytes{}, Bytes{1, 2, 3}}) {
      EXPECT_EQ(Send(*product, SetVSPMessage(id, 1, value)), Status::INVALID_PARAM) << id << " " << value.size();
    }
  }
  EXPECT_TRUE(mDelegate->sent.empty());
  // The interval in force is still the initial 604800 seconds, seven days: a refused value changes
  // nothing.
  EXPECT_EQ(product->GetRelinkInterval("acct-1"), 604800);
}

TEST_F(SoftHubProductTest, UndecryptableDataIsAnsweredWithAnUnencryptedError) {
  auto product = StartedProduct();
  Bytes frame = mService.Seal(GetVSPMessage(51007, 1));
  frame.back() ^= 1;  // tag no longer verifies
  EXPECT_EQ(product->NewVAttributeData("acct-1", frame, 0xfffe), Status::FAIL);
  ASSERT_EQ(mDelegate->sent.size(), 1u);
  EXPECT_EQ(mDelegate->sent[0].channel, 0xfffb);
  // The fifth byte, 0x31, tells this error from the relink request, which has 0x21 there and is
  // otherwise the same.
  EXPECT_EQ(mDelegate->sent[0].data, (Bytes{0x04, 0x00, 0x01, 0x00, 0x31, 0xFF}));
  EXPECT_TRUE(mLog->Contains("error processing incoming data status=Status::FAIL"));
}

TEST_F(SoftHubProductTest, ShortSessionRecordLeavesTheSessionWithoutAKey) {
  // One byte short of the full 32, which is enough for the whole record to be turned down, key
  // included.
  testing::WriteFile(mSetupDir.Path("session.info"), Text(mService.Record()).substr(0, 31));
  auto product = StartedProduct();
  EXPECT_FALSE(product->GetSession()->HasKey());
  // Without a key the status is NOT_CONNECTED, not the FAIL of a frame that does not decrypt. The
  // error still goes out, since it travels unencrypted.
  EXPECT_EQ(Send(*product, GetVSPMessage(51007, 1)), Status::NOT_CONNECTED);
  ASSERT_EQ(mDelegate->sent.size(), 1u);
  EXPECT_EQ(mDelegate->sent[0].channel, 0xfffb);
}

// The write is followed by no update. Its effects are the document stored in memory and on disk,
// and one updateAccount call.
TEST_F(SoftHubProductTest, AccessDocumentIsStoredAndCompletesLinking) {
  auto product = StartedProduct();
  EXPECT_EQ(Send(*product, SetVSPMessage(60001, 3, {'{', '}'})), Status::OK);
  EXPECT_EQ(product->GetSetup()->GetSynodToken(), "{}");
  EXPECT_EQ(testing::ReadFile(mSetupDir.Path("synod.token")), "{}");
  ASSERT_EQ(mUpdatedAccounts.size(), 1u);
  EXPECT_EQ(mUpdatedAccounts[0]->GetAccountId(), "acct-1");
  EXPECT_TRUE(mLog->Contains("SoftHubProduct::LinkingComplete(acct-1)"));
  EXPECT_TRUE(mDelegate->sent.empty());
}

TEST_F(SoftHubProductTest, UsedUpOutboundCounterAsksForANewNegotiation) {
  // A restored session whose outbound counter reached its last value under this key.
  Bytes record = mService.Record();
  record[30] = 0xFF;
  record[31] = 0xFF;
  testing::WriteFile(mSetupDir.Path("session.info"), Text(record));
  auto product = StartedProduct();

  EXPECT_EQ(Send(*product, GetVSPMessage(51007, 21)), Status::OK);
  ASSERT_EQ(mDelegate->sent.size(), 1u) << "no encrypted answer, only the relink request";
  EXPECT_EQ(mDelegate->sent[0].channel, 0xfffb);
  EXPECT_EQ(mDelegate->sent[0].data, (Bytes{0x04, 0x00, 0x01, 0x00, 0x21, 0xFF}));

  // Asked once per key; and the whole profile (31 attributes) ends at the first refused frame.
  EXPECT_EQ(Send(*product, SetVSPMessage(65003, 2, BE32(mProfile->CalculateCRC() ^ 1))), Status::OK);
  EXPECT_EQ(mDelegate->sent.size(), 1u);
  EXPECT_EQ(mLog->Count("error preparing update vsp message"), 1u);
  // Still no new key a minute later (the request may have been lost): asked again.
  mClock.Advance(61);
  EXPECT_EQ(Send(*product, GetVSPMessage(51007, 22)), Status::OK);
  ASSERT_EQ(mDelegate->sent.size(), 2u);
  EXPECT_EQ(mDelegate->sent[1].data, (Bytes{0x04, 0x00, 0x01, 0x00, 0x21, 0xFF}));
}

// The service's counter 0 is its one restart of its count under a key; a relay repeating a
// counter-0 frame (a set of the log level to "NONE") gets it refused every time, and the hub
// asks once for a new key. A restored session counts that 0 as used.
TEST_F(SoftHubProductTest, RepeatedCounterZeroIsAReplayAndAsksForANewNegotiation) {
  auto product = StartedProduct();
  const Bytes frame = mService.Seal(SetVSPMessage(51001, 5, {'N', 'O', 'N', 'E'}), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(product->NewVAttributeData("acct-1", frame, 0xfffe), Status::CRYPTO_REPLAY_ERROR);
  Bytes level;
  EXPECT_EQ(mProfile->GetAttributeValue(51001, level), Status::OK);
  EXPECT_EQ(level, (Bytes{'I', 'N', 'F', 'O'}));
  size_t relinks = 0;
  for (const auto& sent : mDelegate->sent) {
    EXPECT_EQ(sent.channel, 0xfffb);
    if (sent.data == Bytes{0x04, 0x00, 0x01, 0x00, 0x21, 0xFF}) ++relinks;
  }
  EXPECT_EQ(relinks, 1u);
}

// A frame that drew no answer (the access document) is refused when a relay plays it again to
// the restarted hub.
TEST_F(SoftHubProductTest, StateChangingFrameReplayedAfterARestartIsRefused) {
  auto product = StartedProduct();
  const Bytes frame = mService.Seal(SetVSPMessage(60001, 3, {'{', '}'}));
  EXPECT_EQ(product->NewVAttributeData("acct-1", frame, 0xfffe), Status::OK);
  ASSERT_EQ(mUpdatedAccounts.size(), 1u);
  product->Stop();
  product = StartedProduct();  // a new run on the same setup directory
  EXPECT_EQ(product->NewVAttributeData("acct-1", frame, 0xfffe), Status::CRYPTO_REPLAY_ERROR);
  EXPECT_EQ(mUpdatedAccounts.size(), 1u);
}

// A link start held back by the minimum linking interval must not go out once linking completed.
TEST_F(SoftHubProductTest, LinkingCompleteDropsTheDelayedLinkStart) {
  mWithAuthenticator = true;
  auto product = StartedProduct();
  auto authenticator = product->GetAuthenticator(std::make_shared<Account>("acct-1", "bb", "host"));
  ASSERT_NE(authenticator, nullptr);
  int linkStarts = 0;
  auto count = [&](JsonPtr) { ++linkStarts; };
  authenticator->SendLinkStartMessage(IAuthenticator::JsonCallback(count));
  authenticator->SendLinkStartMessage(IAuthenticator::JsonCallback(count));  // within the interval: delayed
  EXPECT_EQ(linkStarts, 1);
  EXPECT_EQ(Send(*product, SetVSPMessage(60001, 3, {'{', '}'})), Status::OK);  // linking completes
  mClock.Advance(60);
  EXPECT_EQ(linkStarts, 1);
  product->Stop();
}

TEST_F(SoftHubProductTest, RelinkTimerSendsTheRelinkErrorAndRearms) {
  auto product = StartedProduct();
  EXPECT_EQ(product->GetRelinkInterval("acct-1"), 604800);
  ASSERT_TRUE(product->IsRelinkTimerPending("acct-1"));
  EXPECT_EQ(mClock.NextTimerDelaySeconds(), 604800);
  mClock.Advance(604800);
  ASSERT_EQ(mDelegate->sent.size(), 1u);
  EXPECT_EQ(mDelegate->sent[0].channel, 0xfffb);
  EXPECT_EQ(mDelegate->sent[0].data, (Bytes{0x04, 0x00, 0x01, 0x00, 0x21, 0xFF}));
  EXPECT_TRUE(product->IsRelinkTimerPending("acct-1"));

  // A new interval re-arms from now, is stored in the profile and answered.
  mDelegate->sent.clear();
  EXPECT_EQ(Send(*product, SetVSPMessage(65002, 4, LE32(60))), Status::OK);
  EXPECT_EQ(product->GetRelinkInterval("acct-1"), 60);
  EXPECT_EQ(mClock.NextTimerDelaySeconds(), 60);
  auto answer = OnlyAnswer();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->GetAttributeData(), LE32(60));
  Bytes stored;
  EXPECT_EQ(mProfile->GetAttributeValue(65002, stored), Status::OK);
  EXPECT_EQ(stored, LE32(60));

  // Interval 0 is stored but leaves the running schedule alone; the timer then stops re-arming.
  mClock.Advance(30);
  mDelegate->sent.clear();
  EXPECT_EQ(Send(*product, SetVSPMessage(65002, 5, LE32(0))), Status::OK);
  EXPECT_EQ(product->GetRelinkInterval("acct-1"), 0);
  EXPECT_EQ(mClock.NextTimerDelaySeconds(), 30);
  mClock.Advance(30);
  EXPECT_FALSE(product->IsRelinkTimerPending("acct-1"));

  // Dropping the delegate drops the account's timer.
  product->SetProductDelegate("acct-1", nullptr);
  EXPECT_EQ(mClock.PendingTimers(), 0u);
}

// The enterprise value adds three bits to the consumer one: 0xC2 | 0x25 = 0xE7. Creating a product
// writes the attribute into the shared profile, so each case reloads the profile first.
TEST_F(SoftHubProductTest, CapabilitiesByHubType) {
  const struct {
    const char* name;
    int hubType;
    Bytes want;
  } cases[] = {
      {"consumer: command ack, view, router", 0, {0xC2, 0x00, 0, 0, 0, 0, 0, 0}},
      {"enterprise: also add/remove, claim, enterprise", 1, {0xE7, 0x00, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    mProfile->LoadProfile(false);
    // The product is dropped at once; creating it is enough to store the capabilities, and Start
    // is not needed.
    MakeProduct(c.hubType);
    Bytes value;
    EXPECT_EQ(mProfile->GetAttributeValue(65066, value), Status::OK) << c.name;
    EXPECT_EQ(value, c.want) << c.name;
  }
  // A profile without the attribute gets none.
  mProfile->LoadBaseProfile();
  MakeProduct(1);
  Bytes value;
  EXPECT_EQ(mProfile->GetAttributeValue(65066, value), Status::NOT_FOUND);
}

TEST_F(SoftHubProductTest, CommandAnswers) {
  mProduct = StartedProduct();
  // In the second answer byte 0x00 means done, 0xFD a value that does not parse, and 0xFE a code
  // that is not carried out.
  const struct {
    const char* name;
    Bytes value;
    Bytes want;
  } cases[] = {
      {"empty", {}, {0x00, 0xFD}},
      {"reserved code 11", {0x0B}, {0x0B, 0xFE}},
      {"code 0", {0x00}, {0x00, 0xFE}},
      {"code 13", {0x0D, 1}, {0x0D, 0xFE}},
      {"plain command is parsed but not supported", {0x01}, {0x01, 0xFE}},
      {"peripheral mode parsed, not supported", {0x08, 0x01}, {0x08, 0xFE}},
      {"wifi mode too short", {0x09}, {0x09, 0xFD}},
      {"list change too short", {0x05, 0x01}, {0x05, 0xFD}},
      // A one-byte comparison would take 255 + 3 = 258 as 2 and read past the value.
      {"id length wraps a byte", {0x05, 0x01, 0xFF, 0xAA, 0xBB}, {0x05, 0xFD}},
      {"view: account id cut short", {0x06, 0x0A, 0x00, 0x02, 0xAA}, {0x06, 0xFD}},
      {"view: device id cut short", {0x06, 0x0A, 0x00, 0x01, 0xAA, 0x02, 0xBB}, {0x06, 0xFD}},
      {"claim: no seconds", {0x07, 0x01}, {0x07, 0xFD}},
      {"list change", {0x05, 0x01, 0x02, 0x0A, 0x0B, 0xEE}, {0x05, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(Command(c.value), c.want) << c.name;
  // Three of the cases are list changes, but only the well-formed one reaches the delegate. In it
  // 01 means added, 02 is the length of the id 0A 0B, and the trailing 0xEE is ignored.
  EXPECT_EQ(mDelegate->listChanges, (std::vector<std::string>{"+0a0b"}));
  EXPECT_TRUE(mLog->Contains("error parsing command attribute"));
  EXPECT_TRUE(mLog->Contains("not supported command"));
}

TEST_F(SoftHubProductTest, ViewingCommandRunsForItsSecondsThenSwitchesOff) {
  mProduct = StartedProduct();
  ::testing::InSequence order;
  // The expectations form one sequence, so the calls must come in exactly this order: on, renewed,
  // off by expiry, on but refused, off by request.
  EXPECT_CALL(*mPeripherals, ViewingStateChange("aa", "bb", true)).WillOnce(Return(Status::OK));
  EXPECT_CALL(*mPeripherals, ViewingStateChange("aa", "bb", true)).WillOnce(Return(Status::OK));
  EXPECT_CALL(*mPeripherals, ViewingStateChange("aa", "bb", false)).WillOnce(Return(Status::OK));
  EXPECT_CALL(*mPeripherals, ViewingStateChange("aa", "bb", true)).WillOnce(Return(Status::NOT_FOUND));
  EXPECT_CALL(*mPeripherals, ViewingStateChange("aa", "bb", false)).WillOnce(Return(Status::OK));

  // After the code 06 come the seconds, low byte first, then the account id and the device id,
  // each behind a length byte: 0A 00, 01 AA, 01 BB is 10 seconds for aa and bb.
  EXPECT_EQ(Command({0x06, 0x0A, 0x00, 0x01, 0xAA, 0x01, 0xBB}), (Bytes{0x06, 0x00}));
  EXPECT_EQ(mProduct->ViewingHolderCount(), 1u);
  mClock.Advance(5);
  // A further request restarts the holder's timer with its own seconds.
  EXPECT_EQ(Command({0x06, 0x0A, 0x00, 0x01, 0xAA, 0x01, 0xBB}), (Bytes{0x06, 0x00}));
  // Started at 0 and renewed at 5, the timer ends at 15: at 14 the holder is still there, at 15 it
  // is gone. Without the renewal it would have ended at 10.
  mClock.Advance(9);
  EXPECT_EQ(mProduct->ViewingHolderCount(), 1u);
  mClock.Advance(1);
  EXPECT_EQ(mProduct->ViewingHolderCount(), 0u);
  EXPECT_TRUE(mLog->Contains("CommonProduct::TimerExpiredFunction(aa, bb, 0)"));

  // A new holder after expiry; 0 seconds ends it at once. A refused state change is only logged.
  EXPECT_EQ(Command({0x06, 0x0A, 0x00, 0x01, 0xAA, 0x01, 0xBB}), (Bytes{0x06, 0x00}));
  EXPECT_TRUE(mLog->Contains("unable to change viewing state status=Status::NOT_FOUND"));
  EXPECT_EQ(Command({0x06, 0x00, 0x00, 0x01, 0xAA, 0x01, 0xBB}), (Bytes{0x06, 0x00}));
  EXPECT_EQ(mProduct->ViewingHolderCount(), 0u);
  EXPECT_EQ(mClock.PendingTimers(), 1u);  // only the relink timer is left
}

TEST_F(SoftHubProductTest, EndingARequestWithoutAHolderIsLoggedAndStillAnswered) {
  mProduct = StartedProduct();
  // Even without a holder the switch-off is passed on to the peripheral manager, once for each
  // command.
  EXPECT_CALL(*mPeripherals, ViewingStateChange("aa", "bb", false)).WillOnce(Return(Status::OK));
  EXPECT_CALL(*mPeripherals, ClaimStateChange("aa", "bb", false)).WillOnce(Return(Status::OK));
  EXPECT_EQ(Command({0x06, 0x00, 0x00, 0x01, 0xAA, 0x01, 0xBB}), (Bytes{0x06, 0x00}));
  EXPECT_TRUE(mLog->Contains("CommonProduct::HandleDeviceViewStateChangeCommand(aa, bb, false): missing view holder!!!"));
  EXPECT_EQ(Command({0x07, 0x00, 0x00, 0x01, 0xAA, 0x01, 0xBB}), (Bytes{0x07, 0x00}));
  EXPECT_TRUE(mLog->Contains("CommonProduct::HandleClaimStateChangeCommand(aa, bb, false): missing claim holder!!!"));
}

// The value has the same layout as a viewing command, with code 07. The ban on viewing calls and
// the two separate counts show that claims and views do not share holders.
TEST_F(SoftHubProductTest, ClaimCommandRunsOnItsOwnHolders) {
  mProduct = StartedProduct();
  EXPECT_CALL(*mPeripherals, ViewingStateChange(_, _, _)).Times(0);
  EXPECT_CALL(*mPeripherals, ClaimStateChange("aa", "bb", true)).WillOnce(Return(Status::OK));
  EXPECT_CALL(*mPeripherals, ClaimStateChange("aa", "bb", false)).WillOnce(Return(Status::OK));
  EXPECT_EQ(Command({0x07, 0x03, 0x00, 0x01, 0xAA, 0x01, 0xBB}), (Bytes{0x07, 0x00}));
  EXPECT_EQ(mProduct->ClaimHolderCount(), 1u);
  EXPECT_EQ(mProduct->ViewingHolderCount(), 0u);
  mClock.Advance(3);
  EXPECT_EQ(mProduct->ClaimHolderCount(), 0u);
}

// Holders die with the product: a pending expiry never reaches a product that is gone.
TEST_F(SoftHubProductTest, ReleasingTheProductCancelsItsTimers) {
  mProduct = StartedProduct();
  EXPECT_EQ(Command({0x06, 0x0A, 0x00, 0x01, 0xAA, 0x01, 0xBB}), (Bytes{0x06, 0x00}));
  // Shows that the reset released the last reference: a timer that owned the product would keep it
  // alive, and its expiry could still run.
  std::weak_ptr<SoftHubProduct> weak = mProduct;
  mProduct.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(mClock.PendingTimers(), 0u);
}

TEST_F(SoftHubProductTest, StopCancelsEveryTimer) {
  mProduct = StartedProduct();
  EXPECT_EQ(Command({0x07, 0x03, 0x00, 0x01, 0xAA, 0x01, 0xBB}), (Bytes{0x07, 0x00}));
  // One is the relink timer, the other belongs to the claim holder.
  EXPECT_EQ(mClock.PendingTimers(), 2u);
  // The product stays alive here, so the cleanup comes from Stop and not from its destructor.
  mProduct->Stop();
  EXPECT_EQ(mClock.PendingTimers(), 0u);
  EXPECT_EQ(mProduct->ClaimHolderCount(), 0u);
}

TEST_F(SoftHubProductTest, ServerErrorsGoToTheCommandFunction) {
  auto product = StartedProduct();
  EXPECT_EQ(product->HandleErrorFromServer(-100), Status::OK);
  EXPECT_EQ(mCommands, (std::vector<int16_t>{-100}));
  EXPECT_TRUE(mLog->Contains("SoftHubProduct::HandleErrorFromServer(-100): association needed for ass id assoc-1"));
}

TEST_F(SoftHubProductTest, ViewersAndLocalOta) {
  auto product = StartedProduct();
  // Viewers are kept by name, and the log line appears for the first one and not again for the
  // second. With a gone and b left the product still counts as viewed; logging b off ends that.
  product->ViewingStateChange("a", true);
  product->ViewingStateChange("b", true);
  product->ViewingStateChange("a", false);
  EXPECT_TRUE(product->IsViewed());
  EXPECT_EQ(mLog->Count("being viewed by somebody true"), 1u);
  product->LoggedOffSynod("b");
  EXPECT_FALSE(product->IsViewed());

  EXPECT_TRUE(product->LocalOtaAllowed(3, 12));
  // Of the two completions below, only the one with 04 00 leads to stopRun, whose calls mStops
  // counts.
  product->LocalOtaComplete({0x01, 0x00}, "/tmp/image");
  EXPECT_EQ(mStops, 0);
  product->LocalOtaComplete({0x04, 0x00}, "/tmp/profile");
  EXPECT_EQ(mStops, 1);
}

TEST_F(SoftHubProductTest, NoAuthenticatorFactoryGivesNone) {
  auto product = StartedProduct();
  EXPECT_EQ(product->GetAuthenticator(std::make_shared<Account>("acct-1", "dev", "host")), nullptr);
}

// The stored access document is the association's own: the account the hub runs under logs in
// with it, another account keeps its own identity.
TEST_F(SoftHubProductTest, EachAccountGetsAnAuthenticatorForItsOwnIdentity) {
  mWithAuthenticator = true;
  testing::WriteFile(mSetupDir.Path("synod.token"),
                     R"({"tokens":[{"token":"stored","client":{"type":"softHub","deviceId":"own-device"}}]})");
  auto product = StartedProduct();
  auto own = product->GetAuthenticator(std::make_shared<Account>("acct-1", "bb", "host"));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->GetAccount()->GetAccountId(), "acct-1");
  EXPECT_EQ(own->GetAccount()->GetSynodToken(), "stored");
  EXPECT_EQ(own->GetAccount()->GetDeviceId(), "own-device");

  auto second = product->GetAuthenticator(std::make_shared<Account>(
      "acct-2", R"({"tokens":[{"token":"second","client":{"type":"device","deviceId":"second-device"}}]})"));
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, own);
  EXPECT_EQ(second->GetAccount()->GetSynodToken(), "second");
  EXPECT_EQ(second->GetAccount()->GetDeviceId(), "second-device");
  // The first account's authenticator is still its own.
  EXPECT_EQ(own->GetAccount()->GetSynodToken(), "stored");
  product->Stop();  // lets go of the authenticators, which hold the product
}

// Every account's session hears the answers to its own traffic, and removing one account's
// delegate leaves the other's in place.
TEST_F(SoftHubProductTest, AnswersGoToTheDelegateOfTheAccountAsked) {
  auto product = StartedProduct();
  auto second = std::make_shared<RecordingDelegate>();
  product->SetProductDelegate("acct-2", second);

  EXPECT_EQ(product->NewVAttributeData("acct-2", mService.Seal(GetVSPMessage(51007, 4)), 0xfffe), Status::OK);
  EXPECT_EQ(second->sent.size(), 1u);
  EXPECT_TRUE(mDelegate->sent.empty());
  EXPECT_EQ(Send(*product, GetVSPMessage(51007, 5)), Status::OK);
  EXPECT_EQ(second->sent.size(), 1u);
  EXPECT_EQ(mDelegate->sent.size(), 1u);

  product->SetProductDelegate("acct-2", nullptr);
  mDelegate->sent.clear();
  EXPECT_EQ(Send(*product, GetVSPMessage(51007, 6)), Status::OK);
  EXPECT_EQ(mDelegate->sent.size(), 1u);
  EXPECT_EQ(second->sent.size(), 1u);
}

// A viewing request for the hub's own device id changes the product's viewers, not a peripheral.
TEST_F(SoftHubProductTest, ViewingTheHubItself) {
  mWithAuthenticator = true;
  mProduct = StartedProduct();
  // The device id bb in this account is the one the command below names with its byte 0xBB, which
  // makes the request concern the hub and not a peripheral.
  ASSERT_NE(mProduct->GetAuthenticator(std::make_shared<Account>("acct-1", "bb", "host")), nullptr);
  EXPECT_CALL(*mPeripherals, ViewingStateChange(_, _, _)).Times(0);
  EXPECT_EQ(Command({0x06, 0x0A, 0x00, 0x01, 0xAA, 0x01, 0xBB}), (Bytes{0x06, 0x00}));
  EXPECT_TRUE(mProduct->IsViewed());
  mClock.Advance(10);
  EXPECT_FALSE(mProduct->IsViewed());
  // The authenticator holds the product, so Stop has to release it before the fixture drops
  // mProduct.
  mProduct->Stop();
}

}  // namespace
}  // namespace velto
