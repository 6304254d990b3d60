#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SecureSessionPeer.h"
#include "SoftHubTestUtil.h"
#include "peripherals/VSPMessage.h"
#include "peripherals/VSPMessageFactory.h"
#include "softhub/SoftHubSetup.h"
#include "softhub/VSPSession.h"
#include "support/HexBytes.h"
#include "support/TestFileSystems.h"

// Fixtures of the secure session tests: an associated setup with a session on it, talking to the
// independent service side (tools/sim/secure_session.py), and a session restored from a chosen
// record.
namespace velto {
namespace testing {

constexpr char kDeviceId[] = "00112233445566778899aabbccddeeff";

// Reply and status captured from a negotiation callback.
struct Replies {
  int calls = 0;
  Status status = Status::FAIL;
  std::shared_ptr<VSPMessage> reply;

  VSPSession::ReplyCallback Callback() {
    return [this](Status s, std::shared_ptr<VSPMessage> r) {
      ++calls;
      status = s;
      reply = std::move(r);
    };
  }
  std::string ReplyHex() const { return reply ? ToHex(reply->Serialize()) : ""; }
};

inline std::shared_ptr<VSPMessage> Parse(const std::string& hex) { return VSPMessageFactory::CreateVSPMessage(FromHex(hex)); }

// An associated setup directory, its loaded store, a session on it and the independent service
// peer holding the server's private key.
class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override { Build(kDeviceId, kDeviceId); }

  void Build(const std::string& storedDeviceId, const std::string& peerDeviceId) {
    // The stored server key is replaced by one whose private half the peer gets.
    testing::WriteAssociatedDir(mDir);
    const auto server = MakePemKey();
    WriteFile(mDir.Path("serverPublic.pem"), server.publicPem);
    WriteFile(mDir.Path("peer-server.pem"), server.privatePem);
    WriteFile(mDir.Path("device.id"), storedDeviceId);
    LoadSetup();
    mSession = MakeSession();
    mPeer = std::make_unique<testing::SecureSessionPeer>();
    ASSERT_TRUE(mPeer->Start(mDir.Path("peer-server.pem"), mDir.Path("softHubPublic.pem"), peerDeviceId));
  }

  void LoadSetup() {
    mSetup = std::make_shared<SoftHubSetup>(mDir.Dir(), SoftHubSetup::CONSUMER);
    if (mFs) mSetup->SetFileSystem(mFs);
    ASSERT_EQ(mSetup->Load(), Status::OK);
  }

  std::shared_ptr<VSPSessionSoftHub> MakeSession() {
    auto session = std::make_shared<VSPSessionSoftHub>(mSetup, [this](int16_t code) {
      mErrorCodes.push_back(code);
      return Status::BUSY;
    });
    session->SetRenegotiationHandler([this] { ++mRenegotiations; });
    return session;
  }

  // The session record goes to an in-memory disk that can lose power (before any negotiation).
  void UseMemoryFileSystem() {
    mFs = std::make_shared<testing::MemoryFileSystem>();
    LoadSetup();
    mSession = MakeSession();
  }

  // A new process on what storage holds: the store reloads and the session takes the record
  // over, as the product's Start does. The service side keeps running.
  void Restart() {
    if (mFs) mFs->Restart();
    LoadSetup();
    mSession = MakeSession();
    ASSERT_EQ(mSession->RestoreSessionInfo(mSetup->GetSessionInfo()), Status::OK);
  }

  // A get of 51001 from the hub: the status of framing it and, when framed, the service's answer.
  Status SendGet(std::string* answer = nullptr) {
    Bytes out;
    const Status status = mSession->PrepareOutboundData(std::make_shared<GetVSPMessage>(51001), out);
    if (status == Status::OK && answer != nullptr) *answer = mPeer->Ask("open " + ToHex(out));
    if (status != Status::OK) {
      EXPECT_TRUE(out.empty());
    }
    return status;
  }

  // The whole exchange 21 -> 22 -> 23 -> 24, checked at every step by both sides.
  void Negotiate() {
    Replies linking;
    ASSERT_EQ(mSession->OnNewNegotiationData(Parse(mPeer->AskHex("link 9")), linking.Callback()), Status::OK);
    ASSERT_EQ(linking.calls, 1);
    ASSERT_EQ(linking.status, Status::OK);
    ASSERT_EQ(linking.reply->GetType(), VSPMessage::PERIPHERAL_SESSION_DATA);
    EXPECT_EQ(linking.reply->GetRequestId(), 9);
    const std::string confirmation = mPeer->AskHex("session " + linking.ReplyHex());
    ASSERT_FALSE(confirmation.empty()) << "the service refused the hub's session data";
    Replies confirmed;
    ASSERT_EQ(mSession->OnNewNegotiationData(Parse(confirmation), confirmed.Callback()), Status::OK);
    ASSERT_EQ(confirmed.calls, 1);
    EXPECT_EQ(confirmed.ReplyHex(), "02001809");
    EXPECT_EQ(mPeer->Ask("available " + confirmed.ReplyHex()), "ok");
  }

  // Key and IV base as the service derived them, hex.
  std::string PeerState() { return mPeer->Ask("state").substr(3); }

  Bytes Frame(const std::string& messageHex, int counter, int second = 0) {
    return FromHex(mPeer->AskHex("seal " + messageHex + " " + std::to_string(counter) + " " + std::to_string(second)));
  }

  Status Receive(const Bytes& frame, std::shared_ptr<VSPMessage>* out = nullptr) {
    std::shared_ptr<VSPMessage> message;
    const Status status = mSession->OnNewMessagingData(frame, message);
    if (out != nullptr) *out = message;
    return status;
  }

  TempDir mDir;
  std::shared_ptr<SoftHubSetup> mSetup;
  std::shared_ptr<VSPSessionSoftHub> mSession;
  std::unique_ptr<testing::SecureSessionPeer> mPeer;
  std::shared_ptr<testing::MemoryFileSystem> mFs;
  std::vector<int16_t> mErrorCodes;
  int mRenegotiations = 0;
};

constexpr char kGet51001[] = "04000c0339c7";
constexpr char kSetLogLevelNone[] = "0a000b0439c704004e4f4e45";  // set 51001 to "NONE"

// A session restored with a chosen record; the setup keeps the record writes in a temporary dir.
class RestoredSession : public ::testing::Test {
 protected:
  void Restore(const std::string& recordHex) {
    testing::WriteAssociatedDir(mDir);
    mSetup = std::make_shared<SoftHubSetup>(mDir.Dir(), SoftHubSetup::CONSUMER);
    ASSERT_EQ(mSetup->Load(), Status::OK);
    mSession = std::make_shared<VSPSessionSoftHub>(mSetup, nullptr);
    mSession->SetRenegotiationHandler([this] { ++mRenegotiations; });
    ASSERT_EQ(mSession->RestoreSessionInfo(FromHex(recordHex)), Status::OK);
  }

  TempDir mDir;
  std::shared_ptr<SoftHubSetup> mSetup;
  std::shared_ptr<VSPSessionSoftHub> mSession;
  int mRenegotiations = 0;
};


}  // namespace testing
}  // namespace velto
