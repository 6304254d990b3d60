// The connection life cycle through the manager, on the manual clock with a scripted radio:
// slots never over the maximum, every way out of connecting ends the attempt, a disconnect
// always frees its slot, failed set-ups back off and are given up, and the write flow control
// survives acknowledgements that come early or never.
#include <algorithm>
#include <cmath>

#include "tests/peripherals/PeripheralTestFixture.h"

namespace velto {
namespace testing {
namespace {

using Lifecycle = PeripheralFixture;

const std::map<unsigned, unsigned> kTable = {
    {0xFE01, 0x10},  // message channel, released by the device's app ack
    {0xFE03, 0x10},  // app acks from the device
};

size_t CountPrefix(const std::vector<std::string>& calls, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
    return c.compare(0, prefix.size(), prefix) == 0;
  }));
}

// Nine devices want a connection; each attempt the radio answers OK. The ninth is never asked
// for while eight are connected, and starts once one of them has closed.
TEST_F(Lifecycle, TheEighthConnectionCompletingStartsNoNinth) {
  for (int i = 0; i < 9; ++i) Activate(i);
  std::vector<std::string> calls;
  for (int i = 0; i < 8; ++i) {
    for (auto& c : adapter->Take()) calls.push_back(c);
    manager->OnConnect(Address(i), Status::OK);
    Run();
  }
  for (auto& c : adapter->Take()) calls.push_back(c);
  EXPECT_EQ(CountPrefix(calls, "con "), 8u);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "con addr8"), 0);
  EXPECT_EQ(manager->CurrentConnectionCount(), 8u);
  EXPECT_EQ(manager->WaitingConnectionCount(), 1u);
  EXPECT_EQ(Get(8)->GetState(), Peripheral::CONNECTING);
  manager->OnDisconnect(Address(2), Status::OK, 0x13);
  Run();
  calls = adapter->Take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "con addr8"), 1);
}

// Mute, claim and deactivation while the attempt is in flight: the attempt is cancelled at the
// daemon, the device is idle at once, and a connection the daemon makes anyway is closed again
// without the device ever counting as connected.
TEST_F(Lifecycle, LeavingConnectingCancelsTheAttempt) {
  const struct {
    const char* name;
    std::function<void()> leave;
  } cases[] = {
      {"mute", [this] { manager->MuteDevice(DeviceId(0), 60); }},
      {"claim", [this] { manager->ClaimStateChange("hub2", DeviceId(0), true); }},
      {"deactivate", [this] { manager->Activate(DeviceId(0), false); }},
      {"peripheral mode", [this] { manager->PrepareForPeripheralMode([] {}); }},
  };
  for (const auto& c : cases) {
    Activate(0);
    Activate(1);  // waits behind device 0
    ASSERT_EQ(adapter->Take(), (std::vector<std::string>{"con addr0"})) << c.name;
    listener->Take();
    c.leave();
    Run();
    EXPECT_EQ(Get(0)->GetState(), Peripheral::IDLE) << c.name;
    EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"can addr0"})) << c.name;
    // The daemon had connected it already; then it answers the cancel.
    manager->OnConnect(Address(0), Status::OK);
    manager->OnConnect(Address(0), Status::CANCELLED);
    Run();
    EXPECT_EQ(Get(0)->GetState(), Peripheral::IDLE) << c.name;
    EXPECT_EQ(listener->Count("connect " + DeviceId(0) + " 1"), 0u) << c.name;
    auto calls = adapter->Take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "dis addr0"), 1) << c.name;
    // Device 1 went on only once the daemon had answered the cancel (none in flight at once).
    if (c.name != std::string("peripheral mode")) {
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "con addr1"), 1) << c.name;
    }
    manager->OnDisconnect(Address(0), Status::OK, 0x16);
    Run();
    EXPECT_EQ(Get(0)->GetState(), Peripheral::IDLE) << c.name << ": the unwanted close is not the device's";
    // Leaves the fixture's devices as they were for the next row.
    manager->OnPeripheralModeChange(false);
    manager->ClaimStateChange("hub2", DeviceId(0), false);
    manager->Activate(DeviceId(0), false);
    manager->Activate(DeviceId(1), false);
    Run();
    manager->OnConnect(Address(1), Status::CANCELLED);
    clock.Advance(61);
    Run();
    adapter->Take();
    listener->Take();
    ASSERT_EQ(manager->CurrentConnectionCount(), 0u) << c.name;
  }
}

