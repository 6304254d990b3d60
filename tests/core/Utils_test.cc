/*
 * Checks the static Utils helpers for byte order, letter case, hex, Base64, CRC-32, splitting,
 * number parsing, masking and time against fixed expected results. Helpers with many edge cases
 * get a local table run through one loop, and each row's name or input is streamed into the
 * assertion so that a failure identifies its row. The tests share no state and can run in any
 * order. The time helpers take no clock argument: a ManualClock that is alive in the test steers
 * what they return, and otherwise they read the system clocks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/Timer.h"
#include "core/Utils.h"

namespace velto {
namespace {

using Bytes = std::vector<unsigned char>;

TEST(UtilsByteOrder, WriteAndRead) {
  unsigned char out[8];
  Utils::LE16(0x1234, out);
  EXPECT_EQ(out[0], 0x34);
  EXPECT_EQ(out[1], 0x12);
  EXPECT_EQ(Utils::LE16(out), 0x1234);
  Utils::BE16(0x1234, out);
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[1], 0x34);
  EXPECT_EQ(Utils::BE16(out), 0x1234);
  // Only the low 16 bits of a wider or negative value are written.
  Utils::LE16(-1, out);
  EXPECT_EQ(Utils::LE16(out), 0xFFFF);
  Utils::BE16(0x123456, out);
  // The value is cut before it is ordered: 0x123456 loses 0x12, and 0x34, 0x56 are stored.
  EXPECT_EQ(Utils::BE16(out), 0x3456);

  // The top bit is set here, so a read that built the result with sign extension would show up.
  Utils::LE32(0x89ABCDEFu, out);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0xEF, 0xCD, 0xAB, 0x89}));
  EXPECT_EQ(Utils::LE32(out), 0x89ABCDEFu);
  Utils::BE32(0x89ABCDEFu, out);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x89, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(Utils::BE32(out), 0x89ABCDEFu);

  Utils::LE64(0x0123456789ABCDEFull, out);
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}));
  EXPECT_EQ(Utils::LE64(out), 0x0123456789ABCDEFull);
  Utils::LE64(0xFFFFFFFFFFFFFFFFull, out);
  EXPECT_EQ(Utils::LE64(out), 0xFFFFFFFFFFFFFFFFull);
}

TEST(UtilsCase, StopsAtFirstNul) {
  // The explicit length 7 keeps the embedded NUL and the three letters behind it; built from the
  // bare literal, the string would end after "aBc".
  std::string text = std::string("aBc\0dEf", 7);
  Utils::ToUpper(text);
  EXPECT_EQ(text, std::string("ABC\0dEf", 7));
  Utils::ToLower(text);
  EXPECT_EQ(text, std::string("abc\0dEf", 7));
  std::string mixed = "Hello-World_09";
  Utils::ToLower(mixed);
  EXPECT_EQ(mixed, "hello-world_09");
}

TEST(UtilsData2Hex, Table) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  const struct {
    const char* name;
    const unsigned char* data;
    int length;
    const char* want;
  } cases[] = {
      {"empty", bytes, 0, ""},        {"negative length", bytes, -1, ""}, {"one byte", bytes + 2, 1, "a5"},
      {"all", bytes, 4, "000fa5ff"},  {"null data", nullptr, 3, ""},
  };
  // A negative length and a null pointer both give an empty string, even when the null comes with
  // length 3.
  for (const auto& c : cases) EXPECT_EQ(Utils::Data2Hex(c.data, c.length), c.want) << c.name;
  EXPECT_EQ(Utils::Data2Hex(Bytes{0xde, 0xad}), "dead");
  EXPECT_EQ(Utils::Data2Hex(Bytes{}), "");
}

TEST(UtilsHex2Data, Table) {
  // Digits are taken in pairs and the result is the number of bytes, or -1 at a bad pair. For
  // "12zz" the output keeps 0x12 and has 0x00 in the place of the bad pair. A single digit left at
  // the end is never looked at, so "12z" succeeds with one byte.
  const struct {
    const char* name;
    const char* text;
    int want;
    Bytes bytes;  // content of |out| afterwards
  } cases[] = {
      {"empty", "", 0, {}},
      {"odd tail ignored", "abc", 1, {0xab}},
      {"upper case", "ABCD", 2, {0xab, 0xcd}},
      {"mixed case", "aB0f", 2, {0xab, 0x0f}},
      {"bad digit", "0g1", -1, {0x00}},
      {"bad second pair keeps first", "12zz", -1, {0x12, 0x00}},
      {"bad in odd tail is ignored", "12z", 1, {0x12}},
      {"sign is no digit", "-1", -1, {0x00}},
  };
  for (const auto& c : cases) {
    // Five filler bytes, more than any row produces, show that old content is replaced and the
    // vector shrinks, on failure too.
    Bytes out = {0x99, 0x99, 0x99, 0x99, 0x99};
    EXPECT_EQ(Utils::Hex2Data(c.text, out), c.want) << c.name;
    EXPECT_EQ(out, c.bytes) << c.name;
    Bytes fromString;
    EXPECT_EQ(Utils::Hex2Data(std::string(c.text), fromString), c.want) << c.name;
  }
  Bytes out;
  // Null text counts as empty, so the result is 0 and not the error value -1.
  EXPECT_EQ(Utils::Hex2Data(static_cast<const char*>(nullptr), out), 0);
}

TEST(UtilsHex, RoundTripOfEveryByte) {
  Bytes all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<unsigned char>(i));
  Bytes back;
  ASSERT_EQ(Utils::Hex2Data(Utils::Data2Hex(all), back), 256);
  EXPECT_EQ(back, all);
}

TEST(UtilsHexDigits, Table) {
  // The value is widened with its sign before the digits are taken: -1 in 10 digits is ten f's,
  // while 0x12345678 gets two leading zeros. Too few digits keep the low end, so 2 digits give
  // "78". The counts 0 and 17 yield an empty string, 1 and 16 still work.
  const struct {
    int value;
    int digits;
    const char* want;
  } cases[] = {
      {0x1f, 4, "001f"},
      {-1, 10, "ffffffffff"},
      {0x12345678, 2, "78"},
      {0x12345678, 8, "12345678"},
      {0x12345678, 10, "0012345678"},
      {-2, 16, "fffffffffffffffe"},
      {0, 1, "0"},
      {5, 17, ""},
      {5, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Utils::Hex(c.value, c.digits), c.want) << c.value << "/" << c.digits;
}

TEST(UtilsBase64, Table) {
  // The rows cover each padding length, the two non-alphanumeric symbols (fb ff bf splits into 62,
  // 63, 62, 63, hence "+/+/") and a long input: 60 bytes become 80 characters with no line break
  // inserted.
  const struct {
    std::string plain;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string(60, 'a'), "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utils::Base64Encode(c.plain), c.encoded) << c.encoded;
    Bytes decoded;
    ASSERT_TRUE(Utils::Base64Decode(c.encoded, decoded)) << c.encoded;
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.plain) << c.encoded;
  }
}

TEST(UtilsBase64, DecodeRejectsBadInput) {
  // Rejected are surplus or misplaced padding, text after padding, whitespace anywhere, the
  // URL-safe symbols '-' and '_', and a lone "Z", whose 6 bits cannot fill a byte.
  const char* bad[] = {"Zg===", "Z", "Zm9v!", "Zm 9v", "Zg=a", "=====", " Zm9v", "Zm9v\n", "Zg \t=", "Zm9=v",
                       "Zm9v\t", "Zm-v", "Zm\rv", "Zm_v", "Zg==Zg=="};
  for (const char* text : bad) {
    Bytes out;
    EXPECT_FALSE(Utils::Base64Decode(text, out)) << text;
  }
  Bytes out;
  EXPECT_TRUE(Utils::Base64Decode("Zg", out)) << "padding is optional";
  EXPECT_EQ(out, Bytes{'f'});
}

TEST(UtilsCrc32, KnownValuesAndChaining) {
  const char* text = "123456789";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  EXPECT_EQ(Utils::CRC32Compute(bytes, 9, nullptr), 0xCBF43926u);
  // The third argument points to the CRC of the preceding bytes, and null starts a new one.
  // Cutting "123456789" after 4 bytes must therefore end in the same value as one call.
  const unsigned first = Utils::CRC32Compute(bytes, 4, nullptr);
  EXPECT_EQ(Utils::CRC32Compute(bytes + 4, 5, &first), 0xCBF43926u);
  // Chaining through an empty piece changes nothing; the CRC of nothing is 0.
  EXPECT_EQ(Utils::CRC32Compute(bytes, 0, nullptr), 0u);
  EXPECT_EQ(Utils::CRC32Compute(bytes, 0, &first), first);
  // Byte by byte gives the same as all at once.
  unsigned crc = 0;
  // The old crc is read through the pointer before the assignment overwrites it, so one variable
  // can carry the chain.
  for (int i = 0; i < 9; ++i) crc = Utils::CRC32Compute(bytes + i, 1, i == 0 ? nullptr : &crc);
  EXPECT_EQ(crc, 0xCBF43926u);
  const unsigned char zeros[4] = {0, 0, 0, 0};
  // Zero bytes still count: four of them do not give the 0 of an empty input.
  EXPECT_EQ(Utils::CRC32Compute(zeros, 4, nullptr), 0x2144DF1Cu);
}

TEST(UtilsSplit, Table) {
  const struct {
    const char* name;
    const char* text;
    const char* delimiter;
    std::vector<std::string> want;
  } cases[] = {
      {"trailing delimiter", "a,b,", ",", {"a", "b", ""}},
      {"empty text", "", ",", {""}},
      {"no delimiter", "abc", ",", {"abc"}},
      {"leading and doubled", ",a,,b", ",", {"", "a", "", "b"}},
      {"daemon line", "not 1 AA 2 BB", " ", {"not", "1", "AA", "2", "BB"}},
      {"multi-char delimiter", "a::b:c::", "::", {"a", "b:c", ""}},
      {"only delimiter", ",", ",", {"", ""}},
  };
  // There is always one piece more than there are delimiters, so empty text gives one empty piece
  // and "," gives two.
  for (const auto& c : cases) {
    std::vector<std::string> out;
    EXPECT_EQ(Utils::Split(out, c.text, c.delimiter), c.want.size()) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
  // Appends to what is there.
  std::vector<std::string> out = {"x"};
  // The return value is the size of the whole vector, 3 with the "x" already there, not the 2
  // pieces added.
  EXPECT_EQ(Utils::Split(out, "a,b", ","), 3u);
  EXPECT_EQ(out, (std::vector<std::string>{"x", "a", "b"}));
}

TEST(UtilsParse, Table) {
  // Parsing skips leading spaces and stops at the first character that does not fit: "12abc" is 12
  // in decimal but 0x12abc in hex, and "0x1f" is 0 in decimal because it stops at the x. Text
  // without a leading number gives 0. Values too large for int are clamped to 2147483647, in hex
  // as well.
  const struct {
    const char* text;
    int asInt;
    unsigned asUnsigned;
    int asHex;
  } cases[] = {
      {"42", 42, 42, 0x42},       {"  7", 7, 7, 7},        {"12abc", 12, 12, 0x12abc},
      {"abc", 0, 0, 0xabc},       {"", 0, 0, 0},           {"-90", -90, 0, -0x90},
      {"xyz", 0, 0, 0},           {"ff", 0, 0, 255},       {"0x1f", 0, 0, 0x1f},
      // A sign is no unsigned number: "-1" would otherwise wrap to 4294967295.
      {"-1", -1, 0, -1},          {" +1", 1, 0, 1},        {"4294967295", 2147483647, 4294967295u, 0x7fffffff},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utils::Parse<int>(c.text), c.asInt) << c.text;
    EXPECT_EQ(Utils::Parse<unsigned>(c.text), c.asUnsigned) << c.text;
    EXPECT_EQ(Utils::ParseHex<int>(c.text), c.asHex) << c.text;
  }
  EXPECT_EQ(Utils::ParseHex<unsigned>("-1"), 0u);
  EXPECT_EQ(Utils::ParseHex<unsigned>("ff"), 255u);
  EXPECT_EQ(Utils::ToString(-17), "-17");
  EXPECT_EQ(Utils::ToString(0), "0");
}

TEST(UtilsMask, OneStarPerCharacter) {
  EXPECT_EQ(Utils::Mask(""), "");
  EXPECT_EQ(Utils::Mask("abc"), "***");
}

TEST(UtilsClocks, ReadTheManualClockWhileOneExists) {
  // Must exist before the first readings, so that both the base values and the later ones come
  // from it.
  ManualClock clock;
  const int64_t steady = Utils::GetSteadyTimeMillis();
  const int64_t wall = Utils::GetCurrentTimeMillis();
  clock.AdvanceMillis(2500);
  EXPECT_EQ(Utils::GetSteadyTimeMillis(), steady + 2500);
  EXPECT_EQ(Utils::GetCurrentTimeMillis(), wall + 2500);
  // Seconds are cut from the full millisecond sum: a wall time of 1700 plus 2500 gives 4, whereas
  // adding separately truncated seconds would give 3.
  EXPECT_EQ(Utils::GetCurrentTimeSeconds(), (wall + 2500) / 1000);
  EXPECT_EQ(Utils::GetSteadyTimeSeconds(), (steady + 2500) / 1000);
}

TEST(UtilsClocks, SystemClocksWithoutManualClock) {
  // A plausible wall clock (after 2020) and a steady clock that never goes back.
  EXPECT_GT(Utils::GetCurrentTimeSeconds(), 1577836800);
  const int64_t first = Utils::GetSteadyTimeMillis();
  // Equality is allowed because both readings can fall within the same millisecond.
  EXPECT_GE(Utils::GetSteadyTimeMillis(), first);
}

}  // namespace
}  // namespace velto
