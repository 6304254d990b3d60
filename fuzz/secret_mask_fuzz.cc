// Response bodies from the association service are quoted in diagnostics only after their
// secrets are masked; the masker sees whatever the server (or a truncated transfer) sends.
//
// Two oracles. On the raw input: masking only ever replaces characters with "*". On a JSON
// document built from the input, where the values of keys naming a token, secret or password
// are known: not one character of those values survives in clear (a masker that returns its
// input unchanged fails here at once).
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "softhub/SoftHubHttps.h"

namespace {

struct Document {
  std::string text;
  std::vector<std::pair<size_t, size_t>> secrets;  // [begin, end) of each secret value's characters
};

bool NamesSecret(const std::string& key) {
  std::string lower;
  for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos ||
         lower.find("password") != std::string::npos;
}

void Blanks(FuzzedDataProvider& p, Document& d) {
  static const char kBlanks[] = {' ', '\t', '\n', '\r'};
  const int count = p.ConsumeIntegralInRange(0, 2);
  for (int i = 0; i < count; ++i) d.text += kBlanks[p.ConsumeIntegralInRange(0, 3)];
}

// A JSON string body with its escapes, never empty when |nonEmpty|.
std::string StringBody(FuzzedDataProvider& p, bool nonEmpty) {
  std::string raw = p.ConsumeRandomLengthString(24);
  if (raw.empty() && nonEmpty) raw = "x";
  std::string body;
  for (unsigned char c : raw) {
    if (c == '"' || c == '\\') {
      body += '\\';
      body += static_cast<char>(c);
    } else if (c < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      body += "\\u00";
      body += kHex[c >> 4];
      body += kHex[c & 15];
    } else {
      body += static_cast<char>(c);
    }
  }
  return body;
}

std::string Key(FuzzedDataProvider& p) {
  static const char* const kNames[] = {"token", "accessToken", "REFRESH_TOKEN", "secret", "clientSecret",
                                       "password", "Password", "id", "name", "stage", "data"};
  if (p.ConsumeBool()) return kNames[p.ConsumeIntegralInRange<size_t>(0, sizeof(kNames) / sizeof(kNames[0]) - 1)];
  return StringBody(p, false);
}

void SecretValue(FuzzedDataProvider& p, Document& d) {
  const int kind = p.ConsumeIntegralInRange(0, 2);
  if (kind == 0) {  // a string: every character between the quotes
    d.text += '"';
    const size_t begin = d.text.size();
    d.text += StringBody(p, true);
    d.secrets.push_back({begin, d.text.size()});
    d.text += '"';
    return;
  }
  const size_t begin = d.text.size();
  if (kind == 1) {
    d.text += std::to_string(p.ConsumeIntegral<int64_t>());
  } else {
    static const char* const kLiterals[] = {"true", "false", "null"};
    d.text += kLiterals[p.ConsumeIntegralInRange(0, 2)];
  }
  d.secrets.push_back({begin, d.text.size()});
}

void Value(FuzzedDataProvider& p, Document& d, int depth);

void Member(FuzzedDataProvider& p, Document& d, int depth, const std::string& key) {
  d.text += '"' + key + '"';
  Blanks(p, d);
  d.text += ':';
  Blanks(p, d);
  if (NamesSecret(key))
    SecretValue(p, d);
  else
    Value(p, d, depth + 1);
}

void Object(FuzzedDataProvider& p, Document& d, int depth, bool withToken) {
  d.text += '{';
  const int count = depth > 3 ? 0 : p.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < count; ++i) {
    if (i > 0) d.text += ',';
    Blanks(p, d);
    Member(p, d, depth, Key(p));
  }
  if (withToken) {
    if (count > 0) d.text += ',';
    Member(p, d, depth, "token");
  }
  d.text += '}';
}

void Value(FuzzedDataProvider& p, Document& d, int depth) {
  switch (depth > 3 ? 0 : p.ConsumeIntegralInRange(0, 3)) {
    case 0:
      d.text += '"' + StringBody(p, false) + '"';
      break;
    case 1:
      d.text += std::to_string(p.ConsumeIntegral<int32_t>());
      break;
    case 2: {
      d.text += '[';
      const int count = p.ConsumeIntegralInRange(0, 3);
      for (int i = 0; i < count; ++i) {
        if (i > 0) d.text += ',';
        Value(p, d, depth + 1);
      }
      d.text += ']';
      break;
    }
    default:
      Object(p, d, depth, false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string masked = velto::SoftHubHttps::MaskSecrets(text);
  if (masked.size() != text.size()) abort();
  for (size_t i = 0; i < text.size(); ++i)
    if (masked[i] != text[i] && masked[i] != '*') abort();

  FuzzedDataProvider provider(data, size);
  Document document;
  Object(provider, document, 0, true);  // at least one non-empty secret value
  const std::string out = velto::SoftHubHttps::MaskSecrets(document.text);
  if (out.size() != document.text.size()) abort();
  for (const auto& secret : document.secrets)
    for (size_t i = secret.first; i < secret.second; ++i)
      if (out[i] != '*') abort();
  return 0;
}
