#include "core/SecretMask.h"

#include <cctype>

namespace velto {
namespace SecretMask {

namespace {

// Keys whose values are secrets: stream tokens, advertising secrets, Wi-Fi passwords.
bool IsSecretKey(const std::string& key) {
  std::string lower;
  for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos ||
         lower.find("password") != std::string::npos;
}

// Index of the quote that closes the string opened at |open|, or |text|.size() when truncated.
size_t StringEnd(const std::string& text, size_t open) {
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return text.size();
}

size_t SkipBlanks(const std::string& text, size_t i) {
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// Masks the value that starts at |start| (a string, an object/array, or a bare literal) and
// returns the index after it.
size_t MaskValue(const std::string& text, size_t start, std::string& out) {
  if (start >= text.size()) return start;
  if (text[start] == '"') {
    const size_t end = StringEnd(text, start);
    for (size_t i = start + 1; i < end; ++i) out[i] = '*';
    return end + 1;
  }
  if (text[start] == '{' || text[start] == '[') {
    int depth = 0;
    size_t i = start;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        const size_t end = StringEnd(text, i);
        for (size_t k = i + 1; k < end; ++k) out[k] = '*';
        i = end + 1;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  size_t i = start;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
         !std::isspace(static_cast<unsigned char>(text[i]))) {
    out[i] = '*';
    ++i;
  }
  return i;
}

}  // namespace

std::string MaskJsonText(const std::string& text) {
  std::string out = text;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    const size_t end = StringEnd(text, i);
    const std::string name = text.substr(i + 1, end - i - 1);
    size_t next = SkipBlanks(text, end + 1);
    if (next < text.size() && text[next] == ':' && IsSecretKey(name)) {
      next = MaskValue(text, SkipBlanks(text, next + 1), out);
    } else {
      next = end + 1;
    }
    i = next;
  }
  return out;
}

}  // namespace SecretMask
}  // namespace velto
