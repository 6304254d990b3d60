/*
 * Drives the peripheral manager through connecting, dropping, refusing and giving up on devices,
 * with the tests playing the Bluetooth side. A test causes something to happen, compares the
 * recorded adapter calls ("con", "dis", "can") with what it expects, then feeds the outcome back
 * through OnConnect, OnDisconnect or OnSetNotify. Run() follows such callbacks so that their
 * effects are in place before state is read. The recorders are shared by all steps of a test, so
 * leftovers are cleared with Take() before an exact comparison.
 */
#include <algorithm>

#include "tests/peripherals/PeripheralTestFixture.h"

namespace velto {
namespace testing {
namespace {

using Connection = PeripheralFixture;

TEST_F(Connection, ThirtyFailuresReportEachPendingRequestIdOnce) {
  Activate(0);
  // The 45-byte write becomes three pending requests that share the id r1, so a single error event
  // proves reporting per id, not per request. The event prints the attribute in decimal: 0xFE01 is
  // 65025.
  ASSERT_EQ(manager->WriteVAttribute(DeviceId(0), 0xFE01, Bytes(45, 7), "r1"), Status::OK);
  EXPECT_EQ(Get(0)->PendingCount(), 3u);
  listener->Take();
  // 29 failures stay just under the limit and report nothing. The 30th gives up, empties the queue
  // and sets the failure count back to 0.
  FailAttempts(0, 29);
  EXPECT_EQ(listener->Count("error"), 0u);
  FailAttempts(0, 1);
  EXPECT_EQ(listener->Take(), (std::vector<std::string>{"error " + DeviceId(0) + " Status::CONNECTION_FAILED 65025 r1"}));
  EXPECT_EQ(Get(0)->PendingCount(), 0u);
  EXPECT_EQ(Get(0)->FailureCount(), 0u);
}

// With no request waiting there is no id to blame, so giving up is reported for the device as a
// connection-error.
TEST_F(Connection, ThirtyFailuresWithNothingPendingRaiseOneConnectionError) {
  Activate(0);
  listener->Take();
  FailAttempts(0, 30);
  EXPECT_EQ(listener->Take(),
            (std::vector<std::string>{"connection-error " + DeviceId(0) + " Status::CONNECTION_FAILED"}));
}

class ConnectTimer : public PeripheralFixture {
 protected:
  // Steps one second at a time to pin the cancel to an exact second: for 10 seconds, nine steps
  // must leave the adapter idle and the tenth must bring "can".
  void Check(unsigned interval, int seconds) {
    manager->SetAdvertisingInterval(DeviceId(0), interval);
    Activate(0);
    adapter->Take();
    // The device keeps advertising meanwhile, so it stays available.
    for (int t = 0; t < seconds - 1; ++t) {
      clock.Advance(1);
      Advertise(Address(0), Advert(0, 0));
    }
    EXPECT_TRUE(adapter->Take().empty());
    clock.Advance(1);
    EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"can addr0"}));
    // A cancelled attempt still ends through OnConnect. The timeout is looked up in the error
    // counts after that answer has been handled.
    manager->OnConnect(Address(0), Status::CANCELLED);
    Run();
    EXPECT_EQ(Get(0)->ErrorCounts().count(Peripheral::kReasonConnectTimeout), 1u);
  }
};

TEST_F(ConnectTimer, CancelsAfterTenSecondsForFastAdvertisers) { Check(1999, 10); }

// The 49 quiet steps outlast the 30 seconds after which a silent device goes unavailable, so this
// case relies on the advertisement sent in each step of Check.
TEST_F(ConnectTimer, ScalesForSlowAdvertisers) { Check(2500, 50); }

TEST_F(Connection, IdleTimerDisconnectsUnlessViewed) {
  Connect(0, {{0xFE01, 0x10}});
  manager->ViewingStateChange("v1", DeviceId(0), true);
  // The idle time runs out while a viewer is present, which only postpones the disconnect. Once
  // the viewer has left, another 14 seconds are needed to bring it about.
  clock.Advance(14);
  EXPECT_EQ(Get(0)->GetState(), Peripheral::CONNECTED);
  EXPECT_TRUE(logger->Contains("delaying disconnect of device=" + DeviceId(0) + " due to 1 viewers"));
  manager->ViewingStateChange("v1", DeviceId(0), false);
  clock.Advance(14);
  EXPECT_EQ(Get(0)->GetState(), Peripheral::DISCONNECTING);
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"dis addr0"}));
  manager->OnDisconnect(Address(0), Status::OK, 0x16);
  Run();
  EXPECT_EQ(Get(0)->GetState(), Peripheral::IDLE);
  EXPECT_EQ(listener->Take(), (std::vector<std::string>{"connect " + DeviceId(0) + " 0"}));
}

