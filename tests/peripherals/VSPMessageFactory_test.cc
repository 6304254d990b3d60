/*
 * Checks the message factory byte by byte: what it accepts, what each message class reads from its
 * body, and what it refuses. Good input goes from hex through CreateVSPMessage() to the getters
 * and back through Serialize(), which shows both directions agree. Bad input must give a null
 * message and a log line that names the reason. The tests are mostly tables with one loop over the
 * rows, so a new case is usually a new row, and the row's name appears when a check fails.
 */
#include "peripherals/VSPMessageFactory.h"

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

// Every kind the factory knows, parsed from exact bytes. Rows without |again| serialize back to the
// very same bytes; the others carry bytes the canonical form drops (stray body bytes, trailing
// bytes).
TEST(VSPMessageFactory, ParsesEveryReceivedKind) {
  // A message starts with a two-byte length, low byte first, then type and request id, then the
  // body. The length counts all but itself: in "04 00 01 05 31 FF" it is 4, for type 1, request id
  // 5 and two body bytes, 6 bytes in total.
  const struct {
    const char* name;
    const char* bytes;
    VSPMessage::Type type;
    int requestId;
    // Low byte first in the input, so "39 C7" is 0xC739. Kinds without an attribute report 0.
    int attributeId;
    const char* data;   // GetAttributeData() in hex
    const char* again;  // Serialize() of the parsed message; nullptr: the input itself
  } cases[] = {
      {"error", "04 00 01 05 31 FF", VSPMessage::ERROR, 5, 0, "31ff", nullptr},
      {"set", "08 00 0B 04 39 C7 02 00 61 62", VSPMessage::SET, 4, 0xC739, "6162", nullptr},
      {"set empty value", "06 00 0B 00 02 01 00 00", VSPMessage::SET, 0, 0x0102, "", nullptr},
      {"set with stray body bytes", "0C 00 0B 04 39 C7 02 00 61 62 EE EE EE EE", VSPMessage::SET, 4, 0xC739, "6162",
       "08 00 0B 04 39 C7 02 00 61 62"},
      {"set with trailing bytes", "08 00 0B 04 39 C7 02 00 61 62 00 00 00", VSPMessage::SET, 4, 0xC739, "6162",
       "08 00 0B 04 39 C7 02 00 61 62"},
      {"get", "04 00 0C 03 02 FE", VSPMessage::GET, 3, 0xFE02, "", nullptr},
      {"update", "0A 00 0D 00 05 00 00 02 02 00 01 02", VSPMessage::UPDATE, 0, 5, "0102", nullptr},
      {"linking 21", "04 00 15 09 AA BB", VSPMessage::LINKING_SESSION_DATA, 9, 0, "aabb", nullptr},
      {"linking 23", "03 00 17 0A CC", VSPMessage::LINKING_CONFIRMATION, 10, 0, "cc", nullptr},
      {"linking 25 empty", "02 00 19 00", VSPMessage::LINKING_25, 0, 0, "", nullptr},
      {"media upload response", "14 00 71 06 34 12 03 00 61 62 63 02 01 02 08 07 06 05 04 03 02 01",
       VSPMessage::MEDIA_UPLOAD_RESPONSE, 6, 0, "341203006162630201020807060504030201", nullptr},
      {"app ack", "04 00 EA 00 FD FF", VSPMessage::APP_ACK, 0, 0xFFFD, "", nullptr},
      {"wifi setup progress", "03 00 F7 02 03", VSPMessage::WIFI_SETUP_PROGRESS, 2, 0, "", nullptr},
      {"setup mode answer",
       "18 00 F8 01 02 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 01 02 03 04 05 06 07 08", VSPMessage::SETUP_MODE, 1, 0,
       "02000102030405060708090a0b0c0102030405060708", nullptr},
      {"setup mode request", "04 00 F8 00 01 00", VSPMessage::SETUP_MODE, 0, 0, "0100", nullptr},
      {"ready", "02 00 F9 05", VSPMessage::READY, 5, 0, "", nullptr},
      {"ready with body", "03 00 F9 05 01", VSPMessage::READY, 5, 0, "", "02 00 F9 05"},
      {"ota resume", "06 00 FA 01 00 10 00 00", VSPMessage::OTA_RESUME, 1, 0, "00100000", nullptr},
      {"ota write", "06 00 FB 02 FF FF FF FF", VSPMessage::OTA_WRITE, 2, 0, "ffffffff", nullptr},
      {"ota start", "06 00 FC 03 F0 00 00 00", VSPMessage::OTA_START, 3, 0, "f0000000", nullptr},
      {"heartbeat with request id", "02 00 FD 07", VSPMessage::HEARTBEAT, 7, 0, "", nullptr},
      {"wifi secret", "08 00 FE 00 F3 FD 02 00 7B 7D", VSPMessage::WIFI_SECRET, 0, 65011, "7b7d", nullptr},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so the check for an empty log covers this row's parse alone.
    testing::ScopedCapturingLogger log;
    const Bytes input = FromHex(c.bytes);
    auto message = VSPMessageFactory::CreateVSPMessage(input);
    ASSERT_NE(message, nullptr) << c.name;
    EXPECT_EQ(log->Lines().size(), 0u) << c.name;
    EXPECT_EQ(message->GetType(), c.type) << c.name;
    EXPECT_EQ(message->GetRequestId(), c.requestId) << c.name;
    EXPECT_EQ(message->GetAttributeId(), c.attributeId) << c.name;
    EXPECT_EQ(ToHex(message->GetAttributeData()), c.data) << c.name;

    // Serialising rebuilds the length from what was kept. In the stray bytes row the length is 12,
    // but attribute, value length and value use only 6 of the 10 body bytes, so 08 comes back and
    // the four EE are gone. Bytes after the declared end are dropped in the same way.
    const Bytes again = message->Serialize();
    EXPECT_EQ(ToHex(again), ToHex(c.again ? FromHex(c.again) : input)) << c.name;
    // The canonical form is stable: parsing it gives the same bytes again.
    auto reparsed = VSPMessageFactory::CreateVSPMessage(again);
    ASSERT_NE(reparsed, nullptr) << c.name;
    EXPECT_EQ(ToHex(reparsed->Serialize()), ToHex(again)) << c.name;
  }
}