// The connect timer cancels; the daemon connects before it answers the cancel. The device is
// connected, and the late cancel answer does not knock it down.
TEST_F(Lifecycle, ACancelLosingTheRaceWithTheConnectionChangesNothing) {
  Activate(0);
  adapter->Take();
  for (int t = 0; t < 10; ++t) PassAdvertising(0, 1);
  ASSERT_EQ(adapter->Take(), (std::vector<std::string>{"can addr0"}));
  manager->OnConnect(Address(0), Status::OK);
  Run();
  ASSERT_EQ(Get(0)->GetState(), Peripheral::CONNECTED);
  manager->OnConnect(Address(0), Status::CANCELLED);
  Run();
  EXPECT_EQ(Get(0)->GetState(), Peripheral::CONNECTED);
  EXPECT_EQ(manager->CurrentConnectionCount(), 1u);
  EXPECT_EQ(Get(0)->FailureCount(), 0u);
}

// Eight disconnects the daemon never confirms: each disconnect timer frees its slot and the
// link's record of the connection, and other devices connect again.
TEST_F(Lifecycle, UnconfirmedDisconnectsFreeTheirSlots) {
  for (int i = 0; i < 8; ++i) Connect(i, kTable);
  ASSERT_EQ(manager->CurrentConnectionCount(), 8u);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(manager->Disconnect(DeviceId(i)), Status::OK);
  EXPECT_EQ(CountPrefix(adapter->Take(), "dis "), 8u);
  clock.Advance(10);
  EXPECT_EQ(CountPrefix(adapter->Take(), "forget "), 8u);
  EXPECT_EQ(manager->CurrentConnectionCount(), 0u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Get(i)->GetState(), Peripheral::IDLE) << i;
  Activate(8);
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"con addr8"}));
}

// A device that refuses its subscription on every connection: each refusal counts as a failed
// connection, retries back off, and after the limit the device is reported once and left alone
// until an advertisement asks for a connection.
TEST_F(Lifecycle, ARefusedSubscriptionBacksOffAndIsGivenUp) {
  configuration->SetConfigValue(ConfigName::PERIPHERAL_MAX_RETRY_CONNECTION_FAILURES, "4");
  Activate(0);
  listener->Take();
  int connects = 0;
  for (int second = 0; second < 120; ++second) {
    // Answers whatever the radio was asked.
    for (const auto& call : adapter->Take()) {
      if (call == "con addr0") {
        ++connects;
        manager->OnConnect(Address(0), Status::OK);
      } else if (call == "kat addr0") {
        manager->OnDiscovery(Address(0), 0xFE01, 0x10, false);
        manager->OnDiscovery(Address(0), 0, 0, true);
      } else if (call == "nen addr0 fe01") {
        manager->OnSetNotify(Address(0), 0xFE01, Status::FAIL);
      } else if (call == "dis addr0") {
        manager->OnDisconnect(Address(0), Status::OK, 0x16);
      }
      Run();
    }
    if (second == 2) {
      EXPECT_LE(connects, 3) << "backing off";
    }
    PassAdvertising(0, 1);
  }
  EXPECT_EQ(connects, 4);
  EXPECT_EQ(listener->Count("connection-error " + DeviceId(0) + " Status::CONNECTION_FAILED"), 1u);
  EXPECT_EQ(Get(0)->GetState(), Peripheral::IDLE);
  // The next advertisement that asks for a connection starts afresh.
  Advertise(Address(0), Advert(0, Peripheral::UPDATE_PENDING));
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"con addr0"}));
}

