#include "wifisetup/WifiMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Crypto.h"
#include "core/Utils.h"
#include "support/CapturingLogger.h"

namespace velto {
namespace {

using Bytes = std::vector<unsigned char>;

SecretMessage FixedSecret() {
  return SecretMessage(Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                       Bytes{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab});
}

// A payload sealed by hand: length, ciphertext and tag of |version| + |json|.
Bytes SealByHand(const SecretMessage& secret, const std::string& json, unsigned char version = 0) {
  Bytes plain{version};
  plain.insert(plain.end(), json.begin(), json.end());
  Bytes sealed;
  EXPECT_EQ(Crypto::AesGcmEncrypt(secret.Key(), secret.Iv(), plain.data(), plain.size(), sealed), Status::OK);
  Bytes payload;
  payload.reserve(2 + sealed.size());
  payload.push_back(static_cast<unsigned char>(plain.size() & 0xFF));
  payload.push_back(static_cast<unsigned char>(plain.size() >> 8));
  for (unsigned char byte : sealed) payload.push_back(byte);
  return payload;
}

TEST(SecretMessage, JsonRoundTripAndSizes) {
  const SecretMessage secret = FixedSecret();
  EXPECT_EQ(secret.Serialize(), "{\"key\":\"000102030405060708090a0b0c0d0e0f\",\"iv\":\"a0a1a2a3a4a5a6a7a8a9aaab\"}");
  auto parsed = SecretMessage::Parse(secret.Serialize());
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->Key(), secret.Key());
  EXPECT_EQ(parsed->Iv(), secret.Iv());

  auto log = testing::CapturingLogger::Install();
  const struct {
    const char* name;
    const char* text;
  } refused[] = {
      {"no key", "{\"iv\":\"a0a1a2a3a4a5a6a7a8a9aaab\"}"},
      {"no iv", "{\"key\":\"000102030405060708090a0b0c0d0e0f\"}"},
      {"short key", "{\"key\":\"0001020304050607\",\"iv\":\"a0a1a2a3a4a5a6a7a8a9aaab\"}"},
      {"long iv", "{\"key\":\"000102030405060708090a0b0c0d0e0f\",\"iv\":\"a0a1a2a3a4a5a6a7a8a9aaabac\"}"},
      {"odd digits", "{\"key\":\"000102030405060708090a0b0c0d0e0f1\",\"iv\":\"a0a1a2a3a4a5a6a7a8a9aaab\"}"},
      {"bad digit", "{\"key\":\"0g0102030405060708090a0b0c0d0e0f\",\"iv\":\"a0a1a2a3a4a5a6a7a8a9aaab\"}"},
      {"not json", "key=00"},
  };
  for (const auto& c : refused) EXPECT_EQ(SecretMessage::Parse(c.text), nullptr) << c.name;
  EXPECT_TRUE(log->Contains("SecretMessage::Parse(): key has the wrong size 8"));
  EXPECT_FALSE(log->Contains("0001020304050607"));
  log->Uninstall();
}

TEST(SecretMessage, FailingRandomSourceLeavesNoUsableSecret) {
  auto log = testing::CapturingLogger::Install();
  int calls = 0;
  SecretMessage::SetRandomSourceForTest([&](unsigned char*, size_t) { return ++calls > 1; });
  SecretMessage failedKey;
  EXPECT_FALSE(failedKey.IsValid());
  EXPECT_TRUE(log->Contains("SecretMessage(): unable to generate random bytes for key!!!"));
  SecretMessage::SetRandomSourceForTest(nullptr);
  SecretMessage fresh;
  EXPECT_TRUE(fresh.IsValid());
  SecretMessage other;
  EXPECT_NE(fresh.Key(), other.Key());
  log->Uninstall();
}

TEST(WifiCredentialMessage, SealsTheDocumentedLayout) {
  const SecretMessage secret = FixedSecret();
  const Bytes payload = WifiCredentialMessage("home", "abc123", true).Serialize(secret);
  const std::string json = "{\"s\":\"home\",\"p\":\"abc123\",\"fgu\":true}";
  EXPECT_EQ(payload, SealByHand(secret, json));
  ASSERT_GE(payload.size(), 2u);
  EXPECT_EQ(payload[0] | (payload[1] << 8), static_cast<int>(json.size() + 1));
  EXPECT_EQ(payload.size(), json.size() + 1 + 8);

  auto parsed = WifiCredentialMessage::Parse(payload, secret);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->Ssid(), "home");
  EXPECT_EQ(parsed->Password(), "abc123");
  EXPECT_TRUE(parsed->Fgu());

