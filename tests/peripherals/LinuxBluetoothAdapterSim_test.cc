// The daemon link against the simulated BLE daemon (tools/sim/ble_daemon_sim.py) over real TCP:
// every request line and its answer, busy answers, link loss and reconnect, split and
// over-long lines, the settle time of a new connection and the peripheral role's lines.
// A ManualClock drives every timer, so no test waits on wall-clock time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LinuxBluetoothAdapterMocks.h"
#include "core/Configuration.h"
#include "core/Timer.h"
#include "peripherals/LinuxBluetoothAdapter.h"
#include "support/BleDaemonSim.h"
#include "support/CapturingLogger.h"
#include "support/MainLoop.h"

namespace velto {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::InSequence;
using ::testing::IsEmpty;
using ::testing::NiceMock;
using ::testing::Return;
using testing::MockAdapterListener;
using testing::MockPeripheralRole;

constexpr const char* kA = "AA:BB:CC:DD:EE:FF";
constexpr const char* kB = "11:22:33:44:55:66";
constexpr const char* kC = "C0:C0:C0:C0:C0:C0";

// A peripheral with a readable+notifying value (fe01), a writable one (fe02) and one that
// only notifies (fe03).
std::string PeripheralJson(const std::string& address, const std::string& adv = "0201060aff", int rssi = -67) {
  // Attribute, properties and value are hex text. In the standard characteristic bits 12 is read
  // (0x02) plus notify (0x10), and 08 is write. The arguments are pasted in unescaped, so they
  // must not contain quotes or backslashes.
  return R"({"address":")" + address + R"(","adv":")" + adv + R"(","rssi":)" + std::to_string(rssi) +
         R"(,"characteristics":[{"attribute":"fe01","properties":"12","value":"0102"},)"
         R"({"attribute":"fe02","properties":"08"},{"attribute":"fe03","properties":"30"}]})";
}

class AdapterSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.Configure(*config);
    for (const char* address : {kA, kB, kC}) ASSERT_TRUE(sim.AddPeripheral(PeripheralJson(address)));
    listener->Record();
    adapter = LinuxBluetoothAdapter::Create(loop.base(), config, nullptr);
    adapter->SetListener(listener);
  }
  void TearDown() override {
    if (adapter) adapter->SetListener(nullptr);
  }

  // Pumps the loop (and timers due now, such as the transport's immediate connect) until
  // |done|; the deadline only catches a broken test.
  bool Pump(const std::function<bool()>& done) {
    // Due timers run on each check, but the clock itself stands still, so a settle period can't
    // end while a test is merely waiting for the socket.
    return loop.RunUntil([&] {
      clock.RunDue();
      return done();
    });
  }
  // Waits for at least this many events. An extra one isn't noticed here, so callers compare the
  // whole list afterwards.
  bool PumpEvents(size_t count) {
    return Pump([&] { return listener->EventCount() >= count; });
  }
  bool PumpReceived(size_t count) {
    return Pump([&] { return sim.Received().size() >= count; });
  }

  void OpenLink() {
    adapter->StartScan();
    // Waits for both ends, because the adapter can see the link as open before the simulator has
    // registered it, and tests send from the simulator right afterwards.
    ASSERT_TRUE(Pump([&] { return adapter->IsConnected() && sim.HubConnected(); }));
    // Expects the state change to be the only event, so the list must be empty when this helper is
    // called. A test that reopens the link clears it first.
    ASSERT_THAT(listener->Events(), ElementsAre("OnBluetoothStateChange true"));
    listener->ClearEvents();
  }

  // Connects |address| through the daemon and lets the connection settle.
  void ConnectPeripheral(const std::string& address) {
    // Counts from the current length, so the helper also works when earlier events are still in
    // the list.
    const size_t before = listener->EventCount();
    ASSERT_TRUE(adapter->Connect(address));
    // Settling starts only when the daemon's answer has been read. Advancing the clock before that
    // would start the delay too late for the check below.
    ASSERT_TRUE(Pump([&] { return adapter->IsSettlingConnection(); }));
    clock.AdvanceMillis(LinuxBluetoothAdapter::kConnectSettleMillis);
    ASSERT_EQ(listener->EventCount(), before + 1);
    ASSERT_EQ(listener->Events().back(), "OnConnect " + address + " Status::OK");
  }

  // The adapter is declared last, so the fixture releases it before the simulator, loop and clock
  // are destroyed.
  ManualClock clock;
  testing::MainLoop loop;
  testing::ScopedCapturingLogger log;
  testing::BleDaemonSim sim;
  std::shared_ptr<Configuration> config = std::make_shared<Configuration>();
  std::shared_ptr<NiceMock<MockAdapterListener>> listener = std::make_shared<NiceMock<MockAdapterListener>>();
  std::shared_ptr<LinuxBluetoothAdapter> adapter;
};

