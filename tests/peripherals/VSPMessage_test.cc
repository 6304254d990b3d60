/*
 * Checks the bytes that VSPMessage subclasses write when they are built in code rather than
 * parsed, and how request ids are handed out. Serialize comes in two forms, one filling a caller's
 * buffer and returning a Status, the other returning the bytes, and both must agree. A message too
 * long for the length field gives INVALID_PARAM from the first and an empty result from the
 * second. The request id tests share the static counter VSPMessage::sRequestId, so each sets it
 * before relying on it.
 */
#include "peripherals/VSPMessage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Utils.h"
#include "support/CapturingLogger.h"
#include "support/HexBytes.h"

namespace velto {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::ToHex;

TEST(VSPMessageSerialize, Table) {
  // Row example: the update with attribute 5 and value 01 02 has a body of 2 + 1 + 1 + 2 + 2 = 8
  // bytes, so its length is 10, written 0A 00.
  const struct {
    const char* name;
    // Held through the base class, so one loop serves different subclasses.
    std::shared_ptr<VSPMessage> message;
    const char* want;
  } cases[] = {
      {"heartbeat", std::make_shared<HeartbeatVSPMessage>(), "02 00 FD 00"},
      {"deprecated heartbeat", std::make_shared<HeartbeatDeprecatedVSPMessage>(), "02 00 1A 00"},
      {"get", std::make_shared<GetVSPMessage>(0xFE02, 3), "04 00 0C 03 02 FE"},
      {"update", std::make_shared<UpdateVSPMessage>(5, 0, FromHex("01 02"), UpdateVSPMessage::STATE_OK,
                                                    UpdateVSPMessage::REASON_RESPONSE),
       "0A 00 0D 00 05 00 00 02 02 00 01 02"},
      {"update keeps full state and reason bytes",
       std::make_shared<UpdateVSPMessage>(0xC739, 0x81, Bytes{}, static_cast<UpdateVSPMessage::State>(0xFF),
                                          UpdateVSPMessage::REASON_ALL_ATTRIBUTES),
       "08 00 0D 81 39 C7 FF 09 00 00"},
      {"set", std::make_shared<SetVSPMessage>(0xC739, 4, FromHex("61 62")), "08 00 0B 04 39 C7 02 00 61 62"},
      {"set empty value", std::make_shared<SetVSPMessage>(0x0102, 0, Bytes{}), "06 00 0B 00 02 01 00 00"},
      {"app ack", std::make_shared<AppAckVSPMessage>(0xFFFD), "04 00 EA 00 FD FF"},
      {"error link start", std::make_shared<ErrorMessage>(0xFF31), "04 00 01 00 31 FF"},
      {"error relink", std::make_shared<ErrorMessage>(0xFF21), "04 00 01 00 21 FF"},
      {"wifi setup progress", std::make_shared<WifiSetupProgressMessage>(3, 2), "03 00 F7 02 03"},
      {"wifi secret", std::make_shared<WifiSecretMessage>(65011, 0, Bytes{'{', '}'}),
       "08 00 FE 00 F3 FD 02 00 7B 7D"},
      {"setup mode request", std::make_shared<SetupModeMessage>(0x01, 0, "", 0), "04 00 F8 00 01 00"},
      {"setup mode answer",
       std::make_shared<SetupModeMessage>(0x02, 0, "0102030405060708090a0b0c", 0x0807060504030201ull),
       "18 00 F8 00 02 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 01 02 03 04 05 06 07 08"},
      {"linking 21", std::make_shared<LinkingMessage>(VSPMessage::LINKING_SESSION_DATA, 9, FromHex("AA BB")),
       "04 00 15 09 AA BB"},
      {"linking 25", std::make_shared<LinkingMessage>(VSPMessage::LINKING_25, 0, Bytes{}), "02 00 19 00"},
      {"peripheral session data", std::make_shared<PeripheralSessionDataMessage>(9, FromHex("01")),
       "03 00 16 09 01"},
      {"messaging available", std::make_shared<MessagingAvailableMessage>(9), "02 00 18 09"},
      {"ready", std::make_shared<ReadyMessage>(5), "02 00 F9 05"},
      {"ota start answer", std::make_shared<OtaStartMessage>(7, FromHex("F0 00 00 00")), "06 00 FC 07 F0 00 00 00"},
      {"ota write", std::make_shared<OtaWriteMessage>(8, FromHex("00 01 00 00 EE")), "07 00 FB 08 00 01 00 00 EE"},
      {"ota resume", std::make_shared<OtaResumeMessage>(1, Bytes{}), "02 00 FA 01"},
      {"connection error info", std::make_shared<ConnectionErrorInfo>(0, FromHex("01 AB 00")), "05 00 65 00 01 AB 00"},
      {"ota progress info", std::make_shared<OtaProgressInfo>(0, FromHex("00")), "03 00 66 00 00"},
      {"claim info", std::make_shared<ClaimInfo>(0, FromHex("01 AB 01 00")), "06 00 67 00 01 AB 01 00"},
      {"peripheral mode info", std::make_shared<PeripheralModeInfo>(0, FromHex("01 AB 01")), "05 00 68 00 01 AB 01"},
      {"device error info", std::make_shared<DeviceErrorInfo>(7, FromHex("02 0A 0B FF FF FF FF 01 01 00 01 78")),
       "0E 00 69 07 02 0A 0B FF FF FF FF 01 01 00 01 78"},
  };
  for (const auto& c : cases) {
    Bytes out;
    EXPECT_EQ(c.message->Serialize(out), Status::OK) << c.name;
    // Passing the expected text through FromHex and ToHex drops its spaces and capitals, so both
    // sides have the same form.
    EXPECT_EQ(ToHex(out), ToHex(FromHex(c.want))) << c.name;
    EXPECT_EQ(ToHex(c.message->Serialize()), ToHex(out)) << c.name;
  }
}

TEST(VSPMessageSerialize, ReplacesWhateverTheCallerPassed) {
  // Ten bytes for a four-byte message: appending would leave 14 and overwriting in place would
  // leave 10.
  Bytes out = FromHex("FF FF FF FF FF FF FF FF FF FF");
  ASSERT_EQ(HeartbeatVSPMessage().Serialize(out), Status::OK);
  EXPECT_EQ(ToHex(out), "0200fd00");
}

TEST(VSPMessageConstruct, FieldsOfMessagesBuiltForSending) {
  ErrorMessage error(0xFF31);
  EXPECT_EQ(error.GetType(), VSPMessage::ERROR);
  EXPECT_EQ(error.GetRequestId(), 0);
  EXPECT_EQ(error.GetErrorCode(), 0xFF31);
  // The constructor alone already stores the code as two little-endian body bytes; nothing has
  // been serialized yet.
  EXPECT_EQ(ToHex(error.GetAttributeData()), "31ff");

  UpdateVSPMessage update(7, 2, FromHex("AB"), UpdateVSPMessage::STATE_OK, UpdateVSPMessage::REASON_RESPONSE);
  EXPECT_EQ(update.GetAttributeId(), 7);
  EXPECT_EQ(update.GetRequestId(), 2);
  // Only the value comes back here, without attribute, state, reason or value length.
  EXPECT_EQ(ToHex(update.GetAttributeData()), "ab");

  GetVSPMessage get(0xFE02);
  EXPECT_TRUE(get.GetAttributeData().empty());

  SetupModeMessage request(0x01, 0, "", 0);
  // The body is just the flags and the second byte; the empty id and the zero profile version add
  // nothing to it.
  EXPECT_EQ(ToHex(request.GetAttributeData()), "0100");
  EXPECT_EQ(request.GetFlags(), 0x01);
}

// The largest message the 16-bit length holds is sent; one byte more is refused, not wrapped into
// a short length that would split the receiver's stream in the wrong place.
TEST(VSPMessageSerialize, LengthFieldLimit) {
  // Counts type, request id and body. An opaque body can thus take max - 2 bytes. A set also
  // spends 4 on attribute and value length, leaving max - 6, and an update spends 2 more on state
  // and reason, leaving max - 8.
  const size_t max = VSPMessage::kMaxLength;
  const struct {
    const char* name;
    std::shared_ptr<VSPMessage> message;
    bool fits;
  } cases[] = {
      {"opaque at maximum", std::make_shared<OtaWriteMessage>(1, Bytes(max - 2, 0xA5)), true},
      {"opaque one over", std::make_shared<OtaWriteMessage>(1, Bytes(max - 1, 0xA5)), false},
      {"set at maximum", std::make_shared<SetVSPMessage>(1, 0, Bytes(max - 6, 0xA5)), true},
      {"set one over", std::make_shared<SetVSPMessage>(1, 0, Bytes(max - 5, 0xA5)), false},
      {"wifi secret one over", std::make_shared<WifiSecretMessage>(1, 0, Bytes(max - 5, 0xA5)), false},
      {"update at maximum",
       std::make_shared<UpdateVSPMessage>(1, 0, Bytes(max - 8, 0xA5), UpdateVSPMessage::STATE_OK,
                                          UpdateVSPMessage::REASON_NONE),
       true},
      {"update one over",
       std::make_shared<UpdateVSPMessage>(1, 0, Bytes(max - 7, 0xA5), UpdateVSPMessage::STATE_OK,
                                          UpdateVSPMessage::REASON_NONE),
       false},
  };
  for (const auto& c : cases) {
    testing::ScopedCapturingLogger log;
    // Starts non-empty, so the refused rows prove that the buffer is cleared and not merely left
    // alone.
    Bytes out = {1, 2, 3};
    Status status = c.message->Serialize(out);
    if (c.fits) {
      EXPECT_EQ(status, Status::OK) << c.name;
      // The two length bytes come on top of max, since the length doesn't count itself.
      ASSERT_EQ(out.size(), max + 2) << c.name;
      EXPECT_EQ(Utils::LE16(out.data()), max) << c.name;
      EXPECT_EQ(log->Lines().size(), 0u) << c.name;
    } else {
      EXPECT_EQ(status, Status::INVALID_PARAM) << c.name;
      EXPECT_TRUE(out.empty()) << c.name;
      // This second refused call logs as well, which is why the next check expects two lines for
      // the row.
      EXPECT_TRUE(c.message->Serialize().empty()) << c.name;
      ASSERT_EQ(log->Lines().size(), 2u) << c.name;
      EXPECT_EQ(log->Lines()[0].level, Logger::ERROR) << c.name;
      EXPECT_TRUE(log->Contains("does not fit the 16-bit length field")) << c.name;
    }
  }
}

TEST(VSPMessageRequestId, CounterWrapsAfter255) {
  // The counter is static and outlives a single test, so a fixed start is needed to make the ids
  // predictable.
  VSPMessage::sRequestId = 254;
  EXPECT_EQ(VSPMessage::NextRequestId(), 254);
  EXPECT_EQ(VSPMessage::NextRequestId(), 255);
  EXPECT_EQ(VSPMessage::NextRequestId(), 0);
  // The counter holds the next id, not the last one: after handing out 0 it stands at 1.
  EXPECT_EQ(VSPMessage::sRequestId, 1);
}

TEST(VSPMessageRequestId, FirmwareSendersTakeFreshIds) {
  // Starting at the highest id makes the three constructors below cross the wrap, taking 255, 0
  // and 1 in order of declaration.
  VSPMessage::sRequestId = 255;
  OtaStartMessage start;
  OtaWriteMessage write(FromHex("00 00 00 00 AA"));
  OtaResumeMessage resume;
  EXPECT_EQ(start.GetRequestId(), 255);
  EXPECT_EQ(write.GetRequestId(), 0);
  EXPECT_EQ(resume.GetRequestId(), 1);
  EXPECT_EQ(VSPMessage::sRequestId, 2);
  // The id written is the one taken at construction, 255, although the counter has since moved on
  // to 2.
  EXPECT_EQ(ToHex(start.Serialize()), "0200fcff");
  EXPECT_EQ(ToHex(write.Serialize()), "0700fb0000000000aa");
  // Messages that are not firmware commands leave the counter alone.
  HeartbeatVSPMessage heartbeat;
  ErrorMessage error(1);
  EXPECT_EQ(heartbeat.GetRequestId(), 0);
  // Still 2: neither these two constructors nor the Serialize calls above took an id.
  EXPECT_EQ(VSPMessage::sRequestId, 2);
}

}  // namespace
}  // namespace velto
