#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "SecureSessionFixture.h"
#include "core/Timer.h"
#include "core/Utils.h"
#include "peripherals/VSPMessage.h"
#include "softhub/VSPSession.h"

// What the secure session keeps across a power cut: counters reserved ahead of use, the inbound
// counter of a frame that changes state, with the file system cut or failed at every step.
namespace velto {
namespace {

using testing::Bytes;
using testing::kGet51001;
using testing::kSetLogLevelNone;
using testing::ReadFile;
using testing::RestoredSession;
using testing::SessionFixture;

// A relay that kept a frame which changes state plays it again after the hub restarted.
TEST_F(SessionFixture, AFrameReplayedAfterARestartIsRefused) {
  Negotiate();
  const Bytes set = Frame(kSetLogLevelNone, 1);
  std::shared_ptr<VSPMessage> received;
  ASSERT_EQ(Receive(set, &received), Status::OK);
  EXPECT_EQ(received->GetType(), VSPMessage::SET);
  Restart();
  EXPECT_EQ(Receive(set), Status::CRYPTO_REPLAY_ERROR);
  EXPECT_EQ(Receive(Frame(kSetLogLevelNone, 2)), Status::OK);
}

// The cheap path: frames under the mark and reads from the service write nothing.
TEST_F(SessionFixture, ReservationWritesFileAndDirectoryBeforeTheCounterIsUsed) {
  ManualClock clock;  // reservations far apart: each one the smallest step
  UseMemoryFileSystem();
  Negotiate();
  const std::string path = mDir.Path("session.info");
  const std::string directory = mDir.Path("");
  const std::vector<std::string> durable = {"write " + path + ".tmp", "sync " + path + ".tmp",
                                            "rename " + path + ".tmp " + path,
                                            "syncdir " + directory.substr(0, directory.size() - 1)};
  EXPECT_EQ(mFs->calls, durable) << "the confirmed key";
  EXPECT_EQ(mFs->ModeOf(path), 0600u);
  mFs->calls.clear();
  std::string answer;
  ASSERT_EQ(SendGet(&answer), Status::OK);
  EXPECT_EQ(answer, "ok 04000c0039c7");
  EXPECT_EQ(mFs->calls, durable);
  mFs->calls.clear();
  for (int i = 1; i < VSPSession::kOutboundReservation; ++i) ASSERT_EQ(SendGet(), Status::OK);
  EXPECT_EQ(Receive(Frame(kGet51001, 1)), Status::OK);
  EXPECT_TRUE(mFs->calls.empty());
  clock.Advance(2);
  ASSERT_EQ(SendGet(), Status::OK);  // past the mark
  EXPECT_EQ(mFs->calls, durable);
  EXPECT_EQ(Utils::LE16(mFs->Get(path).data() + 30), 2 * VSPSession::kOutboundReservation);
}

// A full disk or a read-only remount at any step of a reservation: the frame is not made and its
// counter not used; once the disk works again the session goes on with counters the service takes.
TEST_F(SessionFixture, AFailedReservationSendsNothing) {
  UseMemoryFileSystem();
  Negotiate();
  for (int step = 1; step <= 4; ++step) {
    const uint16_t counter = mSession->GetOutboundCounter();
    mFs->FailAt(mFs->Steps() + step, step % 2 ? ENOSPC : EROFS);
    EXPECT_EQ(SendGet(), Status::FILE_IO_ERROR) << step;
    EXPECT_EQ(mSession->GetOutboundCounter(), counter) << step;
    std::string answer;
    ASSERT_EQ(SendGet(&answer), Status::OK) << step;
    EXPECT_EQ(answer, "ok 04000c0039c7") << step;
    while (mSession->GetOutboundCounter() != mSession->GetOutboundMark()) ASSERT_EQ(SendGet(), Status::OK);
  }
}

// The power goes at each step of a reservation, and once between two: the restarted hub goes on
// with counters the service accepts, and the service never sees one IV twice.
TEST_F(SessionFixture, RestartAfterACutAtEveryReservationStepNeverReusesAnIv) {
  UseMemoryFileSystem();
  Negotiate();
  size_t sent = 0;
  auto sendAccepted = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      std::string answer;
      ASSERT_EQ(SendGet(&answer), Status::OK) << "frame " << sent;
      ASSERT_EQ(answer, "ok 04000c0039c7") << "frame " << sent;
      ++sent;
    }
  };
  sendAccepted(3);
  // A reservation: write the temporary file, sync it, rename it, sync the directory.
  for (int step = 1; step <= 4; ++step) {
    while (mSession->GetOutboundCounter() != mSession->GetOutboundMark()) sendAccepted(1);
    mFs->CutAt(mFs->Steps() + step);
    EXPECT_EQ(SendGet(), Status::FILE_IO_ERROR) << step;
    EXPECT_TRUE(mFs->IsCut()) << step;
    Restart();
    sendAccepted(2);
  }
  mFs->PowerCut();
  Restart();
  sendAccepted(2);