TEST_F(AdapterSimTest, LinkComesUpAndCarriesAdvertisements) {
  OpenLink();
  ASSERT_TRUE(sim.Advertise());
  // Three peripherals were added in SetUp, and one advertisement comes from each, in the order
  // they were added.
  ASSERT_TRUE(PumpEvents(3));
  EXPECT_THAT(listener->Events(), ElementsAre(std::string("OnAdvertisement ") + kA + " 0201060aff -67",
                                              std::string("OnAdvertisement ") + kB + " 0201060aff -67",
                                              std::string("OnAdvertisement ") + kC + " 0201060aff -67"));
  EXPECT_TRUE(log->Contains("LinuxBluetoothAdapter::OnOpen("));
}

TEST_F(AdapterSimTest, EveryRequestLineAndItsAnswer) {
  OpenLink();
  ConnectPeripheral(kA);
  EXPECT_EQ(adapter->ConnectionId(kA), 1);
  const std::string a = kA;

  // Requests are lambdas because each must run in its own turn: the rows share one connection, and
  // the last one closes it. An empty line marks the row where the simulator starts the exchange
  // and the adapter sends nothing. The empty write keeps its trailing space, so the daemon still
  // sees a data token, an empty one. The reason 22 is hex 16.
  const struct {
    const char* name;
    std::function<bool()> request;
    std::string line;
    std::vector<std::string> events;
  } cases[] = {
      {"discovery", [&] { return adapter->DiscoverServices(a) == Status::OK; }, "kat 0001",
       {"OnDiscovery " + a + " fe01 12", "OnDiscovery " + a + " fe02 08", "OnDiscovery " + a + " fe03 30",
        "OnDiscovery " + a + " 0000 00 done"}},
      {"subscribe", [&] { return adapter->SetNotify(a, 0xfe03) == Status::OK; }, "nen 0001 fe03 0001",
       {"OnSetNotify " + a + " fe03 Status::OK"}},
      {"read", [&] { return adapter->Read(a, 0xfe01) == Status::OK; }, "rea 0001 fe01",
       {"OnRead " + a + " fe01 0102 Status::OK"}},
      {"write", [&] { return adapter->Write(a, 0xfe02, {0x0a, 0x0b, 0xff}) == Status::OK; }, "wri 0001 fe02 0a0bff",
       {"OnWrite " + a + " fe02 Status::OK"}},
      {"read back what was written", [&] { return adapter->Read(a, 0xfe02) == Status::OK; }, "rea 0001 fe02",
       {"OnRead " + a + " fe02  Status::FAIL"}},  // fe02 is write-only
      {"empty write", [&] { return adapter->Write(a, 0xfe02, {}) == Status::OK; }, "wri 0001 fe02 ",
       {"OnWrite " + a + " fe02 Status::OK"}},
      {"notification", [&] { return sim.Notify(a, 0xfe03, "ff00"); }, "", {"OnNotification " + a + " fe03 ff00"}},
      {"disconnect", [&] { return adapter->Disconnect(a); }, "dis 0001", {"OnDisconnect " + a + " Status::OK 22"}},
  };
  for (const auto& c : cases) {
    listener->ClearEvents();
    // Cleared for each row, so the comparison below covers exactly the line this request sent.
    ASSERT_TRUE(sim.ClearReceived());
    ASSERT_TRUE(c.request()) << c.name;
    // Waits for the row's full number of events, for example four for the discovery: three
    // attributes and the closing entry.
    ASSERT_TRUE(PumpEvents(c.events.size())) << c.name;
    EXPECT_EQ(listener->Events(), c.events) << c.name;
    const auto received = sim.Received();
    if (c.line.empty())
      EXPECT_THAT(received, IsEmpty()) << c.name;
    else
      EXPECT_THAT(received, ElementsAre(c.line)) << c.name;
  }
  EXPECT_EQ(adapter->ConnectionId(kA), -1);
}

