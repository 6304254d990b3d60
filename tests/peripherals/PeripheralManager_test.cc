/*
 * Tests how the peripheral manager admits connections, keeps state for devices not heard yet,
 * enters and leaves peripheral mode, cuts writes and bounds its device table. Tests drive it from
 * two sides: direct calls as a client makes them, and On... events as the radio reports them.
 * Those events are queued, so the loop has to run before their effect can be checked. The outcome
 * is read as text lines from the fake adapter and the listener, whose Take() empties them so that
 * the next check sees only what came later.
 */
#include <json-c/json.h>

#include "core/Json.h"
#include "tests/peripherals/PeripheralTestFixture.h"

namespace velto {
namespace testing {
namespace {

using Admission = PeripheralFixture;

// The fake adapter allows 8 connections at once. With serialising off, devices 0 to 7 each get a
// slot and device 8 is queued, although its Activate still returns OK.
TEST_F(Admission, NinthConnectWaitsWithoutAnAdapterCall) {
  adapter->serialize = false;
  for (int i = 0; i < 8; ++i) Activate(i);
  EXPECT_EQ(manager->CurrentConnectionCount(), 8u);
  adapter->Take();
  Activate(8);
  EXPECT_TRUE(adapter->Take().empty());
  EXPECT_EQ(manager->WaitingConnectionCount(), 1u);
  EXPECT_TRUE(logger->Contains("PeripheralManager::Connect(addr8): added connection request for device to waiting "
                               "queue, size = 1"));
  // A failed attempt frees its slot and starts the oldest waiting request.
  manager->OnConnect(Address(3), Status::FAIL);
  Run();
  const auto calls = adapter->Take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "con addr8");
}

// The fake serialises by default, so the second request waits while the first attempt is open,
// even with 7 of the 8 slots free.
TEST_F(Admission, SerialisedConnectsStartOneAfterTheOther) {
  Activate(0);
  Activate(1);
  EXPECT_EQ(manager->ConnectingAddress(), Address(0));
  EXPECT_EQ(manager->WaitingConnectionCount(), 1u);
  EXPECT_TRUE(logger->Contains("serializing connections, added connection request for device to waiting queue, "
                               "size = 1"));
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"con addr0"}));
  manager->OnConnect(Address(0), Status::OK);
  Run();
  const auto calls = adapter->Take();
  // Guards the indexing below. The order matters too: the waiting connect goes out before service
  // discovery ("kat") of the device that has just connected.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "con addr1");
  EXPECT_EQ(calls[1], "kat addr0");
  EXPECT_EQ(manager->ConnectingAddress(), Address(1));
  // The waiting request's callback ran when it reached the adapter: its connect timer is armed.
  EXPECT_TRUE(logger->Contains("Peripheral::CheckConnectionToPeripheral(): connection to " + DeviceId(1) +
                               " actually started"));
}

TEST_F(Admission, AnAnswerTheAdapterGivesInsideACallArrivesAsATask) {
  // The link can't send the request; the peripheral hears it only on the loop, after Activate
  // finished its own bookkeeping.
  adapter->connectResult = false;
  // These two steps replace the Activate helper, which would run the loop at once and hide the
  // CONNECTING state that holds until the adapter's answer is handled.
  Advertise(Address(0), Advert(0, 0));
  ASSERT_EQ(manager->Activate(DeviceId(0), true), Status::OK);
  EXPECT_EQ(Get(0)->GetState(), Peripheral::CONNECTING);
  listener->Take();
  Run();
  // Not the device's failure: it waits for the link, without retries against it and without a
  // report, and connects once the link is back.
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"con addr0"}));
  EXPECT_EQ(Get(0)->GetState(), Peripheral::IDLE);
  EXPECT_EQ(Get(0)->FailureCount(), 0u);
  EXPECT_TRUE(Get(0)->HasFlag(Peripheral::RECONNECT));
  // Sixty seconds of steady advertising keep the device available and give a retry timer ample
  // chance to fire; no new connect may appear.
  PassAdvertising(0, 60);
  EXPECT_TRUE(adapter->Take().empty());
  EXPECT_EQ(listener->Count("connection-error"), 0u);
  adapter->connectResult = true;
  manager->OnBluetoothStateChange(true);
  Run();
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"con addr0", "scan"}));
}

