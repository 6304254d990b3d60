/*
 * Checks how data moves between the manager and a connected device: discovery and subscriptions,
 * queued writes, app acks, reassembly of received pieces, and what remains after failures. Most
 * tests connect device 0 with the attributes of kTable and then play the radio's answers one at a
 * time. A write to 0xFE01 needs two answers before the queue moves on, the write response and then
 * the device's ack on 0xFE03, while a plain attribute needs only the response. Received messages
 * begin with a two-byte length that tells when the last piece has come.
 */
#include "tests/peripherals/PeripheralTestFixture.h"

namespace velto {
namespace testing {
namespace {

using Transfer = PeripheralFixture;

// The second number holds the attribute's flags; 0x10 brings a subscription and 0x08 alone does
// not. The map sorts its keys, so discovery reports 0x0100 first whatever the order here.
const std::map<unsigned, unsigned> kTable = {
    {0xFE01, 0x10},  // message channel, acknowledged by the device's app ack
    {0xFE03, 0x10},  // app acks from the device
    {0xFE04, 0x08},  // acks towards the device
    {0xFFFD, 0x10},  // acknowledged by the hub
    {0xFFFE, 0x10},  // reassembled, no ack payload
    {0xFE00, 0x18},  // firmware control: passed through
    {0x0100, 0x08},  // plain, write with response
};

TEST_F(Transfer, DiscoveryThenSubscriptionsInOrderThenPendingRequests) {
  Activate(0);
  // Accepted while the connection is still being made; the piece stays pending.
  ASSERT_EQ(manager->WriteVAttribute(DeviceId(0), 0x0100, {0xAB}, "w1"), Status::OK);
  adapter->Take();
  manager->OnConnect(Address(0), Status::OK);
  Run();
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"kat addr0"}));
  // Connected but not yet discovered: a write waits with the others.
  ASSERT_EQ(manager->WriteVAttribute(DeviceId(0), 0x0100, {0xCD}, "w2"), Status::OK);
  EXPECT_EQ(Get(0)->PendingCount(), 2u);
  for (const auto& a : std::map<unsigned, unsigned>{{0xFFF7, 0x10}, {0xFE03, 0x20}, {0xFE01, 0x10}, {0x0100, 0x08}})
    manager->OnDiscovery(Address(0), a.first, a.second, false);
  manager->OnDiscovery(Address(0), 0, 0, true);
  Run();
  std::vector<std::string> calls = adapter->Take();
  // The subscriptions are answered one by one, and the calls that each answer releases are
  // collected in order. 0xFFF7 gets no request in spite of its 0x10.
  for (unsigned attribute : {0xFE01u, 0xFE03u}) {
    manager->OnSetNotify(Address(0), attribute, Status::OK);
    Run();
    for (auto& c : adapter->Take()) calls.push_back(c);
  }
  // Confirms the first write, which lets the second go. The order ab, cd shows that the write
  // queued before the connection keeps its place.
  manager->OnWrite(Address(0), 0x0100, Status::OK);
  Run();
  for (auto& c : adapter->Take()) calls.push_back(c);
  EXPECT_EQ(calls, (std::vector<std::string>{"nen addr0 fe01", "nen addr0 fe03", "wri addr0 0100 ab",
                                             "wri addr0 0100 cd"}));
}

TEST_F(Transfer, EmptyDiscoveryIsReported) {
  Activate(0);
  manager->OnConnect(Address(0), Status::OK);
  manager->OnDiscovery(Address(0), 0, 0, true);
  Run();
  // The attribute is 0 because the error belongs to the discovery as a whole. Count matches by
  // prefix, so the empty request id needs no trailing space.
  EXPECT_EQ(listener->Count("error " + DeviceId(0) + " Status::EMPTY_RESULT 0"), 1u);
}

TEST_F(Transfer, AppAckReleasesTheNextPieceAndIsNeverPassedOn) {
  Connect(0, kTable);
  ASSERT_EQ(manager->WriteVAttribute(DeviceId(0), 0xFE01, Bytes(45, 0x11), "w1"), Status::OK);
  // Two of the three pieces are held back.
  EXPECT_EQ(adapter->Take().size(), 1u);
  manager->OnWrite(Address(0), 0xFE01, Status::OK);
  Run();
  EXPECT_TRUE(adapter->Take().empty()) << "the write response alone does not release the queue";
  // An ack for another attribute, and one split in two pieces for the right one.
  manager->OnNotification(Address(0), 0xFE03, FromHex("0400ea000001"));
  Run();
  EXPECT_TRUE(adapter->Take().empty());
  // Three bytes each: the first half has the length, so the ack is complete, and acted on, only
  // after the second.
  manager->OnNotification(Address(0), 0xFE03, FromHex("0400ea"));
  manager->OnNotification(Address(0), 0xFE03, FromHex("0001fe"));
  Run();
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"wri addr0 fe01 " + ToHex(Bytes(20, 0x11))}));
  EXPECT_TRUE(listener->Take().empty());
  // An ack while nothing waits for one is ignored.
  manager->OnNotification(Address(0), 0xFE03, FromHex("0400ea0001fe"));
  Run();
  EXPECT_TRUE(adapter->Take().empty());
}

TEST_F(Transfer, AWriteWaitingForItsAppAckTimesOut) {
  Connect(0, kTable);
  ASSERT_EQ(manager->WriteVAttribute(DeviceId(0), 0xFE01, Bytes(5, 1), "w1"), Status::OK);
  // The write response starts the wait for the app ack, which never comes in this test.
  manager->OnWrite(Address(0), 0xFE01, Status::OK);
  Run();
  adapter->Take();
  configuration->SetConfigValue(ConfigName::PERIPHERAL_IDLE_TIMEOUT_SECONDS, "100");  // the idle timer stays away
  // Nothing happens up to second 13; the timeout falls on second 14.
  clock.Advance(13);
  EXPECT_TRUE(listener->Take().empty());
  clock.Advance(1);
  EXPECT_EQ(listener->Take(), (std::vector<std::string>{"error " + DeviceId(0) + " Status::TIMED_OUT 65025 w1"}));
  // The timeout drops the connection, and the RECONNECT flag marks it to be made again.
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"dis addr0"}));
  EXPECT_TRUE(Get(0)->HasFlag(Peripheral::RECONNECT));
}