TEST_F(AdapterSimTest, DaemonFailuresReachTheListener) {
  OpenLink();
  ConnectPeripheral(kA);
  const std::string a = kA;
  // Each row first prepares the daemon's next answer and then sends the request. The order
  // matters, because A has to stay connected until the last row closes it. A refusal gives
  // NOT_ALLOWED while an ordinary connect error gives FAIL, and a cancel ends as CANCELLED even if
  // the daemon reports an error for it. A failed disconnect that brings no reason is reported with
  // -1.
  const struct {
    const char* name;
    std::function<bool()> arrange;
    std::function<bool()> request;
    std::string event;
  } cases[] = {
      {"read fails", [&] { return sim.FailNext("rea", 1); }, [&] { return adapter->Read(a, 0xfe01) == Status::OK; },
       "OnRead " + a + " fe01  Status::FAIL"},
      {"write fails", [&] { return sim.FailNext("wri", 0x0e); },
       [&] { return adapter->Write(a, 0xfe02, {1}) == Status::OK; }, "OnWrite " + a + " fe02 Status::FAIL"},
      {"subscribe fails", [&] { return sim.FailNext("nen", 3); },
       [&] { return adapter->SetNotify(a, 0xfe03) == Status::OK; }, "OnSetNotify " + a + " fe03 Status::FAIL"},
      {"connect fails", [&] { return sim.ConAnswer("6"); }, [&] { return adapter->Connect(kB); },
       std::string("OnConnect ") + kB + " Status::FAIL"},
      {"connect refused", [&] { return sim.ConAnswer("refuse"); }, [&] { return adapter->Connect(kC); },
       std::string("OnConnect ") + kC + " Status::NOT_ALLOWED"},
      {"cancel", [&] { return true; }, [&] { return adapter->CancelConnect(kB); },
       std::string("OnConnect ") + kB + " Status::CANCELLED"},
      {"cancel with daemon error", [&] { return sim.FailNext("can", 2); }, [&] { return adapter->CancelConnect(kB); },
       std::string("OnConnect ") + kB + " Status::CANCELLED"},
      {"unclean disconnect", [&] { return sim.FailNext("dis", 1); }, [&] { return adapter->Disconnect(a); },
       "OnDisconnect " + a + " Status::FAIL -1"},
  };
  for (const auto& c : cases) {
    listener->ClearEvents();
    ASSERT_TRUE(c.arrange()) << c.name;
    ASSERT_TRUE(c.request()) << c.name;
    ASSERT_TRUE(PumpEvents(1)) << c.name;
    EXPECT_THAT(listener->Events(), ElementsAre(c.event)) << c.name;
  }
  EXPECT_TRUE(log->Contains("error trying to cancel connect to address 11:22:33:44:55:66, err 2"));
}

TEST_F(AdapterSimTest, FailedDiscoveryIsOnlyLogged) {
  OpenLink();
  ConnectPeripheral(kA);
  listener->ClearEvents();
  ASSERT_TRUE(sim.FailNext("kat", 1));
  ASSERT_EQ(adapter->DiscoverServices(kA), Status::OK);
  // No event follows a failed discovery, so the log line is the only sign that the answer has
  // arrived.
  ASSERT_TRUE(Pump([&] { return log->Contains("processing command CMD_DISCOVER, ignoring due to status 1"); }));
  EXPECT_THAT(listener->Events(), IsEmpty());
}

// The busy answer goes back to the listener (whose admission decides when to ask again); the
// link keeps nothing that a restarted daemon could see replayed.
TEST_F(AdapterSimTest, ABusyAnswerIsReportedAndNothingIsReplayedAfterLinkLoss) {
  OpenLink();
  ConnectPeripheral(kB);
  listener->ClearEvents();
  ASSERT_TRUE(sim.ConAnswer("busy"));
  ASSERT_TRUE(adapter->Connect(kA));
  ASSERT_TRUE(PumpEvents(1));
  EXPECT_THAT(listener->Events(), ElementsAre(std::string("OnConnect ") + kA + " Status::BUSY"));
  ASSERT_TRUE(adapter->Disconnect(kB));
  ASSERT_TRUE(PumpEvents(2));
  ASSERT_TRUE(sim.Drop());
  ASSERT_TRUE(Pump([&] { return adapter->IsConnected() && sim.HubConnects() == 2; }));
  EXPECT_THAT(sim.Received(), ElementsAre(std::string("con ") + kB, std::string("con ") + kA, "dis 0001"));
}

