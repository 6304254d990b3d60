// Riding through outages of the stream: the grace window, the spool of events meanwhile and
// their replay after the peripheral list; the ways out of the window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/HubSynod.h"
#include "support/CapturingLogger.h"
#include "support/HubSynodFakes.h"

namespace velto {
namespace testing {
namespace {

// Both devices are listed, so a log-in that ends with this list keeps them served and everything
// spooled for them is replayed.
constexpr const char* kTwoDevices =
    "{\"currentSeq\":1,\"currentTimestamp\":100,\"peripherals\":[{\"id\":\"aa01\"},{\"id\":\"aa02\"}]}";
// Leaves aa02 out and carries the higher currentSeq 2, so after kTwoDevices it is the list that
// takes aa02 away.
constexpr const char* kOnlyFirst = "{\"currentSeq\":2,\"currentTimestamp\":100,\"peripherals\":[{\"id\":\"aa01\"}]}";

// Each test starts in session 7 with a 120 second window, aa01 and aa02 listed and advertised, and
// the journal and sent messages empty, so that expectations see only what the test itself causes.
class HubSynodOutage : public ::testing::Test {
 protected:
  HubSynodOutage() {
    h.Make();
    h.session->SetGraceWindowSeconds(120);
    h.LogIn(7);
    h.Private("peripheralList", kTwoDevices);
    h.session->OnAdvertisement("aa01", 0, -50);
    h.session->OnAdvertisement("aa02", 0, -50);
    h.journal.clear();
    h.synod->sent.clear();
  }
  // Done in the destructor so that it also happens when a failed ASSERT leaves the test body
  // early.
  ~HubSynodOutage() override { logger->Uninstall(); }

  // A notification of |device| carrying one byte.
  void Notify(const std::string& device, int value) {
    // The value travels as one byte and comes back from Relayed as two hex digits: 4 is read as
    // "04".
    h.session->OnUpdateVAttribute(device, 0xFFFD, {static_cast<unsigned char>(value)}, Status::OK);
  }
  // The data bytes of the "encrypted" events sent for |device|, in order.
  std::vector<std::string> Relayed(const std::string& device) const {
    // Reads everything in sent since it was last cleared and consumes nothing, so a later call
    // returns the earlier events again, followed by the new ones.
    std::vector<std::string> out;
    for (const auto& text : h.synod->Said("encrypted")) {
      JsonPtr data = Json::Parse(text);
      std::string id, hex;
      Json::GetString(data.get(), "id", id);
      Json::GetString(Json::GetObject(data.get(), "payload"), "data", hex);
      if (id == device) out.push_back(hex);
    }
    return out;
  }
  // Welcome alone replays nothing; the list does. Tests that must act between the two take these
  // steps by hand instead of calling this.
  void LogInAgain(int sessionId, const char* list) {
    h.synod->Hello();
    h.synod->Welcome(sessionId);
    h.Private("peripheralList", list);
  }