TEST(VSPMessageFactory, SubclassFields) {
  // After the attribute 05 00 come state 03 and reason 09, then the value length 02 00 and the
  // value. The cast gives null both for a refused message and for one of another class, so the
  // ASSERT covers the two.
  auto update = std::dynamic_pointer_cast<UpdateVSPMessage>(
      VSPMessageFactory::CreateVSPMessage(FromHex("0A 00 0D 00 05 00 03 09 02 00 01 02")));
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->GetState(), 3u);
  EXPECT_EQ(update->GetReason(), UpdateVSPMessage::REASON_ALL_ATTRIBUTES);

  auto error =
      std::dynamic_pointer_cast<ErrorMessage>(VSPMessageFactory::CreateVSPMessage(FromHex("04 00 01 00 31 FF")));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->GetErrorCode(), 0xFF31);

  auto progress = std::dynamic_pointer_cast<WifiSetupProgressMessage>(
      VSPMessageFactory::CreateVSPMessage(FromHex("03 00 F7 00 64")));
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->GetProgress(), 100);

  // The 18 body bytes are the result 34 12, text length 03 00, the text "abc", a one-byte count 02
  // with its two bytes, and an 8-byte value with the low byte first. The text length takes two
  // bytes and the byte count only one.
  auto media = std::dynamic_pointer_cast<MediaUploadResponse>(VSPMessageFactory::CreateVSPMessage(
      FromHex("14 00 71 06 34 12 03 00 61 62 63 02 01 02 08 07 06 05 04 03 02 01")));
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(media->GetResult(), 0x34);  // only the low byte of the 16-bit result
  EXPECT_EQ(media->GetText(), "abc");
  EXPECT_EQ(ToHex(media->GetBytes()), "0102");
  EXPECT_EQ(media->GetValue(), 0x0102030405060708ull);
}

