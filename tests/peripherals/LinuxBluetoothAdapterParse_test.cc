// The daemon link's line handling, fed directly (no daemon): what each line reports, what a bad
// line costs, framing, busy answers and the settle time of a new connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LinuxBluetoothAdapterMocks.h"
#include "core/Configuration.h"
#include "core/Timer.h"
#include "peripherals/LinuxBluetoothAdapter.h"
#include "support/CapturingLogger.h"
#include "support/MainLoop.h"

namespace velto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::NiceMock;
using testing::MockAdapterListener;
using Events = std::vector<std::string>;

constexpr const char* kA = "AA:BB:CC:DD:EE:FF";
constexpr const char* kB = "11:22:33:44:55:66";
constexpr const char* kC = "C0:C0:C0:C0:C0:C0";

// Drives the adapter without a socket: text goes straight into ProcessReceivedBytes, time moves
// only when a test advances the manual clock, and results are read from the listener's events, the
// log and the adapter's counters.
class AdapterLinesTest : public ::testing::Test {
 protected:
  // The configuration is filled before Reset() because Reset() hands it to the new adapter.
  void SetUp() override {
    config->SetupDefaults();
    config->SetConfigValue(ConfigName::OSTREL_HOST, "127.0.0.1");
    Reset();
  }
  void TearDown() override {
    if (adapter) adapter->SetListener(nullptr);
  }

  // A fresh adapter (never opened: nothing it sends can leave) and listener.
  void Reset() {
    // Detaches the previous listener before it is replaced, so a table test can call this once per
    // row and start each row with an empty event list.
    if (adapter) adapter->SetListener(nullptr);
    // NiceMock silences the warnings for calls without an expectation but still runs the recording
    // defaults.
    listener = std::make_shared<NiceMock<MockAdapterListener>>();
    // Recording is installed before the listener is attached, so even a callback made during
    // SetListener would be captured.
    listener->Record();
    adapter = LinuxBluetoothAdapter::Create(loop.base(), config, nullptr);
    adapter->SetListener(listener);
  }

  // Passes an explicit length, so a NUL byte inside the text reaches the parser instead of ending
  // the input. Nothing is added either: callers supply the line feeds.
  void Feed(const std::string& text) { adapter->ProcessReceivedBytes(text.data(), text.size()); }

  // Connections A=3, B=1, C=2 as the daemon answers them, settled; events and log cleared.
  void OpenThree() {
    // The fields are address, status and id. The lines mix padded and short ids, and statuses 0
    // and 7, to show that "0003" and "1" both parse and that 7 (already connected) opens a
    // connection like 0. The ids deliberately differ from the order of opening.
    Feed(std::string("con ") + kA + " 0 0003\ncon " + kB + " 0 1\ncon " + kC + " 7 0002\n");
    // One step per connection: only the first "con" line starts settling at once, and the ones
    // behind it are held until their turn comes.
    for (int i = 0; i < 3; ++i) clock.AdvanceMillis(LinuxBluetoothAdapter::kConnectSettleMillis);
    // A failed ASSERT leaves only this helper. The calling test goes on, so its own checks may
    // then fail as well.
    ASSERT_THAT(listener->Events(), ElementsAre(std::string("OnConnect ") + kA + " Status::OK",
                                                std::string("OnConnect ") + kB + " Status::OK",
                                                std::string("OnConnect ") + kC + " Status::OK"));
    listener->ClearEvents();
    log->Clear();
  }

  // One daemon line into a fresh adapter with connections A, B and C open, then the settle time.
  void FeedToThreeOpen(const std::string& line) {
    // Rebuilds everything because some rows change state: a "dis" row removes a connection, and a
    // later row that uses the same id would then find nothing.
    Reset();
    OpenThree();
    // The line feed is added here, so the empty-line row feeds a single "\n".
    Feed(line + "\n");
    // A successful "con" row reports only after this delay. Rows that are handled at once don't
    // need it.
    clock.AdvanceMillis(LinuxBluetoothAdapter::kConnectSettleMillis);
  }