  // Declared before the harness, so it is already capturing while the harness is built, and it is
  // destroyed after it.
  std::shared_ptr<CapturingLogger> logger = CapturingLogger::Install(Logger::DEBUG);
  HubSynodHarness h;
};

// Event 1 goes out live, 2 to 4 fall into the outage, and 5 arrives after the new log-in but
// before the list. Only the list releases the spool, and it also decides whose events are still
// wanted.
TEST_F(HubSynodOutage, LostStreamKeepsDevicesServedAndReplaysTheirEventsAfterTheList) {
  Notify("aa01", 1);
  h.synod->Drop();
  EXPECT_TRUE(h.session->IsInGraceWindow());
  EXPECT_TRUE(Entries(h.journal, "Activate").empty()) << "nothing is let go during the window";
  EXPECT_EQ(Entries(h.journal, "Reset"), (Journal{"ResetAllViewingStates", "ResetAllClaimStates"}));
  // Three devices: the two listed ones and the hub's own, which is served as well.
  EXPECT_TRUE(logger->Contains("HubSynod::StartGraceWindow(): stream lost, keeping 3 devices served for 120 seconds"));

  Notify("aa01", 2);
  Notify("aa02", 3);
  Notify("aa01", 4);
  h.clock.Advance(5);
  EXPECT_EQ(Relayed("aa01"), (std::vector<std::string>{"01"}));

  h.synod->Hello();
  h.synod->Welcome(8);
  Notify("aa01", 5);  // new, but behind the spooled ones
  EXPECT_EQ(Relayed("aa01"), (std::vector<std::string>{"01"})) << "the list decides what is still served";
  // Cleared here so that the Activate entries checked below can only come from the new list.
  h.journal.clear();
  h.Private("peripheralList", kOnlyFirst);

  EXPECT_FALSE(h.session->IsInGraceWindow());
  // "01" was sent before the loss and is still in sent; the other three are the replay, in the
  // order they were notified.
  EXPECT_EQ(Relayed("aa01"), (std::vector<std::string>{"01", "02", "04", "05"}));
  EXPECT_TRUE(Relayed("aa02").empty()) << "no longer served: its events are dropped";
  EXPECT_EQ(Entries(h.journal, "Activate"), (Journal{"Activate aa02 0"}));
  EXPECT_TRUE(h.session->GetDevices().at("aa01")) << "still activated";
  EXPECT_TRUE(logger->Contains("HubSynod::EndGraceWindow(): recovered after 5 s with 3 events replayed, 1 dropped"));
  const auto stats = h.session->GetOutageStats();
  // Events 2, 3, 4 and 5 were spooled: three for aa01 are replayed and the one for aa02 is
  // dropped, which leaves none held.
  EXPECT_EQ(stats.spooled, 4u);
  EXPECT_EQ(stats.replayed, 3u);
  EXPECT_EQ(stats.dropped, 1u);
  EXPECT_EQ(stats.held, 0u);
  EXPECT_EQ(stats.outages, 1u);
  EXPECT_EQ(stats.reconnects, 1u);
  EXPECT_NE(stats.startMillis, 0);
}

TEST_F(HubSynodOutage, WindowThatRunsOutLetsGoOfEveryDeviceAndDropsTheSpool) {
  h.synod->Drop();
  Notify("aa01", 1);
  // One second short of the window, so everything is still kept; the next single second reaches
  // 120 and ends it.
  h.clock.Advance(119);
  EXPECT_TRUE(h.session->IsInGraceWindow());
  EXPECT_TRUE(Entries(h.journal, "Activate").empty());
  h.clock.Advance(1);
  EXPECT_FALSE(h.session->IsInGraceWindow());
  // The session is not logged in at this point, so the hub's own device is let go along with the
  // listed ones.
  EXPECT_EQ(Entries(h.journal, "Activate"), (Journal{"Activate aa01 0", "Activate aa02 0", "Activate hub-own-1 0"}));
  EXPECT_TRUE(h.session->GetDevices().empty());
  EXPECT_TRUE(logger->Contains("HubSynod::EndGraceWindow(): expired after 120 s with 1 events dropped"));

  // The next log-in starts afresh, as after any lost stream without a window.
  LogInAgain(8, kOnlyFirst);
  EXPECT_TRUE(Relayed("aa01").empty());
  // The device is listed again but has not advertised since, so its entry exists with the value
  // false.
  EXPECT_FALSE(h.session->GetDevices().at("aa01"));
  EXPECT_EQ(h.synod->lineCount, 0);
}

// The log-in does not stop the window: it runs on from the loss until a list arrives. When it ends
// here the session is logged in, so only the two listed devices go and the one left is the hub's
// own.
TEST_F(HubSynodOutage, WindowRunningOutAfterTheLogInButBeforeTheListKeepsTheOwnDevice) {
  h.synod->Drop();
  h.synod->Hello();
  h.synod->Welcome(8);
  h.clock.Advance(120);
  EXPECT_EQ(Entries(h.journal, "Activate"), (Journal{"Activate aa01 0", "Activate aa02 0"}));
  EXPECT_EQ(h.session->GetDevices().size(), 1u);
  EXPECT_TRUE(h.session->IsLoggedIn());
}

TEST_F(HubSynodOutage, SpoolKeepsTheNewestEventsPerDeviceAndWarnsOnceWithTheCount) {
  h.synod->Drop();
  // 76 more than one device may hold, so events 0 to 75 are pushed out. The oldest one left is
  // number 76, which is 4 * 16 + 12, or "4c" in hex.
  const int total = static_cast<int>(OutageSpool::kMaxEventsPerDevice) + 76;
  for (int i = 0; i < total; ++i) Notify("aa01", i & 0xFF);
  Notify("aa02", 7);
  LogInAgain(8, kTwoDevices);

  const auto relayed = Relayed("aa01");
  ASSERT_EQ(relayed.size(), OutageSpool::kMaxEventsPerDevice);
  EXPECT_EQ(relayed.front(), "4c");  // event 76 is the oldest kept
  // The limit counts per device: the flood from aa01 does not push out the single event of aa02.
  EXPECT_EQ(Relayed("aa02"), (std::vector<std::string>{"07"}));
  // One line carries the total, although 76 events were dropped one after another.
  EXPECT_EQ(logger->Count("reached during the outage, 76 oldest events dropped"), 1u);
  EXPECT_EQ(h.session->GetOutageStats().dropped, 76u);
}

TEST_F(HubSynodOutage, NetworkGoneOpensTheWindowToo) {
  // The fake's flag is changed before each callback, so that a session asking the manager sees the
  // same state it is being told. The stream itself is never dropped in this test.
  h.connectivity->connected = false;
  h.session->OnConnectivityChange(false);
  EXPECT_TRUE(h.session->IsInGraceWindow());
  Notify("aa02", 9);
  h.connectivity->connected = true;
  h.session->OnConnectivityChange(true);
  LogInAgain(8, kTwoDevices);
  EXPECT_EQ(Relayed("aa02"), (std::vector<std::string>{"09"}));
  EXPECT_TRUE(Entries(h.journal, "Activate").empty());
}

// A second loss before the list keeps the window of the first, with everything spooled so far.
TEST_F(HubSynodOutage, SecondLossBeforeTheListContinuesTheWindow) {
  h.synod->Drop();
  Notify("aa01", 1);
  h.clock.Advance(100);
  h.synod->Hello();
  h.synod->Welcome(8);
  Notify("aa01", 2);
  h.synod->Drop();
  Notify("aa01", 3);
  // 100 + 19 = 119 seconds since the first loss, just inside its window of 120.
  h.clock.Advance(19);
  LogInAgain(9, kTwoDevices);
  EXPECT_EQ(Relayed("aa01"), (std::vector<std::string>{"01", "02", "03"}));
  // The second loss opened no window of its own.
  EXPECT_EQ(logger->Count("HubSynod::StartGraceWindow()"), 1u);
  // Both Welcome calls count as reconnects, even though the first was lost again before its list
  // came.
  EXPECT_EQ(h.session->GetOutageStats().reconnects, 2u);
}

// The ways out of a session that are not outages keep letting go of the devices at once.
// (Each case on a harness of its own: one clock and one loop at a time.)
TEST(HubSynodOutageEnds, StopAccountChangeAndEndingErrorsLetGoAtOnce) {
  auto logger = CapturingLogger::Install(Logger::DEBUG);
  const struct {
    const char* name;
    std::function<void(HubSynodHarness&)> end;
  } cases[] = {
      {"stop", [](HubSynodHarness& harness) { harness.session->Stop(); }},
      {"other channel",
       [](HubSynodHarness& harness) {
         harness.session->UpdateAccount(HubSynodHarness::MakeAccount("token", "chan-2"));
       }},
      {"error that ends the session",
       [](HubSynodHarness& harness) {
         harness.authenticator->disconnectAfterError = true;
         harness.synod->Error(905, "token refused");
         harness.clock.RunUntilIdle();
       }},
  };
  for (const auto& c : cases) {
    HubSynodHarness harness;
    harness.Make();
    harness.session->SetGraceWindowSeconds(120);
    harness.LogIn(7);
    harness.Private("peripheralList", kOnlyFirst);
    harness.session->OnAdvertisement("aa01", 0, -50);
    // Cleared after the set-up, so the journal holds only what the way out under test does.
    harness.journal.clear();
    c.end(harness);
    EXPECT_FALSE(harness.session->IsInGraceWindow()) << c.name;
    EXPECT_EQ(Entries(harness.journal, "Activate"), (Journal{"Activate aa01 0", "Activate hub-own-1 0"})) << c.name;
  }
  // The logger is shared by the cases and not cleared between them, so this one check covers all
  // three.
  EXPECT_FALSE(logger->Contains("StartGraceWindow"));
  logger->Uninstall();
}

// The clock does not move between the loss and the stop, hence the 0 seconds in the message.
TEST_F(HubSynodOutage, StopDuringTheWindowLetsGoAndDropsTheSpool) {
  h.synod->Drop();
  Notify("aa01", 1);
  h.session->Stop();
  EXPECT_FALSE(h.session->IsInGraceWindow());
  EXPECT_EQ(Entries(h.journal, "Activate"), (Journal{"Activate aa01 0", "Activate aa02 0", "Activate hub-own-1 0"}));
  EXPECT_TRUE(logger->Contains("HubSynod::EndGraceWindow(): ended after 0 s with 1 events dropped"));
  EXPECT_EQ(h.session->GetOutageStats().held, 0u);
}

// Lines the stream had gathered but never handed to its socket, and a send refused because the
// link was gone, are replayed once, before what was spooled after them; a line the broken link
// may have taken in part is not sent again.
TEST_F(HubSynodOutage, LinesTheStreamNeverSentAreReplayedFirstAndNothingTwice) {
  h.synod->sendResult = ISynod::kNotSent;
  Notify("aa01", 2);  // refused whole: spooled
  h.synod->sendResult = -2;
  Notify("aa01", 3);  // perhaps taken in part: given up
  h.synod->sendResult = 0;
  // Handed over before the drop, and placed ahead of event 2 although that was spooled earlier.
  // Channel 65533 is 0xFFFD, the one Notify uses. The empty line, the whisper and the event of an
  // unlisted device are mixed in to show that they do not disturb the replay.
  h.synod->Delegate()->OnUnsentLines(
      "{\"say\":{\"event\":\"encrypted\",\"data\":{\"id\":\"aa01\",\"payload\":{\"channelId\":65533,\"data\":\"01\"}}}}\n"
      "\n"
      "{\"whisper\":{\"sessionId\":3,\"event\":\"x\",\"data\":{}}}\n"
      "{\"say\":{\"event\":\"encrypted\",\"data\":{\"id\":\"zz99\",\"payload\":{\"channelId\":1,\"data\":\"ff\"}}}}\n");
  h.synod->Drop();
  Notify("aa01", 4);
  // Forgets the attempts made so far, so that Relayed shows the replay alone.
  h.synod->sent.clear();
  LogInAgain(8, kTwoDevices);
  // "03" is missing because its send failed with -2, not kNotSent, and so was not spooled.
  EXPECT_EQ(Relayed("aa01"), (std::vector<std::string>{"01", "02", "04"}));
  EXPECT_TRUE(Relayed("zz99").empty()) << "not a served device";
}

TEST_F(HubSynodOutage, GraceWindowLengthComesFromTheEnvironment) {
  const struct {
    const char* value;
    unsigned seconds;
  } cases[] = {{nullptr, 120}, {"", 120}, {"5", 5}, {"0", 0}, {"3600", 3600}, {"3601", 120}, {"-1", 120}, {"2x", 120}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("TAVLO_OUTAGE_GRACE_SECONDS");
    } else {
      setenv("TAVLO_OUTAGE_GRACE_SECONDS", c.value, 1);
    }
    EXPECT_EQ(HubSynod::GraceSecondsFromEnvironment(), c.seconds) << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the whole process, so the last value would otherwise reach later
  // tests.
  unsetenv("TAVLO_OUTAGE_GRACE_SECONDS");
}

}  // namespace
}  // namespace testing
}  // namespace velto