// The first body byte holds flags, the second the layout version. Id and profile version are read
// when the request bit 0x01 is clear, or when it is set and the version is 0, provided more bytes
// follow. Bit 0x04 overrides this: with 0x06 the same 20 bytes are present but the id stays empty
// and the profile version 0.
TEST(VSPMessageFactory, SetupModeDecoding) {
  const std::string id = "0102030405060708090a0b0c";
  // Twelve id bytes, then the profile version with its low byte first, which is why
  // 0807060504030201 reads as 0x0102030405060708.
  const std::string tail = id + "0807060504030201";
  const struct {
    const char* name;
    std::string data;  // body in hex
    int flags;
    int version;
    std::string associationId;
    uint64_t profileVersion;
  } cases[] = {
      {"answer carries id and profile version", "0200" + tail, 0x02, 0, id, 0x0102030405060708ull},
      {"leaving set-up mode ignores what follows", "0600" + tail, 0x06, 0, "", 0},
      // Without the request bit the fields are there too (the other way devices describe them).
      {"request bit clear carries them", "0000" + tail, 0x00, 0, id, 0x0102030405060708ull},
      {"request bit clear, layout version not zero", "0201" + tail, 0x02, 1, id, 0x0102030405060708ull},
      {"request bit clear, no fields at all", "0000", 0x00, 0, "", 0},
      {"answer bit and request bit", "0300" + tail, 0x03, 0, id, 0x0102030405060708ull},
      {"request bit, layout version not zero", "0301" + tail, 0x03, 1, "", 0},
      {"request form", "0100", 0x01, 0, "", 0},
      {"leaving with no more bytes", "0400", 0x04, 0, "", 0},
  };
  for (const auto& c : cases) {
    Bytes input = FromHex(c.data);
    Bytes header(4);
    // Adds the type and request id bytes to the body size: a body of 2 + 20 bytes gives length 24,
    // written as 18 00. The request id in header[3] stays at its initial 0.
    Utils::LE16(static_cast<int>(input.size() + 2), header.data());
    header[2] = 0xF8;
    input.insert(input.begin(), header.begin(), header.end());
    auto message = std::dynamic_pointer_cast<SetupModeMessage>(VSPMessageFactory::CreateVSPMessage(input));
    ASSERT_NE(message, nullptr) << c.name;
    EXPECT_EQ(message->GetFlags(), c.flags) << c.name;
    EXPECT_EQ(message->GetVersion(), c.version) << c.name;
    EXPECT_EQ(message->GetAssociationId(), c.associationId) << c.name;
    EXPECT_EQ(message->GetProfileVersion(), c.profileVersion) << c.name;
    // Holds even for rows whose fields are ignored: the body bytes are kept as received, though
    // the getters report an empty id and 0.
    EXPECT_EQ(ToHex(message->Serialize()), ToHex(input)) << c.name;
  }
}

// A maximal message: L = 0xFFFF, a set whose value fills it.
TEST(VSPMessageFactory, LargestMessage) {
  // Of the 65535 bytes counted by the length, type and request id take 2, the attribute 2 and the
  // value length 2. That leaves 65529, or 0xFFF9, written here as F9 FF.
  Bytes input = FromHex("FF FF 0B 01 02 01 F9 FF");
  // Fills up behind the 8 bytes above. The extra 2 are the length field, which does not count
  // itself, so the buffer holds 65537 bytes.
  input.resize(0xFFFF + 2, 0x5A);
  auto message = VSPMessageFactory::CreateVSPMessage(input);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->GetAttributeData().size(), 0xFFF9u);
  EXPECT_EQ(message->Serialize(), input);

  input.pop_back();  // one byte short of the declared length
  testing::ScopedCapturingLogger log;
  EXPECT_EQ(VSPMessageFactory::CreateVSPMessage(input), nullptr);
  EXPECT_TRUE(log->Contains("total length 65537 is longer than data length 65536"));
}

