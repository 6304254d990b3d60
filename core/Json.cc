/*
 * Wraps json-c so that ownership and type checks sit in one place. Parse turns text into an owned
 * tree, the getters go through GetTyped and give back borrowed children or copied scalars, and the
 * object setters go through Add, which settles who releases the new value. The narrower integer
 * reads build on GetInt64, so what it refuses they refuse too.
 */
#include "core/Json.h"

#include <cerrno>
#include <limits>

namespace velto {
namespace Json {

JsonPtr Parse(const std::string& text, size_t maxLength) {
  if (text.size() > maxLength) return nullptr;
  json_tokener* tokener = json_tokener_new();
  if (!tokener) return nullptr;
  // The terminating NUL goes in too, so a bare number at the end of the text is complete.
  json_object* root = json_tokener_parse_ex(tokener, text.c_str(), static_cast<int>(text.size() + 1));
  const bool complete = json_tokener_get_error(tokener) == json_tokener_success;
  // The error state and the end position live in the tokener, so both are read before it is freed.
  const size_t used = static_cast<size_t>(json_tokener_get_parse_end(tokener));
  json_tokener_free(tokener);
  // Owned before the checks below, so each early return releases the tree.
  JsonPtr owned(root);
  if (!complete || !owned) return nullptr;
  // Only white space may follow the value: "{} junk" is not a message.
  for (size_t i = used; i < text.size(); ++i) {
    if (i == used && text[i] == '\0') return nullptr;  // an embedded NUL cut the text short
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return nullptr;
  }
  return owned;
}

JsonPtr NewObject() { return JsonPtr(json_object_new_object()); }
JsonPtr NewArray() { return JsonPtr(json_object_new_array()); }

JsonPtr Retain(json_object* object) { return JsonPtr(object ? json_object_get(object) : nullptr); }

namespace {
// A JSON null is a null pointer in json-c and has its own type, so it fails the type test here
// like any other mismatch.
json_object* GetTyped(json_object* object, const char* key, json_type type) {
  json_object* value = nullptr;
  if (!object || !json_object_is_type(object, json_type_object)) return nullptr;
  if (!json_object_object_get_ex(object, key, &value)) return nullptr;
  return json_object_is_type(value, type) ? value : nullptr;
}
}  // namespace

json_object* GetObject(json_object* object, const char* key) { return GetTyped(object, key, json_type_object); }
json_object* GetArray(json_object* object, const char* key) { return GetTyped(object, key, json_type_array); }

bool GetString(json_object* object, const char* key, std::string& out) {
  json_object* value = GetTyped(object, key, json_type_string);
  if (!value) return false;
  out.assign(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
  return true;
}

bool GetBool(json_object* object, const char* key, bool& out) {
  json_object* value = GetTyped(object, key, json_type_boolean);
  if (!value) return false;
  out = json_object_get_boolean(value) != 0;
  return true;
}

bool GetInt64(json_object* object, const char* key, int64_t& out) {
  json_object* value = GetTyped(object, key, json_type_int);
  if (!value) return false;
  // json-c saturates out-of-range literals at the int64 limits and keeps values above INT64_MAX
  // as unsigned; both are refused rather than read as a wrong number.
  errno = 0;
  const int64_t number = json_object_get_int64(value);
  // json-c does not clear errno on success; without the reset above, an old EINVAL would make a
  // good read look failed.
  if (errno == EINVAL) return false;
  // INT64_MAX itself is legal: 9223372036854775807 reads the same both ways and passes, while
  // 9223372036854775808 is clamped in the signed read, differs in the unsigned one and is refused.
  if (number == std::numeric_limits<int64_t>::max() && json_object_get_uint64(value) != static_cast<uint64_t>(number))
    return false;
  out = number;
  return true;
}

bool GetInt(json_object* object, const char* key, int& out) {
  int64_t number = 0;
  if (!GetInt64(object, key, number)) return false;
  // Tested while still 64 bits wide, since the cast would hide the excess: with a 32-bit int,
  // 2147483648 stops here.
  if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(number);
  return true;
}

bool GetUInt32(json_object* object, const char* key, uint32_t& out) {
  int64_t number = 0;
  if (!GetInt64(object, key, number)) return false;
  // 4294967295 is the last value accepted; -1 is refused instead of wrapping round to it.
  if (number < 0 || number > std::numeric_limits<uint32_t>::max()) return false;
  out = static_cast<uint32_t>(number);
  return true;
}

namespace {
// Callers hand over a fresh reference and do not release it themselves: it is dropped here when
// |object| is unsuitable, and held by the object once added. A null |value| is a false return, not
// a stored JSON null.
bool Add(json_object* object, const char* key, json_object* value) {
  if (!value) return false;
  if (!object || !json_object_is_type(object, json_type_object)) {
    json_object_put(value);
    return false;
  }
  return json_object_object_add(object, key, value) == 0;
}
}  // namespace

bool SetString(json_object* object, const char* key, const std::string& value) {
  return Add(object, key, json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}
bool SetInt64(json_object* object, const char* key, int64_t value) {
  return Add(object, key, json_object_new_int64(value));
}
bool SetBool(json_object* object, const char* key, bool value) {
  return Add(object, key, json_object_new_boolean(value ? 1 : 0));
}
// release() runs before Add has looked at |object|, so the caller's value is gone even when this
// returns false.
bool SetValue(json_object* object, const char* key, JsonPtr value) { return Add(object, key, value.release()); }

bool Append(json_object* array, JsonPtr value) {
  if (!value) return false;
  // Checked before release(), so a refused value still belongs to the parameter and is freed on
  // return.
  if (!array || !json_object_is_type(array, json_type_array)) return false;
  return json_object_array_add(array, value.release()) == 0;
}

std::string ToString(json_object* object) {
  if (!object) return "null";
  return json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

}  // namespace Json
}  // namespace velto
