// Requests from the service to a logged-in hub session: what each one does to the peripherals,
// the product and the updater, and which device errors it reports back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HubSynodEventsFixture.h"

namespace velto {
namespace testing {
namespace {

// Plays the service towards a logged-in session: a request goes in through Public or Private, and
// the fakes record what the session does with it. A test then looks at three places: Take for
// calls on the peripherals, product and updater, Said or sent for messages back to the service,
// and mLog for the reasons. Take empties the journal as it reads, but sent messages and log lines
// pile up until cleared, so loops that reuse one session clear them per row. Answers of the fakes
// have to be set before the request that meets them, and timers and posted work run when the test
// moves the manual clock.
class HubSynodRequests : public HubSynodEventsTest {
 protected:
  // The request id goes in as quoted text, which the handler requires, while error reports carry
  // it back as the number 42. Data is pasted in unchecked and the channel is an int, so callers
  // can also build bad requests such as "0g", 65536 or -1.
  static std::string Write(const std::string& id, int channel, const std::string& data = "0102",
                    const std::string& requestId = "42") {
    return "{\"id\":\"" + id + "\",\"requestId\":\"" + requestId + "\",\"payload\":{\"channelId\":" +
           std::to_string(channel) + ",\"data\":\"" + data + "\"}}";
  }
};

// Every malformed request is logged with the first thing it lacks and has no effect: nothing is
// sent to the service, nothing reaches the peripherals, the product or the updater.
TEST_F(HubSynodRequests, MalformedRequestsAreLoggedAndDropped) {
  // A std::string is needed because the rows join it to literals with +, which two char pointers
  // do not support.
  const std::string d = kDevice;
  // The logged column is a piece of the expected line, not the whole of it. Rows starting with "):
  // " tie the reason to the end of the quoted call.
  const struct {
    const char* name;
    bool isPublic;
    const char* event;
    std::string data;
    const char* logged;
  } cases[] = {
      {"write without id", true, "device:write", "{\"requestId\":\"1\"}", "): no id"},
      {"write to unknown device", true, "device:write", Write("99aa99aa99aa99aa", 5),
       "device 99aa99aa99aa99aa not found"},
      {"write to listed device not yet activated", true, "device:write", Write(kOther, 5),
       "device 8877665544332211 not activated"},
      {"write without request id", true, "device:write", "{\"id\":\"" + d + "\"}", "request id not found"},
      {"write with numeric request id", true, "device:write",
       "{\"id\":\"" + d + "\",\"requestId\":4,\"payload\":{\"channelId\":5,\"data\":\"01\"}}",
       "request id not found"},
      {"write without payload", true, "device:write", "{\"id\":\"" + d + "\",\"requestId\":\"1\"}",
       "): payload not found"},
      {"write without payload data", true, "device:write",
       "{\"id\":\"" + d + "\",\"requestId\":\"1\",\"payload\":{\"channelId\":5}}", "payload data not found"},
      {"write without channel", true, "device:write",
       "{\"id\":\"" + d + "\",\"requestId\":\"1\",\"payload\":{\"data\":\"01\"}}", "payload channel id not found"},
      {"write with channel beyond 16 bits", true, "device:write", Write(d, 65536), "payload channel id not found"},
      {"write with negative channel", true, "device:write", Write(d, -1), "payload channel id not found"},
      {"write with bad hex", true, "device:write", Write(d, 5, "0g"), "payload data is no hex text"},
      {"write with odd hex", true, "device:write", Write(d, 5, "012"), "payload data is no hex text"},
      {"ota without id", true, "device:ota", "{\"packageInfos\":[]}", "): no id given"},
      {"ota without packages", true, "device:ota", "{\"id\":\"" + d + "\"}", "no packageInfos given"},
      {"ota package without url", true, "device:ota", "{\"id\":\"" + d + "\",\"packageInfos\":[{\"packageTypeId\":1}]}",
       "attribute 0 downloadUrl not found"},
      {"ota package without type", true, "device:ota",
       "{\"id\":\"" + d + "\",\"packageInfos\":[{\"downloadUrl\":\"https://u\"}]}",
       "attribute 0 packageTypeId not found"},
      {"ota to listed device not activated", true, "device:ota",
       std::string("{\"id\":\"") + kOther + "\",\"packageInfos\":[{\"downloadUrl\":\"u\",\"packageTypeId\":1}]}",
       "device id 8877665544332211 not found"},
      {"view without device id", true, "device:view", "{\"viewing\":true}", "HandleDeviceView({\"viewing\":true}): no deviceId"},
      {"view of unknown device", true, "device:view", "{\"deviceId\":\"99aa\",\"viewing\":true}", "device 99aa not found"},
      {"view without viewing", true, "device:view", "{\"deviceId\":\"" + d + "\"}", "): no viewing"},
      {"view from unknown session", true, "device:view", "{\"deviceId\":\"" + d + "\",\"viewing\":true}",
       "unable to find session id 1 in map"},
      {"claim without id", true, "device:claim", "{\"claiming\":true}", "): no id"},
      {"claim of unknown device", true, "device:claim", "{\"id\":\"99aa\",\"claiming\":true}", "device 99aa not found"},
      {"claim without claiming", true, "device:claim", "{\"id\":\"" + d + "\"}", "): no claiming"},
      {"mute without id", true, "device:mute", "{\"timeout\":1000}", "HandleDeviceMute({\"timeout\":1000}): no id"},
      {"mute without timeout", true, "device:mute", "{\"id\":\"" + d + "\"}", "): no timeout"},
      {"mute with text timeout", true, "device:mute", "{\"id\":\"" + d + "\",\"timeout\":\"5\"}", "): no timeout"},
      {"mute of unknown device", true, "device:mute", "{\"id\":\"99aa\",\"timeout\":1000}", "device 99aa not found"},
      {"mute of listed device not activated", true, "device:mute",
       std::string("{\"id\":\"") + kOther + "\",\"timeout\":1000}", "device 8877665544332211 not activated"},
      {"command without command", false, "device:command", "{\"args\":{}}", "): no command"},
      {"command with empty command", false, "device:command", "{\"command\":\"\"}", "): no command"},
      {"ota command without args", false, "device:command", "{\"command\":\"CommandName::OTA\"}", "no args given"},
      {"ota command without id", false, "device:command", "{\"command\":\"CommandName::OTA\",\"args\":{\"url\":\"u\"}}",
       "no id given"},
      {"ota command without url", false, "device:command",
       "{\"command\":\"CommandName::OTA\",\"args\":{\"id\":\"" + d + "\"}}", "no url given"},
      {"ota command for unknown device", false, "device:command",
       "{\"command\":\"CommandName::OTA\",\"args\":{\"id\":\"99aa\",\"url\":\"u\"}}", "device id 99aa not found"},
      {"added without association id", false, "device:added", "{\"success\":true}", "): no assId"},
      {"added without success", false, "device:added", "{\"assId\":\"a1\"}", "): no success"},
      {"attribute change without id", false, "attr_change", "{\"attribute\":{\"id\":5}}", "): no id"},
      {"attribute change without attribute", false, "attr_change", "{\"id\":\"" + d + "\"}", "): no attribute"},
      {"attribute change without attribute id", false, "attr_change", "{\"id\":\"" + d + "\",\"attribute\":{}}",
       "): no attribute id"},
      {"unknown public event", true, "device:dance", "{}", "HubSynod::OnPublicMessage(1, 1, device:dance, {}): unhandled public message"},
      {"unknown private event", false, "device:dance", "{}", "HubSynod::OnPrivateMessage(1, device:dance, {}): unhandled private message"},
  };
  // Each row runs against the same session, so a row that changed its state would also affect the
  // rows after it.
  for (const auto& c : cases) {
    // Several rows expect the same text, such as "): no id", so a line left by an earlier row
    // would satisfy a later one.
    mLog->Clear();
    if (c.isPublic) {
      // Session 1 is neither the hub's own (7) nor the joined viewer (3). That is what lets the
      // unknown session row fail at the session lookup, and it keeps the claim rows from being
      // taken for the hub's own echo.
      Public(1, c.event, c.data);
    } else {
      Private(1, c.event, c.data);
    }
    // Runs posted work first. Otherwise an effect deferred to the loop would slip past the two
    // checks for silence below.
    mHub->clock.RunUntilIdle();
    EXPECT_TRUE(mLog->Contains(c.logged)) << c.name;
    // Compares the whole stream, not just device errors. Nothing clears sent inside the loop, so
    // one stray message fails its own row and the rows after it.
    EXPECT_EQ(Synod().sent, Strings{}) << c.name;
    EXPECT_EQ(Take(), Strings{}) << c.name;
  }
}

// These are events that hubs say about their devices, and this session says them too, so hearing
// them from others is normal traffic.
TEST_F(HubSynodRequests, OtherHubsReportsAreIgnored) {
  for (const char* event : {"status_change", "device:state", "device:error", "device:ble_stats"}) {
    Public(1, event, std::string("{\"id\":\"") + kDevice + "\"}");
  }
  // The logger captures from TRACE up and was emptied at the end of Build, so zero lines means
  // that not even a trace of the event is written.
  EXPECT_EQ(mLog->Lines().size(), 0u);
  EXPECT_EQ(Synod().sent, Strings{});
  EXPECT_EQ(Take(), Strings{});
}

// The id and channel choose the path. The served device goes to the peripheral manager, the hub's
// own id on 65534 goes to the product, and the own id on 65533 is refused with INVALID_PARAM
// before either of them is called.
TEST_F(HubSynodRequests, WritePaths) {
  const std::string own = kOwnId;
  // The two results are what the fakes answer, one for the manager and one for the product. The
  // calls and errors columns are the complete expected lists, so an empty one means none at all.
  const struct {
    const char* name;
    std::string id;
    int channel;
    Status peripheralResult;
    Status productResult;
    Strings calls;
    Strings errors;
  } cases[] = {
      {"peripheral write", kDevice, 5, Status::OK, Status::OK, {"Write 1122334455667788 5 0102 42"}, {}},
      {"refused connection stays silent", kDevice, 5, Status::CONNECTION_NOT_ALLOWED, Status::OK,
       {"Write 1122334455667788 5 0102 42"}, {}},
      {"busy device is reported", kDevice, 5, Status::BUSY, Status::OK, {"Write 1122334455667788 5 0102 42"},
       {"{\"event\":\"device:write\",\"id\":\"1122334455667788\",\"status\":\"Status::BUSY\",\"channelId\":5,"
        "\"requestId\":42}"}},
      {"product message to the hub", own, 65534, Status::OK, Status::OK, {"NewVAttributeData acct-1 0102 65534"}, {}},
      {"product refusal is reported", own, 65534, Status::OK, Status::CRYPTO_ERROR,
       {"NewVAttributeData acct-1 0102 65534"},
       {"{\"event\":\"device:write\",\"id\":\"hub-own-1\",\"status\":\"Status::CRYPTO_ERROR\","
        "\"channelId\":65534,\"requestId\":42}"}},
      {"own device on its sending channel", own, 65533, Status::OK, Status::OK, {},
       {"{\"event\":\"device:write\",\"id\":\"hub-own-1\",\"status\":\"Status::INVALID_PARAM\","
        "\"channelId\":65533,\"requestId\":42}"}},
  };
  for (const auto& c : cases) {
    // Said returns everything since the last clear, so without this the BUSY error would show up
    // again in the following rows.
    Synod().sent.clear();
    mLog->Clear();
    // Both answers are set for every row, so a refusal from one row cannot leak into the next.
    mHub->manager->writeStatus = c.peripheralResult;
    mHub->product->newDataStatus = c.productResult;
    Public(1, "device:write", Write(c.id, c.channel));
    EXPECT_EQ(Take(), c.calls) << c.name;
    EXPECT_EQ(Said("device:error"), c.errors) << c.name;
    // The log line and the report go together: CONNECTION_NOT_ALLOWED is expected to leave
    // neither, although the write itself was attempted.
    EXPECT_EQ(mLog->Contains("error writing attribute"), !c.errors.empty()) << c.name;
  }
}

TEST_F(HubSynodRequests, WriteIdIsLowerCasedBeforeTheLookup) {
  std::string upper = kDevice;
  Utils::ToUpper(upper);
  // The data is upper case too and arrives as "abcd": the text is turned into bytes on the way and
  // written out again in lower case.
  Public(1, "device:write", Write(upper, 5, "ABCD"));
  EXPECT_EQ(Take(), (Strings{"Write 1122334455667788 5 abcd 42"}));
}

// Channel 65532 on the hub's own id is a third route beside the product and the peripherals. The
// authenticator's answer is sent as it stands, without a "say" around it, so the test compares
// sent rather than Said.
TEST_F(HubSynodRequests, NegotiationPacketsGoToTheAuthenticatorAndItsAnswerToTheStream) {
  mHub->authenticator->authAnswer = "{\"link\":{\"answer\":1}}";
  Public(1, "device:write", Write(kOwnId, 65532, "a0a1"));
  Strings calls = Take();
  // Stops the test here if there is no call, because calls[0] below would read past the end of the
  // list.
  ASSERT_EQ(calls.size(), 1u);
  // Looks for two pieces of the packet rather than its full text, so other fields may change
  // without breaking the test.
  EXPECT_NE(calls[0].find("HandleAuthPacket {\"id\":\"hub-own-1\""), std::string::npos);
  EXPECT_NE(calls[0].find("\"data\":\"a0a1\""), std::string::npos);
  EXPECT_EQ(Synod().sent, (Strings{"{\"link\":{\"answer\":1}}"}));

  // Makes the next send fail. The same request is repeated, so the sole difference is the link.
  Synod().sendResult = -1;
  Public(1, "device:write", Write(kOwnId, 65532, "a0a1"));
  EXPECT_TRUE(mLog->Contains("HubSynod::HandleDeviceWrite(): error sending auth packet data -1"));
  // A lost negotiation answer is logged with the send result but is not turned into a device
  // error.
  EXPECT_EQ(Said("device:error"), Strings{});
}

// Package type 6 is logged as IMAGE_TYPE_WIFI and passed over. It comes first on purpose: skipping
// it must not end the loop before the second package is started.
TEST_F(HubSynodRequests, OtaStartsOneUpdatePerPackageSkippingWifiImages) {
  Public(1, "device:ota",
                 std::string("{\"id\":\"") + kDevice +
                     "\",\"packageInfos\":[{\"downloadUrl\":\"https://a\",\"packageTypeId\":6},"
                     "{\"downloadUrl\":\"https://b\",\"packageTypeId\":1}]}");
  // No LocalOtaAllowed call appears here, though neither package has a version number: the product
  // is consulted for the hub's own id, not for a peripheral.
  EXPECT_EQ(Take(), (Strings{"PerformUpdate 1122334455667788 https://b"}));
  EXPECT_TRUE(mLog->Contains("ignoring image type IMAGE_TYPE_WIFI"));
}

TEST_F(HubSynodRequests, OwnOtaAsksTheProductWhenAVersionIsGiven) {
  const std::string packages = std::string("{\"id\":\"") + kOwnId + "\",\"packageInfos\":[";
  // 4294967297 is 2^32 + 1. If the version were cut to 32 bits, the product would be asked about
  // version 1 and the journal would show it.
  Public(1, "device:ota", packages + "{\"downloadUrl\":\"u1\",\"packageTypeId\":4,\"versionNumber\":4294967297}]}");
  // Stays false for both requests below. The second is asked about and refused, so u2 never
  // reaches the updater.
  mHub->product->localOtaAllowed = false;
  Public(1, "device:ota", packages + "{\"downloadUrl\":\"u2\",\"packageTypeId\":4,\"versionNumber\":3}]}");
  // Without a version there is nothing to ask the product, so the update starts even though the
  // product would refuse. The journal shows u3 with no question before it.
  Public(1, "device:ota", packages + "{\"downloadUrl\":\"u3\",\"packageTypeId\":4}]}");
  EXPECT_EQ(Take(), (Strings{"LocalOtaAllowed 4 4294967297", "PerformUpdate hub-own-1 u1", "LocalOtaAllowed 4 3",
                             "PerformUpdate hub-own-1 u3"}));
  EXPECT_TRUE(mLog->Contains("not allowed to do local OTA"));
  EXPECT_TRUE(mLog->Contains("missing versionNumber"));
}

TEST_F(HubSynodRequests, UpdatesThatCannotStartAreReported) {
  const std::string request =
      std::string("{\"id\":\"") + kDevice + "\",\"packageInfos\":[{\"downloadUrl\":\"u\",\"packageTypeId\":1}]}";
  // The updater has to be in place before the session is made, and it writes to the journal of
  // this new harness, so it is created inside the callback and not before Build.
  Build(0, [](HubSynodHarness& hub) {
    hub.updater = std::make_shared<RefusingDeviceUpdater>(&hub.journal, Status::DEVICE_NOT_AVAILABLE);
  });
  Public(1, "device:ota", request);
  // The updater's own status is passed on unchanged, under the event of the request that caused
  // it.
  EXPECT_EQ(Said("device:error"),
            (Strings{"{\"event\":\"device:ota\",\"id\":\"1122334455667788\",\"status\":\"Status::DEVICE_NOT_AVAILABLE\"}"}));

  // A hub run without an updater refuses instead of crashing.
  Build(0, [](HubSynodHarness& hub) { hub.updater = nullptr; });
  // Build made a new harness and cleared what was sent, so the earlier DEVICE_NOT_AVAILABLE report
  // is not part of the list below.
  Public(1, "device:ota", request);
  Private(1, "device:command",
                  std::string("{\"command\":\"CommandName::OTA\",\"args\":{\"id\":\"") + kDevice + "\",\"url\":\"u\"}}");
  // The same refusal is reported under the event it came in by. The command form also names the
  // command in extraInfo, and its id is the device from the arguments, not the hub.
  EXPECT_EQ(Said("device:error"),
            (Strings{"{\"event\":\"device:ota\",\"id\":\"1122334455667788\",\"status\":\"Status::NOT_SUPPORTED\"}",
                     "{\"event\":\"device:command\",\"id\":\"1122334455667788\",\"status\":\"Status::NOT_SUPPORTED\","
                     "\"extraInfo\":\"CommandName::OTA\"}"}));
  EXPECT_TRUE(mLog->Contains("no device updater"));
}

// The service names a session number, and the neighbours get the id that joined with it: session 3
// becomes phone-1. A view of the hub's own id goes to the product instead of the manager.
TEST_F(HubSynodRequests, ViewAndClaimChangesReachThePeripheralManager) {
  Public(kViewerSession, "device:view", std::string("{\"deviceId\":\"") + kDevice + "\",\"viewing\":true}");
  Public(kViewerSession, "device:claim", std::string("{\"id\":\"") + kDevice + "\",\"claiming\":true}");
  Public(kViewerSession, "device:view", std::string("{\"deviceId\":\"") + kOwnId + "\",\"viewing\":true}");
  EXPECT_EQ(Take(), (Strings{"View phone-1 1122334455667788 1", "Claim phone-1 1122334455667788 1",
                             "ProductView phone-1 1"}));
  // Changes that succeed at once must not leave anything behind to be replayed.
  EXPECT_TRUE(Session().GetViewQueue().empty());
  EXPECT_TRUE(Session().GetClaimQueue().empty());

  // A claim that comes from this hub's own session is its own echo.
  Public(kOwnSession, "device:claim", std::string("{\"id\":\"") + kDevice + "\",\"claiming\":true}");
  EXPECT_EQ(Take(), Strings{});
  EXPECT_TRUE(mLog->Contains("ignoring self claim"));
}

TEST_F(HubSynodRequests, FailedChangesQueueAndALaterSuccessForgetsThem) {
  // Both calls are made to fail with a general error, which is the case that has to be kept for
  // another try.
  mHub->manager->viewStatus = Status::FAIL;
  mHub->manager->claimStatus = Status::FAIL;
  const std::string view = std::string("{\"deviceId\":\"") + kDevice + "\",\"viewing\":";
  const std::string claim = std::string("{\"id\":\"") + kDevice + "\",\"claiming\":";
  Public(kViewerSession, "device:view", view + "true}");
  Public(kViewerSession, "device:claim", claim + "true}");
  // Checked first because at() throws when the session has no entry.
  ASSERT_EQ(Session().GetViewQueue().count(kViewerSession), 1u);
  ASSERT_EQ(Session().GetViewQueue().at(kViewerSession).size(), 1u);
  // The queue keeps the wanted value, here true, so the later request for false contradicts it.
  EXPECT_TRUE(Session().GetViewQueue().at(kViewerSession).front().value);
  ASSERT_EQ(Session().GetClaimQueue().at(kViewerSession).size(), 1u);
  EXPECT_TRUE(mLog->Contains("unable to change viewing state status=Status::FAIL"));
  EXPECT_TRUE(mLog->Contains("unable to change claiming state status=Status::FAIL"));

  // The direct change wins: an older queued one must not be replayed over it later.
  mHub->manager->viewStatus = Status::OK;
  mHub->manager->claimStatus = Status::OK;
  // Asks for the opposite of what is queued. If the old true stayed in the queue, a replay would
  // undo this newer choice.
  Public(kViewerSession, "device:view", view + "false}");
  Public(kViewerSession, "device:claim", claim + "false}");
  // Accepts a missing entry as well as an empty list, so the test does not fix how the session
  // tidies up its map.
  auto emptyFor = [](const HubSynod::ChangeQueue& queue) {
    auto it = queue.find(kViewerSession);
    return it == queue.end() || it->second.empty();
  };
  EXPECT_TRUE(emptyFor(Session().GetViewQueue()));
  EXPECT_TRUE(emptyFor(Session().GetClaimQueue()));
  // Failed views and claims are queued and logged, but not reported as errors the way failed
  // writes are.
  EXPECT_EQ(Said("device:error"), Strings{});
}

class HubSynodMute : public HubSynodRequests {
 protected:
  // The timeout is text pasted in without quotes, so it arrives as a JSON number. This lets rows
  // use the extremes of 64 bits, where -9223372036854775808 cannot be written as a plain C++
  // literal.
  void Mute(const std::string& id, const std::string& timeout) {
    Public(1, "device:mute", "{\"id\":\"" + id + "\",\"timeout\":" + timeout + "}");
  }
};

// Milliseconds become seconds, halves rounding up: 1499 gives 1 and 1500 gives 2. Negative values
// give 0 and large ones stop at 2147483647. 4294968296000 ms is 2^32 + 1000 seconds, which would
// turn into 1000 if cut to 32 bits. For the largest value, adding 500 before dividing would
// overflow.
TEST_F(HubSynodMute, PeripheralMutesRoundToTheNearestSecondIn64Bits) {
  const struct {
    const char* timeout;
    const char* call;
  } cases[] = {
      {"1499", "Mute 1122334455667788 1"},
      {"1500", "Mute 1122334455667788 2"},
      {"0", "Mute 1122334455667788 0"},
      {"-5000", "Mute 1122334455667788 0"},
      {"-9223372036854775808", "Mute 1122334455667788 0"},
      {"4294968296000", "Mute 1122334455667788 2147483647"},
      {"9223372036854775807", "Mute 1122334455667788 2147483647"},
  };
  for (const auto& c : cases) {
    Mute(kDevice, c.timeout);
    EXPECT_EQ(Take(), Strings{c.call}) << c.timeout;
  }
}

// NOT_FOUND and CONNECTION_NOT_ALLOWED count as ordinary outcomes of a mute, so the service is not
// told. BUSY stands for a failure it should hear about.
TEST_F(HubSynodMute, MuteFailuresAreReportedExceptExpectedOnes) {
  const struct {
    Status result;
    bool reported;
  } cases[] = {{Status::OK, false},
               {Status::NOT_FOUND, false},
               {Status::CONNECTION_NOT_ALLOWED, false},
               {Status::BUSY, true}};
  for (const auto& c : cases) {
    Synod().sent.clear();
    mHub->manager->muteStatus = c.result;
    Mute(kDevice, "2000");
    EXPECT_EQ(Said("device:error").size(), c.reported ? 1u : 0u) << StatusToString(c.result);
  }
  // Works because BUSY is the last row: sent was cleared before it and still holds its message. A
  // new row has to go above it.
  EXPECT_EQ(Said("device:error"),
            (Strings{"{\"event\":\"device:mute\",\"id\":\"1122334455667788\",\"status\":\"Status::BUSY\"}"}));
}

// Uses the same rounding as for peripherals, but the session keeps the time itself. While muted it
// drops updates about its own id and still relays those of the devices it serves.
TEST_F(HubSynodMute, OwnMuteSilencesOwnEventsUntilTheTimerFires) {
  const struct {
    const char* timeout;
    double seconds;
  } cases[] = {{"1499", 1}, {"1500", 2}, {"-1", 0}};
  for (const auto& c : cases) {
    Mute(kOwnId, c.timeout);
    // Holds for -1 as well: a timeout of zero still mutes, and the unmuting is left to the timer.
    ASSERT_TRUE(Session().IsMuted()) << c.timeout;
    Synod().sent.clear();
    // The first update is the hub's own and must vanish, the second is a peripheral's and must
    // pass, so exactly one message is expected.
    Session().OnUpdateVAttribute(kOwnId, 5, {1}, Status::OK);
    Session().OnUpdateVAttribute(kDevice, 5, {2}, Status::OK);
    EXPECT_EQ(Said("encrypted").size(), 1u) << c.timeout;
    if (c.seconds > 0) {
      // Stops one millisecond short, at 999 for the 1499 row and 1999 for the 1500 row, to pin the
      // rounded length from both sides. The zero row must stay out of this branch, since 0 - 1 in
      // unsigned arithmetic is a huge number.
      mHub->clock.AdvanceMillis(static_cast<uint64_t>(c.seconds * 1000) - 1);
      EXPECT_TRUE(Session().IsMuted()) << c.timeout;
      mHub->clock.AdvanceMillis(1);
    } else {
      // A zero timer is already due but fires only when the loop runs.
      mHub->clock.RunUntilIdle();
    }
    EXPECT_FALSE(Session().IsMuted()) << c.timeout;
  }
  EXPECT_TRUE(mLog->Contains("HubSynod::HandleDeviceMute(): mute is for us, for timeout 1499 ms"));
  EXPECT_TRUE(mLog->Contains("HubSynod::HandleMuteTimerFire(): mute timer fired, unmuting ourselves"));
  // None of these mutes was passed to the peripheral manager.
  EXPECT_EQ(Take(), Strings{});
}

// The second mute at 8 s moves the end from 10 s to 13 s. At 12 s the hub must still be muted,
// which fails if the first timer was left running, and at 13 s it must be free.
TEST_F(HubSynodMute, ANewOwnMuteRearmsTheTimer) {
  Mute(kOwnId, "10000");
  mHub->clock.Advance(8);
  Mute(kOwnId, "5000");
  mHub->clock.Advance(4);
  EXPECT_TRUE(Session().IsMuted());
  mHub->clock.Advance(1);
  EXPECT_FALSE(Session().IsMuted());
}

TEST_F(HubSynodRequests, CommandsRunThroughTheExecutorAndFailuresAreReported) {
  std::string seenArgs;
  // Keeps the arguments as text, so the check further down does not depend on the JSON object
  // outliving the handler.
  mHub->executor->RegisterCommand(CommandName::SET_LOG_LEVEL, [&seenArgs](json_object* args) {
    seenArgs = Json::ToString(args);
    return Status::INVALID_PARAM;
  });
  mHub->executor->RegisterCommand(CommandName::LOG_BLE_STATS, [](json_object*) { return Status::OK; });
  Private(1, "device:command", "{\"command\":\"CommandName::SET_LOG_LEVEL\",\"args\":{\"level\":\"LOUD\"}}");
  Private(1, "device:command", "{\"command\":\"CommandName::LOG_BLE_STATS\"}");
  // Nothing is registered for this command, so the executor answers NOT_FOUND and that is reported
  // like a failure of a handler.
  Private(1, "device:command", "{\"command\":\"CommandName::SET_HUB_PERIPHERAL_MODE\"}");
  EXPECT_EQ(seenArgs, "{\"level\":\"LOUD\"}");
  EXPECT_TRUE(mLog->Contains("CommandExecutor::ExecuteCommand(CommandName::LOG_BLE_STATS, ): status=Status::OK"));
  // The command that succeeded has no report. The two failures carry the hub's own id, because
  // these commands are aimed at the hub, and extraInfo tells which command it was.
  EXPECT_EQ(Said("device:error"),
            (Strings{"{\"event\":\"device:command\",\"id\":\"hub-own-1\",\"status\":\"Status::INVALID_PARAM\","
                     "\"extraInfo\":\"CommandName::SET_LOG_LEVEL\"}",
                     "{\"event\":\"device:command\",\"id\":\"hub-own-1\",\"status\":\"Status::NOT_FOUND\","
                     "\"extraInfo\":\"CommandName::SET_HUB_PERIPHERAL_MODE\"}"}));
  EXPECT_TRUE(mLog->Contains("error executing command CommandName::SET_LOG_LEVEL, status=Status::INVALID_PARAM"));
}

TEST_F(HubSynodRequests, OtaCommandStartsAnUpdateForServedOrOwnDevices) {
  // Ends inside the open quote of the id, so each request below supplies the id and the rest.
  const std::string command = "{\"command\":\"CommandName::OTA\",\"args\":{\"id\":\"";
  Private(1, "device:command", command + "1122334455667788\",\"url\":\"u1\"}}");
  // The id is in upper case and still matches hub-own-1. Unlike device:ota, this path starts the
  // hub's own update without asking the product about a version.
  Private(1, "device:command", command + "HUB-OWN-1\",\"url\":\"u2\"}}");
  EXPECT_EQ(Take(), (Strings{"PerformUpdate 1122334455667788 u1", "PerformUpdate hub-own-1 u2"}));
}

TEST_F(HubSynodRequests, ProbeAskesForEveryServedDevice) {
  Private(1, "device:probe", "{}");
  // Listed devices are probed whether or not they are activated, and the hub itself comes last.
  EXPECT_EQ(Take(), (Strings{"Probe 1122334455667788", "Probe 8877665544332211", "Probe hub-own-1"}));
}

TEST_F(HubSynodRequests, AssociationResultGoesToTheProductAndScansToTheService) {
  Private(1, "device:added", "{\"assId\":\"a-1\",\"success\":true}");
  Private(1, "device:added", "{\"assId\":\"a-2\",\"success\":false}");
  EXPECT_EQ(Take(), (Strings{"NewBarcodeScanResult a-1 1", "NewBarcodeScanResult a-2 0"}));

  // The scan request passes even while logged out: the user is waiting for it.
  Synod().Drop();
  // Drops whatever was sent before the link went down, so that the scan request stands alone.
  Synod().sent.clear();
  Session().OnNewBarcodeScan("a-3");
  EXPECT_EQ(Said("device:add"), (Strings{"{\"assId\":\"a-3\"}"}));
  EXPECT_TRUE(mLog->Contains("HubSynod::OnNewBarcodeScan(a-3)"));
}

}  // namespace
}  // namespace testing
}  // namespace velto