// A device that drops every connection before its subscriptions are done is a failing device,
// not a working one that went away: it backs off and is given up like the others.
TEST_F(Lifecycle, ADeviceDroppingEachConnectionDuringSetUpIsGivenUp) {
  configuration->SetConfigValue(ConfigName::PERIPHERAL_MAX_RETRY_CONNECTION_FAILURES, "3");
  Connect(0, kTable);
  ASSERT_EQ(manager->Disconnect(DeviceId(0)), Status::OK);
  manager->OnDisconnect(Address(0), Status::OK, 0x16);
  Run();
  ASSERT_EQ(manager->WriteVAttribute(DeviceId(0), 0xFE01, {1}, "w1"), Status::OK);
  listener->Take();
  int connects = 0;
  for (int second = 0; second < 60; ++second) {
    for (const auto& call : adapter->Take()) {
      if (call != "con addr0") continue;
      ++connects;
      manager->OnConnect(Address(0), Status::OK);
      manager->OnDisconnect(Address(0), Status::OK, 0x08);  // gone before its subscriptions
      Run();
    }
    PassAdvertising(0, 1);
  }
  EXPECT_EQ(connects, 3);
  EXPECT_EQ(listener->Count("error " + DeviceId(0) + " Status::CONNECTION_FAILED 65025 w1"), 1u);
  EXPECT_EQ(Get(0)->GetState(), Peripheral::IDLE);
}

// Discovery that never finishes (the daemon dropped its answer) while somebody views the device
// and a write waits: the connection counts as failed instead of holding the write for ever.
TEST_F(Lifecycle, ADiscoveryThatNeverEndsCountsAsAFailedConnection) {
  configuration->SetConfigValue(ConfigName::PERIPHERAL_MAX_RETRY_CONNECTION_FAILURES, "2");
  Activate(0);
  manager->ViewingStateChange("v1", DeviceId(0), true);
  ASSERT_EQ(manager->WriteVAttribute(DeviceId(0), 0xFE01, {1}, "w1"), Status::OK);
  manager->OnConnect(Address(0), Status::OK);
  Run();
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"con addr0", "kat addr0"}));
  listener->Take();
  PassAdvertising(0, 10);
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"dis addr0"}));
  manager->OnDisconnect(Address(0), Status::OK, 0x16);
  Run();
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"con addr0"})) << "the first retry goes at once";
  manager->OnConnect(Address(0), Status::OK);
  Run();
  adapter->Take();
  PassAdvertising(0, 10);
  // The limit: the waiting write is reported, the viewer keeps the attempts going.
  EXPECT_EQ(listener->Count("error " + DeviceId(0) + " Status::CONNECTION_FAILED 65025 w1"), 1u);
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"dis addr0"}));
}

// A write whose application acknowledgement never comes is reported once and dropped: the
// reconnection does not send it again.
TEST_F(Lifecycle, AWriteThatTimedOutIsNotSentAgain) {
  Connect(0, kTable);
  ASSERT_EQ(manager->WriteVAttribute(DeviceId(0), 0xFE01, Bytes(45, 7), "w1"), Status::OK);
  ASSERT_EQ(manager->WriteVAttribute(DeviceId(0), 0xFE01, {9}, "w2"), Status::OK);
  EXPECT_EQ(CountPrefix(adapter->Take(), "wri "), 1u);
  manager->OnWrite(Address(0), 0xFE01, Status::OK);
  Run();
  configuration->SetConfigValue(ConfigName::PERIPHERAL_IDLE_TIMEOUT_SECONDS, "100");
  clock.Advance(14);
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"dis addr0"}));
  manager->OnDisconnect(Address(0), Status::OK, 0x16);
  Run();
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"con addr0"}));
  manager->OnConnect(Address(0), Status::OK);
  Run();
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"nen addr0 fe01"}));
  manager->OnSetNotify(Address(0), 0xFE01, Status::OK);
  Run();
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"nen addr0 fe03"}));
  manager->OnSetNotify(Address(0), 0xFE03, Status::OK);
  Run();
  // Only the next message goes out; the timed-out one is gone with all its pieces.
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"wri addr0 fe01 09"}));
  EXPECT_EQ(listener->Count("error " + DeviceId(0) + " Status::TIMED_OUT 65025 w1"), 1u);
  EXPECT_EQ(listener->Count("error "), 1u);
}