TEST_F(AdapterSimTest, LinkLossDisconnectsEveryConnectionInIdOrderThenReconnects) {
  OpenLink();
  // Gives A the higher id although it connects first, so that id order and connect order differ
  // and the test can tell them apart.
  ASSERT_TRUE(sim.SetNextId(4));
  ConnectPeripheral(kA);  // id 4
  ConnectPeripheral(kB);  // id 1
  ASSERT_EQ(adapter->ConnectionId(kA), 4);
  ASSERT_EQ(adapter->ConnectionId(kB), 1);
  {
    InSequence order;
    // Set only after both connects. From here on a disconnect with another address, status or
    // reason fails the test, and the sequence fixes B (id 1) before A (id 4). There is no action,
    // so the calls are still recorded as well.
    EXPECT_CALL(*listener, OnDisconnect(std::string(kB), Status::CONNECTION_FAILED, -3));
    EXPECT_CALL(*listener, OnDisconnect(std::string(kA), Status::CONNECTION_FAILED, -3));
    EXPECT_CALL(*listener, OnBluetoothStateChange(false));
    EXPECT_CALL(*listener, OnBluetoothStateChange(true));
  }
  ASSERT_TRUE(sim.Drop());
  // The transport reconnects at once after a broken link.
  ASSERT_TRUE(Pump([&] { return adapter->IsConnected() && sim.HubConnects() == 2; }));
  EXPECT_EQ(adapter->ConnectionId(kA), -1);
  // The link is up again at this point, so NOT_CONNECTED can only come from the forgotten
  // connection.
  EXPECT_EQ(adapter->Read(kA, 0xfe01), Status::NOT_CONNECTED);
  // The new link works.
  ConnectPeripheral(kC);
}

TEST_F(AdapterSimTest, StopScanClosesTheLinkUntilStartScan) {
  OpenLink();
  ConnectPeripheral(kA);
  listener->ClearEvents();
  adapter->StopScan();
  // Compared without pumping the loop, so StopScan must report the lost connection and the state
  // change before it returns.
  EXPECT_THAT(listener->Events(), ElementsAre(std::string("OnDisconnect ") + kA + " Status::CONNECTION_FAILED -3",
                                              "OnBluetoothStateChange false"));
  EXPECT_FALSE(adapter->IsConnected());
  ASSERT_TRUE(Pump([&] { return !sim.HubConnected(); }));
  EXPECT_EQ(clock.PendingTimers(), 0u);  // no reconnect is scheduled
  listener->ClearEvents();
  // Goes through StartScan again on the same adapter, and the hub count of 2 shows that a second
  // link was really made.
  OpenLink();
  EXPECT_EQ(sim.HubConnects(), 2);
}

TEST_F(AdapterSimTest, LineSplitAcrossReadsIsHandledWhenComplete) {
  OpenLink();
  const std::string first = std::string("adv ") + kA + " 0201";
  ASSERT_TRUE(sim.SendRaw(first));
  // The partial line has 26 bytes: 4 for "adv ", 17 for the address and 5 for " 0201". Waiting for
  // them ensures that the rest arrives in a separate read.
  ASSERT_TRUE(Pump([&] { return adapter->BufferedBytes() == first.size(); }));
  EXPECT_THAT(listener->Events(), IsEmpty());
  // Finishes the first line and starts the next in one piece, so exactly the four bytes of "adv "
  // must stay behind.
  ASSERT_TRUE(sim.SendRaw("060aff -67\nadv "));
  ASSERT_TRUE(PumpEvents(1));
  ASSERT_TRUE(Pump([&] { return adapter->BufferedBytes() == 4; }));
  ASSERT_TRUE(sim.SendRaw(std::string(kB) + " 00 -1\n"));
  ASSERT_TRUE(PumpEvents(2));
  EXPECT_THAT(listener->Events(), ElementsAre(std::string("OnAdvertisement ") + kA + " 0201060aff -67",
                                              std::string("OnAdvertisement ") + kB + " 00 -1"));
}