TEST_F(Connection, ClaimsDisconnectAndBlockConnectionsUnlessOverridden) {
  Connect(0, {{0xFE01, 0x10}});
  manager->ClaimStateChange("a", DeviceId(0), true);
  manager->ClaimStateChange("b", DeviceId(0), true);
  // The second claim adds no second "dis": the exact comparison allows one.
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"dis addr0"}));
  manager->OnDisconnect(Address(0), Status::OK, 0x16);
  Run();
  adapter->Take();
  // One claimant left: a write is refused, an advertisement with the override connects.
  manager->ClaimStateChange("a", DeviceId(0), false);
  EXPECT_EQ(manager->WriteVAttribute(DeviceId(0), 0xFE01, {1}, "w"), Status::CONNECTION_NOT_ALLOWED);
  EXPECT_TRUE(adapter->Take().empty());
  // Claimant b still holds the device, so it is the override bit that lets this connection
  // through. The mute test below sends UPDATE_PENDING alone and gets no connection.
  Advertise(Address(0), Advert(0, Peripheral::CONNECT_OVERRIDE | Peripheral::UPDATE_PENDING));
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"con addr0"}));
}

TEST_F(Connection, MuteDisconnectsAndOnlyTheTimerUnmutes) {
  Connect(0, {{0xFE01, 0x10}});
  EXPECT_EQ(manager->MuteDevice(DeviceId(0), 60), Status::OK);
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"dis addr0"}));
  manager->OnDisconnect(Address(0), Status::OK, 0x16);
  Run();
  adapter->Take();
  // Neither an advertisement nor a write may open a connection while muted, and the write is
  // refused at once instead of being queued.
  Advertise(Address(0), Advert(0, Peripheral::UPDATE_PENDING));
  EXPECT_EQ(manager->WriteVAttribute(DeviceId(0), 0xFE01, {1}, "w"), Status::CONNECTION_NOT_ALLOWED);
  EXPECT_TRUE(adapter->Take().empty());
  clock.Advance(60);
  EXPECT_FALSE(Get(0)->HasFlag(Peripheral::MUTED));
  EXPECT_TRUE(adapter->Take().empty());  // unmuting starts nothing by itself
}

TEST_F(Connection, UnrequestedDisconnectsReconnectUpToTheLimit) {
  Connect(0, {{0xFE01, 0x10}});
  // Each round reconnects and completes its setup, yet the drops still add up: 29 of them
  // reconnect and the 30th ends in IDLE. A successful connection therefore does not clear this
  // count.
  for (int i = 0; i < 29; ++i) {
    manager->OnDisconnect(Address(0), Status::OK, 0x08);
    Run();
    ASSERT_EQ(Get(0)->GetState(), Peripheral::CONNECTING) << i;
    manager->OnConnect(Address(0), Status::OK);
    manager->OnSetNotify(Address(0), 0xFE01, Status::OK);  // set up: the drops are the device's own
    Run();
  }
  // Clears the events of the 29 rounds, so that front() below is the first event of the final
  // drop.
  listener->Take();
  manager->OnDisconnect(Address(0), Status::OK, 0x08);
  Run();
  EXPECT_EQ(Get(0)->GetState(), Peripheral::IDLE);
  const auto events = listener->Take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "connection-error " + DeviceId(0) + " Status::CONNECTION_FAILED");
}

TEST_F(Connection, BluetoothOffHoldsReconnectionUntilItReturns) {
  adapter->serialize = false;  // nothing queues the reconnection but the hold itself
  Connect(0, {{0xFE01, 0x10}});
  Activate(1);  // waiting: its connect attempt is in flight
  adapter->Take();
  listener->Take();
  // The daemon link reports its connections gone before the radio itself.
  manager->OnDisconnect(Address(0), Status::CONNECTION_FAILED, Peripheral::kReasonLinkDown);
  manager->OnBluetoothStateChange(false);
  Run();
  EXPECT_TRUE(adapter->Take().empty()) << "no attempt against the closed link";
  EXPECT_TRUE(logger->Contains("reason 0xFFFFFFFD"));
  // Device 0 alone reports a lost connection, since device 1 was still connecting and had never
  // been announced as connected.
  EXPECT_EQ(listener->Take(), (std::vector<std::string>{"connect " + DeviceId(0) + " 0"}));
  // Losing the radio is not held against the devices: both keep RECONNECT and a failure count of
  // 0, so the outage uses up none of their attempts.
  for (int i : {0, 1}) {
    EXPECT_EQ(Get(i)->GetState(), Peripheral::IDLE) << i;
    EXPECT_TRUE(Get(i)->HasFlag(Peripheral::RECONNECT)) << i;
    EXPECT_EQ(Get(i)->FailureCount(), 0u) << i;
  }
  clock.Advance(3600);  // however long the daemon is away
  manager->OnBluetoothStateChange(true);
  Run();
  EXPECT_TRUE(logger->Contains("Peripheral::HandleBluetoothStateChange(" + DeviceId(0) +
                               "): reconnect flag set"));
  // Calls are counted by kind, not compared as a list, so the test does not depend on the order in
  // which the devices reconnect. The rfind test at position 0 matches the prefix "con ".
  const auto calls = adapter->Take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "scan"), 1);
  // Both connect again.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("con ", 0) == 0; }), 2);
}