// Lets a device go as soon as it is reported unavailable, as the cloud session does.
class DeactivatingListener : public RecordingListener {
 public:
  std::weak_ptr<PeripheralManager> manager;
  void OnAvailable(const std::string& id, bool available, int rssi, int updates) override {
    RecordingListener::OnAvailable(id, available, rssi, updates);
    if (auto m = manager.lock(); m && !available) (void)m->Activate(id, false);
  }
};

// A write waits for a connection the radio never makes and the device goes quiet: when the
// device counts as gone its write is reported (once), not dropped without a word, also when a
// listener deactivates the device on hearing it is gone.
TEST_F(Lifecycle, AWriteToADeviceThatGoesQuietIsReported) {
  configuration->SetConfigValue(ConfigName::PERIPHERAL_AVAILABLE_TIMEOUT_SECONDS, "5");
  configuration->SetConfigValue(ConfigName::PERIPHERAL_MAX_CONNECT_TIME_SECONDS, "3");
  auto deactivating = std::make_shared<DeactivatingListener>();
  deactivating->manager = manager;
  manager->AddListener(deactivating);
  Activate(0);
  ASSERT_EQ(manager->WriteVAttribute(DeviceId(0), 0xFE01, {1, 2, 3}, "w1"), Status::OK);
  Run();
  EXPECT_EQ(CountPrefix(adapter->Take(), "con addr0"), 1u);
  for (int second = 0; second < 60; ++second) {
    clock.Advance(1);
    Run();
  }
  EXPECT_EQ(listener->Count("error " + DeviceId(0) + " Status::DEVICE_NOT_AVAILABLE"), 1u)
      << ::testing::PrintToString(listener->Take());
  EXPECT_EQ(listener->Count("error "), 1u);
}

// The service lets a device go while writes and reads wait for it, at each point of the
// connection's life. Every request hears one outcome, before the listeners hear the device is
// gone (a session reacting to that news must find nothing left to drop); requests still
// waiting for the connection are reported DEVICE_NOT_AVAILABLE, those already handed to the
// link end with it (CONNECTION_FAILED). A listener that deactivates the device again on the
// news changes none of this. A write refused because the device is muted stays unreported.
// The radio refuses a write while the daemon's news that the connection closed already waits to
// be handled: the close puts the write back for the next connection, and the refusal that comes
// after it belongs to the connection that is gone. It is not reported (without its request id),
// and the write goes out once the device is connected again.
TEST_F(Lifecycle, AWriteRefusedAfterItsConnectionClosedWaitsForTheNextOne) {
  const std::string id = DeviceId(0);
  Connect(0, kTable);
  manager->OnDisconnect(Address(0), Status::OK, 0x13);
  adapter->writeResult = Status::FAIL;
  ASSERT_EQ(manager->WriteVAttribute(id, 0xFE01, Bytes(3, 1), "w1"), Status::OK);
  Run();
  EXPECT_EQ(CountPrefix(listener->Take(), "error "), 0u);
  EXPECT_EQ(CountPrefix(adapter->Take(), "con addr0"), 1u) << "connected again for the waiting write";
  adapter->writeResult = Status::OK;
  manager->OnConnect(Address(0), Status::OK);
  Run();
  manager->OnDiscovery(Address(0), 0, 0, true);
  Run();
  for (const auto& a : kTable) {
    if (a.second & 0x30) manager->OnSetNotify(Address(0), a.first, Status::OK);
    Run();
  }
  EXPECT_EQ(CountPrefix(adapter->Take(), "wri addr0 fe01 010101"), 1u);
  EXPECT_EQ(CountPrefix(listener->Take(), "error "), 0u);
}

