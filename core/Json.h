#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json-c/json.h>

// Owned json-c values and typed reads. json-c objects are reference-counted; JsonPtr releases its
// reference when it goes out of scope, so no early return can leak a parsed message. Reads check
// the type of each value before using it: a missing key or a value of the wrong type is a false
// return (the caller logs what it expected), never a crash or a silently converted value.
// Any thread; the values themselves are not shared between threads.
namespace velto {

struct JsonRelease {
  void operator()(json_object* object) const { json_object_put(object); }
};
using JsonPtr = std::unique_ptr<json_object, JsonRelease>;

namespace Json {

// Parses one complete JSON text; nullptr on a syntax error or trailing garbage. Texts longer than
// |maxLength| are refused before parsing.
JsonPtr Parse(const std::string& text, size_t maxLength = 1u << 20);

// A new empty object / array.
JsonPtr NewObject();
JsonPtr NewArray();

// Takes a new reference to |object| (borrowed from a parent) so it can outlive the parent.
JsonPtr Retain(json_object* object);

// Borrowed child of |object| under |key| with the given type, or nullptr (missing, wrong type, or
// |object| not an object). The pointer lives as long as its parent.
json_object* GetObject(json_object* object, const char* key);
json_object* GetArray(json_object* object, const char* key);

// Typed reads of |object|[|key|]. False when |object| is not an object, the key is missing, or
// the value has another type; |out| is then untouched.
bool GetString(json_object* object, const char* key, std::string& out);
bool GetBool(json_object* object, const char* key, bool& out);
// Integers only (a double, string or boolean is refused); range-checked against the target type.
bool GetInt64(json_object* object, const char* key, int64_t& out);
bool GetInt(json_object* object, const char* key, int& out);
bool GetUInt32(json_object* object, const char* key, uint32_t& out);

// Setters on an object; the value is copied. False when |object| is not an object.
bool SetString(json_object* object, const char* key, const std::string& value);
bool SetInt64(json_object* object, const char* key, int64_t value);
bool SetBool(json_object* object, const char* key, bool value);
// Moves |value| under |key| (ownership passes to |object|).
bool SetValue(json_object* object, const char* key, JsonPtr value);
// Appends |value| to an array (ownership passes to |array|).
bool Append(json_object* array, JsonPtr value);

// Compact serialisation (no spaces, no escaped slashes); "null" for nullptr.
std::string ToString(json_object* object);

}  // namespace Json
}  // namespace velto