// Deactivation drops the attribute table along with the link, unlike the idle disconnect in the
// next test, which keeps it.
TEST_F(Connection, ActivateFalseWhileConnectedForgetsTheAttributes) {
  Connect(0, {{0xFE01, 0x10}});
  EXPECT_EQ(manager->Activate(DeviceId(0), false), Status::OK);
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"dis addr0"}));
  manager->OnDisconnect(Address(0), Status::OK, 0x16);
  Run();
  EXPECT_TRUE(Get(0)->Attributes().empty());
  EXPECT_FALSE(Get(0)->HasFlag(Peripheral::DISCOVERED));
}

TEST_F(Connection, TheAttributeTableOutlivesTheLinkAndServesTheReconnect) {
  Connect(0, {{0xFE01, 0x10}, {0x0100, 0x08}});
  clock.Advance(14);
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"dis addr0"}));
  manager->OnDisconnect(Address(0), Status::OK, 0x16);
  Run();
  ASSERT_EQ(Get(0)->GetState(), Peripheral::IDLE);
  EXPECT_EQ(Get(0)->Attributes().size(), 2u);
  EXPECT_TRUE(Get(0)->ErrorCounts().empty());
  // A write to an idle device is accepted and starts the connection itself. It is held until the
  // notify setup of 0xFE01 has been answered, which is why "wri" comes last.
  ASSERT_EQ(manager->WriteVAttribute(DeviceId(0), 0x0100, {0xAB}, "w1"), Status::OK);
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"con addr0"}));
  manager->OnConnect(Address(0), Status::OK);
  Run();
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"nen addr0 fe01"})) << "no second discovery";
  manager->OnSetNotify(Address(0), 0xFE01, Status::OK);
  Run();
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"wri addr0 0100 ab"}));
}

TEST_F(Connection, AGivenUpDeviceStartsAfreshOnTheNextRequest) {
  Activate(0);
  FailAttempts(0, 30);
  ASSERT_EQ(Get(0)->GetState(), Peripheral::IDLE);
  EXPECT_EQ(Get(0)->PendingCount(), 0u);
  EXPECT_TRUE(Get(0)->Attributes().empty());
  adapter->Take();
  ASSERT_EQ(manager->WriteVAttribute(DeviceId(0), 0xFE01, {1}, "w"), Status::OK);
  EXPECT_EQ(Get(0)->PendingCount(), 1u);
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"con addr0"}));
  manager->OnConnect(Address(0), Status::OK);
  Run();
  // Giving up emptied the attribute table, so this connection begins with "kat", where the
  // reconnect with a kept table went straight to "nen".
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"kat addr0"}));
}

TEST_F(Connection, ProbeConnectionRules) {
  Advertise(Address(0), Advert(0, 0));
  // Being heard is not enough for a device that was never activated: the probe fails through its
  // return value and raises no event.
  EXPECT_EQ(manager->ProbeConnection(DeviceId(0)), Status::DEVICE_NOT_AVAILABLE);
  EXPECT_TRUE(listener->Take().empty());
  Connect(0, {{0xFE01, 0x10}});
  EXPECT_EQ(manager->ProbeConnection(DeviceId(0)), Status::OK);
  EXPECT_EQ(listener->Take(), (std::vector<std::string>{"probe " + DeviceId(0) + " Status::OK"}));
}

TEST_F(Connection, NotConnectableDeviceFailsWaitingWritesWithoutCounting) {
  Advertise(Address(0), Advert(0, Peripheral::NOT_CONNECTABLE));
  ASSERT_EQ(manager->Activate(DeviceId(0), true), Status::OK);
  Run();
  adapter->Take();
  // Activation wanted a connection; the device said not connectable: no attempt, a wait.
  EXPECT_TRUE(Get(0)->HasFlag(Peripheral::WAITING_FOR_ADVERTISEMENT));
  // Unlike a write to a claimed or muted device, this one is accepted first. The refusal comes
  // later as an error event, when the next advertisement again says not connectable.
  EXPECT_EQ(manager->WriteVAttribute(DeviceId(0), 0xFE01, {1}, "w"), Status::OK);
  listener->Take();
  Advertise(Address(0), Advert(0, Peripheral::NOT_CONNECTABLE));
  EXPECT_EQ(listener->Count("error " + DeviceId(0) + " Status::CONNECTION_NOT_ALLOWED"), 1u);
  EXPECT_EQ(Get(0)->FailureCount(), 0u);
  EXPECT_TRUE(adapter->Take().empty());
}

}  // namespace
}  // namespace testing
}  // namespace velto