// Everything the link reports before the loop turns is one task, and the link is told when it
// has been handled, so it can hold its reads meanwhile.
TEST_F(Admission, AdapterEventsTravelInOneTaskAndTheLinkHearsWhenTheyAreHandled) {
  Activate(0);
  Activate(1);
  int handled = 0;
  // The helpers left the queue empty, so the callback is refused. It is not kept either: the final
  // count is 1, not 2.
  EXPECT_FALSE(manager->DeferUntilEventsHandled([&] { ++handled; })) << "nothing pending";
  const size_t before = EventTask::PendingCount();
  const size_t adverts = listener->adverts.size();
  // 100 advertisements from two devices, a connect and a notification make 102 events, yet the
  // number of pending tasks grows by one.
  for (int round = 0; round < 100; ++round) manager->OnAdvertisement(Address(round % 2), Advert(round % 2, 0), -50);
  manager->OnConnect(Address(0), Status::OK);
  manager->OnNotification(Address(0), 0xfe01, {1, 2});
  EXPECT_EQ(EventTask::PendingCount(), before + 1);
  EXPECT_TRUE(manager->DeferUntilEventsHandled([&] { ++handled; }));
  EXPECT_EQ(handled, 0);
  Run();
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(listener->adverts.size(), adverts + 100) << "each event handled";
  EXPECT_EQ(Get(0)->GetState(), Peripheral::CONNECTED);
  EXPECT_FALSE(manager->DeferUntilEventsHandled([&] { ++handled; }));
}

