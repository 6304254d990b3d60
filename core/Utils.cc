#include "core/Utils.h"

#include <chrono>
#include <cstring>

namespace velto {
namespace detail {
bool ManualClockNowMillis(int64_t* now);
}

namespace Utils {
namespace {

// A manual clock's wall time starts at a fixed, recent-looking date so tests are repeatable.
constexpr int64_t kManualWallOffsetMillis = 1765000000000LL;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int64_t GetCurrentTimeMillis() {
  int64_t manual = 0;
  if (detail::ManualClockNowMillis(&manual)) return kManualWallOffsetMillis + manual;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t GetCurrentTimeSeconds() { return GetCurrentTimeMillis() / 1000; }

int64_t GetSteadyTimeMillis() {
  int64_t manual = 0;
  if (detail::ManualClockNowMillis(&manual)) return manual;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t GetSteadyTimeSeconds() { return GetSteadyTimeMillis() / 1000; }

void LE16(int value, unsigned char* out) {
  out[0] = static_cast<unsigned char>(value & 0xff);
  out[1] = static_cast<unsigned char>((value >> 8) & 0xff);
}

uint16_t LE16(const unsigned char* in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }

void LE32(unsigned value, unsigned char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
}

uint32_t LE32(const unsigned char* in) {
  return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
         (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

void LE64(unsigned long long value, unsigned char* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
}

uint64_t LE64(const unsigned char* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

void BE16(int value, unsigned char* out) {
  out[0] = static_cast<unsigned char>((value >> 8) & 0xff);
  out[1] = static_cast<unsigned char>(value & 0xff);
}

uint16_t BE16(const unsigned char* in) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }

void BE32(unsigned value, unsigned char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>((value >> (8 * (3 - i))) & 0xff);
}

uint32_t BE32(const unsigned char* in) {
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

void ToLower(std::string& text) {
  for (char& c : text) {
    if (c == '\0') break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

void ToUpper(std::string& text) {
  for (char& c : text) {
    if (c == '\0') break;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

std::string Data2Hex(const unsigned char* data, int length) {
  static const char kDigits[] = "0123456789abcdef";
  if (length <= 0 || data == nullptr) return std::string();
  std::string text(static_cast<size_t>(length) * 2, '0');
  for (int i = 0; i < length; ++i) {
    text[2 * i] = kDigits[data[i] >> 4];
    text[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return text;
}

std::string Data2Hex(const std::vector<unsigned char>& data) {
  return Data2Hex(data.data(), static_cast<int>(data.size()));
}

int Hex2Data(const char* text, std::vector<unsigned char>& out) {
  const size_t length = text == nullptr ? 0 : std::strlen(text);
  // Zero-filled, so bytes after a bad pair never carry what |out| held before.
  out.assign(length / 2, 0);
  for (size_t i = 0; i < length / 2; ++i) {
    int high = HexValue(text[2 * i]);
    int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return -1;
    out[i] = static_cast<unsigned char>((high << 4) | low);
  }
  return static_cast<int>(out.size());
}

int Hex2Data(const std::string& text, std::vector<unsigned char>& out) { return Hex2Data(text.c_str(), out); }

std::string Hex(int value, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  if (digits > 16) return std::string();
  if (digits <= 0) return std::string();
  // Sign-extend to 64 bits so nibbles beyond the eighth repeat the sign.
  const uint64_t wide = static_cast<uint64_t>(static_cast<int64_t>(value));
  std::string text(static_cast<size_t>(digits), '0');
  for (int i = 0; i < digits; ++i) text[digits - 1 - i] = kDigits[(wide >> (4 * i)) & 0x0f];
  return text;
}

std::string Base64Encode(const std::string& data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

bool Base64Decode(const std::string& text, std::vector<unsigned char>& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  size_t length = text.size();
  while (length > 0 && text[length - 1] == '=') --length;
  if (text.size() - length > 2 || length % 4 == 1) return false;
  out.clear();
  out.reserve(length * 3 / 4);
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < length; ++i) {
    int v = value(text[i]);
    if (v < 0) return false;
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xff));
    }
  }
  return true;
}

unsigned CRC32Compute(const unsigned char* data, unsigned length, const unsigned* previous) {
  static const auto kTable = [] {
    struct Table {
      uint32_t entries[256];
    } table{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table.entries[n] = c;
    }
    return table;
  }();
  uint32_t crc = previous != nullptr ? ~static_cast<uint32_t>(*previous) : 0xFFFFFFFFu;
  for (unsigned i = 0; i < length; ++i) crc = kTable.entries[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

size_t Split(std::vector<std::string>& out, const std::string& text, const std::string& delimiter) {
  if (delimiter.empty()) {
    out.push_back(text);
    return out.size();
  }
  size_t start = 0;
  while (true) {
    size_t found = text.find(delimiter, start);
    if (found == std::string::npos) {
      out.push_back(text.substr(start));
      return out.size();
    }
    out.push_back(text.substr(start, found - start));
    start = found + delimiter.size();
  }
}

std::string Mask(const std::string& secret) { return std::string(secret.size(), '*'); }

}  // namespace Utils
}  // namespace velto
