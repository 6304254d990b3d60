#include "softhub/SoftHubAuthenticator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SecureSessionPeer.h"
#include "SoftHubTestUtil.h"
#include "core/Account.h"
#include "core/Configuration.h"
#include "core/Json.h"
#include "core/Timer.h"
#include "softhub/IProduct.h"
#include "softhub/SoftHubSetup.h"
#include "softhub/VSPSession.h"
#include "support/CapturingLogger.h"
#include "support/HexBytes.h"

namespace velto {
namespace {

using testing::Bytes;
using testing::FromHex;

const char kDeviceId[] = "00112233445566778899aabbccddeeff";
const char kLinkStart[] =
    "{\"link\":{\"id\":\"00112233445566778899aabbccddeeff\",\"payload\":{\"channelId\":65531,\"data\":\"0400010031ff\"}}}";

// Records what reaches the product over the link channel; everything else is inert.
class FakeProduct : public IProduct {
 public:
  Status Start() override { return Status::OK; }
  void Stop() override {}
  std::shared_ptr<IHubSituation> GetHubSituation() override { return nullptr; }
  void SetProductDelegate(const std::string&, std::shared_ptr<IProductDelegate>) override {}
  void NewBarcodeScanResult(const std::string&, int) override {}
  std::shared_ptr<IAuthenticator> GetAuthenticator(std::shared_ptr<Account>) override { return nullptr; }
  Status NewVAttributeData(const std::string& accountId, const std::vector<unsigned char>& data,
                           uint16_t channel) override {
    received.push_back({accountId, data, channel});
    return Status::OK;
  }
  void LoggedIntoSynod(const std::string&) override {}
  void LoggedOffSynod(const std::string&) override {}
  void ViewingStateChange(const std::string&, bool) override {}
  void LinkingComplete(const std::string&) override {}
  void LocalOtaComplete(const std::vector<unsigned char>&, const std::string&) override {}
  bool LocalOtaAllowed(int, uint64_t) override { return false; }
  Status PrepareOutboundData(const std::string&, std::shared_ptr<VSPMessage>, std::vector<unsigned char>&) override {
    return Status::NOT_SUPPORTED;
  }

  struct Data {
    std::string accountId;
    std::vector<unsigned char> bytes;
    uint16_t channel;
  };
  std::vector<Data> received;
};

std::shared_ptr<Account> TokenAccount(const std::string& token) {
  return std::make_shared<Account>(
      "account-7", "{\"tokens\":[{\"token\":\"" + token +
                       "\",\"channelId\":\"chan-3\",\"client\":{\"type\":\"softHub\",\"deviceId\":\"" + kDeviceId +
                       "\"}}]}");
}

class AuthenticatorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    mConfig = std::make_shared<Configuration>();
    mConfig->SetupDefaults();
    testing::WriteAssociatedDir(mDir);
    mSetup = std::make_shared<SoftHubSetup>(mDir.Dir(), SoftHubSetup::CONSUMER);
    ASSERT_EQ(mSetup->Load(), Status::OK);
    mSession = std::make_shared<VSPSessionSoftHub>(mSetup, nullptr);
    mProduct = std::make_shared<FakeProduct>();
    mAuthenticator = std::make_shared<SoftHubAuthenticator>(
        nullptr, mConfig, std::make_shared<Account>("account-7", kDeviceId, "synod.example.test"), mSetup, mSession,
        mProduct);
  }

  IAuthenticator::JsonCallback Sink() {
    return [this](JsonPtr message) { mSent.push_back(Json::ToString(message.get())); };
  }

  void Packet(const std::string& body) {
    JsonPtr parsed = Json::Parse(body);
    ASSERT_TRUE(parsed) << body;
    mAuthenticator->HandleAuthPacket(parsed.get(), Sink());
  }