TEST_F(Lifecycle, RequestsOfADeviceTheServiceLetsGoAreReportedOnce) {
  const std::string id = DeviceId(0);
  const std::string waiting = "error " + id + " Status::DEVICE_NOT_AVAILABLE ";
  const std::string broken = "error " + id + " Status::CONNECTION_FAILED ";
  const struct {
    const char* name;
    std::function<void()> arrange;  // before w1 (three pieces) and r1 are asked for
    Status queued;
    std::function<void()> then;  // after they are queued; may be empty
    std::vector<std::string> outcomes;
  } cases[] = {
      {"connecting", [&] { Activate(0); }, Status::OK, {}, {waiting + "65025 w1", waiting + "65025 r1"}},
      {"backing off",
       [&] {
         Activate(0);
         FailAttempts(0, 2);
         ASSERT_EQ(Get(0)->GetState(), Peripheral::IDLE);
       },
       Status::OK, {}, {waiting + "65025 w1", waiting + "65025 r1"}},
      {"discovering",
       [&] {
         Activate(0);
         manager->OnConnect(Address(0), Status::OK);
         Run();
       },
       Status::OK, {}, {waiting + "65025 w1", waiting + "65025 r1"}},
      {"writing", [&] { Connect(0, kTable); }, Status::OK, {}, {broken + "65025 w1", broken + "65025 r1"}},
      {"disconnecting after a failed write",
       [&] {
         Connect(0, kTable);
         ASSERT_EQ(manager->WriteVAttribute(id, 0xFE01, Bytes(3, 1), "w0"), Status::OK);
       },
       Status::OK,
       [&] {
         manager->OnWrite(Address(0), 0xFE01, Status::FAIL);
         Run();
         ASSERT_EQ(listener->Take(), (std::vector<std::string>{"error " + id + " Status::FAIL 65025 w0"}));
       },
       {broken + "65025 w1", broken + "65025 r1"}},
      {"muted",
       [&] {
         Activate(0);
         ASSERT_EQ(manager->MuteDevice(id, 600), Status::OK);
       },
       Status::CONNECTION_NOT_ALLOWED, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a manager and a device of its own.
    manager->Stop();
    manager = PeripheralManager::Create(loop.base(), configuration, adapter, nullptr);
    adapter->SetListener(manager);
    manager->AddListener(listener);
    auto deactivating = std::make_shared<DeactivatingListener>();
    deactivating->manager = manager;
    manager->AddListener(deactivating);
    c.arrange();
    EXPECT_EQ(manager->WriteVAttribute(id, 0xFE01, Bytes(45, 7), "w1"), c.queued);
    EXPECT_EQ(manager->ReadVAttribute(id, 0xFE01, "r1"), c.queued);
    if (c.then) c.then();
    Run();
    listener->Take();
    const auto device = Get(0);  // the manager may forget it once it is let go
    ASSERT_EQ(manager->Activate(id, false), Status::OK);
    Run();
    // The daemon closes whatever was open, and time passes.
    for (const auto& call : adapter->Take()) {
      if (call == "dis addr0") manager->OnDisconnect(Address(0), Status::OK, 0x16);
      if (call == "can addr0") manager->OnConnect(Address(0), Status::CANCELLED);
    }
    for (int second = 0; second < 60; ++second) {
      clock.Advance(1);
      Run();
    }
    const auto events = listener->Take();
    std::vector<std::string> errors;
    size_t errorsBeforeGone = 0;
    bool gone = false;
    for (const auto& event : events) {
      if (event == "available " + id + " 0 0 0") gone = true;
      if (event.compare(0, 6, "error ") != 0) continue;
      errors.push_back(event);
      if (!gone) ++errorsBeforeGone;
    }
    EXPECT_EQ(errors, c.outcomes) << ::testing::PrintToString(events);
    EXPECT_TRUE(gone) << ::testing::PrintToString(events);
    if (!c.outcomes.empty() && c.outcomes[0].compare(0, waiting.size(), waiting) == 0) {
      EXPECT_EQ(errorsBeforeGone, errors.size()) << ::testing::PrintToString(events);
    }
    EXPECT_EQ(device->PendingCount() + device->ActiveCount(), 0u);
    manager->DeleteListener(deactivating);
  }
}

// The device's acknowledgement overtakes the daemon's write completion: it is kept, and the
// completion releases the next piece at once.
TEST_F(Lifecycle, AnAppAckBeforeTheWriteCompletionReleasesTheWrite) {
  Connect(0, kTable);
  ASSERT_EQ(manager->WriteVAttribute(DeviceId(0), 0xFE01, Bytes(25, 7), "w1"), Status::OK);
  EXPECT_EQ(CountPrefix(adapter->Take(), "wri "), 1u);
  manager->OnNotification(Address(0), 0xFE03, FromHex("0400ea0001fe"));
  Run();
  EXPECT_TRUE(adapter->Take().empty()) << "the radio has not confirmed the first piece yet";
  manager->OnWrite(Address(0), 0xFE01, Status::OK);
  Run();
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"wri addr0 fe01 " + ToHex(Bytes(5, 7))}));
  // The kept acknowledgement was used up: the second piece waits for its own.
  manager->OnWrite(Address(0), 0xFE01, Status::OK);
  Run();
  EXPECT_EQ(Get(0)->ActiveCount(), 1u);
}