  // Both the level and the text must match, so the same words logged as a warning don't count. The
  // fragment may sit anywhere in the line.
  bool HasError(const std::string& fragment) const {
    for (const auto& line : log->Lines())
      if (line.level == Logger::ERROR && line.text.find(fragment) != std::string::npos) return true;
    return false;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the adapter first, while the
  // listener, configuration, logger, loop and clock it was used with still exist.
  ManualClock clock;
  testing::MainLoop loop;
  testing::ScopedCapturingLogger log;
  std::shared_ptr<Configuration> config = std::make_shared<Configuration>();
  std::shared_ptr<NiceMock<MockAdapterListener>> listener;
  std::shared_ptr<LinuxBluetoothAdapter> adapter;
};

TEST_F(AdapterLinesTest, EachDaemonLineReportsItsEvent) {
  const std::string a = kA, b = kB, c = kC;
  const struct {
    const char* name;
    std::string line;
    Events want;
  } cases[] = {
      {"adv: five bytes, negative rssi", "adv " + a + " 0201060aff -67", {"OnAdvertisement " + a + " 0201060aff -67"}},
      {"adv: upper-case hex, positive rssi", "adv X 0A0B +5", {"OnAdvertisement X 0a0b 5"}},
      {"adv: empty data", "adv X  -40", {"OnAdvertisement X  -40"}},
      {"kat: closing entry", "kat 0003 0 0 0", {"OnDiscovery " + a + " 0000 00 done"}},
      {"kat: one attribute", "kat 0003 0 fe01 12", {"OnDiscovery " + a + " fe01 12"}},
      {"kat: no properties token", "kat 3 0 FE01", {"OnDiscovery " + a + " fe01 00"}},
      {"kat: error status is ignored", "kat 0003 1 fe01 12", {}},
      {"wri: success", "wri 0003 fe02 0", {"OnWrite " + a + " fe02 Status::OK"}},
      {"wri: failure", "wri 0003 fe02 3", {"OnWrite " + a + " fe02 Status::FAIL"}},
      {"rea: success", "rea 0003 fe01 0 0102", {"OnRead " + a + " fe01 0102 Status::OK"}},
      {"rea: success without data", "rea 0003 fe01 0", {"OnRead " + a + " fe01  Status::OK"}},
      {"rea: failure drops data", "rea 0003 fe01 1 0102", {"OnRead " + a + " fe01  Status::FAIL"}},
      {"rea: tokens beyond the data", "rea 0003 fe01 0 0102 x", {"OnRead " + a + " fe01 0102 Status::OK"}},
      {"nen: success", "nen 0001 fe03 0", {"OnSetNotify " + b + " fe03 Status::OK"}},
      {"nen: failure", "nen 0001 fe03 1", {"OnSetNotify " + b + " fe03 Status::FAIL"}},
      {"not: value", "not 0001 fe03 ff00", {"OnNotification " + b + " fe03 ff00"}},
      {"dis: failure with reason", "dis 0002 1 13", {"OnDisconnect " + c + " Status::FAIL 19"}},
      {"dis: clean, no reason", "dis 0003 0", {"OnDisconnect " + a + " Status::OK -1"}},
      {"dis: reason that is no number reads as none", "dis 0003 0 1z", {"OnDisconnect " + a + " Status::OK -1"}},
      {"dis: empty reason reads as none", "dis 0002 1 ", {"OnDisconnect " + c + " Status::FAIL -1"}},
      {"con: success", "con D 0 0005", {"OnConnect D Status::OK"}},
      {"con: already connected counts as success", "con D 7 5", {"OnConnect D Status::OK"}},
      {"con: failure", "con D 6 0", {"OnConnect D Status::FAIL"}},
      {"con: busy goes back to the listener", "con D 8 0", {"OnConnect D Status::BUSY"}},
      {"can: done", "can D 0", {"OnConnect D Status::CANCELLED"}},
      {"can: daemon error still cancels", "can D 5", {"OnConnect D Status::CANCELLED"}},
      {"rsi: not acted on", "rsi 0003 -40", {}},
      {"deb: ignored", "deb anything at all", {}},
      {"empty line", "", {}},
  };
  for (const auto& c : cases) {
    FeedToThreeOpen(c.line);
    EXPECT_EQ(listener->Events(), c.want) << c.name;
  }
}

TEST_F(AdapterLinesTest, DisconnectForgetsTheConnection) {
  OpenThree();
  // The reason is hex, so 16 arrives at the listener as 22.
  Feed("dis 0003 0 16\n");
  EXPECT_EQ(adapter->ConnectionId(kA), -1);
  EXPECT_EQ(adapter->Read(kA, 0xfe01), Status::NOT_CONNECTED);
  // The id was dropped together with the address, so a late notification for it can't be matched
  // to a peripheral and ends in the log. The event list below then still holds only the
  // disconnect.
  Feed("not 0003 fe01 00\n");
  EXPECT_TRUE(HasError("unable to find address for socket 3 in handling command CMD_NOTIFICATION"));
  EXPECT_THAT(listener->Events(), ElementsAre(std::string("OnDisconnect ") + kA + " Status::OK 22"));
}

TEST_F(AdapterLinesTest, MalformedLinesAreLoggedAndDropped) {
  const struct {
    const char* name;
    std::string line;
    const char* error;
  } cases[] = {
      {"adv: too few tokens", "adv X 00", "incorrect number of tokens 3 for command CMD_ADVERTISEMENT"},
      {"adv: double space makes a token", "adv X  00 -1", "incorrect number of tokens 5 for command CMD_ADVERTISEMENT"},
      {"adv: bad hex digit", "adv X 0g -1", "malformed data for command CMD_ADVERTISEMENT"},
      {"adv: odd hex length", "adv X 012 -1", "malformed data for command CMD_ADVERTISEMENT"},
      {"adv: NUL inside the data", std::string("adv X 0\0 -1", 11), "malformed data for command CMD_ADVERTISEMENT"},
      {"adv: rssi not a number", "adv X 00 -6x", "malformed rssi for command CMD_ADVERTISEMENT"},
      {"adv: empty rssi", "adv X 00 ", "malformed rssi for command CMD_ADVERTISEMENT"},
      {"adv: rssi too long", "adv X 00 12345678901", "malformed rssi for command CMD_ADVERTISEMENT"},
      {"adv: empty address", "adv  00 -1", "malformed address for command CMD_ADVERTISEMENT"},
      {"con: three tokens", "con X 0", "incorrect number of tokens 3 for command CMD_CONNECT"},
      {"con: negative id", "con X 0 -3", "malformed connection id for command CMD_CONNECT"},
      {"con: id beyond four digits", "con X 0 10000", "malformed connection id for command CMD_CONNECT"},
      {"con: empty address", "con  0 3", "malformed address for command CMD_CONNECT"},
      {"dis: five tokens", "dis 0003 0 13 1", "incorrect number of tokens 5 for command CMD_DISCONNECT"},
      {"dis: bad id", "dis xx 0", "malformed connection id in handling command CMD_DISCONNECT"},
      {"dis: unknown id", "dis 0009 1", "unable to find address for socket 9 in handling command CMD_DISCONNECT"},
      {"kat: unknown id", "kat 0009 0 fe01 12", "unable to find address for socket 9 in handling command CMD_DISCOVER"},
      {"kat: three tokens", "kat 0003 0", "incorrect number of tokens 3 for command CMD_DISCOVER"},
      {"kat: bad properties", "kat 0003 0 fe01 1z", "malformed properties for command CMD_DISCOVER"},
      {"wri: unknown id", "wri 0009 fe02 0", "unable to find address for socket 9 in handling command CMD_WRITE"},
      {"wri: attribute with 0x", "wri 0003 0xfe02 0", "malformed attribute for command CMD_WRITE"},
      {"wri: number too long", "wri 0003 000000000fe02 0", "malformed attribute for command CMD_WRITE"},
      {"rea: unknown id", "rea 0009 fe01 0 00", "unable to find address for socket 9 in handling command CMD_READ"},
      {"rea: attribute beyond 16 bits", "rea 0003 10000 0 00", "malformed attribute for command CMD_READ"},
      {"rea: three tokens", "rea 0003 fe01", "incorrect number of tokens 3 for command CMD_READ"},
      {"nen: unknown id", "nen 0009 fe03 0", "unable to find address for socket 9 in handling command CMD_SET_NOTIFY"},
      {"nen: signed attribute", "nen 0003 +fe03 0", "malformed attribute for command CMD_SET_NOTIFY"},
      {"not: unknown id", "not 0009 fe01 00", "unable to find address for socket 9 in handling command CMD_NOTIFICATION"},
      {"not: bad data", "not 0003 fe01 0z", "malformed data for command CMD_NOTIFICATION"},
      {"not: malformed id", "not 3g fe01 00", "malformed connection id in handling command CMD_NOTIFICATION"},
      {"can: no err", "can X", "incorrect number of tokens 2 for command CMD_CANCEL_CONNECT"},
      {"can: bad err", "can X e!", "malformed err for command CMD_CANCEL_CONNECT"},
      {"rsi", "rsi 0003 -40", "Bad cmd (rsi 0003 -40) in recv"},
      {"unknown word", "pco 11:22", "LinuxBluetoothAdapter::Next(pco 11:22): bad cmd in recv status=Status::NOT_FOUND"},
      {"leading space", " adv X 00 -1", "bad cmd in recv status=Status::NOT_FOUND"},
      {"upper-case word", "ADV X 00 -1", "bad cmd in recv status=Status::NOT_FOUND"},
  };
  for (const auto& c : cases) {
    FeedToThreeOpen(c.line);
    EXPECT_THAT(listener->Events(), IsEmpty()) << c.name;
    EXPECT_TRUE(HasError(c.error)) << c.name;
    EXPECT_EQ(adapter->ConnectionId(kA), 3) << c.name;  // a bad line changes no state
  }
}

// An answer whose status is no number still ends its request, as a failure: dropping it would
// leave the peripheral's request queue waiting forever.
TEST_F(AdapterLinesTest, OddStatusTokensReportAFailure) {
  const std::string a = kA, c = kC;
  const struct {
    const char* name;
    std::string line;
    Events want;
    const char* error;
  } cases[] = {
      {"wri: letters", "wri 0003 fe02 zz", {"OnWrite " + a + " fe02 Status::FAIL"}, "malformed status for command CMD_WRITE"},
      {"wri: empty", "wri 0003 fe02 ", {"OnWrite " + a + " fe02 Status::FAIL"}, "malformed status for command CMD_WRITE"},
      {"wri: negative", "wri 0003 fe02 -1", {"OnWrite " + a + " fe02 Status::FAIL"}, "malformed status for command CMD_WRITE"},
      {"wri: 0x prefix", "wri 0003 fe02 0x0", {"OnWrite " + a + " fe02 Status::FAIL"}, "malformed status for command CMD_WRITE"},
      {"wri: beyond 32 bits", "wri 0003 fe02 100000000", {"OnWrite " + a + " fe02 Status::FAIL"},
       "malformed status for command CMD_WRITE"},
      {"wri: digit then junk", "wri 0003 fe02 0g", {"OnWrite " + a + " fe02 Status::FAIL"},
       "malformed status for command CMD_WRITE"},
      {"wri: hex status is a failure", "wri 0003 fe02 A", {"OnWrite " + a + " fe02 Status::FAIL"}, nullptr},
      {"wri: padded zero is success", "wri 0003 fe02 00000000", {"OnWrite " + a + " fe02 Status::OK"}, nullptr},
      {"rea: letters drop the data", "rea 0003 fe01 ok 0102", {"OnRead " + a + " fe01  Status::FAIL"},
       "malformed status for command CMD_READ"},
      {"rea: bad data fails the read", "rea 0003 fe01 0 0x", {"OnRead " + a + " fe01  Status::FAIL"},
       "malformed data for command CMD_READ"},
      {"nen: plus sign", "nen 0003 fe03 +0", {"OnSetNotify " + a + " fe03 Status::FAIL"},
       "malformed status for command CMD_SET_NOTIFY"},
      {"dis: letters", "dis 0002 xx 13", {"OnDisconnect " + c + " Status::FAIL 19"},
       "malformed status for command CMD_DISCONNECT"},
      {"con: letters", "con X zz 3", {"OnConnect X Status::FAIL"}, "malformed status for command CMD_CONNECT"},
  };
  for (const auto& c : cases) {
    FeedToThreeOpen(c.line);
    EXPECT_EQ(listener->Events(), c.want) << c.name;
    if (c.error != nullptr) {
      EXPECT_TRUE(HasError(c.error)) << c.name;
    }
  }
}

// Past the cap only advertisements give way: the daemon's answers and notifications are all
// reported, in order, once the connection has settled.
TEST_F(AdapterLinesTest, HeldLinesPastTheCapShedAdvertisementsOnly) {
  const std::string a = kA, b = kB, c = kC;
  OpenThree();
  Feed("con D 0 5\n");
  std::string flood;
  for (size_t i = 0; i < LinuxBluetoothAdapter::kMaxHeldLines; ++i) flood += "adv X 00 -1\n";
  Feed(flood + "dis 0003 0 16\nadv Y 01 -2\nwri 0001 fe02 0\nnot 0002 fe01 00\ncon E 6 0\n");
  EXPECT_EQ(adapter->HeldLineCount(), LinuxBluetoothAdapter::kMaxHeldLines + 4);
  EXPECT_TRUE(HasError("lines already held while a connection settles, advertisement dropped"));
  clock.AdvanceMillis(LinuxBluetoothAdapter::kConnectSettleMillis);
  Events want = {"OnConnect D Status::OK"};
  want.insert(want.end(), LinuxBluetoothAdapter::kMaxHeldLines, "OnAdvertisement X 00 -1");
  want.insert(want.end(), {"OnDisconnect " + a + " Status::OK 22", "OnWrite " + b + " fe02 Status::OK",
                           "OnNotification " + c + " fe01 00", "OnConnect E Status::FAIL"});
  EXPECT_EQ(listener->Events(), want);
  EXPECT_EQ(adapter->ConnectionId(kA), -1);
  EXPECT_EQ(adapter->HeldLineCount(), 0u);
}

TEST_F(AdapterLinesTest, RefusalIsNeverBlamedOnARequestThatDidNotLeave) {
  // A "con" line with a single short token is a refusal and carries no address, so the adapter can
  // only match it to a connect request it has sent.
  Feed("con f\n");  // nothing was requested: nobody to tell
  EXPECT_THAT(listener->Events(), IsEmpty());
  EXPECT_TRUE(HasError("connect refused but no connect was requested"));

  EXPECT_FALSE(adapter->Connect("R1"));  // the link is down: the lines can't leave
  EXPECT_FALSE(adapter->Connect("R2"));
  // Both Connect calls returned false, so neither R1 nor R2 may be remembered as pending. If one
  // were, the first refusal here would be reported as its failure.
  Feed("con f\ncon 0F\ncon e\n");
  EXPECT_THAT(listener->Events(), IsEmpty());
  EXPECT_TRUE(HasError("LinuxBluetoothAdapter::Next(con f): incorrect number of tokens 2 for command CMD_CONNECT"));
}

// The link keeps no queue of its own: a busy answer is the listener's, and a clean close starts
// nothing by itself (a kept request would be replayed after a daemon restart as a duplicate).
TEST_F(AdapterLinesTest, BusyAnswersGoBackAndACloseStartsNothing) {
  OpenThree();
  Feed("con W1 8 0\ncon W2 8 0\n");
  EXPECT_THAT(listener->Events(), ElementsAre("OnConnect W1 Status::BUSY", "OnConnect W2 Status::BUSY"));
  listener->ClearEvents();
  log->Clear();
  Feed("dis 0003 0 16\n");
  EXPECT_THAT(listener->Events(), ElementsAre(std::string("OnDisconnect ") + kA + " Status::OK 22"));
  EXPECT_FALSE(log->Contains("LinuxBluetoothAdapter::Connect("));
  // A cancel always goes to the daemon (here it can't leave: the link is down).
  EXPECT_FALSE(adapter->CancelConnect("W1"));
  EXPECT_EQ(listener->EventCount(), 1u);
}

// A connection whose close the daemon never confirmed is forgotten on request: a late report
// about its id finds nothing, and requests on it are refused.
TEST_F(AdapterLinesTest, AForgottenConnectionIgnoresItsLateClose) {
  OpenThree();
  adapter->ForgetConnection(kA);
  EXPECT_EQ(adapter->ConnectionId(kA), -1);
  EXPECT_EQ(adapter->Read(kA, 0xFE01), Status::NOT_CONNECTED);
  Feed("dis 0003 0 16\n");
  EXPECT_THAT(listener->Events(), IsEmpty());
  EXPECT_TRUE(HasError("unable to find address for socket 3 in handling command CMD_DISCONNECT"));
  EXPECT_EQ(adapter->ConnectionId(kB), 1) << "the others stay";
}

TEST_F(AdapterLinesTest, OperationsNeedAnOpenConnection) {
  OpenThree();
  const std::vector<unsigned char> data = {1, 2};
  // The calls run while the table is being built, so by the time the loop starts all results are
  // stored and all errors are logged. 0x10000 is 65536, one more than four hex digits can carry.
  // The address is known in those rows, which shows that the range is checked as well as the
  // connection.
  const struct {
    const char* name;
    Status got;
    Status want;
    const char* error;
  } cases[] = {
      {"DiscoverServices unknown", adapter->DiscoverServices("ZZ"), Status::NOT_CONNECTED,
       "LinuxBluetoothAdapter::DiscoverServices(ZZ): couldn't find address"},
      {"SetNotify unknown", adapter->SetNotify("ZZ", 1), Status::NOT_CONNECTED,
       "LinuxBluetoothAdapter::SetNotify(ZZ): couldn't find address"},
      {"Read unknown", adapter->Read("ZZ", 1), Status::NOT_CONNECTED,
       "LinuxBluetoothAdapter::Read(ZZ): couldn't find address"},
      {"Write unknown", adapter->Write("ZZ", 1, data), Status::NOT_CONNECTED,
       "LinuxBluetoothAdapter::Write(ZZ): couldn't find address"},
      {"Read attribute beyond 16 bits", adapter->Read(kA, 0x10000), Status::INVALID_PARAM, "attribute 65536 out of range"},
      {"Write attribute beyond 16 bits", adapter->Write(kA, 0x10000, data), Status::INVALID_PARAM,
       "attribute 65536 out of range"},
      {"SetNotify attribute beyond 16 bits", adapter->SetNotify(kA, 0x10000), Status::INVALID_PARAM,
       "attribute 65536 out of range"},
      // Known connection, but the link is down: the send is refused.
      {"Read link down", adapter->Read(kA, 0xfe01), Status::FAIL, "WebSocket::Send"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_TRUE(HasError(c.error)) << c.name;
  }
  // Connect, Disconnect and CancelConnect answer with a bool, so they can't share the Status table
  // above.
  EXPECT_FALSE(adapter->Disconnect("ZZ"));
  EXPECT_TRUE(HasError("LinuxBluetoothAdapter::Disconnect(ZZ): couldn't find address"));
  // A space would split the address into two tokens, a line feed would end the request early, and
  // an empty address would leave an empty token. All three are refused before anything is sent.
  EXPECT_FALSE(adapter->Connect("bad address"));
  EXPECT_FALSE(adapter->Connect(""));
  EXPECT_FALSE(adapter->Connect("line\nbreak"));
  EXPECT_TRUE(HasError("address can't be sent in a line"));
}

TEST_F(AdapterLinesTest, ReusedIdOrAddressReplacesTheStalePair) {
  // Both lines give id 1. B's line is held until A has settled, and when it is handled it takes
  // the id over, so A must no longer be found.
  Feed("con A 0 1\ncon B 0 1\n");
  // Covers two settle periods in one step, first A's and then B's.
  clock.AdvanceMillis(2 * LinuxBluetoothAdapter::kConnectSettleMillis);
  EXPECT_EQ(adapter->ConnectionId("A"), -1);
  EXPECT_EQ(adapter->ConnectionId("B"), 1);
  // Now the address is reused instead of the id. B moves from id 1 to id 2, and the old id has to
  // be forgotten, or the first notification below would still be reported as B's.
  Feed("con B 7 2\n");
  clock.AdvanceMillis(LinuxBluetoothAdapter::kConnectSettleMillis);
  EXPECT_EQ(adapter->ConnectionId("B"), 2);
  Feed("not 0001 fe01 00\nnot 0002 fe01 01\n");
  EXPECT_TRUE(HasError("unable to find address for socket 1"));
  EXPECT_EQ(listener->Events().back(), "OnNotification B fe01 01");
}

TEST_F(AdapterLinesTest, NewConnectionSettlesBeforeLaterLinesAreReported) {
  // All three lines arrive in one read. The first starts the settle period and the other two are
  // held in order, even the disconnect of the same connection.
  Feed("con A 0 3\nnot 0003 fe01 01\ndis 0003 0 13\n");
  EXPECT_TRUE(adapter->IsSettlingConnection());
  EXPECT_EQ(adapter->HeldLineCount(), 2u);
  EXPECT_EQ(adapter->ConnectionId("A"), 3);  // requests may already use it
  // Stops one millisecond short to pin down the exact length of the delay. The next millisecond
  // releases the connect and both held lines together.
  clock.AdvanceMillis(LinuxBluetoothAdapter::kConnectSettleMillis - 1);
  EXPECT_THAT(listener->Events(), IsEmpty());
  clock.AdvanceMillis(1);
  EXPECT_THAT(listener->Events(),
              ElementsAre("OnConnect A Status::OK", "OnNotification A fe01 01", "OnDisconnect A Status::OK 19"));
  EXPECT_EQ(adapter->HeldLineCount(), 0u);
}

TEST_F(AdapterLinesTest, ASecondConnectionBehindTheFirstSettlesInTurn) {
  // When A has settled, the held lines are replayed up to the next successful "con": the
  // advertisement goes out, then B starts its own settle period and its notification stays held.
  Feed("con A 0 3\nadv X 00 -1\ncon B 0 4\nnot 0004 fe01 02\n");
  clock.AdvanceMillis(LinuxBluetoothAdapter::kConnectSettleMillis);
  EXPECT_THAT(listener->Events(), ElementsAre("OnConnect A Status::OK", "OnAdvertisement X 00 -1"));
  EXPECT_TRUE(adapter->IsSettlingConnection());
  Feed("adv Y 01 -2\n");  // arrives while B settles: stays behind B's held line
  clock.AdvanceMillis(LinuxBluetoothAdapter::kConnectSettleMillis);
  EXPECT_THAT(listener->Events(),
              ElementsAre("OnConnect A Status::OK", "OnAdvertisement X 00 -1", "OnConnect B Status::OK",
                          "OnNotification B fe01 02", "OnAdvertisement Y 01 -2"));
}

TEST_F(AdapterLinesTest, LineSplitAtEveryByteIsHandledOnce) {
  // Ends with the start of a second line, so the test also shows that an unfinished line is kept
  // and not handled early.
  const std::string text = "adv X 0201 -1\nnot";
  for (char c : text) {
    Feed(std::string(1, c));
    // The text has one line feed, so the check below runs once, right after the byte that
    // completes the first line. The trailing "not" then adds nothing.
    if (c != '\n') continue;
    EXPECT_THAT(listener->Events(), ElementsAre("OnAdvertisement X 0201 -1"));
  }
  EXPECT_EQ(adapter->BufferedBytes(), 3u);  // "not" waits for its end
  // The log quotes the whole line, which shows that the three buffered bytes were joined with this
  // read. Id 9 is unknown, so an error is the expected outcome.
  Feed(" 0009 fe01 00\n");
  EXPECT_TRUE(HasError("Next(not 0009 fe01 00)"));
  EXPECT_EQ(adapter->BufferedBytes(), 0u);
}

TEST_F(AdapterLinesTest, LineLongerThanTheBufferIsDroppedAndTheLinkResyncs) {
  const size_t size = LinuxBluetoothAdapter::kReceiveBufferSize;
  // The longest line that fits: "adv X " + hex + " -1" + "\n" fills the buffer exactly.
  const std::string longest = "adv X " + std::string(size - 10, 'a') + " -1";
  // Six bytes of "adv X ", size - 10 digits, three bytes of " -1" and the line feed add up to the
  // buffer size. With 65536 bytes that is 6 + 65526 + 3 + 1.
  ASSERT_EQ(longest.size() + 1, size);
  // Chunk is the number of bytes passed per call, so the same overlong line is met both in one
  // piece and in parts. In the fourth row the first call fills the buffer exactly without a line
  // end, and the line feed comes with the next call. The last row uses 70000 so that a short line,
  // the long one and the closing one all arrive in a single call larger than the buffer.
  const struct {
    const char* name;
    std::string text;
    size_t chunk;
    bool longestReported;
    bool dropped;
  } cases[] = {
      {"exactly the buffer with its line feed", longest + "\n", size, true, false},
      {"one byte more", "adv X " + std::string(size - 9, 'a') + " -1\n", size, false, true},
      {"one byte more in small pieces", "adv X " + std::string(size - 9, 'a') + " -1\n", 1000, false, true},
      {"full buffer, line feed in the next read", std::string(size, 'x') + "\n", size, false, true},
      {"three buffers long", std::string(3 * size, 'x') + "\n", 4096, false, true},
      {"after a short line in the same read", "adv S 00 -1\n" + std::string(size, 'x') + "\n", 70000, false, true},
  };
  for (const auto& c : cases) {
    Reset();
    log->Clear();
    // The closing line shows where dropping ends. It must be reported whole, so the adapter may
    // discard only up to the line feed of the long line and no further.
    const std::string text = c.text + "adv B 01 -2\n";
    for (size_t i = 0; i < text.size(); i += c.chunk) Feed(text.substr(i, c.chunk));
    const auto& events = listener->Events();
    // Stops here on an empty list, because back() on an empty vector is undefined.
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back(), "OnAdvertisement B 01 -2") << c.name;  // in step again
    // Two events alone aren't enough, since the row with the short line also has two. The first
    // event must start with the long line's own data.
    EXPECT_EQ(events.size() == 2 && events[0].rfind("OnAdvertisement X aaaa", 0) == 0, c.longestReported) << c.name;
    EXPECT_EQ(HasError("line longer than 65536 bytes dropped"), c.dropped) << c.name;
    EXPECT_EQ(adapter->BufferedBytes(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace velto