  // An open network carries no "p".
  EXPECT_EQ(WifiCredentialMessage("cafe", "", true).Serialize(secret), SealByHand(secret, "{\"s\":\"cafe\",\"fgu\":true}"));
  auto defaults = WifiCredentialMessage::Parse(SealByHand(secret, "{}"), secret);
  ASSERT_NE(defaults, nullptr);
  EXPECT_EQ(defaults->Ssid(), "");
  EXPECT_FALSE(defaults->Fgu());
}

TEST(WifiSSIDList, RoundTripSkipsIncompleteEntries) {
  const SecretMessage secret = FixedSecret();
  std::map<std::string, WifiSSIDEntry> map{{"b-net", {"b-net", -70, false, false}},
                                           {"a-net", {"a-net", -41, true, true}}};
  auto parsed = WifiSSIDList::Parse(WifiSSIDList::Serialize(map, secret), secret);
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].ssid, "a-net");
  EXPECT_EQ((*parsed)[0].rssi, -41);
  EXPECT_TRUE((*parsed)[0].secure);
  EXPECT_TRUE((*parsed)[0].connected);
  EXPECT_EQ((*parsed)[1].ssid, "b-net");
  EXPECT_FALSE((*parsed)[1].secure);

  auto log = testing::CapturingLogger::Install();
  const std::string json =
      "[{\"s\":\"one\",\"b\":-50,\"S\":1,\"c\":0},{\"s\":\"two\",\"b\":-60,\"S\":0},{\"b\":-1,\"S\":0,\"c\":0},"
      "{\"s\":\"three\",\"b\":-30,\"S\":2,\"c\":1},{\"s\":\"four\",\"b\":99999,\"S\":0,\"c\":0}]";
  auto list = WifiSSIDList::Parse(SealByHand(secret, json), secret);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ssid, "one");
  EXPECT_EQ((*list)[1].ssid, "three");
  EXPECT_TRUE((*list)[1].secure);
  EXPECT_TRUE(log->Contains("WifiSSIDList::Parse(): no connected for entry {\"s\":\"two\",\"b\":-60,\"S\":0}"));
  EXPECT_TRUE(log->Contains("WifiSSIDList::Parse(): no ssid for entry"));
  EXPECT_TRUE(log->Contains("WifiSSIDList::Parse(): no rssi for entry"));
  log->Uninstall();
}

TEST(WifiPayload, RefusesWhatIsNotExactlyOneSealedPlaintext) {
  const SecretMessage secret = FixedSecret();
  const SecretMessage other(Bytes(16, 0x55), Bytes(12, 0x66));
  const Bytes good = SealByHand(secret, "[]");
  Bytes wrongTag = good;
  wrongTag.back() ^= 0x01;
  Bytes longer = good;
  longer[0] = static_cast<unsigned char>(longer[0] + 1);
  Bytes shorter = good;
  shorter[0] = static_cast<unsigned char>(shorter[0] - 1);
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes huge = good;
  huge[0] = 0xFF;
  huge[1] = 0xFF;
  const Bytes zeroLength{0, 0, 1, 2, 3, 4, 5, 6};
  const struct {
    const char* name;
    Bytes payload;
    const SecretMessage* secret;
  } cases[] = {
      {"empty", {}, &secret},
      {"one byte", {3}, &secret},
      {"length only", {3, 0}, &secret},
      {"wrong tag", wrongTag, &secret},
      {"wrong key", good, &other},
      {"length one too long", longer, &secret},
      {"length one too short", shorter, &secret},
      {"trailing byte", trailing, &secret},
      {"length past the end", huge, &secret},
      {"no version byte", zeroLength, &secret},
      {"other version", SealByHand(secret, "[]", 1), &secret},
      {"not an array", SealByHand(secret, "{}"), &secret},
      {"json cut short", SealByHand(secret, "[{\"s\":"), &secret},
      {"json then junk", SealByHand(secret, std::string("[]\0junk", 7)), &secret},
  };
  auto log = testing::CapturingLogger::Install();
  for (const auto& c : cases) {
    EXPECT_EQ(WifiSSIDList::Parse(c.payload, *c.secret), nullptr) << c.name;
    if (std::string(c.name) != "not an array") {
      EXPECT_EQ(WifiCredentialMessage::Parse(c.payload, *c.secret), nullptr) << c.name;
    }
  }
  EXPECT_NE(WifiSSIDList::Parse(good, secret), nullptr);
  EXPECT_TRUE(log->Contains("WifiSSIDList::Parse(): data is empty!!!"));
  EXPECT_TRUE(log->Contains("WifiSSIDList::Parse(): error decrypting data"));
  EXPECT_TRUE(log->Contains("WifiSSIDList::Parse(): unsupported version 1"));
  log->Uninstall();
}

}  // namespace
}  // namespace velto