  const std::string ivs = mPeer->Ask("ivs");
  ASSERT_EQ(ivs.compare(0, 3, "ok "), 0) << ivs;
  std::istringstream words(ivs.substr(3));
  std::set<std::string> unique;
  size_t seen = 0;
  for (std::string iv; words >> iv; ++seen) unique.insert(iv);
  EXPECT_EQ(seen, sent);
  EXPECT_EQ(unique.size(), sent);
}

// A frame that changes state is handed on only once its counter is durable: cut before that and
// the frame was never acted on (the service's retry is taken after the restart); once it was
// acted on, the same frame is refused after any restart.
TEST_F(SessionFixture, InboundCounterIsDurableBeforeAFrameIsActedOn) {
  UseMemoryFileSystem();
  Negotiate();
  for (int step = 1; step <= 4; ++step) {
    const Bytes set = Frame(kSetLogLevelNone, step);
    mFs->CutAt(mFs->Steps() + step);
    std::shared_ptr<VSPMessage> received;
    EXPECT_EQ(Receive(set, &received), Status::FILE_IO_ERROR) << step;
    EXPECT_EQ(received, nullptr) << step;
    Restart();
    ASSERT_EQ(Receive(set, &received), Status::OK) << step;
    ASSERT_NE(received, nullptr) << step;
    Restart();
    EXPECT_EQ(Receive(set), Status::CRYPTO_REPLAY_ERROR) << step;
  }
  // A failed write without a cut: refused, the counter not taken, the retry passes.
  const Bytes set = Frame(kSetLogLevelNone, 9);
  mFs->FailAt(mFs->Steps() + 1, ENOSPC);
  EXPECT_EQ(Receive(set), Status::FILE_IO_ERROR);
  EXPECT_EQ(mSession->GetLastInboundCounter(), 4);
  EXPECT_EQ(Receive(set), Status::OK);
}


// Reservations that follow each other within a second double the step (a busy session pays the
// sync rarely); a quiet one goes back to the smallest step (a restart skips few counters).
TEST_F(RestoredSession, ReservationStepGrowsInABurstAndShrinksWhenQuiet) {
  ManualClock clock;
  Restore("0102030405060708090a0b0c0d0e0f10 000000000000000000000000 0000 0000");
  std::vector<int> steps;
  auto send = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      const uint16_t counter = mSession->GetOutboundCounter();
      const bool reserves = counter == mSession->GetOutboundMark();
      Bytes out;
      ASSERT_EQ(mSession->PrepareOutboundData(std::make_shared<GetVSPMessage>(1), out), Status::OK);
      if (reserves) steps.push_back(static_cast<uint16_t>(mSession->GetOutboundMark() - counter));
    }
  };
  std::vector<int> burst;
  int total = 0;
  for (int step = VSPSession::kOutboundReservation; step <= VSPSession::kMaxOutboundReservation; step *= 2) {
    burst.push_back(step);
    total += step;
  }
  burst.push_back(VSPSession::kMaxOutboundReservation);  // and no further
  send(total + 1);
  EXPECT_EQ(steps, burst);
  EXPECT_EQ(Utils::LE16(reinterpret_cast<const unsigned char*>(ReadFile(mDir.Path("session.info")).data()) + 30),
            mSession->GetOutboundMark());
  steps.clear();
  clock.Advance(1.5);
  send(VSPSession::kMaxOutboundReservation - 1 + 1 + 64);
  EXPECT_EQ(steps, (std::vector<int>{64, 128}));
  EXPECT_EQ(mRenegotiations, 0);
}


}  // namespace
}  // namespace velto
