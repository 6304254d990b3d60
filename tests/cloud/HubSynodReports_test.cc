// Reports from a logged-in hub session to the service: peripheral status and data, statistics,
// errors in JSON (consumer hubs) and as info messages (enterprise hubs), product updates,
// messages to other devices, attribute changes, and what never reaches the log.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "HubSynodEventsFixture.h"

namespace velto {
namespace testing {
namespace {

// Calls the session the way the peripheral manager, the updater and the product do, and compares
// what reaches the service. With hub type 0 a report is said as JSON at once, and the exact text
// is checked, so key order counts. With hub type 1 it becomes a binary info message that the
// product prepares, and it leaves as an "encrypted" update on the next turn of the clock. Further
// tests drop the link and welcome the session again to see that updates are held and keep their
// order. The last ones send attribute changes in from the service and search the log for secrets.
class HubSynodReports : public HubSynodEventsTest {};

TEST_F(HubSynodReports, ConnectReportsStatusWithVisibilityAndFlags) {
  // Limited reporting is the default; the service then learns of connections otherwise.
  mHub->session->OnConnect(kDevice, true, -61, 0);
  EXPECT_EQ(Said("status_change"), Strings{});
  // The default suppressed the report above, so this has to be set before the next calls can show
  // anything.
  mHub->configuration->SetConfigValue(ConfigName::PERIPHERAL_LIMITED_STATUS_CHANGE_REPORTING, "0");
  // The flags 0x0B appear twice, as the number 11 and spelled out as dirty, rebooted and
  // connectable. The device counts as visible because Build fed in an advertisement for it.
  Session().OnConnect(kDevice, true, -61, 0x0B);
  // For a disconnect the given -70 and the flags are left out of the report. This device has not
  // advertised, hence visible false.
  Session().OnConnect(kOther, false, -70, 0);
  // Not a served device, so it adds nothing to the list below.
  Session().OnConnect("99aa99aa99aa99aa", true, -70, 0);
  EXPECT_EQ(Said("status_change"),
            (Strings{"{\"id\":\"1122334455667788\",\"status\":{\"connected\":true,\"visible\":true,\"rssi\":-61,"
                     "\"flags\":11,\"dirty\":true,\"rebooted\":true,\"connectable\":false}}",
                     "{\"id\":\"8877665544332211\",\"status\":{\"connected\":false,\"visible\":false}}"}));

  // Only the exact text "1" limits the reports. An empty or odd value counts as off, which differs
  // from a value that was never set.
  const struct {
    const char* value;
    size_t reports;
  } cases[] = {{"1", 0}, {"0", 1}, {"", 1}, {"yes", 1}};
  for (const auto& c : cases) {
    Synod().sent.clear();
    mHub->configuration->SetConfigValue(ConfigName::PERIPHERAL_LIMITED_STATUS_CHANGE_REPORTING, c.value);
    Session().OnConnect(kDevice, true, -61, 0);
    EXPECT_EQ(Said("status_change").size(), c.reports) << c.value;
  }
}

// Attributes 65023 to 65027 stay inside the hub. The rows test both ends and the neighbour on each
// side, so a range that is off by one fails here.
TEST_F(HubSynodReports, AttributeDataIsRelayedOutsideThePrivateRange) {
  const struct {
    const char* name;
    std::string id;
    unsigned attribute;
    Status status;
    bool relayed;
  } cases[] = {
      {"plain attribute", kDevice, 0x0102, Status::OK, true},
      {"below the private range", kDevice, 65022, Status::OK, true},
      {"first private", kDevice, 65023, Status::OK, false},
      {"last private", kDevice, 65027, Status::OK, false},
      {"after the private range", kDevice, 65028, Status::OK, true},
      {"failed read", kDevice, 5, Status::FAIL, false},
      {"device not served", "99aa99aa99aa99aa", 5, Status::OK, false},
  };
  for (const auto& c : cases) {
    Synod().sent.clear();
    Session().OnUpdateVAttribute(c.id, c.attribute, {0xAB, 0x01}, c.status);
    // Stays empty for rows that must not be relayed, so the same comparison covers both outcomes.
    Strings expected;
    if (c.relayed)
      expected.push_back("{\"id\":\"" + c.id + "\",\"payload\":{\"channelId\":" + std::to_string(c.attribute) +
                         ",\"data\":\"ab01\"}}");
    EXPECT_EQ(Said("encrypted"), expected) << c.name;
  }
}

// JSON has no literal for not-a-number, so a missing value is written as the text "NaN" in place
// of a number.
TEST_F(HubSynodReports, BleStatsWriteMissingValuesAsNaNText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Session().OnBLEStats(kDevice, 1000.5, nan, nan);
  Session().OnBLEStats(kDevice, 250, 40.25, 2.5);
  auto said = Said("device:ble_stats");
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0],
            "{\"id\":\"1122334455667788\",\"advert_period_ms\":1000.5,\"connect_time_ms\":\"NaN\","
            "\"connect_time_stddev_ms\":\"NaN\"}");
  // Reads the number back instead of comparing text, so the test does not depend on how 40.25 is
  // printed.
  JsonPtr second = Json::Parse(said[1]);
  ASSERT_TRUE(second);
  json_object* value = nullptr;
  // json-c hands out a borrowed pointer here: value stays valid as long as second does and must
  // not be released.
  ASSERT_TRUE(json_object_object_get_ex(second.get(), "connect_time_ms", &value));
  EXPECT_DOUBLE_EQ(json_object_get_double(value), 40.25);
  Session().OnRSSI(kDevice, -50);
  EXPECT_TRUE(mLog->Contains("HubSynod::onRSSI(1122334455667788, -50)"));
}

TEST_F(HubSynodReports, ConnectionErrorsListReasonsInAscendingOrder) {
  // The reasons are given as 62, 8, 19 and must come out as 8, 19, 62.
  Session().OnConnectionError(kDevice, Status::TIMED_OUT, {{62, 1}, {8, 3}, {19, 2}});
  // With no reasons the key is left out altogether, not sent as an empty list.
  Session().OnConnectionError(kDevice, Status::CONNECTION_FAILED, {});
  // A connection that was not allowed is an expected outcome, so neither this call nor the one for
  // an unserved id is reported.
  Session().OnConnectionError(kDevice, Status::CONNECTION_NOT_ALLOWED, {{8, 1}});
  Session().OnConnectionError("99aa99aa99aa99aa", Status::TIMED_OUT, {{8, 1}});
  EXPECT_EQ(Said("device:error"),
            (Strings{"{\"event\":\"device:connect\",\"id\":\"1122334455667788\",\"status\":\"Status::TIMED_OUT\","
                     "\"reasons\":[{\"reason\":8,\"occurrences\":3},{\"reason\":19,\"occurrences\":2},"
                     "{\"reason\":62,\"occurrences\":1}]}",
                     "{\"event\":\"device:connect\",\"id\":\"1122334455667788\","
                     "\"status\":\"Status::CONNECTION_FAILED\"}"}));
  EXPECT_TRUE(mLog->Contains("HubSynod::OnConnectionError(1122334455667788, Status::TIMED_OUT)"));
}

// Channel 0 and empty texts mean "not given" and their keys are left out. The request id is text
// inside the hub and a number in the report: 9007199254740993 is 2^53 + 1, which a double would
// round to 9007199254740992.
TEST_F(HubSynodReports, DeviceErrorsCarryOnlyTheKeysTheyHaveInOrder) {
  const struct {
    const char* name;
    const char* event;
    Status status;
    unsigned channel;
    const char* requestId;
    const char* extra;
    const char* json;
  } cases[] = {
      {"minimal", "", Status::FAIL, 0, "", "", "{\"id\":\"1122334455667788\",\"status\":\"Status::FAIL\"}"},
      {"request id as a number", "", Status::BUSY, 0, "17", "",
       "{\"id\":\"1122334455667788\",\"status\":\"Status::BUSY\",\"requestId\":17}"},
      {"every key", "device:write", Status::TIMED_OUT, 65534, "9007199254740993", "more",
       "{\"event\":\"device:write\",\"id\":\"1122334455667788\",\"status\":\"Status::TIMED_OUT\",\"channelId\":65534,"
       "\"requestId\":9007199254740993,\"extraInfo\":\"more\"}"},
  };
  for (const auto& c : cases) {
    Synod().sent.clear();
    Session().SendDeviceError(c.event, kDevice, c.status, c.channel, c.requestId, c.extra);
    // Compares the whole text, because the order of the keys is part of what is promised.
    EXPECT_EQ(Said("device:error"), Strings{c.json}) << c.name;
  }

  Synod().sent.clear();
  // The device is not served, so nothing may be sent. The log line is then the one trace of the
  // error.
  Session().SendDeviceError("device:write", "99aa99aa99aa99aa", Status::FAIL, 0, "", "");
  EXPECT_EQ(Synod().sent, Strings{});
  EXPECT_TRUE(mLog->Contains("HubSynod::SendDeviceError(device:write, 99aa99aa99aa99aa, Status::FAIL, 0, ): "
                             "unable to send since device not found"));
}

TEST_F(HubSynodReports, PeripheralAndUpdaterErrorsBecomeDeviceErrors) {
  // A request id marks the error as the answer to a write, so the event is device:write. The next
  // call has no request id and gets no event key.
  Session().OnError(kDevice, Status::TIMED_OUT, 5, "12");
  Session().OnError(kDevice, Status::TIMED_OUT, 6, "");
  // Both private attributes are below the service's notice, and the refused connection after them
  // is expected, so these three calls leave no report.
  Session().OnError(kDevice, Status::TIMED_OUT, 65023, "1");
  Session().OnError(kDevice, Status::TIMED_OUT, 65024, "1");
  Session().OnError(kDevice, Status::CONNECTION_NOT_ALLOWED, 5, "1");
  // Takes no status from the caller; the session reports SECURITY_CHECK_FAIL by itself.
  Session().OnAdvertisingCheckFail(kDevice);
  Session().OnOTAError(kDevice, Status::OTA_DOWNLOAD_FAILED, 0);
  EXPECT_EQ(Said("device:error"),
            (Strings{"{\"event\":\"device:write\",\"id\":\"1122334455667788\",\"status\":\"Status::TIMED_OUT\","
                     "\"channelId\":5,\"requestId\":12}",
                     "{\"id\":\"1122334455667788\",\"status\":\"Status::TIMED_OUT\",\"channelId\":6}",
                     "{\"id\":\"1122334455667788\",\"status\":\"Status::SECURITY_CHECK_FAIL\"}",
                     "{\"event\":\"device:ota\",\"id\":\"1122334455667788\","
                     "\"status\":\"Status::OTA_DOWNLOAD_FAILED\"}"}));
}

TEST_F(HubSynodReports, ProgressClaimsAndPeripheralModeOnConsumerHubs) {
  Session().OnOTAProgress(IDeviceUpdaterDelegate::OTA_PROGRESS, kDevice, 4096, 65536);
  EXPECT_EQ(Said("device:ota_progress"),
            (Strings{"{\"state\":1,\"id\":\"1122334455667788\",\"offset\":4096,\"total\":65536}"}));

  // JSON carries the claim as true or false, so 2 and 1 look alike to the service. An unserved
  // device gives NOT_FOUND and sends nothing.
  EXPECT_EQ(Session().ClaimDevice(kDevice, 2), Status::OK);
  EXPECT_EQ(Session().ClaimDevice(kDevice, 0), Status::OK);
  EXPECT_EQ(Session().ClaimDevice("99aa99aa99aa99aa", 1), Status::NOT_FOUND);
  EXPECT_EQ(Said("device:claim"), (Strings{"{\"id\":\"1122334455667788\",\"claiming\":true}",
                                           "{\"id\":\"1122334455667788\",\"claiming\":false}"}));

  // This hub type has no such message, hence INVALID_PARAM. The next call shows that the device
  // lookup comes first, because an unserved id gives NOT_FOUND here too.
  EXPECT_EQ(Session().SendPeripheralModeChange(kDevice, true), Status::INVALID_PARAM);
  EXPECT_EQ(Session().SendPeripheralModeChange("99aa99aa99aa99aa", true), Status::NOT_FOUND);
  EXPECT_TRUE(mLog->Contains("HubSynod::SendPeripheralModeChange(99aa99aa99aa99aa, true): unable to send peripheral "
                             "mode message since device not found"));
  // Covers the whole test: with this hub type none of the reports went through the product.
  EXPECT_EQ(mHub->product->prepared.size(), 0u);
}

class HubSynodEnterprise : public HubSynodEventsTest {
 protected:
  // Two bytes long, so the expected info messages stay short enough to read: the id is written as
  // 02 0a 0b, its length and then its bytes.
  static constexpr const char* kShortId = "0a0b";

