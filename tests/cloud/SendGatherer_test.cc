#include "cloud/SendGatherer.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/MainLoop.h"

namespace velto {
namespace {

using testing::MainLoop;

// The gatherer between a recording connection and a loop that the test turns one pass at a
// time: everything the test writes between two passes belongs to one loop turn.
class SendGathererTest : public ::testing::Test {
 protected:
  SendGathererTest() {
    mGatherer.Attach(
        [this](const std::string& text) {
          sends.push_back(text);
          return result;
        },
        [this] { return busy; });
  }
  // One pass of the loop: what is due now runs, and what it makes due waits for the next pass.
  void Turn() { event_base_loop(mLoop.base(), EVLOOP_ONCE | EVLOOP_NONBLOCK); }
  // Every line handed to the connection, in order, however they were grouped.
  std::string AllSent() const {
    std::string all;
    for (const auto& s : sends) all += s;
    return all;
  }

  MainLoop mLoop;
  SendGatherer mGatherer{mLoop.base(), 64};
  std::vector<std::string> sends;
  int result = 1;
  bool busy = false;
};

TEST_F(SendGathererTest, LoneLinesLeaveAtOnce) {
  EXPECT_EQ(mGatherer.Write("a\n"), 1);
  EXPECT_EQ(sends, (std::vector<std::string>{"a\n"}));
  Turn();
  EXPECT_FALSE(mGatherer.IsGathering());
  EXPECT_EQ(mGatherer.Write("b\n"), 1);
  EXPECT_EQ(sends, (std::vector<std::string>{"a\n", "b\n"}));
}

TEST_F(SendGathererTest, BurstLeavesAsOneSendPerTurnAndIdlesAfterAQuietTurn) {
  // Turn 1: the first line at once, the rest together at the end of the turn.
  mGatherer.Write("1\n");
  EXPECT_EQ(mGatherer.Write("2\n"), 2);
  mGatherer.Write("3\n");
  EXPECT_EQ(sends.size(), 1u);
  Turn();
  EXPECT_EQ(sends, (std::vector<std::string>{"1\n", "2\n3\n"}));
  // Turn 2 follows a flush: its lines are gathered too.
  mGatherer.Write("4\n");
  mGatherer.Write("5\n");
  EXPECT_EQ(sends.size(), 2u);
  Turn();
  EXPECT_EQ(sends.back(), "4\n5\n");
  // Turn 3 writes nothing: the stream is idle again and the next line leaves at once.
  Turn();
  EXPECT_FALSE(mGatherer.IsGathering());
  mGatherer.Write("6\n");
  EXPECT_EQ(sends.back(), "6\n");
  EXPECT_EQ(AllSent(), "1\n2\n3\n4\n5\n6\n");
}

TEST_F(SendGathererTest, ReachingTheCapSendsAtOnceWithoutLoss) {
  mGatherer.Write("first\n");
  std::string expected = "first\n";
  for (int i = 0; i < 20; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    expected += line;
    mGatherer.Write(line);
    EXPECT_LT(mGatherer.GatheredBytes(), 64u);
  }
  EXPECT_GT(sends.size(), 2u);  // flushed within the turn
  Turn();
  EXPECT_EQ(AllSent(), expected);
}

TEST_F(SendGathererTest, BusyConnectionHoldsLinesUntilItDrains) {
  busy = true;
  mGatherer.Write("a\n");
  mGatherer.Write("b\n");
  Turn();
  Turn();
  EXPECT_TRUE(sends.empty());
  mGatherer.Write("c\n");
  busy = false;
  mGatherer.Drained();
  Turn();
  EXPECT_EQ(sends, (std::vector<std::string>{"a\nb\nc\n"}));
}

TEST_F(SendGathererTest, ClearDropsGatheredLinesAndFlushSendsThemNow) {
  mGatherer.Write("a\n");
  mGatherer.Write("lost\n");
  mGatherer.Clear();
  Turn();
  EXPECT_EQ(sends, (std::vector<std::string>{"a\n"}));
  EXPECT_FALSE(mGatherer.IsGathering());
  mGatherer.Write("b\n");
  mGatherer.Write("bye\n");
  EXPECT_EQ(mGatherer.Flush(), 1);
  EXPECT_EQ(sends.back(), "bye\n");
  EXPECT_EQ(mGatherer.Flush(), 0);  // nothing left
}

TEST_F(SendGathererTest, FailedSendIsReportedAndLeavesTheStreamIdle) {
  result = -1;
  EXPECT_EQ(mGatherer.Write("a\n"), -1);
  EXPECT_FALSE(mGatherer.IsGathering());
  EXPECT_EQ(mGatherer.Write("b\n"), -1);  // tried at once again, not held
  EXPECT_EQ(sends.size(), 2u);
}

TEST_F(SendGathererTest, LinesTheConnectionRefusedWholeStayForTheOwnerToTakeBack) {
  mGatherer.Write("sent\n");
  mGatherer.Write("a\n");
  mGatherer.Write("b\n");
  result = SendGatherer::kNotTaken;  // the connection went away before the turn ended
  Turn();
  ASSERT_EQ(sends.size(), 2u);
  Turn();
  EXPECT_EQ(sends.size(), 2u) << "no retry every turn against a dead connection";
  mGatherer.Write("c\n");
  EXPECT_EQ(mGatherer.TakeGathered(), "a\nb\nc\n");
  EXPECT_EQ(mGatherer.GatheredBytes(), 0u);
}

TEST_F(SendGathererTest, RefusedCapSendKeepsEveryLineInOrder) {
  mGatherer.Write("first\n");
  result = SendGatherer::kNotTaken;
  std::string kept;
  for (int i = 0; i < 20; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    kept += line;
    // Reaching the cap tries a send; refused whole, the line counts as gathered, not failed.
    EXPECT_EQ(mGatherer.Write(line), static_cast<int>(line.size())) << i;
  }
  EXPECT_EQ(mGatherer.TakeGathered(), kept);
}

TEST_F(SendGathererTest, TextPerhapsTakenInPartIsGivenUp) {
  mGatherer.Write("sent\n");
  mGatherer.Write("a\n");
  result = -2;  // broke while writing: the peer may have part of it
  Turn();
  EXPECT_EQ(mGatherer.TakeGathered(), "");
}

}  // namespace
}  // namespace velto