TEST_F(Lifecycle, ConnectTimeDeviationOfOneSampleIsNotANumber) {
  Connect(0, kTable);
  double mean = 0;
  double deviation = 0;
  Get(0)->Stats().ConnectTimeStats(mean, deviation);
  EXPECT_FALSE(std::isnan(mean));
  EXPECT_TRUE(std::isnan(deviation));
  Activate(1);
  Get(1)->Stats().ConnectTimeStats(mean, deviation);
  EXPECT_TRUE(std::isnan(mean)) << "no sample, no mean";
  manager->LogBleStats();
  EXPECT_TRUE(logger->Contains("connect time stddev: NaN ms"));
}


// Eight connected devices that notify more often than the idle timeout, and maybe a ninth that
// waits for a slot with a write. Updates alone keep a device connected only while nobody waits:
// once someone does, an unviewed device that only notifies gives its slot up within one idle
// timeout, and only one of them goes for the one waiting. Viewed devices keep theirs.
struct SlotTurnRow {
  const char* name;
  bool ninthWaits;
  int viewed;   // devices 0 .. viewed-1 have a viewer
  int giver;    // the device that must give way; -1 any one of the unviewed, -2 none
};

const SlotTurnRow kSlotTurnRows[] = {
    {"nobody_waits_notifying_devices_stay", false, 0, -2},
    {"ninth_waits_one_notifying_device_gives_way", true, 0, -1},
    {"ninth_waits_the_one_unviewed_device_gives_way", true, 7, 7},
    {"ninth_waits_viewed_devices_keep_their_slots", true, 8, -2},
};

void PrintTo(const SlotTurnRow& row, std::ostream* out) { *out << row.name; }

class SlotTurn : public PeripheralFixture, public ::testing::WithParamInterface<SlotTurnRow> {};