  static std::string LinkBody(const std::string& id, int channel, const std::string& data) {
    return "{\"id\":\"" + id + "\",\"payload\":{\"channelId\":" + std::to_string(channel) + ",\"data\":\"" + data +
           "\"}}";
  }

  ManualClock mClock;
  testing::TempDir mDir;
  std::shared_ptr<Configuration> mConfig;
  std::shared_ptr<SoftHubSetup> mSetup;
  std::shared_ptr<VSPSessionSoftHub> mSession;
  std::shared_ptr<FakeProduct> mProduct;
  std::shared_ptr<SoftHubAuthenticator> mAuthenticator;
  std::vector<std::string> mSent;
};

TEST_F(AuthenticatorFixture, LogInMessageKeysAndOrder) {
  mAuthenticator->UpdateAccount(TokenAccount("secret-token"));
  EXPECT_TRUE(mAuthenticator->HasToken());
  mAuthenticator->Authenticate(Sink());
  ASSERT_EQ(mSent.size(), 1u);
  EXPECT_EQ(mSent[0],
            "{\"login\":{\"type\":\"hub\",\"deviceId\":\"00112233445566778899aabbccddeeff\",\"version\":\"1.0.673\","
            "\"accessToken\":\"secret-token\",\"channelId\":\"chan-3\",\"protocol\":2,\"options\":[\"fr\"]}}");

  mConfig->RemoveConfigValue(ConfigName::HUB_VERSION);
  mAuthenticator->Authenticate(Sink());
  ASSERT_EQ(mSent.size(), 2u);
  EXPECT_NE(mSent[1].find("\"version\":\"\","), std::string::npos) << mSent[1];
}

// An authenticator made for an account that brings its own token (a second account a host adds)
// logs in with it: linking would renegotiate the hub's one secure session for the wrong account.
TEST_F(AuthenticatorFixture, AnAccountWithItsOwnTokenLogsInWithoutLinking) {
  auto authenticator =
      std::make_shared<SoftHubAuthenticator>(nullptr, mConfig, TokenAccount("own-token"), mSetup, mSession, mProduct);
  EXPECT_TRUE(authenticator->HasToken());
  authenticator->Authenticate(Sink());
  ASSERT_EQ(mSent.size(), 1u);
  EXPECT_NE(mSent[0].find("\"accessToken\":\"own-token\""), std::string::npos) << mSent[0];
}

TEST_F(AuthenticatorFixture, WithoutTokenAuthenticateStartsLinking) {
  mAuthenticator->Authenticate(Sink());
  ASSERT_EQ(mSent.size(), 1u);
  EXPECT_EQ(mSent[0], kLinkStart);
}

TEST_F(AuthenticatorFixture, AuthErrorTurnsToLinkingAndNeverLogsTheToken) {
  testing::ScopedCapturingLogger log;
  mAuthenticator->UpdateAccount(TokenAccount("secret-token"));
  mAuthenticator->HandleAuthError(905, Sink());
  EXPECT_FALSE(mAuthenticator->HasToken());
  EXPECT_TRUE(log->Contains("SoftHubAuthenticator::HandleAuthError(905): auth error for account "));
  EXPECT_FALSE(log->Contains("secret-token"));
  ASSERT_EQ(mSent.size(), 1u);
  EXPECT_EQ(mSent[0], kLinkStart);
  mClock.Advance(10);
  mAuthenticator->Authenticate(Sink());  // the next hello: a link start, though the account holds a token
  ASSERT_EQ(mSent.size(), 2u);
  EXPECT_EQ(mSent[1], kLinkStart);
  EXPECT_FALSE(mAuthenticator->DisconnectAfterError(905));
}