  // Replaces the base SetUp, since the hub type has to be known when the session is built. The
  // second list has a higher sequence number and repeats kDevice while adding the short id.
  void SetUp() override {
    Build(1);
    Private(kOwnSession, "peripheralList",
                    std::string("{\"currentSeq\":2,\"currentTimestamp\":100,\"peripherals\":[{\"id\":\"") + kDevice +
                        "\"},{\"id\":\"" + kShortId + "\"}]}");
    mHub->clock.RunUntilIdle();
    Synod().sent.clear();
    // Build clears the journal and the sent messages but not this list, and TakeInfo relies on
    // finding exactly one entry.
    mHub->product->prepared.clear();
  }

  // The one info message prepared since the last call, as type, request id and data bytes.
  std::string TakeInfo() {
    // An ASSERT cannot be used in a function that returns a value, so the empty case is handled by
    // hand before back() is called.
    EXPECT_EQ(mHub->product->prepared.size(), 1u);
    if (mHub->product->prepared.empty()) return "";
    // Taken by value, because a reference into the list would dangle after the clear below.
    auto message = mHub->product->prepared.back();
    mHub->product->prepared.clear();
    return std::to_string(message->GetType()) + " " + std::to_string(message->GetRequestId()) + " " +
           ToHex(message->GetAttributeData());
  }
};

TEST_F(HubSynodEnterprise, ReportsAreInfoMessagesRelayedAsOwnEncryptedUpdates) {
  Session().SendDeviceError("device:write", kShortId, Status::FAIL, 1, "7", "x");
  // Type 105, request id 7, then the data: id 02 0A 0B, status FAIL as FF FF FF FF, event 01 for
  // device:write, channel 1 as 01 00, and the extra text as length 01 and 78 for "x". Numbers are
  // little-endian, and the request id travels beside the data, not in it.
  EXPECT_EQ(TakeInfo(), "105 7 " + ToHex(FromHex("02 0A 0B FF FF FF FF 01 01 00 01 78")));
  EXPECT_EQ(Synod().sent, Strings{});  // leaves on the next loop turn
  // Preparing happens at once but sending is posted, so the relayed frame appears only after this.
  mHub->clock.RunUntilIdle();
  // The fake product's "encrypted" frame is 01 02.
  EXPECT_EQ(Said("encrypted"), (Strings{"{\"id\":\"hub-own-1\",\"payload\":{\"channelId\":65533,\"data\":\"0102\"}}"}));
  EXPECT_EQ(Said("device:error"), Strings{});

  // Each row makes one report and expects one message. Offset 0x100 is written as 00010000. The
  // claim value 0x0102 keeps both bytes as 0201, where JSON reports reduce it to true. The reasons
  // 19 and 8 are given in reverse and come out ascending.
  const struct {
    const char* name;
    std::function<void()> report;
    std::string info;
  } cases[] = {
      {"event codes", [&] { Session().SendDeviceError("", kShortId, Status::BUSY, 0, "", ""); },
       "105 0 020a0b1400000005000000"},
      {"command event with extra info",
       [&] { Session().SendDeviceError("device:command", kShortId, Status::NOT_FOUND, 0, "", "ab"); },
       "105 0 020a0b0100000003000002" + ToHex({'a', 'b'})},
      {"connection error", [&] { Session().OnConnectionError(kShortId, Status::TIMED_OUT, {{19, 2}, {8, 3}}); },
       "101 0 020a0b02" "0800000003000000" "1300000002000000"},
      {"progress", [&] { Session().OnOTAProgress(2, kShortId, 0x100, 0x10000); }, "102 0 020a0b020001000000000100"},
      {"claim", [&] { EXPECT_EQ(Session().ClaimDevice(kShortId, 0x0102), Status::OK); }, "103 0 020a0b0201"},
      {"peripheral mode", [&] { EXPECT_EQ(Session().SendPeripheralModeChange(kShortId, true), Status::OK); },
       "104 0 020a0b01"},
  };
  for (const auto& c : cases) {
    c.report();
    // Also empties the list, so the next row again finds a single message.
    EXPECT_EQ(TakeInfo(), c.info) << c.name;
  }
  // Lets the posted messages leave before checking that none of them took the JSON form.
  mHub->clock.RunUntilIdle();
  EXPECT_EQ(Said("device:error"), Strings{});
  EXPECT_EQ(Said("device:ota_progress"), Strings{});
  EXPECT_EQ(Said("device:claim"), Strings{});
}

TEST_F(HubSynodEnterprise, UnknownEventsMapToZeroAndPreparationFailuresAreLogged) {
  Session().SendDeviceError("device:dance", kShortId, Status::FAIL, 0, "", "");
  // An event without a code is still reported. Its code is 0, the byte after the four status
  // bytes.
  EXPECT_EQ(TakeInfo(), "105 0 020a0bffffffff00000000");
  EXPECT_TRUE(mLog->Contains("HubSynod::SendDeviceError(device:dance, 0a0b, Status::FAIL, 0, ): unhandled event mapping"));
  // Sends off the message just prepared and forgets it, so the check for silence below concerns
  // the failures alone.
  mHub->clock.RunUntilIdle();
  Synod().sent.clear();

  mHub->product->prepareStatus = Status::CRYPTO_ERROR;
  // This method has no result to hand back, so the failure shows in the log. The two calls after
  // it also return the product's status to their caller.
  Session().SendDeviceError("device:write", kShortId, Status::FAIL, 0, "", "");
  EXPECT_EQ(Session().ClaimDevice(kShortId, 1), Status::CRYPTO_ERROR);
  EXPECT_EQ(Session().SendPeripheralModeChange(kShortId, false), Status::CRYPTO_ERROR);
  mHub->clock.RunUntilIdle();
  EXPECT_EQ(Synod().sent, Strings{});
  EXPECT_TRUE(mLog->Contains("unable to prepare device error message status=Status::CRYPTO_ERROR"));
  EXPECT_TRUE(mLog->Contains("HubSynod::ClaimDevice(0a0b, 1): unable to prepare claim message status=Status::CRYPTO_ERROR"));
  EXPECT_TRUE(mLog->Contains(
      "HubSynod::SendPeripheralModeChange(0a0b, false): unable to prepare peripheral mode message status=Status::CRYPTO_ERROR"));
}

TEST_F(HubSynodEnterprise, DeviceIdsThatAreNoHexAreRefusedNotTruncated) {
  // Both ids are put on the served list first, so they pass the device lookup and the refusal
  // comes from turning them into bytes: "abc" has an odd number of digits and "zz" is no hex at
  // all.
  Private(kOwnSession, "peripheralList",
                  "{\"currentSeq\":3,\"currentTimestamp\":100,\"peripherals\":[{\"id\":\"abc\"},{\"id\":\"zz\"}]}");
  mHub->product->prepared.clear();
  Session().SendDeviceError("", "abc", Status::FAIL, 0, "", "");
  EXPECT_EQ(Session().ClaimDevice("zz", 1), Status::INVALID_PARAM);
  EXPECT_EQ(mHub->product->prepared.size(), 0u);
  EXPECT_TRUE(mLog->Contains("HubSynod::StartInfo(abc): device id does not fit an info message"));
}

// The updates alternate between channels 65533 (0xFFFD) and 65531 (0xFFFB), so a queue kept per
// channel would show up as a changed order.
TEST_F(HubSynodReports, ProductUpdatesWaitWhileLoggedOutAndLeaveInOrderAfterWelcome) {
  Synod().Drop();
  Session().OnVAttributeUpdate({0x01}, 0xFFFD);
  Session().OnVAttributeUpdate({0x02}, 0xFFFB);
  Session().OnVAttributeUpdate({0x03}, 0xFFFD);
  // Updates are posted to the loop, so they are counted as waiting only once it has run.
  mHub->clock.RunUntilIdle();
  EXPECT_EQ(Session().GetWaitingUpdateCount(), 3u);
  EXPECT_EQ(Said("encrypted"), Strings{});
  EXPECT_TRUE(mLog->Contains("HubSynod::OnVAttributeUpdate(): not logged into synod at the moment, adding to waiting "
                             "queue of size 2"));

  // Starts the record at the log-in, because the order of entries from here on is what is being
  // tested.
  mHub->journal.clear();
  // The new log-in gets a different session number, 8, and the held updates must survive that
  // change.
  Synod().Welcome(kOwnSession + 1);
  mHub->clock.RunUntilIdle();
  EXPECT_EQ(Session().GetWaitingUpdateCount(), 0u);
  // The held updates go out before the product hears of the log-in and produces new ones.
  std::vector<std::string> order;
  // Keeps the encrypted messages and the log-in call and cuts them to eight characters. That is
  // enough to see which came first; the contents are compared separately below.
  for (const auto& entry : mHub->journal)
    if (entry.find("encrypted") != std::string::npos || entry.find("LoggedIntoSynod") == 0) order.push_back(entry.substr(0, 8));
  EXPECT_EQ(order, (Strings{"sent {\"s", "sent {\"s", "sent {\"s", "LoggedIn"}));
  EXPECT_EQ(Said("encrypted"),
            (Strings{"{\"id\":\"hub-own-1\",\"payload\":{\"channelId\":65533,\"data\":\"01\"}}",
                     "{\"id\":\"hub-own-1\",\"payload\":{\"channelId\":65531,\"data\":\"02\"}}",
                     "{\"id\":\"hub-own-1\",\"payload\":{\"channelId\":65533,\"data\":\"03\"}}"}));
}

// The session is still logged in when the update is handed over, but not when the loop gets to it.
// The link has to be checked at the moment of sending, or this update would be lost.
TEST_F(HubSynodReports, AnUpdatePostedBeforeTheLinkDroppedWaitsForTheNextLogIn) {
  Session().OnVAttributeUpdate({0x0A}, 0xFFFD);
  Synod().Drop();
  mHub->clock.RunUntilIdle();
  EXPECT_EQ(Said("encrypted"), Strings{});
  EXPECT_EQ(Session().GetWaitingUpdateCount(), 1u);

  Synod().Welcome(kOwnSession + 1);
  mHub->clock.RunUntilIdle();
  EXPECT_EQ(Said("encrypted"), (Strings{"{\"id\":\"hub-own-1\",\"payload\":{\"channelId\":65533,\"data\":\"0a\"}}"}));
}

// A device may be present in several sessions. Sessions 11 and 12 belong to the addressed device
// and 13 to a phone, so two whispers are expected and none for 13.
TEST_F(HubSynodReports, MessagesToADeviceGoToEachOfItsSessions) {
  Synod().Join(11, kOther);
  Synod().Join(12, kOther);
  Synod().Join(13, "phone-1");
  EXPECT_EQ(Session().SendMessageToDevice(kOther, "wifi:payload", "{\"a\":[1,2]}"), 0);
  // The data is placed in the message as a JSON object, not as quoted text, so it has to parse
  // before anything is sent.
  EXPECT_EQ(Synod().sent,
            (Strings{"{\"whisper\":{\"sessionId\":11,\"event\":\"wifi:payload\",\"data\":{\"a\":[1,2]}}}",
                     "{\"whisper\":{\"sessionId\":12,\"event\":\"wifi:payload\",\"data\":{\"a\":[1,2]}}}"}));

  // The results tell the cases apart: 1 for a device that is not served, NOT_ALLOWED for a served
  // one with no session joined, and -1 when the data does not parse or the send fails.
  EXPECT_EQ(Session().SendMessageToDevice("99aa99aa99aa99aa", "e", "{}"), 1);
  EXPECT_EQ(Session().SendMessageToDevice(kDevice, "e", "{}"), static_cast<int>(Status::NOT_ALLOWED));
  EXPECT_TRUE(mLog->Contains("unable to send message since device isn't online at the moment"));
  EXPECT_EQ(Session().SendMessageToDevice(kOther, "e", "{not json"), -1);
  Synod().sendResult = -1;
  EXPECT_EQ(Session().SendMessageToDevice(kOther, "e", "{}"), -1);
}

// Writes down each call as one line of text. The test keeps its own shared pointer, so it can read
// the calls after the session has been given the handler.
class RecordingChangeHandler : public IAttributeChangeHandler {
 public:
  void AttributeChanged(const std::string& id, unsigned attribute, const std::vector<unsigned char>& data) override {
    calls.push_back(id + " " + std::to_string(attribute) + " " + Utils::Data2Hex(data));
  }
  std::vector<std::string> calls;
};

TEST_F(HubSynodReports, AttributeChangesSetSecretsOrReachTheirHandler) {
  auto handler = std::make_shared<RecordingChangeHandler>();
  EXPECT_EQ(Session().RegisterAttributeChangeHandler(65009, handler), Status::OK);
  // An attribute has one handler at a time. Registering again is refused even with the same
  // object.
  EXPECT_EQ(Session().RegisterAttributeChangeHandler(65009, handler), Status::ALREADY);
  EXPECT_TRUE(mLog->Contains("HubSynod::RegisterAttributeChangeHandler(65009): handler already registered"));

  auto change = [&](const std::string& id, int attribute, const std::string& data) {
    Private(1, "attr_change",
                    "{\"id\":\"" + id + "\",\"attribute\":{\"id\":" + std::to_string(attribute) + ",\"data\":\"" +
                        data + "\"}}");
  };
  change(kDevice, 65017, "a1b2c3d4e5f60718");
  // 0x0f is 15 and reaches the manager as 900, which is 15 times 60, next to an empty secret.
  // Attribute 65017 above does the reverse: it sets the secret and leaves the number at 0.
  change(kDevice, 65016, "0f");
  change(kDevice, 65016, "");
  // Text that is not hex must not reach the manager, just like the empty value before it.
  change(kDevice, 65016, "zz");
  change("99aa99aa99aa99aa", 65017, "a1b2c3d4e5f60718");  // another session's device
  change(kDevice, 65009, "c0ffee");
  change(kDevice, 65010, "c0ffee");                       // no handler
  // Seven changes lead to two calls: the empty, malformed, foreign and handler-bound ones are
  // absent.
  EXPECT_EQ(Take(), (Strings{"Secret 1122334455667788 a1b2c3d4e5f60718 0 0",
                                           "Secret 1122334455667788  900 0"}));
  EXPECT_EQ(handler->calls, (Strings{"1122334455667788 65009 c0ffee"}));
  EXPECT_TRUE(mLog->Contains("ignoring attribute 65016 for device 1122334455667788 since it's empty"));
  // The data is masked with one asterisk per character, 16 for the 16 hex digits.
  EXPECT_TRUE(mLog->Contains("HubSynod::HandleAttributeChange(): device 1122334455667788 has update for attribute "
                             "65017, data ****************"));

  // Returns 0 when a handler was removed and 1 when there was none. The change sent afterwards
  // must not reach the old handler.
  EXPECT_EQ(Session().UnRegisterAttributeChangeHandler(65009), 0);
  EXPECT_EQ(Session().UnRegisterAttributeChangeHandler(65009), 1);
  change(kDevice, 65009, "c0ffee");
  EXPECT_EQ(handler->calls.size(), 1u);
}

// Advertising secrets and tokens reach no log line, whichever handler quotes the request.
TEST_F(HubSynodReports, SecretsNeverReachTheLog) {
  const std::string secret = "5ec7e75ec7e75ec7";
  const std::string token = "t0k3n-value";
  // The attribute id is missing, so the handler cannot know that the data is a secret, yet it
  // quotes the request. Masking therefore cannot depend on the id.
  Private(1, "attr_change", "{\"id\":\"" + std::string(kDevice) + "\",\"attribute\":{\"data\":\"" + secret + "\"}}");
  // Fails earlier, for want of a device id, and so quotes the request from another place. The
  // request after it is complete and goes through the normal path.
  Private(1, "attr_change", "{\"attribute\":{\"id\":65017,\"data\":\"" + secret + "\"}}");
  Private(1, "attr_change",
                  "{\"id\":\"" + std::string(kDevice) + "\",\"attribute\":{\"id\":65017,\"data\":\"" + secret + "\"}}");
  // The token takes three routes into the log: an unhandled event, a write without a request id,
  // and a message to an unserved device.
  Private(1, "device:dance", "{\"accessToken\":\"" + token + "\"}");
  Public(1, "device:write", "{\"id\":\"" + std::string(kDevice) + "\",\"accessToken\":\"" + token + "\"}");
  Session().SendMessageToDevice("99aa99aa99aa99aa", "e", "{\"password\":\"" + token + "\"}");
  // Without any lines the loop below would pass without having checked anything.
  ASSERT_FALSE(mLog->Lines().empty());
  for (const auto& line : mLog->Lines()) {
    EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(token), std::string::npos) << line.text;
  }
  // The request stays readable apart from the value, which is replaced by asterisks of the same
  // length.
  EXPECT_TRUE(mLog->Contains("HubSynod::HandleAttributeChange({\"id\":\"1122334455667788\",\"attribute\":{\"data\":\"" +
                             std::string(secret.size(), '*') + "\"}}): no attribute id"));
}

}  // namespace
}  // namespace testing
}  // namespace velto
