/*
 * Drives a session over the shared fakes through log-in, device events, refused sends, a lost
 * stream and a service error, and reads its counters along the way. Times can be compared exactly
 * because the harness clock moves only when a test advances it. Where set-up may relay events of
 * its own, the tests take a baseline first and compare against that. The grace window decides how
 * an event during an outage counts: dropped at once without one, spooled and later relayed with
 * one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/HubSynod.h"
#include "core/Utils.h"
#include "support/CapturingLogger.h"
#include "support/HubSynodFakes.h"

// What the session counts for the hub's status record: log-ins and reconnects, when the
// log-in state last changed, events relayed and dropped at the outbound gate, the last error.
namespace velto {
namespace {

using testing::HubSynodHarness;

TEST(HubSynodStats, LoginsReconnectsAndStateChanges) {
  HubSynodHarness h;
  h.Make();
  // Made but not logged in yet: there has been no change of state, so its time is still 0.
  EXPECT_EQ(h.session->GetStats().logins, 0u);
  EXPECT_EQ(h.session->GetStats().stateSinceMillis, 0);

  h.LogIn(7);
  const int64_t loggedIn = h.session->GetStats().stateSinceMillis;
  EXPECT_EQ(h.session->GetStats().logins, 1u);
  // The first log-in is not a reconnect; only those after it count, so two log-ins give one.
  EXPECT_EQ(h.session->GetStats().Reconnects(), 0u);
  EXPECT_EQ(loggedIn, Utils::GetCurrentTimeMillis());

  h.clock.Advance(3);
  h.synod->Drop();
  // Losing the stream is a change of state too, stamped 3 seconds after the log-in.
  EXPECT_EQ(h.session->GetStats().stateSinceMillis, loggedIn + 3000);

  h.clock.Advance(2);
  h.synod->Hello();
  h.synod->Welcome(8);
  EXPECT_EQ(h.session->GetStats().logins, 2u);
  EXPECT_EQ(h.session->GetStats().Reconnects(), 1u);
  // 3 seconds logged in and 2 seconds out add up to 5000 ms.
  EXPECT_EQ(h.session->GetStats().stateSinceMillis, loggedIn + 5000);
}

TEST(HubSynodStats, GateCountsRelayedAndDroppedEvents) {
  testing::ScopedCapturingLogger log;
  HubSynodHarness h;
  h.Make();
  // Without a grace window nothing is spooled: what the gate cannot send is dropped.
  h.session->SetGraceWindowSeconds(0);
  h.LogIn(7);
  h.Private("peripheralList", "{\"currentSeq\":1,\"currentTimestamp\":100,\"peripherals\":[{\"id\":\"aa01\"}]}");
  h.session->OnAdvertisement("aa01", 0, -50);
  const uint64_t before = h.session->GetStats().eventsRelayed;
  h.session->OnUpdateVAttribute("aa01", 0xFFFD, {1, 2}, Status::OK);
  h.session->OnUpdateVAttribute("aa01", 0xFFFD, {3}, Status::OK);
  EXPECT_EQ(h.session->GetStats().eventsRelayed, before + 2);
  EXPECT_EQ(h.synod->Said("encrypted").size(), 2u);

  // The stream refuses: dropped.
  h.synod->sendResult = ISynod::kNotSent;
  h.session->OnUpdateVAttribute("aa01", 0xFFFD, {4}, Status::OK);
  // A refused send raises only this counter; the two events sent before do not touch it.
  EXPECT_EQ(h.session->GetStats().eventsDropped, 1u);

  // Logged out: dropped at the gate.
  h.synod->sendResult = 0;
  const uint64_t relayed = h.session->GetStats().eventsRelayed;
  // The result tells the outcome: above 0 when the message was sent, 0 when the gate dropped it.
  EXPECT_GT(h.session->SendDeviceMessage("aa01", "encrypted", Json::NewObject()), 0);
  EXPECT_EQ(h.session->GetStats().eventsRelayed, relayed + 1);
  h.synod->Drop();
  EXPECT_EQ(h.session->SendDeviceMessage("aa01", "encrypted", Json::NewObject()), 0);
  // One refused by the stream and one stopped while logged out.
  EXPECT_EQ(h.session->GetStats().eventsDropped, 2u);
  EXPECT_EQ(h.session->GetStats().eventsRelayed, relayed + 1);
}

TEST(HubSynodStats, SpooledEventsAreNotDroppedAndCountAsRelayedWhenReplayed) {
  testing::ScopedCapturingLogger log;
  HubSynodHarness h;
  h.LogIn(7);
  h.Private("peripheralList", "{\"currentSeq\":1,\"currentTimestamp\":100,\"peripherals\":[{\"id\":\"aa01\"}]}");
  h.session->OnAdvertisement("aa01", 0, -50);
  h.synod->Drop();
  ASSERT_TRUE(h.session->IsInGraceWindow());
  h.session->OnUpdateVAttribute("aa01", 0xFFFD, {5}, Status::OK);
  // A spooled event is still undecided, so it counts neither as dropped nor, until its replay, as
  // relayed.
  EXPECT_EQ(h.session->GetStats().eventsDropped, 0u);
  EXPECT_EQ(h.session->GetOutageStats().spooled, 1u);

  const uint64_t relayed = h.session->GetStats().eventsRelayed;
  h.synod->Hello();
  h.synod->Welcome(8);
  h.Private("peripheralList", "{\"currentSeq\":2,\"currentTimestamp\":200,\"peripherals\":[{\"id\":\"aa01\"}]}");
  EXPECT_EQ(h.session->GetOutageStats().replayed, 1u);
  // At least one more, since the new log-in may relay other events besides the replayed one.
  EXPECT_GE(h.session->GetStats().eventsRelayed, relayed + 1);
  EXPECT_EQ(h.session->GetStats().Reconnects(), 1u);
}

TEST(HubSynodStats, LastErrorIsTheServiceCodeAndMessage) {
  testing::ScopedCapturingLogger log;
  HubSynodHarness h;
  h.LogIn();
  // Moves the clock away from the log-in, so that the time checked below can only be that of the
  // error.
  h.clock.Advance(4);
  h.synod->Error(500, "internal", "{}");
  EXPECT_EQ(h.session->GetStats().lastErrorCode, 500);
  EXPECT_EQ(h.session->GetStats().lastErrorMessage, "internal");
  EXPECT_EQ(h.session->GetStats().lastErrorMillis, Utils::GetCurrentTimeMillis());
}

}  // namespace
}  // namespace velto