TEST_F(AdapterSimTest, OverLongLineIsDroppedAndTheLinkKeepsWorking) {
  OpenLink();
  // About three times the 65536-byte limit, so over a real socket the line spans several buffer
  // fills before its line feed arrives.
  ASSERT_TRUE(sim.SendRaw("adv X " + std::string(200000, 'a') + " -1\n"));
  ASSERT_TRUE(sim.SendLine(std::string("adv ") + kA + " 01 -2"));
  ASSERT_TRUE(PumpEvents(1));
  EXPECT_THAT(listener->Events(), ElementsAre(std::string("OnAdvertisement ") + kA + " 01 -2"));
  EXPECT_TRUE(log->Contains("line longer than 65536 bytes dropped"));
  EXPECT_TRUE(adapter->IsConnected());
  // Shows that requests and answers still match after the drop, as well as plain advertisements.
  ConnectPeripheral(kB);
}

TEST_F(AdapterSimTest, NewConnectionHoldsLaterEventsForTheSettleTime) {
  OpenLink();
  ASSERT_TRUE(adapter->Connect(kA));
  ASSERT_TRUE(Pump([&] { return adapter->IsSettlingConnection(); }));
  // Everything the daemon says meanwhile waits behind the connection, unread in the socket.
  EXPECT_TRUE(adapter->IsReadHeld());
  ASSERT_TRUE(sim.Notify(kA, 0xfe01, "07"));
  ASSERT_TRUE(sim.Advertise());
  clock.AdvanceMillis(LinuxBluetoothAdapter::kConnectSettleMillis - 1);
  loop.RunPending();
  EXPECT_THAT(listener->Events(), IsEmpty());
  clock.AdvanceMillis(1);
  EXPECT_FALSE(adapter->IsReadHeld());
  ASSERT_TRUE(PumpEvents(5));
  EXPECT_THAT(listener->Events(), ElementsAre(std::string("OnConnect ") + kA + " Status::OK",
                                              std::string("OnNotification ") + kA + " fe01 07",
                                              std::string("OnAdvertisement ") + kA + " 0201060aff -67",
                                              std::string("OnAdvertisement ") + kB + " 0201060aff -67",
                                              std::string("OnAdvertisement ") + kC + " 0201060aff -67"));
}

TEST_F(AdapterSimTest, LinkLossWhileSettlingKeepsTheOrder) {
  OpenLink();
  ASSERT_TRUE(adapter->Connect(kA));
  ASSERT_TRUE(Pump([&] { return adapter->IsSettlingConnection(); }));
  ASSERT_TRUE(sim.Notify(kA, 0xfe01, "07"));
  ASSERT_TRUE(sim.Drop());
  // The settle ends before the link's end is read: the line sent before it still counts.
  clock.AdvanceMillis(LinuxBluetoothAdapter::kConnectSettleMillis);
  ASSERT_TRUE(PumpEvents(4));
  EXPECT_THAT(listener->Events(), ElementsAre(std::string("OnConnect ") + kA + " Status::OK",
                                              std::string("OnNotification ") + kA + " fe01 07",
                                              std::string("OnDisconnect ") + kA + " Status::CONNECTION_FAILED -3",
                                              "OnBluetoothStateChange false"));
  EXPECT_FALSE(adapter->IsSettlingConnection());
  EXPECT_EQ(adapter->HeldLineCount(), 0u);
}