TEST_P(SlotTurn, NotifyingDevicesGiveWayOnlyToAWaitingDevice) {
  const SlotTurnRow& row = GetParam();
  const unsigned kNotified = 0x0100;
  const std::map<unsigned, unsigned> table = {{kNotified, 0x18}};  // notify, write with response
  for (int i = 0; i < 8; ++i) Connect(i, table);
  for (int i = 0; i < row.viewed; ++i) ASSERT_EQ(manager->ViewingStateChange("viewer", DeviceId(i), true), Status::OK);
  if (row.ninthWaits) {
    Activate(8);
    ASSERT_EQ(manager->WriteVAttribute(DeviceId(8), kNotified, {1, 2, 3}, "w1"), Status::OK);
    Run();
    ASSERT_EQ(manager->WaitingConnectionCount(), 1u);
  }
  adapter->Take();
  // The radio answers every call at once; each call is kept with the second it was made in.
  std::vector<std::pair<int, std::string>> calls;
  auto answer = [&](int second) {
    for (auto batch = adapter->Take(); !batch.empty(); batch = adapter->Take()) {
      for (const auto& call : batch) {
        calls.emplace_back(second, call);
        std::vector<std::string> words;
        for (size_t at = 0, next; at < call.size(); at = next + 1) {
          next = std::min(call.find(' ', at), call.size());
          words.push_back(call.substr(at, next - at));
        }
        if (words[0] == "dis") manager->OnDisconnect(words[1], Status::OK, 0x16);
        if (words[0] == "con") manager->OnConnect(words[1], Status::OK);
        if (words[0] == "kat") {
          manager->OnDiscovery(words[1], kNotified, 0x18, false);
          manager->OnDiscovery(words[1], 0, 0, true);
        }
        if (words[0] == "nen") manager->OnSetNotify(words[1], kNotified, Status::OK);
        if (words[0] == "wri") manager->OnWrite(words[1], kNotified, Status::OK);
      }
      Run();
    }
  };
  // Five idle timeouts; each of the eight notifies every four seconds, at its own second.
  const int idle = 14;
  for (int second = 1; second <= 5 * idle; ++second) {
    clock.Advance(1);
    for (int i = 0; i < 9; ++i) Advertise(Address(i), Advert(i, 0));
    for (int i = 0; i < 8; ++i) {
      if ((second + i) % 4 == 0) manager->OnNotification(Address(i), kNotified, {static_cast<unsigned char>(second)});
    }
    Run();
    answer(second);
  }

  std::vector<int> givers;
  int ninthConnected = -1;
  int written = -1;
  for (const auto& call : calls) {
    for (int i = 0; i < 8; ++i)
      if (call.second == "dis " + Address(i)) givers.push_back(i);
    if (call.second == "con addr8" && ninthConnected < 0) ninthConnected = call.first;
    if (call.second == "wri addr8 0100 010203") written = call.first;
  }
  if (row.giver == -2) {
    EXPECT_TRUE(givers.empty()) << ::testing::PrintToString(calls);
    EXPECT_EQ(ninthConnected, -1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Get(i)->GetState(), Peripheral::CONNECTED) << i;
    EXPECT_EQ(manager->WaitingConnectionCount(), row.ninthWaits ? 1u : 0u);
    return;
  }
  ASSERT_EQ(givers.size(), 1u) << "one slot was wanted: " << ::testing::PrintToString(calls);
  if (row.giver >= 0) {
    EXPECT_EQ(givers[0], row.giver);
  }
  EXPECT_GE(givers[0], row.viewed) << "a viewed device kept its slot";
  EXPECT_GE(ninthConnected, 1);
  EXPECT_LE(ninthConnected, idle) << "within one idle timeout of the write";
  EXPECT_EQ(written, ninthConnected) << "the write goes out on the new connection";
  EXPECT_EQ(listener->Count("error "), 0u) << ::testing::PrintToString(listener->events);
  // Nobody waits any more: the seven left keep their slots on their updates alone.
  for (int i = 0; i < 8; ++i) {
    if (i != givers[0]) {
      EXPECT_EQ(Get(i)->GetState(), Peripheral::CONNECTED) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SlotTurn, ::testing::ValuesIn(kSlotTurnRows),
                         [](const ::testing::TestParamInfo<SlotTurnRow>& info) { return info.param.name; });

}  // namespace
}  // namespace testing
}  // namespace velto