TEST_F(AuthenticatorFixture, LinkStartsAreRateLimited) {
  testing::ScopedCapturingLogger log;
  mAuthenticator->SendLinkStartMessage(Sink());
  ASSERT_EQ(mSent.size(), 1u);
  mClock.Advance(2);
  mAuthenticator->SendLinkStartMessage(Sink());
  EXPECT_EQ(mSent.size(), 1u);
  EXPECT_TRUE(log->Contains(
      "IAuthenticator::SendLinkStartMessage(): last link message sent 2 seconds ago, delaying 3 seconds to honor "
      "minimum linking interval of 5 seconds"));
  EXPECT_DOUBLE_EQ(mClock.NextTimerDelaySeconds(), 3.0);
  // More requests inside the interval still give one delayed start.
  mAuthenticator->SendLinkStartMessage(Sink());
  mClock.Advance(2.999);
  EXPECT_EQ(mSent.size(), 1u);
  mClock.Advance(0.001);
  EXPECT_TRUE(log->Contains("IAuthenticator::HandleStartLinkTimer()"));
  ASSERT_EQ(mSent.size(), 2u);
  EXPECT_EQ(mSent[1], kLinkStart);
  EXPECT_EQ(mClock.PendingTimers(), 0u);
}

TEST_F(AuthenticatorFixture, ByteFormHandsOverTheBytesOnceThenFallsBackToJson) {
  std::vector<Bytes> bytes;
  mAuthenticator->SendLinkStartMessage(IAuthenticator::BytesCallback([&](Bytes b) { bytes.push_back(b); }));
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_EQ(bytes[0], FromHex("0400010031ff"));
  mAuthenticator->SendLinkStartMessage(IAuthenticator::BytesCallback([&](Bytes b) { bytes.push_back(b); }));
  mClock.Advance(5);
  EXPECT_EQ(bytes.size(), 2u);
  // The bytes callback is used up: a later delayed start goes through the JSON callback.
  mAuthenticator->SendLinkStartMessage(Sink());
  mClock.Advance(1);
  mAuthenticator->SendLinkStartMessage(Sink());
  mClock.Advance(5);
  EXPECT_EQ(bytes.size(), 2u);
  EXPECT_EQ(mSent.size(), 1u);
}

TEST_F(AuthenticatorFixture, ZeroIntervalNeverDelays) {
  mConfig->RemoveConfigValue(ConfigName::MINIMUM_LINKING_INTERVAL_SECONDS);
  for (int i = 0; i < 3; ++i) mAuthenticator->SendLinkStartMessage(Sink());
  EXPECT_EQ(mSent.size(), 3u);
}

TEST_F(AuthenticatorFixture, MalformedLinkMessages) {
  const struct {
    const char* name;
    std::string body;
    const char* log;
    bool restarts;
  } cases[] = {
      {"no id", "{\"payload\":{}}", "): no device id", false},
      {"other id", LinkBody("00112233445566778899aabbccddeefe", 65532, "00"), "): wrong device id for local hub id "
                                                                                "00112233445566778899aabbccddeeff",
       true},
      {"no payload", "{\"id\":\"00112233445566778899aabbccddeeff\"}", "): no payload", true},
      {"no channelId", "{\"id\":\"00112233445566778899aabbccddeeff\",\"payload\":{}}", "): no channelId", true},
      {"channel 65533", LinkBody(kDeviceId, 65533, "00"), "): incorrect channelId=65533", true},
      {"no data", "{\"id\":\"00112233445566778899aabbccddeeff\",\"payload\":{\"channelId\":65532}}", "): no data", true},
      {"negotiation not hex", LinkBody(kDeviceId, 65532, "zz"), "): data is not hex text", true},
      {"negotiation no message", LinkBody(kDeviceId, 65532, "0100"),
       "): error processing negotiation data status=Status::INVALID_PARAM", true},
      {"negotiation refused", LinkBody(kDeviceId, 65532, "0600150100000000"),
       "): error processing negotiation data status=Status::INVALID_PARAM", true},
  };
  for (const auto& c : cases) {
    testing::ScopedCapturingLogger log;
    mSent.clear();
    mClock.Advance(10);  // past the link interval: a restart goes out at once
    Packet(c.body);
    EXPECT_TRUE(log->Contains("SoftHubAuthenticator::HandleAuthPacket({")) << c.name;
    EXPECT_TRUE(log->Contains(c.log)) << c.name;
    ASSERT_EQ(mSent.size(), c.restarts ? 1u : 0u) << c.name;
    if (c.restarts) {
      EXPECT_EQ(mSent[0], kLinkStart) << c.name;
    }
  }
  EXPECT_TRUE(mProduct->received.empty());
}