// A listener still holding the events of one read stops the link from reading more: whatever
// the daemon sends waits in the socket, and one read buffer bounds what the hub takes in.
TEST_F(AdapterSimTest, NothingMoreIsReadWhileTheListenerHoldsEvents) {
  // Like the manager: events that came since the last answer are pending until it says so.
  std::function<void()> handled;
  size_t answered = 0;
  EXPECT_CALL(*listener, DeferUntilEventsHandled(_)).WillRepeatedly([&](std::function<void()> callback) {
    if (listener->EventCount() == answered) return false;
    answered = listener->EventCount();
    handled = std::move(callback);
    return true;
  });
  OpenLink();
  const std::string line = std::string("adv ") + kA + " 0201060aff -67";
  const size_t total = 3 * LinuxBluetoothAdapter::kReceiveBufferSize / (line.size() + 1);
  ASSERT_TRUE(sim.SendLines(std::vector<std::string>(total, line)));
  ASSERT_TRUE(Pump([&] { return static_cast<bool>(handled); }));
  const size_t firstRead = listener->EventCount();
  EXPECT_TRUE(adapter->IsReadHeld());
  EXPECT_LE(firstRead, LinuxBluetoothAdapter::kReceiveBufferSize / (line.size() + 1) + 1);
  // More bytes wait in the socket, and none is read.
  for (int i = 0; i < 5; ++i) loop.RunPending();
  EXPECT_EQ(listener->EventCount(), firstRead);
  // Once the listener has handled them, reading goes on, a read at a time, to the last line.
  for (int reads = 0; listener->EventCount() < total && reads < 100; ++reads) {
    auto resume = std::move(handled);
    handled = nullptr;
    ASSERT_TRUE(resume);
    resume();
    ASSERT_TRUE(Pump([&] { return static_cast<bool>(handled) || listener->EventCount() >= total; }));
  }
  EXPECT_EQ(listener->EventCount(), total);
}

TEST_F(AdapterSimTest, UnknownWordsGoToThePeripheralRole) {
  auto role = std::make_shared<NiceMock<MockPeripheralRole>>();
  // gMock tries the newest matching expectation first. The one below takes the call with the real
  // listener, exactly once, and this one accepts calls with other arguments.
  EXPECT_CALL(*role, SetListener(_)).Times(::testing::AnyNumber());
  EXPECT_CALL(*role, SetListener(std::shared_ptr<IBlueToothAdapterListener>(listener)));
  // Comes after the expectations because the adapter passes its listener on to the role.
  adapter->SetPeripheralRoleHandler(role);
  {
    InSequence order;
    EXPECT_CALL(*role, WebSocketConnectionChange(true));
    EXPECT_CALL(*role, HandleCommand(ElementsAre("pco", "12:34:56:78:9A:BC"))).WillOnce(Return(Status::OK));
    // The double space in "pka fffe  0001" arrives as an empty token, so positions stay fixed for
    // the role. The status returned here is the one the adapter puts in its error log.
    EXPECT_CALL(*role, HandleCommand(ElementsAre("pka", "fffe", "", "0001"))).WillOnce(Return(Status::INVALID_PARAM));
    EXPECT_CALL(*role, WebSocketConnectionChange(false));
  }
  OpenLink();
  // Lines are handled in order, so the advertisement at the end serves as a marker: once it is
  // reported, the four lines before it have been dealt with. The "rsi" and "deb" lines must not
  // reach the role, since a HandleCommand call that matches no expectation fails the test.
  ASSERT_TRUE(sim.SendLines({"pco 12:34:56:78:9A:BC", "pka fffe  0001", "rsi 0001 -40", "deb hello", "adv X 00 -1"}));
  ASSERT_TRUE(PumpEvents(1));
  EXPECT_FALSE(log->Contains("Next(pco 12:34:56:78:9A:BC): bad cmd"));
  EXPECT_TRUE(log->Contains("LinuxBluetoothAdapter::Next(pka fffe  0001): bad cmd in recv status=Status::INVALID_PARAM"));
  EXPECT_TRUE(log->Contains("Bad cmd (rsi 0001 -40) in recv"));
  EXPECT_THAT(listener->Events(), ElementsAre("OnAdvertisement X 00 -1"));
  // Closing the link produces WebSocketConnectionChange(false), the last step of the expected
  // sequence.
  adapter->StopScan();
}

TEST_F(AdapterSimTest, WithoutAPeripheralRoleItsLinesAreRefused) {
  OpenLink();
  // As in the test above, the advertisement is there only to show that the line before it was
  // handled.
  ASSERT_TRUE(sim.SendLines({"mod 0 2", "adv X 00 -1"}));
  ASSERT_TRUE(PumpEvents(1));
  EXPECT_TRUE(log->Contains("LinuxBluetoothAdapter::Next(mod 0 2): bad cmd in recv status=Status::NOT_FOUND"));
}

}  // namespace
}  // namespace velto