// Bad input gives no message and one ERROR line; the next good message still parses.
TEST(VSPMessageFactory, RejectsMalformedInput) {
  // Rows go from the frame to the type to the fields. Fewer than 4 bytes can't hold length, type
  // and request id, hence "total length 4". Fields are measured against the declared length, not
  // the buffer: in "07 00 0B 00 01 00 02 00 AA BB" the body is 5 bytes, so a value of 2 would need
  // BB, which lies outside it, and the message is refused although the byte is there.
  const struct {
    const char* name;
    const char* bytes;
    // The text after the fixed "VSPMessageFactory::CreateVSPMessage(): " prefix, which the
    // comparison below adds.
    const char* log;
  } cases[] = {
      {"empty", "", "total length 4 is longer than data length 0"},
      {"one byte", "02", "total length 4 is longer than data length 1"},
      {"header one byte short", "02 00 FD", "total length 4 is longer than data length 3"},
      {"length past the buffer", "0A 00 0D 00 05 00 00 02", "total length 10 is longer than data length 8"},
      {"length equals the buffer size", "06 00 0C 03 02 FE", "total length 8 is longer than data length 6"},
      {"one byte short", "04 00 0C 03 02", "total length 6 is longer than data length 5"},
      {"length zero", "00 00 FD 00", "length 0 leaves no room for type and request id"},
      {"length one", "01 00 FD 00", "length 1 leaves no room for type and request id"},
      {"unknown type", "02 00 C8 00", "unhandled msg type 200"},
      {"session data is only sent", "02 00 16 00", "unhandled msg type 22"},
      {"messaging available is only sent", "02 00 18 00", "unhandled msg type 24"},
      {"deprecated heartbeat is only sent", "02 00 1A 00", "unhandled msg type 26"},
      {"info messages are only sent", "03 00 65 00 00", "unhandled msg type 101"},
      {"error without code", "03 00 01 00 31", "fields of msg type 1 run past its body of 1 bytes"},
      {"get without attribute", "02 00 0C 03 02 FE", "fields of msg type 12 run past its body of 0 bytes"},
      {"app ack without attribute", "03 00 EA 00 FD", "fields of msg type 234 run past its body of 1 bytes"},
      {"progress without byte", "02 00 F7 00", "fields of msg type 247 run past its body of 0 bytes"},
      {"set value length past the end", "07 00 0B 00 01 00 05 00 AA",
       "fields of msg type 11 run past its body of 5 bytes"},
      {"set value length into trailing bytes", "07 00 0B 00 01 00 02 00 AA BB",
       "fields of msg type 11 run past its body of 5 bytes"},
      {"set without value length", "04 00 0B 00 01 00", "fields of msg type 11 run past its body of 2 bytes"},
      {"update value length past the end", "0A 00 0D 00 05 00 00 02 03 00 01 02",
       "fields of msg type 13 run past its body of 8 bytes"},
      {"update value length 0xFFFF", "08 00 0D 00 05 00 00 02 FF FF",
       "fields of msg type 13 run past its body of 6 bytes"},
      {"wifi secret value length past the end", "08 00 FE 00 F3 FD 03 00 7B 7D",
       "fields of msg type 254 run past its body of 6 bytes"},
      {"media text length past the end", "14 00 71 06 34 12 FF 00 61 62 63 02 01 02 08 07 06 05 04 03 02 01",
       "fields of msg type 113 run past its body of 18 bytes"},
      {"media byte string past the end", "14 00 71 06 34 12 03 00 61 62 63 09 01 02 08 07 06 05 04 03 02 01",
       "fields of msg type 113 run past its body of 18 bytes"},
      {"media value one byte short", "13 00 71 06 34 12 03 00 61 62 63 02 01 02 08 07 06 05 04 03 02",
       "fields of msg type 113 run past its body of 17 bytes"},
      {"setup mode without second flag byte", "03 00 F8 00 02", "fields of msg type 248 run past its body of 1 bytes"},
      {"setup mode without request bit, fields cut", "06 00 F8 00 00 00 01 02",
       "fields of msg type 248 run past its body of 4 bytes"},
      {"setup mode answer one byte short",
       "17 00 F8 00 02 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 01 02 03 04 05 06 07",
       "fields of msg type 248 run past its body of 21 bytes"},
  };
  for (const auto& c : cases) {
    testing::ScopedCapturingLogger log;
    EXPECT_EQ(VSPMessageFactory::CreateVSPMessage(FromHex(c.bytes)), nullptr) << c.name;
    const auto lines = log->Lines();
    // Exactly one line: a refusal must not be silent, nor be reported again by a second check. The
    // ASSERT also guards lines[0].
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, Logger::ERROR) << c.name;
    EXPECT_EQ(lines[0].text, std::string("VSPMessageFactory::CreateVSPMessage(): ") + c.log) << c.name;
    // A plain heartbeat right after each refusal shows that bad input leaves nothing behind that
    // would spoil the next parse.
    EXPECT_NE(VSPMessageFactory::CreateVSPMessage(FromHex("02 00 FD 07")), nullptr) << c.name;
  }
}

}  // namespace
}  // namespace velto