TEST_F(AuthenticatorFixture, LongBodiesAreCutInTheLog) {
  testing::ScopedCapturingLogger log;
  Packet(LinkBody(kDeviceId, 65533, std::string(400, 'a')));
  const std::string quoted = "{\"id\":\"" + std::string(kDeviceId) + "\",\"payload\":{\"channelId\":65533,\"data\":\"";
  const std::string expected = "SoftHubAuthenticator::HandleAuthPacket(" + quoted +
                               std::string(200 - quoted.size(), 'a') + "): incorrect channelId=65533";
  EXPECT_TRUE(log->Contains(expected));
}

TEST_F(AuthenticatorFixture, AttributeDataGoToTheProductWithoutAnAnswer) {
  Packet(LinkBody("00112233445566778899AABBCCDDEEFF", 65534, "0A0b0c"));  // id in another case is ours
  ASSERT_EQ(mProduct->received.size(), 1u);
  EXPECT_EQ(mProduct->received[0].accountId, "account-7");
  EXPECT_EQ(mProduct->received[0].bytes, FromHex("0a0b0c"));
  EXPECT_EQ(mProduct->received[0].channel, 65534);
  EXPECT_TRUE(mSent.empty());
}

// The full link through the authenticator: the service's negotiation messages arrive as link
// messages and the session's replies leave as link messages that the independent peer accepts.
TEST_F(AuthenticatorFixture, LinksWithTheServiceSide) {
  // The fixture's store holds a server key whose private half the test never had: make a pair
  // the peer can use, and reload.
  const auto server = testing::MakePemKey();
  testing::WriteFile(mDir.Path("serverPublic.pem"), server.publicPem);
  testing::WriteFile(mDir.Path("peer-server.pem"), server.privatePem);
  ASSERT_EQ(mSetup->Load(), Status::OK);
  testing::SecureSessionPeer peer;
  ASSERT_TRUE(peer.Start(mDir.Path("peer-server.pem"), mDir.Path("softHubPublic.pem"), kDeviceId));

  mAuthenticator->Authenticate(Sink());
  ASSERT_EQ(mSent.size(), 1u);
  EXPECT_EQ(mSent[0], kLinkStart);

  Packet(LinkBody(kDeviceId, 65532, peer.AskHex("link 12")));
  ASSERT_EQ(mSent.size(), 2u);
  JsonPtr reply = Json::Parse(mSent[1]);
  json_object* payload = Json::GetObject(Json::GetObject(reply.get(), "link"), "payload");
  int channel = 0;
  std::string data;
  ASSERT_TRUE(Json::GetInt(payload, "channelId", channel));
  ASSERT_TRUE(Json::GetString(payload, "data", data));
  EXPECT_EQ(channel, 65531);
  const std::string confirmation = peer.AskHex("session " + data);
  ASSERT_FALSE(confirmation.empty());

  Packet(LinkBody(kDeviceId, 65532, confirmation));
  ASSERT_EQ(mSent.size(), 3u);
  reply = Json::Parse(mSent[2]);
  payload = Json::GetObject(Json::GetObject(reply.get(), "link"), "payload");
  ASSERT_TRUE(Json::GetString(payload, "data", data));
  EXPECT_EQ(data, "0200180c");
  EXPECT_EQ(peer.Ask("available " + data), "ok");
  EXPECT_TRUE(mSession->HasKey());
}

}  // namespace
}  // namespace velto