TEST_F(Transfer, ReassemblyAndOneAckPerPiece) {
  Connect(0, kTable);
  // 1400 announces 0x14 = 20 bytes. The first piece has 2 length bytes and 18 of those, so the two
  // bytes of 4455 complete the message. The update keeps the length bytes.
  Bytes first = FromHex("1400");
  first.resize(20, 0x33);
  manager->OnNotification(Address(0), 0xFFFD, first);
  Run();
  EXPECT_TRUE(listener->Take().empty());
  manager->OnNotification(Address(0), 0xFFFD, FromHex("4455"));
  Run();
  EXPECT_EQ(listener->Take(), (std::vector<std::string>{"update " + DeviceId(0) + " fffd " + ToHex(first) + "4455"}));
  // Each piece is acknowledged, the incomplete first one as well. The payload ends in the
  // attribute, low byte first: fd ff is 0xFFFD. No write response was given, so the second ack
  // does not wait for the first.
  EXPECT_EQ(adapter->Take(),
            (std::vector<std::string>{"wri addr0 fe04 0400ea00fdff", "wri addr0 fe04 0400ea00fdff"}));
}

TEST_F(Transfer, ReceivedDataByChannel) {
  Connect(0, kTable);
  // All cases share one connection, so each has to leave nothing behind for the next. A single
  // byte on 0xFFFD is too short for the length and is dropped without an ack.
  const struct {
    const char* name;
    unsigned attribute;
    const char* data;
    std::vector<std::string> events;
    std::vector<std::string> calls;
  } cases[] = {
      {"firmware channel passes through unacknowledged", 0xFE00, "0102", {"update " + DeviceId(0) + " fe00 0102"}, {}},
      {"plain attribute passes through", 0x0100, "09", {"update " + DeviceId(0) + " 0100 09"}, {}},
      {"unknown attribute is ignored", 0x0200, "0100ff", {}, {}},
      {"channel without ack payload", 0xFFFE, "0100ff", {"update " + DeviceId(0) + " fffe 0100ff"}, {}},
      {"one-byte first piece is dropped", 0xFFFD, "01", {}, {}},
  };
  for (const auto& c : cases) {
    manager->OnNotification(Address(0), c.attribute, FromHex(c.data));
    Run();
    EXPECT_EQ(listener->Take(), c.events) << c.name;
    EXPECT_EQ(adapter->Take(), c.calls) << c.name;
  }
  // 65534 is 0xFFFE: its message is delivered, but there is no ack to send for it.
  EXPECT_TRUE(logger->Contains("Peripheral::HandleUpdate(65534): missing payload for attribute!"));
  EXPECT_EQ(manager->MuteDevice(DeviceId(0), 60), Status::OK);
  // Discards the calls made by muting itself. The complete message that follows must be neither
  // reported nor acknowledged.
  adapter->Take();
  manager->OnNotification(Address(0), 0xFFFD, FromHex("0100ff"));
  Run();
  EXPECT_TRUE(listener->Take().empty());
  EXPECT_TRUE(adapter->Take().empty());
}

TEST_F(Transfer, WriteCompletionsAndFailures) {
  Connect(0, kTable);
  ASSERT_EQ(manager->WriteVAttribute(DeviceId(0), 0x0100, {1}, "w1"), Status::OK);
  adapter->Take();
  // A completion with NOT_CONNECTED is neither reported nor taken as the end of the request, which
  // stays active.
  manager->OnWrite(Address(0), 0x0100, Status::NOT_CONNECTED);
  Run();
  EXPECT_TRUE(listener->Take().empty());
  EXPECT_TRUE(adapter->Take().empty());
  EXPECT_EQ(Get(0)->ActiveCount(), 1u);
  // A failed ack write is reported without the queue head's request id.
  manager->OnWrite(Address(0), 0xFE04, Status::FAIL);
  Run();
  // 65028 is 0xFE04. The line ends in a space because the request id is empty, although w1 is at
  // the head of the queue.
  EXPECT_EQ(listener->Take(), (std::vector<std::string>{"error " + DeviceId(0) + " Status::FAIL 65028 "}));
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"dis addr0"}));
}

TEST_F(Transfer, DisconnectMidMessageDropsTheContinuationPieces) {
  Connect(0, kTable);
  ASSERT_EQ(manager->WriteVAttribute(DeviceId(0), 0x0100, Bytes(45, 2), "w1"), Status::OK);
  ASSERT_EQ(manager->WriteVAttribute(DeviceId(0), 0x0100, Bytes(3, 3), "w2"), Status::OK);
  // Confirms the first of three pieces, so the second is under way and the third waits when the
  // connection ends.
  manager->OnWrite(Address(0), 0x0100, Status::OK);
  Run();
  adapter->Take();
  manager->OnDisconnect(Address(0), Status::OK, 0x08);  // the device went away
  Run();
  // Both remaining pieces of w1 are skipped, as a message cannot be resumed in the middle. w2 fits
  // in one piece, which is its start, and stays.
  EXPECT_EQ(logger->Count("task left in queue is mid task, skipping"), 2u);
  EXPECT_EQ(Get(0)->PendingCount(), 1u) << "the next message is carried over";
}

}  // namespace
}  // namespace testing
}  // namespace velto
