/*
 * Drives a HubSynod session through fakes and checks how it looks after its devices. Input comes
 * from two sides: service messages through the fake synod, and device events through calls such as
 * OnAdvertisement. Effects are read from the journal, which keeps calls to the fakes in order, and
 * from what the synod was asked to send. Logging in and receiving a list leave entries of their
 * own, so many tests clear the journal before the step they examine. Expected messages are
 * compared as text, so the order of JSON keys matters.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/HubSynod.h"
#include "core/CommandExecutor.h"
#include "core/Json.h"
#include "support/CapturingLogger.h"
#include "support/HubSynodFakes.h"

// The hub session's device side: the service's peripheral list, visibility reports, enterprise
// access checks, the outbound gate and the connection probe.
namespace velto {
namespace {

using testing::Entries;
using testing::HubSynodHarness;
using Journal = std::vector<std::string>;
using Devices = std::map<std::string, bool>;

// The hub's own id. It appears in GetDevices() as visible next to the service's devices, and a new
// list does not remove it.
constexpr const char* kOwn = HubSynodHarness::kOwnId;
constexpr const char* kSecret = "a148faa8d76b100a";

// Wraps entries in a list with a valid header. The entries are pasted in as they are, so a caller
// writes the commas between them. currentTimestamp is fixed at 10000, the time from which the age
// of a device's secret is counted.
std::string List(const std::string& peripherals) {
  return "{\"currentSeq\":5,\"currentTimestamp\":10000,\"peripherals\":[" + peripherals + "]}";
}

// The three entries go from complete to unusable. "AA01" has every setting and is entered in lower
// case; "aa02" has none, which costs it two warnings but not its place in the list; the one
// without an id is left out.
TEST(HubSynodPeripheralList, EntersDevicesAppliesSettingsAndProbesThem) {
  testing::ScopedCapturingLogger log;
  HubSynodHarness h;
  h.LogIn();
  h.synod->Public(1, "peripheralList",
                  List("{\"id\":\"AA01\",\"advertisingInterval\":250,\"advertisingSecretDuration\":15,"
                       "\"advertisingSecret\":\"" +
                       std::string(kSecret) +
                       "\",\"linkedTimestamp\":9000},"
                       "{\"id\":\"aa02\"},{\"name\":\"no id\"}"));
  EXPECT_EQ(h.session->GetDevices(), (Devices{{"aa01", false}, {"aa02", false}, {kOwn, true}}));
  // The secret's duration and age are derived: 15 becomes 900 (times 60), and the age is
  // currentTimestamp minus linkedTimestamp, 10000 - 9000 = 1000. Settings are applied before the
  // probes, and the hub's own id is probed too.
  EXPECT_EQ(h.journal, (Journal{"Interval aa01 250", std::string("Secret aa01 ") + kSecret + " 900 1000",
                                "Probe aa01", "Probe aa02", "Probe hub-own-1"}));
  EXPECT_TRUE(log->Contains("HubSynod::HandlePeripheralList(): no advertisingInterval for entry {\"id\":\"aa02\"}"));
  EXPECT_TRUE(
      log->Contains("HubSynod::HandlePeripheralList(): no advertisingSecretDuration for entry {\"id\":\"aa02\"}"));
  EXPECT_TRUE(log->Contains("HubSynod::HandlePeripheralList(): no id for entry {\"name\":\"no id\"}"));
  EXPECT_TRUE(log->Contains("HubSynod::HandlePeripheralList(): peripheral list index = 0, entry = {\"id\":\"AA01\""));
  // The secret is key material: never in a log line, whatever quotes the entry.
  EXPECT_FALSE(log->Contains(kSecret));
  EXPECT_TRUE(log->Contains("\"advertisingSecret\":\"****************\""));
}

// Each row spoils one of the fields a secret depends on. The session then makes no Secret call at
// all rather than one with a guessed duration or age, and logs which field was at fault.
TEST(HubSynodPeripheralList, MissingSecretFieldsLeaveTheSecretUnset) {
  const struct {
    const char* name;
    const char* entry;
    const char* warning;
  } cases[] = {
      {"no secret", "{\"id\":\"aa01\",\"advertisingSecretDuration\":15,\"linkedTimestamp\":9000}",
       "no advertisingSecret for entry"},
      {"no linked time", "{\"id\":\"aa01\",\"advertisingSecretDuration\":15,\"advertisingSecret\":\"0102\"}",
       "no linkedTimestamp for entry"},
      {"secret not hex", "{\"id\":\"aa01\",\"advertisingSecretDuration\":15,\"advertisingSecret\":\"zz\",\"linkedTimestamp\":1}",
       "advertisingSecret is not hexadecimal"},
  };
  // Logger and session are new for each row, so a warning from one row cannot satisfy the check of
  // the next.
  for (const auto& c : cases) {
    testing::ScopedCapturingLogger log;
    HubSynodHarness h;
    h.LogIn();
    h.Private("peripheralList", List(c.entry));
    EXPECT_TRUE(Entries(h.journal, "Secret").empty()) << c.name;
    EXPECT_TRUE(log->Contains(c.warning)) << c.name;
  }
}

TEST(HubSynodPeripheralList, NewListKeepsStateOfListedDevicesAndLetsGoOfTheOthers) {
  HubSynodHarness h;
  h.LogIn();
  h.Private("peripheralList", List("{\"id\":\"aa01\"},{\"id\":\"aa02\"}"));
  // Being seen makes both devices visible. That is the state which must survive the second list
  // for aa01, and which shows there as true.
  h.session->OnAdvertisement("aa01", 0, -40);
  h.session->OnAdvertisement("aa02", 0, -40);
  h.journal.clear();

  h.Private("peripheralList", List("{\"id\":\"aa01\"}"));
  EXPECT_EQ(h.session->GetDevices(), (Devices{{"aa01", true}, {kOwn, true}}));
  // The order is part of the check: the devices that stay are probed first, then the service is
  // told that aa02 is not visible, and after that aa02 is deactivated.
  EXPECT_EQ(h.journal,
            (Journal{"Probe aa01", "Probe hub-own-1",
                     "sent {\"say\":{\"event\":\"status_change\",\"data\":{\"id\":\"aa02\",\"status\":{\"visible\":"
                     "false}}}}",
                     "Activate aa02 0"}));
}

// A list with a valid header but no "peripherals" counts as an empty list, not as a malformed one.
// aa01 was never seen advertising here, yet it is still reported as not visible and deactivated.
TEST(HubSynodPeripheralList, ListWithoutPeripheralsLetsGoOfEveryDevice) {
  HubSynodHarness h;
  h.LogIn();
  h.Private("peripheralList", List("{\"id\":\"aa01\"}"));
  h.journal.clear();
  h.Private("peripheralList", "{\"currentSeq\":6,\"currentTimestamp\":10001}");
  EXPECT_EQ(h.session->GetDevices(), (Devices{{kOwn, true}}));
  EXPECT_EQ(Entries(h.journal, "Activate"), Journal{"Activate aa01 0"});
  EXPECT_EQ(h.synod->Said("status_change"), Journal{"{\"id\":\"aa01\",\"status\":{\"visible\":false}}"});
}

// The header is checked before anything is applied. Each body carries an empty list, which would
// let go of aa01 if it were used, so the unchanged devices and the empty journal prove the
// refusal.
TEST(HubSynodPeripheralList, ListWithoutItsHeaderIsRefusedAndChangesNothing) {
  const struct {
    const char* name;
    const char* body;
    const char* error;
  } cases[] = {
      {"no currentSeq", "{\"currentTimestamp\":1,\"peripherals\":[]}", "): no currentSeq"},
      {"no currentTimestamp", "{\"currentSeq\":1,\"peripherals\":[]}", "): no currentTimestamp"},
      {"timestamp not a number", "{\"currentSeq\":1,\"currentTimestamp\":\"x\",\"peripherals\":[]}",
       "): no currentTimestamp"},
  };
  for (const auto& c : cases) {
    testing::ScopedCapturingLogger log;
    HubSynodHarness h;
    h.LogIn();
    h.Private("peripheralList", List("{\"id\":\"aa01\"}"));
    h.session->OnAdvertisement("aa01", 0, -40);
    h.journal.clear();
    h.Private("peripheralList", c.body);
    EXPECT_EQ(h.session->GetDevices(), (Devices{{"aa01", true}, {kOwn, true}})) << c.name;
    EXPECT_TRUE(h.journal.empty()) << c.name;
    EXPECT_TRUE(log->Contains(std::string("HubSynod::HandlePeripheralList(") )) << c.name;
    EXPECT_TRUE(log->Contains(c.error)) << c.name;
  }
}

TEST(HubSynodPeripheralList, LongBodiesAreCutInLogLines) {
  testing::ScopedCapturingLogger log;
  HubSynodHarness h;
  h.LogIn();
  std::string padding(300, 'x');
  h.Private("peripheralList", "{\"currentSeq\":1,\"pad\":\"" + padding + "\"}");
  bool found = false;
  for (const auto& line : log->Lines()) {
    const std::string prefix = "HubSynod::HandlePeripheralList(";
    if (line.text.compare(0, prefix.size(), prefix) != 0) continue;
    found = true;
    EXPECT_EQ(line.text.size(), prefix.size() + 100 + std::string("): no currentTimestamp").size());
  }
  // Without this the test would pass when no line has the prefix, since the loop would then
  // compare nothing.
  EXPECT_TRUE(found);
}

TEST(HubSynodVisibility, AdvertisementActivatesOnceAndAvailabilityIsReported) {
  HubSynodHarness h;
  h.LogIn();
  h.Private("peripheralList", List("{\"id\":\"aa01\"}"));
  h.journal.clear();

  // Only the first sighting activates the device. The second, with another signal strength, causes
  // neither a call nor a message.
  h.session->OnAdvertisement("aa01", 0, -40);
  h.session->OnAdvertisement("aa01", 0, -41);
  EXPECT_EQ(h.journal, Journal{"Activate aa01 1"});
  EXPECT_TRUE(h.session->GetDevices().at("aa01"));

  // The flags are echoed in decimal, 0x0b as 11, and also spelled out: connectable follows bit
  // 0x04, which is clear in 0x0b and the only one set in 0x04. An rssi of 0 is left out of the
  // report, and a device that is gone is reported without rssi or flags, whatever was passed in.
  const struct {
    const char* name;
    bool available;
    int rssi;
    int flags;
    const char* said;
  } cases[] = {
      {"all flags", true, -60, 0x0b,
       "{\"id\":\"aa01\",\"status\":{\"visible\":true,\"rssi\":-60,\"flags\":11,\"dirty\":true,\"rebooted\":true,"
       "\"connectable\":false}}"},
      {"no rssi", true, 0, 0x04,
       "{\"id\":\"aa01\",\"status\":{\"visible\":true,\"flags\":4,\"dirty\":false,\"rebooted\":false,"
       "\"connectable\":true}}"},
      {"gone", false, -60, 1, "{\"id\":\"aa01\",\"status\":{\"visible\":false}}"},
  };
  for (const auto& c : cases) {
    h.synod->sent.clear();
    h.session->OnAvailable("aa01", c.available, c.rssi, c.flags);
    EXPECT_EQ(h.synod->Said("status_change"), Journal{c.said}) << c.name;
  }
  // This relies on "gone" being the last row. The journal was not cleared between rows, so its two
  // Activate entries also show that reporting an already active device as available does not
  // activate it again.
  EXPECT_FALSE(h.session->GetDevices().at("aa01"));
  EXPECT_EQ(Entries(h.journal, "Activate"), (Journal{"Activate aa01 1", "Activate aa01 0"}));

  // Devices the session does not serve are none of its business.
  h.journal.clear();
  h.synod->sent.clear();
  h.session->OnAdvertisement("ff01", 0, -40);
  h.session->OnAvailable("ff01", true, -40, 0);
  EXPECT_TRUE(h.journal.empty());
  EXPECT_TRUE(h.synod->sent.empty());
}

// Walks through the three results of SendDeviceMessage: 0 when the event is dropped because the
// session is not logged in, a positive value when it was sent, and -1 when the send failed.
TEST(HubSynodGate, DropsEventsWhileLoggedOutAndReportsFailedSends) {
  testing::ScopedCapturingLogger log;
  HubSynodHarness h;
  h.Make();
  h.session->Start();
  EXPECT_EQ(h.session->SendDeviceMessage("aa01", "status_change", Json::Parse("{\"id\":\"aa01\"}")), 0);
  EXPECT_TRUE(h.synod->sent.empty());
  EXPECT_TRUE(log->Contains("HubSynod::SendDeviceMessage(): we're not logged into synod, not sending event "
                            "status_change, data {\"id\":\"aa01\"} for device aa01"));

  // Hello followed by Welcome completes the login and opens the gate. What the login itself sends
  // is cleared, so that the next check sees the one event alone.
  h.synod->Hello();
  h.synod->Welcome(3);
  h.synod->sent.clear();
  EXPECT_GT(h.session->SendDeviceMessage("aa01", "x", Json::Parse("{\"k\":1}")), 0);
  EXPECT_EQ(h.synod->sent, Journal{"{\"say\":{\"event\":\"x\",\"data\":{\"k\":1}}}"});

  h.synod->sendResult = -1;
  // The failure line quotes the data that was not sent, with the token's value masked.
  EXPECT_EQ(h.session->SendDeviceMessage("aa01", "x", Json::Parse("{\"token\":\"t0k\"}")), -1);
  EXPECT_TRUE(log->Contains("HubSynod::SendDeviceMessage(aa01): unable to send message x:{\"token\":\"***\"} to synod"));
  EXPECT_FALSE(log->Contains("json object not freed"));
}

// Unlike SendDeviceMessage, which drops its event while logged out, a product update is held back:
// it counts as waiting, and nothing goes to the synod.
TEST(HubSynodGate, ProductUpdateQueuedWhenTheLinkDroppedBeforeItWasSent) {
  HubSynodHarness h;
  h.LogIn();
  h.synod->Drop();
  h.session->OnVAttributeUpdate({0x09}, 0xfffd);
  EXPECT_EQ(h.session->GetWaitingUpdateCount(), 1u);
  EXPECT_TRUE(h.synod->sent.empty());
}

class HubSynodAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The harness makes a consumer hub by default, and such a hub sends no access checks, so the
    // type is changed before the login.
    h.hubType = 1;
    h.LogIn();
  }
  std::vector<std::string> AccessChecks() const { return h.synod->Said("access-check"); }
  HubSynodHarness h;
};

// The first unknown device is asked about at once and starts a 500 ms interval. Devices seen
// within it wait and share one request when it ends, so a crowd of new devices does not cause a
// request each.
TEST_F(HubSynodAccess, AsksAtOnceThenBatchesWithinTheInterval) {
  testing::ScopedCapturingLogger log;
  h.session->OnAdvertisement("bb01", 0, -50);
  EXPECT_EQ(AccessChecks(), Journal{"{\"id\":[\"bb01\"]}"});
  EXPECT_TRUE(log->Contains(
      "HubSynod::OnAdvertisement(bb01): running in non CONSUMER mode, asking service aboot device"));

  h.clock.AdvanceMillis(100);
  h.session->OnAdvertisement("bb03", 0, -50);
  h.clock.AdvanceMillis(100);
  h.session->OnAdvertisement("bb02", 0, -50);
  h.session->OnAdvertisement("bb01", 0, -70);  // pending: only its data is updated
  EXPECT_EQ(AccessChecks().size(), 1u);
  EXPECT_EQ(h.session->GetAccessPending().at("bb01").rssi, -70);

  // The clock now stands at 100 + 100 + 299 = 499 ms after the first request, one short of the
  // interval. The next millisecond sends the batch, with the ids sorted although bb03 was seen
  // before bb02; bb01 is not repeated, as its question is already out.
  h.clock.AdvanceMillis(299);
  EXPECT_EQ(AccessChecks().size(), 1u);
  h.clock.AdvanceMillis(1);
  EXPECT_EQ(AccessChecks(), (Journal{"{\"id\":[\"bb01\"]}", "{\"id\":[\"bb02\",\"bb03\"]}"}));

  // After the interval, the next unknown device is asked about at once again.
  h.clock.AdvanceMillis(500);
  h.session->OnAdvertisement("bb04", 0, -50);
  EXPECT_EQ(AccessChecks().back(), "{\"id\":[\"bb04\"]}");
}

TEST(HubSynodAccessConsumer, ConsumerHubsNeverAsk) {
  HubSynodHarness consumer;
  consumer.LogIn();
  consumer.session->OnAdvertisement("bb01", 0, -50);
  EXPECT_TRUE(consumer.synod->Said("access-check").empty());
  EXPECT_TRUE(consumer.session->GetAccessPending().empty());
}

// Nothing is kept as pending either, so the device is not left waiting for the answer to a
// question that was never sent.
TEST_F(HubSynodAccess, OnlyWhenLoggedIn) {
  h.synod->Drop();
  h.session->OnAdvertisement("bb01", 0, -50);
  EXPECT_TRUE(AccessChecks().empty());
  EXPECT_TRUE(h.session->GetAccessPending().empty());
}

TEST_F(HubSynodAccess, LinkableDevicesAreServedAndOthersAreNotAskedAboutAgain) {
  testing::ScopedCapturingLogger log;
  h.session->OnAdvertisement("bb01", 0x02, -50);
  // 600 ms is longer than the 500 ms interval, so each device gets a request of its own and both
  // are pending when the answer arrives.
  h.clock.AdvanceMillis(600);
  h.session->OnAdvertisement("bb02", 0, -55);
  h.clock.AdvanceMillis(600);
  h.journal.clear();

  // The answer mixes four cases: "BB01" matches the pending bb01 despite its case, its settings
  // are applied as from a peripheral list (1 becomes 60, and 5000 - 4000 = 1000), bb02 is turned
  // down, and cc09 is ignored although linkable, because the hub never asked about it.
  h.Private("access",
            "{\"currentTimestamp\":5000,\"peripherals\":[{\"id\":\"BB01\",\"linkable\":true,\"advertisingInterval\":"
            "100,\"advertisingSecretDuration\":1,\"advertisingSecret\":\"0a0b\",\"linkedTimestamp\":4000},"
            "{\"id\":\"bb02\",\"linkable\":false},{\"id\":\"cc09\",\"linkable\":true}]}");
  // bb01 is activated right away, without a further advertisement, since one from it is what led
  // to the question.
  EXPECT_EQ(h.journal, (Journal{"Interval bb01 100", "Secret bb01 0a0b 60 1000", "Activate bb01 1"}));
  EXPECT_TRUE(h.session->GetDevices().at("bb01"));
  EXPECT_EQ(h.session->GetAccessRejected(), std::set<std::string>{"bb02"});
  EXPECT_TRUE(h.session->GetAccessPending().empty());
  EXPECT_TRUE(log->Contains("HubSynod::HandleAccessResponse(): answer from service for device bb01 is true"));
  EXPECT_FALSE(log->Contains("0a0b"));

  h.synod->sent.clear();
  // Moves past the interval, so that the missing request is due to the earlier refusal and not to
  // batching.
  h.clock.AdvanceMillis(600);
  h.session->OnAdvertisement("bb02", 0, -55);
  EXPECT_TRUE(AccessChecks().empty());

  // The product says the device was added after all: it may be asked about again.
  h.session->OnPeripheralListChanged(true, "bb02");
  h.session->OnAdvertisement("bb02", 0, -55);
  EXPECT_EQ(AccessChecks(), Journal{"{\"id\":[\"bb02\"]}"});

  // And removed: no longer served, not asked about.
  h.journal.clear();
  h.session->OnPeripheralListChanged(false, "bb01");
  EXPECT_EQ(h.journal, Journal{"Activate bb01 0"});
  EXPECT_EQ(h.session->GetDevices().count("bb01"), 0u);
  // Removal puts the device among the refused ones, the same set that kept bb02 from being asked
  // about above.
  EXPECT_EQ(h.session->GetAccessRejected().count("bb01"), 1u);
}

// A malformed answer must leave both devices pending and refuse neither. All rows run on one
// session, so each depends on the row before it having changed nothing. In the last row the entry
// for bb01 lacks "linkable", which ends the processing: the well-formed refusal of bb02 behind it
// is not applied.
TEST_F(HubSynodAccess, MalformedAnswers) {
  h.session->OnAdvertisement("bb01", 0, -50);
  h.clock.AdvanceMillis(600);
  h.session->OnAdvertisement("bb02", 0, -50);
  const struct {
    const char* name;
    const char* body;
    const char* log;
  } cases[] = {
      {"no timestamp", "{\"peripherals\":[]}", "HubSynod::HandleAccessResponse({\"peripherals\":[]}): no currentTimestamp"},
      {"no list", "{\"currentTimestamp\":1}", "HubSynod::HandleAccessResponse({\"currentTimestamp\":1}): no peripherals"},
      {"no id", "{\"currentTimestamp\":1,\"peripherals\":[{\"linkable\":true}]}",
       "HubSynod::HandleAccessResponse(): no id for entry {\"linkable\":true}"},
      {"no linkable ends the answer",
       "{\"currentTimestamp\":1,\"peripherals\":[{\"id\":\"bb01\"},{\"id\":\"bb02\",\"linkable\":false}]}",
       "): no linkable"},
  };
  for (const auto& c : cases) {
    testing::ScopedCapturingLogger log;
    h.Private("access", c.body);
    EXPECT_TRUE(log->Contains(c.log)) << c.name;
    EXPECT_EQ(h.session->GetAccessPending().size(), 2u) << c.name;
    EXPECT_TRUE(h.session->GetAccessRejected().empty()) << c.name;
  }
}

class HubSynodProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    h.LogIn();
    h.Private("peripheralList", List("{\"id\":\"aa01\"},{\"id\":\"aa02\"},{\"id\":\"aa03\"}"));
    h.journal.clear();
  }
  Status Probe(const char* arguments) {
    // A null argument stays null, which is how the tests ask for a probe of all devices. The
    // parsed object lives until the call returns, so the session gets a borrowed pointer.
    JsonPtr parsed = arguments != nullptr ? Json::Parse(arguments) : nullptr;
    return h.session->HandleProbeConnection(parsed.get());
  }
  HubSynodHarness h;
};

// The fake turns aa02 down at once with BUSY, so its result is known before the call returns and
// two devices remain, as the log line says. The results are held until the last one is in and then
// sent together, one message per device.
TEST_F(HubSynodProbe, ProbesEveryServedDeviceAndReportsWhenAllAreDone) {
  testing::ScopedCapturingLogger log;
  h.manager->probeConnectionStatus["aa02"] = Status::BUSY;
  EXPECT_EQ(Probe(nullptr), Status::OK);
  EXPECT_EQ(Entries(h.journal, "ProbeConnection"),
            (Journal{"ProbeConnection aa01", "ProbeConnection aa02", "ProbeConnection aa03"}));
  EXPECT_TRUE(h.synod->sent.empty());

  // One probe at a time.
  EXPECT_EQ(Probe(nullptr), Status::NOT_ALLOWED);
  EXPECT_TRUE(log->Contains("currently performing connection probe, remaining devices to process 2"));

  h.session->OnProbeConnection("aa01", Status::OK);
  h.session->OnProbeConnection("ff01", Status::OK);  // not probed: ignored
  // Running the loop until it is idle makes the next check meaningful: the report is being held
  // back, not just queued.
  h.clock.RunUntilIdle();
  EXPECT_TRUE(h.synod->sent.empty());
  h.session->OnProbeConnection("aa03", Status::TIMED_OUT);
  h.clock.RunUntilIdle();
  // Connections are closed for the probes that ended through OnProbeConnection, the timed-out one
  // included. aa02 never got that far, so it has no Disconnect.
  EXPECT_EQ(Entries(h.journal, "Disconnect"), (Journal{"Disconnect aa01", "Disconnect aa03"}));
  EXPECT_EQ(h.synod->Said("device:connection_probe"),
            (Journal{"{\"id\":\"aa01\",\"status\":\"Status::OK\"}", "{\"id\":\"aa02\",\"status\":\"Status::BUSY\"}",
                     "{\"id\":\"aa03\",\"status\":\"Status::TIMED_OUT\"}"}));

  // Finished: a new probe may start.
  EXPECT_EQ(Probe(nullptr), Status::OK);
}

TEST_F(HubSynodProbe, OneNamedDevice) {
  const struct {
    const char* name;
    const char* arguments;
    Status result;
    Journal probed;
  } cases[] = {
      {"served, any case", "{\"device\":\"AA02\"}", Status::OK, {"ProbeConnection aa02"}},
      {"not served", "{\"device\":\"ff01\"}", Status::NOT_FOUND, {}},
      {"the hub itself", "{\"device\":\"hub-own-1\"}", Status::OK, {}},
      {"not a text", "{\"device\":5}", Status::INVALID_PARAM, {}},
      {"null device means all", "{\"device\":null}", Status::OK,
       {"ProbeConnection aa01", "ProbeConnection aa02", "ProbeConnection aa03"}},
  };
  for (const auto& c : cases) {
    h.journal.clear();
    EXPECT_EQ(Probe(c.arguments), c.result) << c.name;
    EXPECT_EQ(Entries(h.journal, "ProbeConnection"), c.probed) << c.name;
    // Ends the row's probe, since an open one would make the next row fail with NOT_ALLOWED. The
    // 16 skips "ProbeConnection " with its space, leaving the id. Probing the hub itself starts
    // nothing and leaves nothing open, so it needs no result here.
    for (const auto& entry : c.probed) h.session->OnProbeConnection(entry.substr(16), Status::OK);
    h.clock.RunUntilIdle();
  }
}

// With every device turned down at once there is no OnProbeConnection to wait for, so the report
// has to come out of the call itself, without the loop being run.
TEST_F(HubSynodProbe, NothingToWaitForReportsAtOnce) {
  for (const char* id : {"aa01", "aa02", "aa03"}) h.manager->probeConnectionStatus[id] = Status::NOT_FOUND;
  EXPECT_EQ(Probe(nullptr), Status::OK);
  EXPECT_EQ(h.synod->Said("device:connection_probe").size(), 3u);
}

// Two accounts share the hub's command registry: a probe from one account's service runs on
// that account's session and devices only, and stopping the other session takes nothing away.
TEST(HubSynodProbeCommand, RunsOnTheSessionItArrivedOnWhateverOtherSessionsDo) {
  HubSynodHarness h;
  h.LogIn();
  h.Private("peripheralList", List("{\"id\":\"aa01\"}"));
  std::shared_ptr<testing::FakeSynod> otherSynod;
  auto otherAuthenticator =
      std::make_shared<testing::FakeHubAuthenticator>(h.loop.base(), h.MakeAccount("token-2", "chan-2"), &h.journal);
  // The second session shares the manager, the executor and the journal with the first but has its
  // own account and synod. Probes of both therefore land in one journal and are told apart by
  // device id, aa01 or bb01. otherSynod is filled through the factory, so it is used only after
  // Start().
  auto other = std::make_shared<HubSynod>(h.manager, h.updater, h.loop.base(), h.connectivity, h.configuration,
                                          h.executor, otherAuthenticator, h.product, 0,
                                          testing::FakeSynod::MakeFactory(&otherSynod));
  other->Start();
  otherSynod->Hello();
  otherSynod->Welcome(8);
  otherSynod->Private(1, "peripheralList", List("{\"id\":\"bb01\"}"));

  h.journal.clear();
  otherSynod->Private(1, "device:command", "{\"command\":\"CommandName::PROBE_CONNECTION\"}");
  EXPECT_EQ(Entries(h.journal, "ProbeConnection"), (Journal{"ProbeConnection bb01"}));
  other->OnProbeConnection("bb01", Status::OK);
  h.clock.RunUntilIdle();
  // The result goes back over the synod that brought the command, and the first account's synod
  // hears nothing of it.
  EXPECT_EQ(otherSynod->Said("device:connection_probe").size(), 1u);
  EXPECT_TRUE(h.synod->Said("device:connection_probe").empty());

  // Both sessions use the same executor, so stopping one must not take the command away from the
  // other. If it did, the probe below would be missing from the journal.
  other->Stop();
  h.journal.clear();
  h.Private("device:command", "{\"command\":\"CommandName::PROBE_CONNECTION\"}");
  EXPECT_EQ(Entries(h.journal, "ProbeConnection"), (Journal{"ProbeConnection aa01"}));
  EXPECT_TRUE(h.synod->Said("device:error").empty());
}

}  // namespace
}  // namespace velto