TEST_F(Admission, ListenersAndUnknownDevices) {
  EXPECT_EQ(manager->DeleteListener(std::make_shared<RecordingListener>()), Status::NOT_FOUND);
  bool output = true;
  // The calls run while this table is built; the loop below only compares their results. No device
  // has advertised the id.
  const struct {
    const char* name;
    Status status;
  } cases[] = {
      {"activate", manager->Activate("ffffffffffffffff", true)},
      {"write", manager->WriteVAttribute("ffffffffffffffff", 1, {1}, "r")},
      {"read", manager->ReadVAttribute("ffffffffffffffff", 1, "r")},
      {"probe", manager->Probe("ffffffffffffffff")},
      {"probe connection", manager->ProbeConnection("ffffffffffffffff")},
      {"disconnect", manager->Disconnect("ffffffffffffffff")},
      {"mute", manager->MuteDevice("ffffffffffffffff", 5)},
      {"ota v2", manager->SupportsOTAV2("ffffffffffffffff", output)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, Status::NOT_FOUND) << c.name;
  EXPECT_EQ(manager->DeleteListener(listener), Status::OK);
}

// Changes for a device not heard yet are accepted and held, so OK does not mean applied. One
// advertisement hands them over; activation is not needed.
TEST_F(Admission, WaitingViewersAndClaimantsApplyAfterTheFirstAdvertisement) {
  EXPECT_EQ(manager->ViewingStateChange("v1", DeviceId(0), true), Status::OK);
  EXPECT_EQ(manager->ClaimStateChange("hub2", DeviceId(0), true), Status::OK);
  Advertise(Address(0), Advert(0, 0));
  ASSERT_EQ(listener->adverts.size(), 1u);
  EXPECT_EQ(Get(0)->ViewerCount(), 1u);
  EXPECT_EQ(Get(0)->ClaimantCount(), 1u);
}

// A service toggling a view or claim on a silent device leaves one change per viewer or claimant,
// the latest, and that is what the device gets once heard.
TEST_F(Admission, WaitingViewersAndClaimantsKeepOnlyTheLatestChange) {
  // The last round is 999, an odd number, so v1 ends with false and hub2 with true. Each change
  // replaces the one held for the same viewer or claimant.
  for (int round = 0; round < 1000; ++round) {
    ASSERT_EQ(manager->ViewingStateChange("v1", DeviceId(0), round % 2 == 0), Status::OK);
    ASSERT_EQ(manager->ClaimStateChange("hub2", DeviceId(0), round % 2 == 1), Status::OK);
  }
  ASSERT_EQ(manager->ViewingStateChange("v2", DeviceId(0), true), Status::OK);
  // One entry each for v1, hub2 and v2 after 2001 calls; v1 keeps its entry although its latest
  // change is "off".
  EXPECT_EQ(manager->WaitingViewAndClaimChanges(), 3u);
  Advertise(Address(0), Advert(0, 0));
  EXPECT_EQ(Get(0)->ViewerCount(), 1u) << "v1 ended off, v2 on";
  EXPECT_EQ(Get(0)->ClaimantCount(), 1u) << "hub2 ended claimed";
  EXPECT_EQ(manager->WaitingViewAndClaimChanges(), 0u);
}

TEST_F(Admission, WaitingRoomKeepsCountingWindowsUntilTheDeviceShowsUp) {
  const Bytes secret = FromHex("00112233445566778899");
  // 7300 s at 3600 s per window is counter 2, with 100 s of that window gone. The wait of 7200 s
  // below crosses two more boundaries, ending at counter 4.
  manager->SetAdvertisingSecretData(DeviceId(0), secret, 3600, 7300);
  manager->SetAdvertisingInterval(DeviceId(0), 2500);
  EXPECT_EQ(manager->WaitingRoomSize(), 1u);
  clock.Advance(2 * 3600);
  Advertise(Address(0), Advert(0, 0));
  EXPECT_EQ(manager->WaitingRoomSize(), 0u);
  // Counter 2 plus two windows: the peripheral gets 3600 and 3600 x 4, so windows 3, 4 and 5.
  auto peripheral = Get(0);
  ASSERT_TRUE(peripheral->HasSecret());
  // Index 0 is the window before the current one and index 2 the one after it: 4 - 1 = 3 and 4 + 1
  // = 5.
  EXPECT_EQ(peripheral->Secret().WindowIndex(0), 3u);
  EXPECT_EQ(peripheral->Secret().WindowIndex(2), 5u);
  EXPECT_EQ(peripheral->AdvertisingInterval(), 2500u);
  // A period of 0 arms no timer.
  manager->SetAdvertisingSecretData(DeviceId(1), secret, 0, 100);
  EXPECT_EQ(manager->WaitingRoomSize(), 1u);
}

// With no device connected the callback runs inside the call. With one connected, the manager asks
// for the disconnect and holds the callback until that has been handled.
TEST_F(Admission, PeripheralModeWaitsForConnectedDevices) {
  int calls = 0;
  manager->PrepareForPeripheralMode([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  manager->OnPeripheralModeChange(false);
  Run();
  Connect(0, {{0xFE01, 0x10}});
  manager->PrepareForPeripheralMode([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(adapter->Take(), (std::vector<std::string>{"dis addr0"}));
  manager->OnDisconnect(Address(0), Status::OK, 0x16);
  Run();
  EXPECT_EQ(calls, 2);
}

// PrepareForPeripheralMode sets the mode at once, while the radio's reports take effect when the
// loop runs. Bluetooth going down clears the mode without a separate peripheral mode report.
TEST_F(Admission, PeripheralModeEndsWithCentralModeOrTheDaemonLink) {
  manager->PrepareForPeripheralMode([] {});
  EXPECT_TRUE(manager->IsPeripheralMode());
  manager->OnPeripheralModeChange(false);
  Run();
  EXPECT_FALSE(manager->IsPeripheralMode());
  manager->OnPeripheralModeChange(true);
  Run();
  EXPECT_TRUE(manager->IsPeripheralMode());
  manager->OnBluetoothStateChange(false);
  Run();
  EXPECT_FALSE(manager->IsPeripheralMode());
}

TEST_F(Admission, WriteVAttributeCutsTwentyBytePiecesWithTheStartFlagFirst) {
  Connect(0, {{0x0100, 0x08}});
  Bytes data(45);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(manager->WriteVAttribute(DeviceId(0), 0x0100, data, "w1"), Status::OK);
  EXPECT_EQ(manager->WriteVAttribute(DeviceId(0), 0x0100, {}, "w2"), Status::OK);  // nothing written
  std::vector<std::string> writes;
  // Each round collects what has reached the adapter, then acknowledges one write so that the next
  // piece can follow.
  for (int piece = 0; piece < 3; ++piece) {
    for (auto& call : adapter->Take()) writes.push_back(call);
    manager->OnWrite(Address(0), 0x0100, Status::OK);
    Run();
  }
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], "wri addr0 0100 " + ToHex(Bytes(data.begin(), data.begin() + 20)));
  EXPECT_EQ(writes[1], "wri addr0 0100 " + ToHex(Bytes(data.begin() + 20, data.begin() + 40)));
  EXPECT_EQ(writes[2], "wri addr0 0100 " + ToHex(Bytes(data.begin() + 40, data.end())));
  // 256 is 0x0100 in decimal. The first piece carries flags 1 and the 5-byte tail flags 0; both
  // keep the caller's request id.
  EXPECT_TRUE(logger->Contains("Request(ReqType::Write, vAttr=256, dataLen=20, flags=1, requestId=w1)"));
  EXPECT_TRUE(logger->Contains("Request(ReqType::Write, vAttr=256, dataLen=5, flags=0, requestId=w1)"));
}

TEST_F(Admission, LimitedTimeRssiReportingRevertsAfterItsDuration) {
  configuration->SetConfigValue(ConfigName::PERIPHERAL_RSSI_CHANGE_REPORT_THRESHOLD, "100");
  auto fresh = PeripheralManager::Create(loop.base(), configuration, adapter, nullptr);
  auto empty = Json::Parse("[]");
  EXPECT_EQ(fresh->HandleLimitedTimeRssiReporting(empty.get()), Status::INVALID_PARAM);
  EXPECT_TRUE(logger->Contains("PeripheralManager::LIMITED_TIME_RSSI_REPORTING([]): missing timeout value"));
  // The middle entry has no name: it is logged and skipped, while the others apply and the call
  // still returns OK. The duration stands last, so the result can't depend on its coming first.
  auto args = Json::Parse(R"([{"name":"ConfigName::PERIPHERAL_RSSI_CHANGE_REPORT_THRESHOLD","value":"5"},)"
                          R"({"value":"1"},)"
                          R"({"name":"ConfigName::PERIPHERAL_RSSI_LIMITED_TIME_REPORTING_SECONDS","value":"60"}])");
  EXPECT_EQ(fresh->HandleLimitedTimeRssiReporting(args.get()), Status::OK);
  EXPECT_TRUE(logger->Contains("missing config name"));
  EXPECT_EQ(configuration->GetConfigValueAsString(ConfigName::PERIPHERAL_RSSI_CHANGE_REPORT_THRESHOLD, ""), "5");
  clock.Advance(59);
  EXPECT_EQ(configuration->GetConfigValueAsString(ConfigName::PERIPHERAL_RSSI_CHANGE_REPORT_THRESHOLD, ""), "5");
  clock.Advance(1);
  EXPECT_EQ(configuration->GetConfigValueAsString(ConfigName::PERIPHERAL_RSSI_CHANGE_REPORT_THRESHOLD, ""), "100");
  // The fixture's destructor stops only its own manager, so this second one has to be stopped
  // here.
  fresh->Stop();
}

// Device 1 is heard but not activated, so no line mentions it. Advertisements go to a separate
// list and do not show up in Take().
TEST_F(Admission, LogBleStatsReportsActivatedDevices) {
  Activate(0);
  Advertise(Address(1), Advert(1, 0));
  manager->LogBleStats();
  EXPECT_EQ(listener->Take(), (std::vector<std::string>{"available " + DeviceId(0) + " 1 -50 0",
                                                        "stats " + DeviceId(0)}));
}

TEST_F(Admission, StopUnhooksTheManagerFromTheLink) {
  EXPECT_TRUE(adapter->HasListener());
  manager->Stop();
  EXPECT_FALSE(adapter->HasListener());
  // After Stop() the test's pointer has to be the last strong reference. If the adapter or a timer
  // still held one, the weak pointer would not expire.
  std::weak_ptr<PeripheralManager> weak = manager;
  manager.reset();
  EXPECT_TRUE(weak.expired());
  // The fixture's destructor calls Stop() through this pointer, so it must not stay null.
  manager = PeripheralManager::Create(loop.base(), configuration, adapter, nullptr);
}

// ---- the bounded table -----------------------------------------------------------------------------

using Table = PeripheralFixture;

TEST_F(Table, RandomAdvertisersNeverGrowPastTheCapAndKnownDevicesStay) {
  Activate(0);
  const std::string known = DeviceId(0);
  logger->Uninstall();
  for (int i = 0; i < 5000; ++i) {
    Bytes data = Advert(1, 0);
    // Overwrites the first four of the eight id bytes, so each round is a new device; 258, for
    // example, gives 02 01 00 00.
    Utils::LE32(static_cast<unsigned>(i), data.data() + 3);
    manager->OnAdvertisement("r" + std::to_string(i), data, -60);
  }
  Run();
  EXPECT_LE(manager->PeripheralCount(), PeripheralManager::kMaxIdlePeripherals);
  // The activated device must survive although it entered the table first and has not been heard
  // since the flood began.
  EXPECT_NE(manager->GetPeripheral(known), nullptr);
}

TEST_F(Table, SilentIdleDevicesAreForgottenAfterTheAvailableTimeout) {
  Activate(0);
  Advertise(Address(1), Advert(1, 0));
  EXPECT_EQ(manager->PeripheralCount(), 2u);
  // Device 0 is heard again at 29 s. At 60 s device 1 has been silent for 60 s and device 0 for 31
  // s, and only device 1, which was never activated, is dropped.
  clock.Advance(29);
  Advertise(Address(0), Advert(0, 0));
  clock.Advance(31);
  EXPECT_EQ(manager->PeripheralCount(), 1u);
  EXPECT_EQ(Get(1), nullptr);
  EXPECT_NE(Get(0), nullptr);
  // Heard again, it comes back as a new device.
  Advertise(Address(1), Advert(1, 0));
  EXPECT_NE(Get(1), nullptr);
}

}  // namespace
}  // namespace testing
}  // namespace velto
