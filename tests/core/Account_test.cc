/*
 * Checks how an Account is built and printed, without any network or event loop. One constructor
 * takes the id, device and host directly, the other takes an id and a JSON document from which it
 * picks token entries and hosts by their type. Bad or unsuitable input never makes construction
 * fail here: the affected fields stay empty, so each test builds an account and then reads its
 * getters. Some skipped entries are reported on stdout, which is why two tests capture it. Each
 * test builds its own accounts, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/Account.h"

namespace velto {
namespace {

// With the three-argument constructor nothing supplies a port, token or channel: the port becomes
// 443 and the other two stay empty, so ToString leaves them out. Compression and encryption are
// both on.
TEST(Account, FromAssociationStore) {
  Account account("acct-1", "dev-1", "synod.example");
  EXPECT_EQ(account.GetAccountId(), "acct-1");
  EXPECT_EQ(account.GetDeviceId(), "dev-1");
  EXPECT_EQ(account.GetSynodHost(), "synod.example");
  EXPECT_EQ(account.GetSynodPort(), "443");
  EXPECT_EQ(account.GetSynodToken(), "");
  EXPECT_EQ(account.GetChannelId(), "");
  EXPECT_TRUE(account.GetCompression());
  EXPECT_TRUE(account.GetEncryption());
  EXPECT_EQ(account.ToString(), "Account(accountId=acct-1, deviceId=dev-1, synodHost=synod.example, synodPort=443)");
}

TEST(Account, FromAccessDocument) {
  // Both arrays hold decoys ahead of the entry that counts: an "http" host, a host with no type,
  // and a "user" token. The port is a JSON number here and must come out as the text "8443"; other
  // tests give it as a string.
  const char* document = R"({
    "synodHosts": [{"type": "http", "host": "web.example", "port": "80"},
                   {"host": "untyped.example"},
                   {"type": "socket", "host": "stream.example", "port": 8443}],
    "tokens": [{"client": {"type": "user", "deviceId": "user-device"}, "token": "user-secret"},
               {"client": {"type": "softHub", "deviceId": "hub-7"}, "token": "tok", "channelId": "ch-1"}]
  })";
  Account account("acct-2", document);
  EXPECT_EQ(account.GetAccountId(), "acct-2");
  EXPECT_EQ(account.GetDeviceId(), "hub-7");
  EXPECT_EQ(account.GetSynodToken(), "tok");
  EXPECT_EQ(account.GetChannelId(), "ch-1");
  EXPECT_EQ(account.GetSynodHost(), "stream.example");
  EXPECT_EQ(account.GetSynodPort(), "8443");
  EXPECT_TRUE(account.GetCompression());
  EXPECT_TRUE(account.GetEncryption());
  EXPECT_EQ(account.ToString(),
            "Account(accountId=acct-2, deviceId=hub-7, synodToken=***, synodHost=stream.example, synodPort=8443, "
            "channelId=ch-1)");
}

TEST(Account, ToStringMasksTheTokenAndLeavesOutEmptyFields) {
  Account account("a", R"({"tokens":[{"client":{"type":"device","deviceId":"d"},"token":"abc"}],
                          "synodHosts":[{"type":"socket","host":"h.example"}]})");
  // The host entry has no port, so synodPort is missing from the text rather than filled with 443
  // as in the three-argument constructor.
  EXPECT_EQ(account.ToString(), "Account(accountId=a, deviceId=d, synodToken=***, synodHost=h.example)");
  EXPECT_EQ(account.ToString().find("abc"), std::string::npos);
}

// The stream token must never travel over plain TCP: without a socket host the account keeps
// TLS on (the stream client then uses SYNOD_HOST and SYNOD_PORT); only compression is off.
TEST(Account, DocumentsWithoutSocketHostKeepEncryption) {
  const struct {
    const char* name;
    const char* json;
  } cases[] = {
      {"other types only", R"({"synodHosts":[{"type":"http","host":"x","port":"80"}],
                               "tokens":[{"client":{"type":"device","deviceId":"d"},"token":"t"}]})"},
      {"no hosts", R"({"tokens":[{"client":{"type":"device","deviceId":"d"},"token":"t"}]})"},
      {"hosts not an array", R"({"synodHosts":{"type":"socket","host":"x"}})"},
      {"not json", "this is not json"},
      {"empty", ""},
      {"json array", "[1,2]"},
  };
  for (const auto& c : cases) {
    Account account("acct", c.json);
    // The id comes from the constructor argument, so it survives even text that can't be parsed.
    EXPECT_EQ(account.GetAccountId(), "acct") << c.name;
    EXPECT_EQ(account.GetSynodHost(), "") << c.name;
    EXPECT_EQ(account.GetSynodPort(), "") << c.name;
    EXPECT_FALSE(account.GetCompression()) << c.name;
    EXPECT_TRUE(account.GetEncryption()) << c.name;
  }
}

TEST(Account, TokenEntriesThatContributeNothing) {
  // A skipped entry must leave nothing behind, not even a valid part of it: the first case carries
  // a token, a device id and a channel, and all three getters still return empty text.
  const struct {
    const char* name;
    const char* json;
  } cases[] = {
      {"other client type", R"({"tokens":[{"client":{"type":"user","deviceId":"u"},"token":"t","channelId":"c"}]})"},
      {"no client", R"({"tokens":[{"token":"t"}]})"},
      {"client not an object", R"({"tokens":[{"client":"device","token":"t"}]})"},
      {"no type", R"({"tokens":[{"client":{"deviceId":"u"},"token":"t"}]})"},
      {"type not text", R"({"tokens":[{"client":{"type":1,"deviceId":"u"},"token":"t"}]})"},
      {"entry not an object", R"({"tokens":["device"]})"},
      {"tokens not an array", R"({"tokens":{"client":{"type":"device","deviceId":"u"},"token":"t"}})"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    // Construction may print about a skipped entry, so the output is captured and discarded. The
    // capture has to end within each pass, because gtest allows only one stdout capture at a time.
    Account account("acct", c.json);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(account.GetSynodToken(), "") << c.name;
    EXPECT_EQ(account.GetDeviceId(), "") << c.name;
    EXPECT_EQ(account.GetChannelId(), "") << c.name;
  }
}

// Fields are judged one by one: the numeric deviceId and token are dropped, not turned into "5"
// and "7", while channelId "c" from the same entry is kept.
TEST(Account, FieldsOfWrongTypeAreIgnored) {
  Account account("acct", R"({"tokens":[{"client":{"type":"device","deviceId":5},"token":7,"channelId":"c"}],
                              "synodHosts":[{"type":"socket","host":1,"port":true}]})");
  EXPECT_EQ(account.GetDeviceId(), "");
  EXPECT_EQ(account.GetSynodToken(), "");
  EXPECT_EQ(account.GetChannelId(), "c");
  EXPECT_EQ(account.GetSynodHost(), "");
  EXPECT_EQ(account.GetSynodPort(), "");
  // An entry of type "socket" is enough to keep compression on, even though its host and port are
  // unusable; with no such entry it is off.
  EXPECT_TRUE(account.GetCompression());
}

TEST(Account, ProblemPrintsNeverShowTokens) {
  ::testing::internal::CaptureStdout();
  // Secrets sit at several depths, beside the missing client, inside a nested object and inside a
  // client without a type, so masking only the top-level token would not pass.
  Account noClient("acct", R"({"tokens":[{"token":"s3cr3tvalue","refreshToken":"r3fr3sh","x":{"accessToken":"n3sted"}}]})");
  Account noType("acct", R"({"tokens":[{"client":{"deviceId":"d","token":"cl13nt"},"token":"other"}]})");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("No client for entry "), std::string::npos) << printed;
  EXPECT_NE(printed.find("No type object "), std::string::npos) << printed;
  for (const char* secret : {"s3cr3tvalue", "r3fr3sh", "n3sted", "cl13nt"})
    EXPECT_EQ(printed.find(secret), std::string::npos) << secret << " in " << printed;
  EXPECT_NE(printed.find(R"("token":"***********")"), std::string::npos) << printed;
  // Masking must spare harmless fields, so the printed entry can still be recognised by its device
  // id.
  EXPECT_NE(printed.find(R"("deviceId":"d")"), std::string::npos) << printed;
}

// "device" and "softHub" entries both match, and a later match overwrites an earlier one: d1 and
// t1 give way to d2 and t2, and h1 with port 1 to h2 with port 2.
TEST(Account, LastMatchingEntryWins) {
  Account account("acct", R"({"tokens":[{"client":{"type":"device","deviceId":"d1"},"token":"t1"},
                                        {"client":{"type":"softHub","deviceId":"d2"},"token":"t2"}],
                              "synodHosts":[{"type":"socket","host":"h1","port":"1"},
                                            {"type":"socket","host":"h2","port":"2"}]})");
  EXPECT_EQ(account.GetDeviceId(), "d2");
  EXPECT_EQ(account.GetSynodToken(), "t2");
  EXPECT_EQ(account.GetSynodHost(), "h2");
  EXPECT_EQ(account.GetSynodPort(), "2");
}

}  // namespace
}  // namespace velto
