#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/HubSynod.h"
#include "core/CommandExecutor.h"
#include "core/Json.h"
#include "support/CapturingLogger.h"
#include "support/HubSynodFakes.h"

// The hub session's life: start and stop with the network, the start timer, log-in
// bookkeeping, server errors, account changes. Device map, lists and checks: HubSynodDevices_test.
namespace velto {
namespace {

using testing::Entries;
using testing::HubSynodHarness;
using Journal = std::vector<std::string>;

// The hub's own device sits in the same device map as the served ones. Several journal
// expectations below spell this id out as hub-own-1.
constexpr const char* kOwn = HubSynodHarness::kOwnId;

TEST(HubSynodLife, StartOpensWithNetworkAndStopCloses) {
  testing::ScopedCapturingLogger log;
  HubSynodHarness h;
  h.Make();
  EXPECT_TRUE(h.session->IsStopped());
  EXPECT_EQ(h.synod->hubType_, 0);

  EXPECT_EQ(h.session->Start(), 0);
  EXPECT_FALSE(h.session->IsStopped());
  EXPECT_TRUE(h.session->IsOpened());
  EXPECT_EQ(h.synod->openCount, 1);
  // The session answers its own connection probes; the hub-wide registry never holds one
  // session's handler, which another account's session would then replace or remove.
  EXPECT_FALSE(h.executor->IsRegistered(CommandName::PROBE_CONNECTION));

  EXPECT_EQ(h.session->Start(), 0);
  EXPECT_EQ(h.synod->openCount, 1);
  EXPECT_TRUE(log->Contains("HubSynod::Start(): for account Account(accountId=acct-1"));
  EXPECT_TRUE(log->Contains(", already started..."));

  h.session->Stop();
  EXPECT_TRUE(h.session->IsStopped());
  EXPECT_FALSE(h.session->IsOpened());
  EXPECT_EQ(h.synod->closeCount, 1);
  EXPECT_FALSE(h.executor->IsRegistered(CommandName::PROBE_CONNECTION));
  // A stopped session reports nothing about the stream any more.
  h.clock.Advance(10);
  EXPECT_TRUE(Entries(h.journal, "SituationStarted").empty());

  h.session->Stop();
  EXPECT_TRUE(log->Contains("HubSynod::Stop(): for account Account(accountId=acct-1"));
  EXPECT_TRUE(log->Contains(", already stopped..."));
  // The token never shows in the account's printed form.
  EXPECT_FALSE(log->Contains("token\""));
}

// Start succeeds without a network: the session counts as started but unopened, and its start
// timer runs all the same. The stream is opened later by the connectivity callback, without a
// second Start.
TEST(HubSynodLife, StartWithoutNetworkWaitsAndTellsTheProductWhenTooLong) {
  testing::ScopedCapturingLogger log;
  HubSynodHarness h;
  h.connectivity->connected = false;
  h.Make();
  EXPECT_EQ(h.session->Start(), 0);
  EXPECT_EQ(h.synod->openCount, 0);
  EXPECT_TRUE(log->Contains("HubSynod::Start(): device not connected waiting to start..."));

  // The default limit is one second.
  h.clock.AdvanceMillis(999);
  // The short prefix matches both SituationStarted and SituationEnded. At 999 ms neither may be
  // there; one more millisecond reaches the limit and the timer fires.
  EXPECT_TRUE(Entries(h.journal, "Situation").empty());
  h.clock.AdvanceMillis(1);
  EXPECT_EQ(Entries(h.journal, "Situation"), Journal{"SituationStarted 0"});
  EXPECT_TRUE(log->Contains("HubSynod::HandleStartTimerFire(): not happily talking to synod within the configured "
                            "time of 1 seconds"));

  h.session->OnConnectivityChange(true);
  EXPECT_EQ(h.synod->openCount, 1);
  EXPECT_TRUE(h.session->IsOpened());
  h.session->OnConnectivityChange(true);  // already open: nothing more
  EXPECT_EQ(h.synod->openCount, 1);
  // Opening the stream does not end the reported situation; the server's hello does. The journal
  // was not cleared, so both entries show up in order.
  h.synod->Hello();
  EXPECT_EQ(Entries(h.journal, "Situation"), (Journal{"SituationStarted 0", "SituationEnded 0"}));

  // Losing the network closes the stream once. Repeating the same state changes nothing, which the
  // unchanged close counter shows.
  h.session->OnConnectivityChange(false);
  EXPECT_FALSE(h.session->IsOpened());
  EXPECT_EQ(h.synod->closeCount, 1);
  h.session->OnConnectivityChange(false);
  EXPECT_EQ(h.synod->closeCount, 1);

  // A stopped session ignores the network.
  h.session->Stop();
  // The network is back, but a stopped session must wait for Start or an account update; the open
  // counter stays at 1.
  h.session->OnConnectivityChange(true);
  EXPECT_EQ(h.synod->openCount, 1);
}

TEST(HubSynodLife, OpenFailureOnNetworkUpIsLogged) {
  testing::ScopedCapturingLogger log;
  HubSynodHarness h;
  h.connectivity->connected = false;
  h.Make();
  h.session->Start();
  // The failure can be set after Start because Start opened nothing while the network was down.
  // The first open attempt is the one made by the connectivity change.
  h.synod->openResult = -1;
  h.session->OnConnectivityChange(true);
  EXPECT_FALSE(h.session->IsOpened());
  EXPECT_TRUE(log->Contains("HubSynod::OnConnectivityChange(): error starting synod now that network is up -1"));
}

// The limit is read from the configuration as text in seconds: "5" gives a timer of 5000 ms, so
// 4999 ms is the last moment without a report.
TEST(HubSynodLife, StartTimerTakesTheConfiguredLimitAndHelloCancelsIt) {
  HubSynodHarness h;
  h.configuration->SetConfigValue(ConfigName::HUB_SYNOD_START_TIME_LIMIT_SECONDS, "5");
  h.Make();
  h.session->Start();
  h.clock.AdvanceMillis(4999);
  EXPECT_TRUE(Entries(h.journal, "SituationStarted").empty());
  h.synod->Hello();
  h.clock.Advance(10);
  EXPECT_TRUE(Entries(h.journal, "SituationStarted").empty());
  // Hello reports the end of the situation even when no start was reported, so the product has to
  // accept an end without a start.
  EXPECT_EQ(Entries(h.journal, "SituationEnded"), Journal{"SituationEnded 0"});
}

TEST(HubSynodLife, WelcomeReportsTheOwnDeviceThenQueuedUpdatesThenTellsTheProduct) {
  testing::ScopedCapturingLogger log;
  HubSynodHarness h;
  h.Make();
  h.session->Start();
  // Hello alone is not a log-in. Updates made between hello and welcome still have to wait,
  // because the session can't send them until the welcome arrives.
  h.synod->Hello();
  // Product updates while logged out wait, in order.
  h.session->OnVAttributeUpdate({0x01}, 0xfffd);
  h.session->OnVAttributeUpdate({0x02}, 0xfffb);
  h.session->OnVAttributeUpdate({0x03}, 0xfffd);
  EXPECT_EQ(h.session->GetWaitingUpdateCount(), 3u);
  EXPECT_TRUE(h.synod->sent.empty());
  // Hello has already written an entry. Clearing here leaves just what the welcome causes, so that
  // the whole journal can be compared below.
  h.journal.clear();

  // The arguments are session id, sequence number and channel, while the log line further down
  // prints the sequence number first: seq=3, sessionId=42.
  h.synod->Welcome(42, 3, "chan-1");
  h.clock.RunUntilIdle();
  EXPECT_TRUE(h.session->IsLoggedIn());
  EXPECT_EQ(h.session->GetOwnSessionId(), 42);
  EXPECT_EQ(h.session->GetWaitingUpdateCount(), 0u);
  EXPECT_EQ(h.session->GetDevices(), (std::map<std::string, bool>{{kOwn, true}}));
  const std::string own = std::string("{\"id\":\"") + kOwn + "\"";
  // The order is the point: the hub's own status goes first, then the queue in the order it was
  // filled, and the product is told last. Channels go out in decimal and bytes as hex text, so
  // 0xfffd with {0x01} becomes channelId 65533 and data "01", and 0xfffb becomes 65531.
  EXPECT_EQ(h.journal,
            (Journal{"sent {\"say\":{\"event\":\"status_change\",\"data\":" + own +
                         ",\"status\":{\"visible\":true,\"flags\":0,\"dirty\":false,\"rebooted\":false,"
                         "\"connectable\":true}}}}",
                     "sent {\"say\":{\"event\":\"encrypted\",\"data\":" + own +
                         ",\"payload\":{\"channelId\":65533,\"data\":\"01\"}}}}",
                     "sent {\"say\":{\"event\":\"encrypted\",\"data\":" + own +
                         ",\"payload\":{\"channelId\":65531,\"data\":\"02\"}}}}",
                     "sent {\"say\":{\"event\":\"encrypted\",\"data\":" + own +
                         ",\"payload\":{\"channelId\":65533,\"data\":\"03\"}}}}",
                     "LoggedIntoSynod acct-1"}));
  EXPECT_TRUE(log->Contains("HubSynod::OnWelcome(seq=3, sessionId=42, channelId=chan-1)"));
  EXPECT_TRUE(log->Contains("HubSynod::OnWelcome(): just logged into synod sending queued updates 3"));
  EXPECT_TRUE(log->Contains("HubSynod::OnWelcome(): hub running as CONSUMER type"));
}

// The session never gets a welcome, so nothing drains the queue. Of the kMaxWaitingUpdates + 3
// updates, three find it full; each of these logs one error and the count stays at the limit.
TEST(HubSynodLife, WaitingQueueIsBounded) {
  testing::ScopedCapturingLogger log(Logger::ERROR);
  HubSynodHarness h;
  h.Make();
  h.session->Start();
  for (size_t i = 0; i < HubSynod::kMaxWaitingUpdates + 3; ++i) h.session->OnVAttributeUpdate({0x01}, 0xfffd);
  EXPECT_EQ(h.session->GetWaitingUpdateCount(), HubSynod::kMaxWaitingUpdates);
  EXPECT_EQ(log->Count("waiting queue full"), 3u);
}

TEST(HubSynodLife, EnterpriseHubSaysSoAndPassesItsTypeToTheStream) {
  testing::ScopedCapturingLogger log;
  HubSynodHarness h;
  // The type is set before Make because it is handed to the stream while the session is built: the
  // stream already has it before any log-in.
  h.hubType = 1;
  h.Make();
  EXPECT_EQ(h.synod->hubType_, 1);
  h.LogIn();
  EXPECT_TRUE(log->Contains("HubSynod::OnWelcome(): hub running as ENTERPRISE type"));
}

// A served device that joins with a session of its own no longer needs the hub to speak for it, so
// the hub deactivates it. The hub's own join is the exception, since it arrives as part of normal
// operation.
TEST(HubSynodLife, JoinOfAServedDeviceDeactivatesItButNotTheOwnDevice) {
  HubSynodHarness h;
  h.LogIn();
  // The list makes aa01 a served device, and the advertisement then reports it as present. Both
  // come before the clear, so their journal entries don't mix with those of the joins.
  h.Private("peripheralList", "{\"currentSeq\":1,\"currentTimestamp\":100,\"peripherals\":[{\"id\":\"aa01\"}]}");
  h.session->OnAdvertisement("aa01", 0, -50);
  h.journal.clear();

  h.synod->Join(20, kOwn);
  EXPECT_TRUE(h.journal.empty());
  EXPECT_TRUE(h.session->GetDevices().at(kOwn));

  h.synod->Join(21, "aa01");
  // The trailing 0 means off. The device keeps its place in the map with the value false, so a
  // join changes its state without removing it from the served devices.
  EXPECT_EQ(h.journal, Journal{"Activate aa01 0"});
  EXPECT_FALSE(h.session->GetDevices().at("aa01"));
  EXPECT_EQ(h.session->GetSessions(), (std::map<int, std::string>{{20, kOwn}, {21, "aa01"}}));

  // A join for a device the hub does not serve is only recorded.
  h.journal.clear();
  h.synod->Join(22, "phone-1", "mobile");
  EXPECT_TRUE(h.journal.empty());
  EXPECT_EQ(h.session->GetSessions().at(22), "phone-1");
}

TEST(HubSynodLife, LeaveOfAnotherSessionEndsItsViewingAndClaims) {
  testing::ScopedCapturingLogger log;
  HubSynodHarness h;
  h.LogIn(7);
  h.Private("peripheralList", "{\"currentSeq\":1,\"currentTimestamp\":100,\"peripherals\":[{\"id\":\"aa01\"}]}");
  h.synod->Join(30, "phone-1", "mobile");
  h.journal.clear();

  h.synod->Leave(30, "phone-1", "mobile");
  // Viewing and claim end for each device in map order, aa01 before hub-own-1, although phone-1
  // never viewed or claimed anything here. The view of the product itself ends last.
  EXPECT_EQ(h.journal, (Journal{"View phone-1 aa01 0", "Claim phone-1 aa01 0", "View phone-1 hub-own-1 0",
                                "Claim phone-1 hub-own-1 0", "ProductView phone-1 0"}));
  EXPECT_TRUE(h.session->GetSessions().empty());
  EXPECT_TRUE(h.session->IsLoggedIn());

  h.journal.clear();
  // Session 31 never joined, so there is nothing to undo. The leave is logged and otherwise
  // ignored.
  h.synod->Leave(31, "phone-2", "mobile");
  EXPECT_TRUE(h.journal.empty());
  EXPECT_TRUE(log->Contains(
      "HubSynod::OnLeave(sessionId=31, type=mobile, identifier=phone-2): unable to find session id in map"));
}

// Without a grace window (length 0) a lost stream lets go of every device at once.
TEST(HubSynodLife, ConnectionLossForgetsEveryDeviceAndLogsOffOnce) {
  HubSynodHarness h;
  h.hubType = 1;
  h.Make();
  h.session->SetGraceWindowSeconds(0);
  h.LogIn(7);
  h.Private("peripheralList",
            "{\"currentSeq\":1,\"currentTimestamp\":100,\"peripherals\":[{\"id\":\"aa01\"},{\"id\":\"aa02\"}]}");
  h.session->OnAdvertisement("aa01", 0, -50);
  // Something pending and something rejected on the enterprise side.
  h.session->OnAdvertisement("bb01", 0, -60);
  h.Private("access", "{\"currentTimestamp\":1,\"peripherals\":[{\"id\":\"bb01\",\"linkable\":false}]}");
  h.clock.AdvanceMillis(600);
  h.session->OnAdvertisement("bb02", 0, -60);
  h.synod->Join(30, "phone-1", "mobile");
  ASSERT_EQ(h.session->GetAccessRejected().size(), 1u);
  ASSERT_EQ(h.session->GetAccessPending().size(), 1u);
  h.journal.clear();

  h.synod->Drop();
  EXPECT_FALSE(h.session->IsLoggedIn());
  EXPECT_TRUE(h.session->GetDevices().empty());
  EXPECT_TRUE(h.session->GetAccessRejected().empty());
  EXPECT_TRUE(h.session->GetAccessPending().empty());
  // The other sessions ended with the connection; they will never say so themselves.
  EXPECT_TRUE(h.session->GetSessions().empty());
  EXPECT_EQ(h.journal, (Journal{"ResetAllViewingStates", "ResetAllClaimStates", "Activate aa01 0", "Activate aa02 0",
                                "Activate hub-own-1 0", "LoggedOffSynod acct-1"}));
  // The start timer watches for the next log-in.
  h.journal.clear();
  h.clock.Advance(1);
  EXPECT_EQ(h.journal, Journal{"SituationStarted 0"});
}

// Server errors: which ones end the session, which ones end a probe connection.
TEST(HubSynodLife, ServerErrors) {
  const struct {
    const char* name;
    int code;
    bool authenticatorSaysDisconnect;
    const char* body;
    bool stops;
    const char* journal;  // the one peripheral call expected, "" for none
    const char* log;
  } cases[] = {
      {"905 with disconnect", 905, true, "{}", true, "", "HubSynod::OnError(905, bye)"},
      {"906 with disconnect", 906, true, "{}", true, "", "HubSynod::OnError(906, bye)"},
      {"905 without disconnect", 905, false, "{}", false, "", "HubSynod::OnError(905, bye)"},
      {"912 served device", 912, false, "{\"deviceId\":\"AA01\"}", false, "Disconnect aa01",
       "HubSynod::OnError(912, bye): disconnecting from device aa01"},
      {"912 other device", 912, false, "{\"deviceId\":\"cc01\"}", false, "", "HubSynod::OnError(912, bye): device cc01"},
      {"912 without device", 912, false, "{\"x\":1}", false, "",
       "HubSynod::OnError(912, bye): no deviceId, payload {\"x\":1}"},
      {"other code", 500, true, "{}", false, "", "HubSynod::OnError(500, bye)"},
  };
  for (const auto& c : cases) {
    testing::ScopedCapturingLogger log;
    HubSynodHarness h;
    h.LogIn();
    // With aa01 served, the 912 rows can tell a served device from another. The error body spells
    // it AA01 and the expected call names aa01, so ids are matched regardless of case.
    h.Private("peripheralList", "{\"currentSeq\":1,\"currentTimestamp\":100,\"peripherals\":[{\"id\":\"aa01\"}]}");
    h.authenticator->disconnectAfterError = c.authenticatorSaysDisconnect;
    h.journal.clear();

    h.synod->Error(c.code, "bye", c.body);
    // Nothing stops inside the stream's dispatch; the stop comes as a task.
    EXPECT_FALSE(h.session->IsStopped()) << c.name;
    // Runs the posted stop, if there is one. Stopping inside the dispatch would tear down the
    // stream while it is still working on the error message.
    h.clock.RunUntilIdle();
    EXPECT_EQ(h.session->IsStopped(), c.stops) << c.name;
    Journal calls;
    // Keeps the calls that end a probe connection and leaves out other journal entries, so that a
    // row need not list everything a stop or an error writes.
    for (const auto& entry : h.journal)
      if (entry.rfind("Disconnect ", 0) == 0 && entry.rfind("DisconnectAfter", 0) != 0) calls.push_back(entry);
    EXPECT_EQ(calls, std::string(c.journal).empty() ? Journal{} : Journal{c.journal}) << c.name;
    EXPECT_TRUE(log->Contains(c.log)) << c.name;
  }
}

TEST(HubSynodLife, ErrorThatEndsTheStreamDropsWaitingUpdates) {
  testing::ScopedCapturingLogger log;
  HubSynodHarness h;
  h.Make();
  h.session->Start();
  h.authenticator->disconnectAfterError = true;
  h.session->OnVAttributeUpdate({0x01}, 0xfffd);
  h.session->OnVAttributeUpdate({0x02}, 0xfffd);
  // The queue is emptied within this call, before the posted stop runs. No welcome came, so both
  // updates were still waiting, and the log gives their number as 2.
  h.synod->Error(905, "relink");
  EXPECT_EQ(h.session->GetWaitingUpdateCount(), 0u);
  EXPECT_TRUE(log->Contains("HubSynod::OnError(905, relink): have non empty waiting updates to send 2, clearing now"));
  h.clock.RunUntilIdle();
  EXPECT_TRUE(h.session->IsStopped());
}

// The authenticator is asked twice, once when the error arrives and again when the posted task
// runs. The second answer counts, so a task left over from an old account can't stop a session
// that has become usable again.
TEST(HubSynodLife, StopTaskAsksTheAuthenticatorAgain) {
  HubSynodHarness h;
  h.LogIn();
  h.authenticator->disconnectAfterError = true;
  h.synod->Error(905, "relink");
  // A new account arrived meanwhile and the authenticator no longer wants the stream ended.
  h.authenticator->disconnectAfterError = false;
  h.clock.RunUntilIdle();
  EXPECT_FALSE(h.session->IsStopped());
}

// A running stream is kept, and just authenticated again, when channel and host are unchanged and
// there is a token. Any other change closes and reopens it. Without a network neither happens, and
// a stopped session is started by the update.
TEST(HubSynodLife, AccountUpdates) {
  const struct {
    const char* name;
    bool started;
    bool connected;
    const char* token;
    const char* channel;
    const char* host;
    int reauths;
    int reopens;  // Open() calls after the update
    // False in every row: even a session that was stopped without a network ends up started and
    // waits for the connection.
    bool stoppedAfter;
  } cases[] = {
      {"new token only", true, true, "token-2", "chan-1", "synod.example", 1, 0, false},
      {"new channel", true, true, "token-2", "chan-2", "synod.example", 0, 1, false},
      {"new host", true, true, "token-2", "chan-1", "other.example", 0, 1, false},
      {"same channel without token", true, true, "", "chan-1", "synod.example", 0, 1, false},
      {"started, network down", true, false, "token-2", "chan-2", "synod.example", 0, 0, false},
      {"stopped, network up", false, true, "token-2", "chan-1", "synod.example", 0, 1, false},
      {"stopped, network down", false, false, "token-2", "chan-1", "synod.example", 0, 0, false},
  };
  for (const auto& c : cases) {
    testing::ScopedCapturingLogger log;
    HubSynodHarness h;
    h.Make();
    if (c.started) {
      h.session->Start();
      h.synod->Hello();
    }
    // This sets the fake's state without calling OnConnectivityChange, so the session learns of it
    // by asking during the update.
    h.connectivity->connected = c.connected;
    const int opens = h.synod->openCount;
    h.journal.clear();

    h.session->UpdateAccount(HubSynodHarness::MakeAccount(c.token, c.channel, c.host));
    EXPECT_EQ(h.synod->accountUpdates, 1) << c.name;
    EXPECT_EQ(h.session->GetAccount()->GetChannelId(), c.channel) << c.name;
    EXPECT_EQ(h.synod->reauthCount, c.reauths) << c.name;
    EXPECT_EQ(h.synod->openCount - opens, c.reopens) << c.name;
    EXPECT_EQ(h.session->IsStopped(), c.stoppedAfter) << c.name;
    if (c.started && !c.connected) {
      EXPECT_TRUE(log->Contains("HubSynod::UpdateAccount(Account(accountId=acct-1")) << c.name;
    }
    // A row without a token looks for a word that must not occur instead, because every text
    // contains the empty string.
    EXPECT_FALSE(log->Contains(c.token[0] != '\0' ? c.token : "never")) << c.name;
    // A full reconnect re-arms the start timer.
    if (c.reopens == 1 && c.started) {
      // The hello had cancelled the first timer, so this entry can only come from one armed by the
      // reconnect, after the default second.
      h.clock.Advance(1);
      EXPECT_EQ(Entries(h.journal, "SituationStarted"), Journal{"SituationStarted 0"}) << c.name;
    }
  }
}

TEST(HubSynodLife, MessagesAndEchoesAreLoggedWithSecretsMasked) {
  testing::ScopedCapturingLogger log;
  HubSynodHarness h;
  h.LogIn();
  // The test keeps ownership of the body and passes the same object to both calls. The mask has
  // one star per character, six for this value, and the harmless field x stays readable.
  JsonPtr body = Json::Parse("{\"accessToken\":\"abc123\",\"x\":1}");
  h.session->OnMessage("reauth", body.get());
  h.session->OnEcho(body.get());
  EXPECT_TRUE(log->Contains("HubSynod::OnMessage(reauth, {\"accessToken\":\"******\",\"x\":1})"));
  EXPECT_TRUE(log->Contains("HubSynod::OnEcho({\"accessToken\":\"******\",\"x\":1})"));
  EXPECT_FALSE(log->Contains("abc123"));
}

TEST(HubSynodLife, DestroyedWithoutStopLeavesNoDanglingRegistrations) {
  HubSynodHarness h;
  h.LogIn();
  std::weak_ptr<HubSynod> weak = h.session;
  // The listener list is emptied first, so that the expiry check can tell whether the executor, a
  // timer or a posted task still keeps the session alive. Without a Stop, destruction itself has
  // to remove the probe command.
  h.manager->listeners.clear();
  h.session.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(h.executor->IsRegistered(CommandName::PROBE_CONNECTION));
}

}  // namespace
}  // namespace velto
