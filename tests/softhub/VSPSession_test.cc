#include "softhub/VSPSession.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SecureSessionFixture.h"
#include "core/Utils.h"
#include "peripherals/VSPMessage.h"
#include "support/CapturingLogger.h"

namespace velto {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::kDeviceId;
using testing::kGet51001;
using testing::kSetLogLevelNone;
using testing::Mode;
using testing::Parse;
using testing::ReadFile;
using testing::Replies;
using testing::RestoredSession;
using testing::SessionFixture;
using testing::ToHex;

TEST_F(SessionFixture, NegotiatesWithTheServiceAndSavesTheAgreedSession) {
  testing::ScopedCapturingLogger log;
  Negotiate();
  const std::string state = PeerState();  // "<key> <iv base>"
  const std::string info = ReadFile(mDir.Path("session.info"));
  ASSERT_EQ(info.size(), 32u);
  EXPECT_EQ(Utils::Data2Hex(reinterpret_cast<const unsigned char*>(info.data()), 16) + " " +
                Utils::Data2Hex(reinterpret_cast<const unsigned char*>(info.data()) + 16, 12),
            state);
  EXPECT_EQ(info.substr(28), std::string(4, '\0'));  // counters untouched by a negotiation
  EXPECT_EQ(Mode(mDir.Path("session.info")), 0600u);
  for (const auto& line : log->Lines()) {
    EXPECT_EQ(line.text.find(state.substr(0, 32)), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(state.substr(33)), std::string::npos) << line.text;
  }
}

TEST_F(SessionFixture, FramesPassBothWays) {
  Negotiate();
  std::shared_ptr<VSPMessage> received;
  ASSERT_EQ(Receive(Frame("04000c0339c7", 1), &received), Status::OK);  // get 51001
  EXPECT_EQ(received->GetType(), VSPMessage::GET);
  EXPECT_EQ(received->GetAttributeId(), 51001);
  EXPECT_EQ(mSession->GetLastInboundCounter(), 1);

  auto update = std::make_shared<UpdateVSPMessage>(51001, 3, Bytes{1, 2, 3}, UpdateVSPMessage::STATE_OK,
                                                   UpdateVSPMessage::REASON_RESPONSE);
  const Bytes plain = update->Serialize();
  Bytes frame = {0xAA};  // appended to, never replaced
  ASSERT_EQ(mSession->PrepareOutboundData(update, frame), Status::OK);
  frame.erase(frame.begin());
  ASSERT_EQ(frame.size(), plain.size() + 12);
  EXPECT_EQ(Utils::LE16(frame.data()), plain.size() + 10);
  EXPECT_EQ(Utils::LE16(frame.data() + 2), 1);  // last inbound
  EXPECT_EQ(Utils::LE16(frame.data() + 4), 1);  // new outbound
  EXPECT_EQ(mPeer->Ask("open " + ToHex(frame)), "ok " + ToHex(plain));
  // The first outbound frame reserved counters ahead: the record holds the mark, and the
  // inbound counter of the read that came before.
  const std::string info = ReadFile(mDir.Path("session.info"));
  ASSERT_EQ(info.size(), 32u);
  EXPECT_EQ(info.substr(28), std::string("\x01\x00\x40\x00", 4));
  EXPECT_EQ(mSession->GetOutboundMark(), VSPSession::kOutboundReservation);
}

TEST_F(SessionFixture, ReplayRule) {
  Negotiate();
  EXPECT_EQ(Receive(Frame("04000c0339c7", 5)), Status::OK);
  EXPECT_EQ(Receive(Frame("04000c0339c7", 5)), Status::CRYPTO_REPLAY_ERROR);
  EXPECT_EQ(Receive(Frame("04000c0339c7", 4)), Status::CRYPTO_REPLAY_ERROR);
  // 0 is the service starting its count again: taken once under a key.
  EXPECT_EQ(Receive(Frame("04000c0339c7", 0)), Status::OK);
  EXPECT_EQ(mSession->GetLastInboundCounter(), 0);
  EXPECT_EQ(Receive(Frame("04000c0339c7", 1)), Status::OK);
  EXPECT_EQ(mRenegotiations, 0);
  // A second one would make every frame since the first valid again: a replay, and the two sides
  // must count afresh under a new key. It is asked for once.
  testing::ScopedCapturingLogger log;
  EXPECT_EQ(Receive(Frame(kSetLogLevelNone, 0)), Status::CRYPTO_REPLAY_ERROR);
  EXPECT_EQ(Receive(Frame(kSetLogLevelNone, 0)), Status::CRYPTO_REPLAY_ERROR);
  EXPECT_EQ(mRenegotiations, 1);
  EXPECT_EQ(mSession->GetLastInboundCounter(), 1);
  EXPECT_TRUE(log->Contains("server counter 0 again under this key"));
  // A new key: 0 is taken once more.
  Negotiate();
  EXPECT_EQ(Receive(Frame(kSetLogLevelNone, 0)), Status::OK);
  EXPECT_EQ(Receive(Frame(kSetLogLevelNone, 0)), Status::CRYPTO_REPLAY_ERROR);
  EXPECT_EQ(mRenegotiations, 2);
}

// A restored session cannot know whether the service's 0 was taken before the restart.
TEST_F(SessionFixture, ARestoredSessionCountsCounterZeroAsTaken) {
  Negotiate();
  ASSERT_EQ(Receive(Frame(kSetLogLevelNone, 0)), Status::OK);
  Restart();
  EXPECT_EQ(Receive(Frame(kSetLogLevelNone, 0)), Status::CRYPTO_REPLAY_ERROR);
  EXPECT_EQ(mRenegotiations, 1);
}

TEST_F(SessionFixture, WrongTagFailsAndLeavesTheCounter) {
  Negotiate();
  ASSERT_EQ(Receive(Frame("04000c0339c7", 3)), Status::OK);
  Bytes forged = Frame("04000c0339c7", 200);
  forged.back() ^= 1;
  EXPECT_EQ(Receive(forged), Status::FAIL);
  EXPECT_EQ(mSession->GetLastInboundCounter(), 3);
  forged.back() ^= 1;  // the genuine frame with that counter still passes
  EXPECT_EQ(Receive(forged), Status::OK);
  EXPECT_EQ(mSession->GetLastInboundCounter(), 200);
}

TEST_F(SessionFixture, MalformedFramesAreRefusedWithoutTouchingTheCounter) {
  Negotiate();
  const Bytes good = Frame("04000c0339c7", 7);
  Bytes shortLength = good;
  shortLength[0] = 9;
  Bytes overLength = good;
  overLength[0] = static_cast<unsigned char>(good.size() - 1);  // L + 2 one past the data
  const struct {
    const char* name;
    Bytes frame;
    Status want;
  } cases[] = {
      {"empty", {}, Status::INVALID_PARAM},
      {"header only", Bytes(good.begin(), good.begin() + 6), Status::INVALID_PARAM},
      {"one byte short", Bytes(good.begin(), good.end() - 1), Status::INVALID_PARAM},
      {"length below 10", shortLength, Status::INVALID_PARAM},
      {"length past the data", overLength, Status::INVALID_PARAM},
      {"no plaintext, tag only", FromHex("0a00 0800 0000 000000000000"), Status::FAIL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Receive(c.frame), c.want) << c.name;
    EXPECT_EQ(mSession->GetLastInboundCounter(), 0) << c.name;
  }
  Bytes trailing = good;
  trailing.push_back(0x55);  // bytes after the frame belong to nobody
  EXPECT_EQ(Receive(trailing), Status::OK);
}

TEST_F(SessionFixture, DecryptedBytesThatAreNoMessageFail) {
  Negotiate();
  EXPECT_EQ(Receive(Frame("0200ee00", 1)), Status::FAIL);  // unknown type 238
}

TEST_F(SessionFixture, NothingIsEncryptedOrDecryptedBeforeAKeyExists) {
  const Bytes frame = FromHex("10000100000000000000000000000000000000");
  EXPECT_EQ(Receive(frame), Status::NOT_CONNECTED);
  Bytes out;
  EXPECT_EQ(mSession->PrepareOutboundData(std::make_shared<GetVSPMessage>(51001), out), Status::NOT_CONNECTED);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(mSession->GetOutboundCounter(), 0);
  EXPECT_FALSE(testing::Exists(mDir.Path("session.info")));  // no zero-key record to restore later
}

TEST_F(SessionFixture, SessionSurvivesARestart) {
  Negotiate();
  ASSERT_EQ(Receive(Frame("04000c0339c7", 4)), Status::OK);
  Bytes out;
  ASSERT_EQ(mSession->PrepareOutboundData(std::make_shared<GetVSPMessage>(51001), out), Status::OK);
  ASSERT_EQ(mPeer->Ask("open " + ToHex(out)).substr(0, 2), "ok");

  // A new process: the store reloads, the session takes the record over and continues from
  // the reserved mark (the counters up to it may have gone out).
  Restart();
  EXPECT_EQ(mSession->GetLastInboundCounter(), 4);
  EXPECT_EQ(mSession->GetOutboundCounter(), VSPSession::kOutboundReservation);
  EXPECT_EQ(Receive(Frame("04000c0339c7", 4)), Status::CRYPTO_REPLAY_ERROR);
  EXPECT_EQ(Receive(Frame("04000c0339c7", 5)), Status::OK);
  out.clear();
  ASSERT_EQ(mSession->PrepareOutboundData(std::make_shared<GetVSPMessage>(51002), out), Status::OK);
  EXPECT_EQ(Utils::LE16(out.data() + 4), VSPSession::kOutboundReservation + 1);
  EXPECT_EQ(mPeer->Ask("open " + ToHex(out)), "ok 04000c003ac7");
}

TEST(VSPSessionRestore, RefusesRecordsThatHoldNoSession) {
  VSPSessionSoftHub session(nullptr, nullptr);
  Bytes zeroKey(32, 0);
  zeroKey[16] = 1;
  const struct {
    const char* name;
    Bytes info;
  } cases[] = {{"31 bytes", Bytes(31, 1)}, {"33 bytes", Bytes(33, 1)}, {"empty", {}}, {"all-zero key", zeroKey}};
  for (const auto& c : cases) {
    EXPECT_EQ(session.RestoreSessionInfo(c.info), Status::INVALID_PARAM) << c.name;
    EXPECT_FALSE(session.HasKey()) << c.name;
  }
  const Bytes record = FromHex("000102030405060708090a0b0c0d0e0f 101112131415161718191a1b 3412 7856");
  ASSERT_EQ(session.RestoreSessionInfo(record), Status::OK);
  EXPECT_EQ(session.GetLastInboundCounter(), 0x1234);
  EXPECT_EQ(session.GetOutboundCounter(), 0x5678);
  EXPECT_EQ(session.GetSessionInfo(), record);
}

TEST(VSPSessionIv, Arithmetic) {
  const struct {
    const char* name;
    const char* base;
    const char* counters;
    const char* want;  // nullptr: rollover
  } cases[] = {
      {"plain", "000000000000000000000000", "01020304", "000000000000000004030201"},
      {"to all ones", "fffffffffffffffffffffffe", "01000000", "ffffffffffffffffffffffff"},
      {"rollover", "fffffffffffffffffffffffe", "02000000", nullptr},
      {"carry into upper bytes", "00000000000000ffffffffff", "01000000", "000000000000010000000000"},
      {"second counter lands on bytes 8-9", "000000000000000000000000", "00000100", "000000000000000000010000"},
      {"carry stops", "0000000000000001fffffffe", "01000000", "0000000000000001ffffffff"},
  };
  for (const auto& c : cases) {
    unsigned char iv[12];
    const bool ok = VSPSession::AddToIv(FromHex(c.base).data(), FromHex(c.counters).data(), iv);
    EXPECT_EQ(ok, c.want != nullptr) << c.name;
    if (c.want != nullptr && ok) {
      EXPECT_EQ(ToHex(Bytes(iv, iv + 12)), c.want) << c.name;
    }
  }
}

TEST_F(RestoredSession, IvRolloverRefusesBothDirections) {
  testing::ScopedCapturingLogger log;
  Restore("0102030405060708090a0b0c0d0e0f10 fffffffffffffffffffffffe 0000 0000");
  Bytes out;
  // Outbound counter 1 lands on IV byte 9: the carry runs out of the top.
  EXPECT_EQ(mSession->PrepareOutboundData(std::make_shared<GetVSPMessage>(1), out), Status::INVALID_PARAM);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(mSession->GetOutboundCounter(), 1);  // moved before the failure: never reused
  EXPECT_TRUE(log->Contains("add_to_iv: Failure with result=-1"));
  EXPECT_TRUE(log->Contains("VSPSession::PrepareOutboundData(): counter rolled over"));
  std::shared_ptr<VSPMessage> message;
  EXPECT_EQ(mSession->OnNewMessagingData(FromHex("10000200000000000000000000000000000000"), message),
            Status::INVALID_PARAM);
  EXPECT_TRUE(log->Contains("VSPSession::OnNewMessagingData(): counter rolled over"));
  EXPECT_EQ(mSession->GetLastInboundCounter(), 0);
}

TEST_F(RestoredSession, OutboundCounterNeverWrapsUnderOneKey) {
  Restore("0102030405060708090a0b0c0d0e0f10 000000000000000000000000 0000 feff");
  Bytes out;
  ASSERT_EQ(mSession->PrepareOutboundData(std::make_shared<GetVSPMessage>(1), out), Status::OK);
  EXPECT_EQ(mSession->GetOutboundCounter(), 0xFFFF);
  out.clear();
  EXPECT_EQ(mSession->PrepareOutboundData(std::make_shared<GetVSPMessage>(1), out), Status::CRYPTO_ERROR);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(mSession->GetOutboundCounter(), 0xFFFF);
  EXPECT_EQ(mRenegotiations, 1);
  // The record on disk still holds the last value that went out.
  EXPECT_EQ(ReadFile(mDir.Path("session.info")).substr(30), "\xff\xff");
}

TEST_F(SessionFixture, ANewKeyLetsTheOutboundCounterPassZero) {
  int renegotiations = 0;
  mSession->SetRenegotiationHandler([&] { ++renegotiations; });
  ASSERT_EQ(mSession->RestoreSessionInfo(FromHex("0102030405060708090a0b0c0d0e0f10 000000000000000000000000 0000 ffff")),
            Status::OK);
  Bytes out;
  EXPECT_EQ(mSession->PrepareOutboundData(std::make_shared<GetVSPMessage>(1), out), Status::CRYPTO_ERROR);
  EXPECT_EQ(renegotiations, 1);
  Negotiate();
  ASSERT_EQ(mSession->PrepareOutboundData(std::make_shared<GetVSPMessage>(51001), out), Status::OK);
  EXPECT_EQ(Utils::LE16(out.data() + 4), 0);
  EXPECT_EQ(mPeer->Ask("open " + ToHex(out)), "ok 04000c0039c7");
}

TEST_F(SessionFixture, LinkingMessagesTheHubRefuses) {
  const std::string good = mPeer->AskHex("link 4");
  const Bytes goodBytes = FromHex(good);
  // 143-byte payload: one byte less, length field adjusted.
  Bytes shortPayload(goodBytes.begin(), goodBytes.end() - 1);
  shortPayload[0] = static_cast<unsigned char>(shortPayload.size() - 2);
  const struct {
    const char* name;
    std::string hex;
    Status want;
  } cases[] = {
      {"bad server signature", mPeer->AskHex("link 4 - corrupt"), Status::CRYPTO_VERIFY_FAILD},
      {"143-byte payload", ToHex(shortPayload), Status::INVALID_PARAM},
      {"other peripheral id", mPeer->AskHex("link 4 00112233445566778899aabbccddeefe"), Status::INVALID_PARAM},
  };
  for (const auto& c : cases) {
    Replies replies;
    EXPECT_EQ(mSession->OnNewNegotiationData(Parse(c.hex), replies.Callback()), c.want) << c.name;
    EXPECT_EQ(replies.calls, 0) << c.name;
    EXPECT_FALSE(mSession->HasKey()) << c.name;
  }
  EXPECT_FALSE(testing::Exists(mDir.Path("session.info")));
}

TEST_F(SessionFixture, PeripheralIdDifferingOnlyInCaseIsRefused) {
  Build("00112233445566778899AABBCCDDEEFF", kDeviceId);
  testing::ScopedCapturingLogger log;
  Replies replies;
  EXPECT_EQ(mSession->OnNewNegotiationData(Parse(mPeer->AskHex("link 4")), replies.Callback()), Status::INVALID_PARAM);
  EXPECT_EQ(replies.calls, 0);
  EXPECT_TRUE(log->Contains("VSPSessionSoftHub::OnNewNegotiationData(): mismatch between our peripheral id "
                            "00112233445566778899AABBCCDDEEFF and one sent by server 00112233445566778899aabbccddeeff"));
}

TEST_F(SessionFixture, ConfirmationsTheHubRefuses) {
  Replies early;
  EXPECT_EQ(mSession->OnNewNegotiationData(Parse("420017" "01" + std::string(128, '0')), early.Callback()),
            Status::INVALID_PARAM);  // no session data exchanged yet

  Replies linking;
  ASSERT_EQ(mSession->OnNewNegotiationData(Parse(mPeer->AskHex("link 2")), linking.Callback()), Status::OK);
  const std::string corrupt = mPeer->AskHex("confirm-corrupt " + linking.ReplyHex());
  const struct {
    const char* name;
    std::string hex;
    Status want;
  } cases[] = {
      {"bad signature", corrupt, Status::CRYPTO_VERIFY_FAILD},
      {"63-byte payload", "41001702" + std::string(126, '1'), Status::INVALID_PARAM},
  };
  for (const auto& c : cases) {
    Replies replies;
    EXPECT_EQ(mSession->OnNewNegotiationData(Parse(c.hex), replies.Callback()), c.want) << c.name;
    EXPECT_EQ(replies.calls, 0) << c.name;
  }
  EXPECT_EQ(early.calls, 0);
}

// A relay plays back an old, validly signed linking message (and its confirmation) to a hub
// with a working session. The hub answers it, but its key changes only with a confirmation over
// the new exchange, which nobody but the service can make.
TEST_F(SessionFixture, AReplayedLinkingMessageLeavesTheSessionWorking) {
  const std::string oldLinking = mPeer->AskHex("link 9");
  Replies linking;
  ASSERT_EQ(mSession->OnNewNegotiationData(Parse(oldLinking), linking.Callback()), Status::OK);
  EXPECT_TRUE(mSession->HasStagedKey());
  EXPECT_FALSE(mSession->HasKey());  // staged only, until confirmed
  EXPECT_FALSE(testing::Exists(mDir.Path("session.info")));
  const std::string oldConfirmation = mPeer->AskHex("session " + linking.ReplyHex());
  Replies confirmed;
  ASSERT_EQ(mSession->OnNewNegotiationData(Parse(oldConfirmation), confirmed.Callback()), Status::OK);
  ASSERT_EQ(mPeer->Ask("available " + confirmed.ReplyHex()), "ok");
  EXPECT_FALSE(mSession->HasStagedKey());
  const std::string record = ReadFile(mDir.Path("session.info"));

  auto bothWays = [&](int counter) {
    EXPECT_EQ(Receive(Frame(kGet51001, counter)), Status::OK) << counter;
    std::string answer;
    ASSERT_EQ(SendGet(&answer), Status::OK) << counter;
    EXPECT_EQ(answer, "ok 04000c0039c7") << counter;
  };
  bothWays(1);

  Replies replayed;
  EXPECT_EQ(mSession->OnNewNegotiationData(Parse(oldLinking), replayed.Callback()), Status::OK);
  EXPECT_EQ(replayed.calls, 1);  // answered: the hub cannot tell a replay from a new negotiation
  EXPECT_EQ(mSession->OnNewNegotiationData(Parse(oldConfirmation), replayed.Callback()),
            Status::CRYPTO_VERIFY_FAILD);
  EXPECT_EQ(replayed.calls, 1);
  bothWays(2);
  EXPECT_EQ(ReadFile(mDir.Path("session.info")).substr(0, 28), record.substr(0, 28));
  Restart();
  bothWays(3);
}

TEST_F(SessionFixture, ErrorMessageGoesToTheErrorHandler) {
  testing::ScopedCapturingLogger log;
  Replies replies;
  EXPECT_EQ(mSession->OnNewNegotiationData(Parse(mPeer->AskHex("error-message 65313")), replies.Callback()),
            Status::BUSY);
  ASSERT_EQ(mErrorCodes.size(), 1u);
  EXPECT_EQ(mErrorCodes[0], -223);
  EXPECT_TRUE(log->Contains("VSPSessionSoftHub::OnNewNegotiationData(): error flag received -223"));
  EXPECT_EQ(mSession->OnNewNegotiationData(Parse("0400 0c01 3900"), replies.Callback()), Status::OK);  // ignored
  EXPECT_EQ(replies.calls, 0);
}

}  // namespace
}  // namespace velto
