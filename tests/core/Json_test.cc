/*
 * Exercises the JSON helpers from text to tree and back: parsing into an owned root, typed reads
 * into out-parameters, building and printing, and keeping a child after its root is gone. Reads
 * work on the raw pointer taken from the root's get(), so the root has to stay alive while they
 * run unless the child was retained.
 */
#include "core/Json.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(JsonParse, Table) {
  const struct {
    const char* name;
    const char* text;
    bool ok;
  } cases[] = {
      {"object", "{\"a\":1}", true},
      {"trailing newline", "{\"a\":1}\n", true},
      {"empty", "", false},
      {"trailing garbage", "{\"a\":1} x", false},
      {"two values", "{}{}", false},
      {"unterminated", "{\"a\":", false},
      {"bare scalar", "17", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Json::Parse(c.text) != nullptr, c.ok) << c.name;
  // The text is 18 characters long against a cap of 8, so it is refused although it is valid JSON.
  EXPECT_EQ(Json::Parse("{\"a\":\"0123456789\"}", 8), nullptr) << "over the length cap";
  // The explicit length keeps the NUL in the string; built from the literal alone it would end at
  // "{}" and parse.
  EXPECT_EQ(Json::Parse(std::string("{}\0x", 4)), nullptr) << "embedded NUL";
  EXPECT_EQ(Json::Parse(std::string("{}\0", 3)), nullptr) << "embedded NUL at the end";
}

TEST(JsonRead, TypesAreCheckedBeforeUse) {
  auto root = Json::Parse(
      R"({"s":"text","i":42,"neg":-1,"big":4294967296,"d":1.5,"b":true,"o":{"x":1},"a":[1],"n":null,)"
      R"("huge":18446744073709551615})");
  ASSERT_TRUE(root);
  json_object* r = root.get();
  std::string s;
  int i = 0;
  int64_t i64 = 0;
  // Starts at 7, a value no read produces, so a failed read that wrote anything would show.
  uint32_t u = 7;
  bool b = false;
  EXPECT_TRUE(Json::GetString(r, "s", s));
  EXPECT_EQ(s, "text");
  EXPECT_FALSE(Json::GetString(r, "i", s)) << "number is not a string";
  EXPECT_FALSE(Json::GetString(r, "missing", s));
  EXPECT_FALSE(Json::GetString(r, "n", s)) << "null is not a string";
  EXPECT_TRUE(Json::GetInt(r, "i", i));
  EXPECT_EQ(i, 42);
  EXPECT_FALSE(Json::GetInt(r, "s", i)) << "string is not an integer";
  EXPECT_FALSE(Json::GetInt(r, "d", i)) << "double is not an integer";
  EXPECT_FALSE(Json::GetInt(r, "b", i)) << "boolean is not an integer";
  // 4294967296 is 2^32, one past the largest uint32_t, so it fails both narrower reads and fits
  // only the 64-bit one.
  EXPECT_FALSE(Json::GetInt(r, "big", i)) << "out of int range";
  EXPECT_TRUE(Json::GetInt64(r, "big", i64));
  EXPECT_EQ(i64, 4294967296LL);
  EXPECT_FALSE(Json::GetInt64(r, "huge", i64)) << "beyond int64";
  EXPECT_FALSE(Json::GetUInt32(r, "neg", u));
  EXPECT_FALSE(Json::GetUInt32(r, "big", u));
  EXPECT_EQ(u, 7u) << "untouched on failure";
  EXPECT_TRUE(Json::GetBool(r, "b", b));
  EXPECT_TRUE(b);
  EXPECT_NE(Json::GetObject(r, "o"), nullptr);
  EXPECT_EQ(Json::GetObject(r, "a"), nullptr);
  EXPECT_NE(Json::GetArray(r, "a"), nullptr);
  EXPECT_FALSE(Json::GetString(Json::GetArray(r, "a"), "s", s)) << "reads on a non-object";
  EXPECT_FALSE(Json::GetString(nullptr, "s", s));
}

TEST(JsonBuild, SerialisesCompactly) {
  auto root = Json::NewObject();
  EXPECT_TRUE(Json::SetString(root.get(), "path", "a/b"));
  EXPECT_TRUE(Json::SetInt64(root.get(), "n", -3));
  EXPECT_TRUE(Json::SetBool(root.get(), "ok", false));
  auto list = Json::NewArray();
  EXPECT_TRUE(Json::Append(list.get(), Json::NewObject()));
  EXPECT_TRUE(Json::SetValue(root.get(), "list", std::move(list)));
  // Members print in insertion order, without spaces, and the slash in "a/b" stays unescaped.
  EXPECT_EQ(Json::ToString(root.get()), R"({"path":"a/b","n":-3,"ok":false,"list":[{}]})");
  EXPECT_FALSE(Json::SetString(nullptr, "x", "y"));
  EXPECT_EQ(Json::ToString(nullptr), "null");
}

TEST(JsonRetain, ChildOutlivesItsParent) {
  auto root = Json::Parse(R"({"o":{"k":"v"}})");
  auto child = Json::Retain(Json::GetObject(root.get(), "o"));
  // Drops the root's reference, leaving the retained one to keep the child alive.
  root.reset();
  std::string v;
  EXPECT_TRUE(Json::GetString(child.get(), "k", v));
  EXPECT_EQ(v, "v");
}

}  // namespace
}  // namespace velto
