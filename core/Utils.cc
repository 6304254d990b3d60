/*
 * Stateless helpers for time, byte order, hex, Base64, CRC-32 and text. The clock functions ask
 * the manual clock first and fall back to the system clocks, so code that takes its time from here
 * follows a test's clock. The byte-order functions take bare pointers without a length, so the
 * caller must provide the full 2, 4 or 8 bytes. The text decoders report bad input through their
 * return value, and the hex and Base64 encoders give an empty string for empty input.
 */
#include "core/Utils.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cctype>
#include <chrono>
#include <cstring>

namespace velto {
namespace detail {
// A true result means |now| was filled from a manual clock; on false the callers below ignore it
// and read the system clock.
bool ManualClockNowMillis(int64_t* now);
}

namespace Utils {
namespace {

// A manual clock's wall time starts at a fixed, recent-looking date so tests are repeatable.
constexpr int64_t kManualWallOffsetMillis = 1765000000000LL;

// Gives 0 to 15, or -1 for any other character, which Hex2Data relies on to detect a bad pair.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Wall and steady time add the same manual reading, so they advance together in tests and differ
// only by the fixed offset.
int64_t GetCurrentTimeMillis() {
  int64_t manual = 0;
  if (detail::ManualClockNowMillis(&manual)) return kManualWallOffsetMillis + manual;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Integer division drops the fraction: 1999 ms reads as 1 s.
int64_t GetCurrentTimeSeconds() { return GetCurrentTimeMillis() / 1000; }

int64_t GetSteadyTimeMillis() {
  int64_t manual = 0;
  if (detail::ManualClockNowMillis(&manual)) return manual;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t GetSteadyTimeSeconds() { return GetSteadyTimeMillis() / 1000; }

// Only the low 16 bits survive: 0x12345 is stored as 45 23.
void LE16(int value, unsigned char* out) {
  out[0] = static_cast<unsigned char>(value & 0xff);
  out[1] = static_cast<unsigned char>((value >> 8) & 0xff);
}

uint16_t LE16(const unsigned char* in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }

void LE32(unsigned value, unsigned char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
}

uint32_t LE32(const unsigned char* in) {
  // Each byte is widened to unsigned before the shift; as a promoted int, a top byte of 0x80 or
  // more would be shifted into the sign bit.
  return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
         (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

void LE64(unsigned long long value, unsigned char* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
}

uint64_t LE64(const unsigned char* in) {
  uint64_t value = 0;
  // Starts at the last byte because each round pushes the earlier ones up by 8 bits, which leaves
  // in[0] lowest.
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

void BE16(int value, unsigned char* out) {
  out[0] = static_cast<unsigned char>((value >> 8) & 0xff);
  out[1] = static_cast<unsigned char>(value & 0xff);
}

uint16_t BE16(const unsigned char* in) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }

void BE32(unsigned value, unsigned char* out) {
  // The shift runs 24, 16, 8, 0, so the most significant byte lands in out[0].
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>((value >> (8 * (3 - i))) & 0xff);
}

uint32_t BE32(const unsigned char* in) {
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

void ToLower(std::string& text) {
  for (char& c : text) {
    if (c == '\0') break;
    // Plain ASCII ranges keep the result independent of the locale and leave the bytes of
    // multi-byte UTF-8 characters alone.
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
    // The high nibble comes first: 0xA5 becomes "a5".
    text[2 * i] = kDigits[data[i] >> 4];
    text[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return text;
}

std::string Data2Hex(const std::vector<unsigned char>& data) {
  return Data2Hex(data.data(), static_cast<int>(data.size()));
}

int Hex2Data(const char* text, std::vector<unsigned char>& out) {
  // A null |text| counts as empty: |out| ends up empty and the result is 0.
  const size_t length = text == nullptr ? 0 : std::strlen(text);
  // Zero-filled, so bytes after a bad pair never carry what |out| held before.
  out.assign(length / 2, 0);
  for (size_t i = 0; i < length / 2; ++i) {
    int high = HexValue(text[2 * i]);
    int low = HexValue(text[2 * i + 1]);
    // For "12zz" this returns -1 with |out| holding 12 00, so callers must check the result and
    // not the size of |out|.
    if (high < 0 || low < 0) return -1;
    out[i] = static_cast<unsigned char>((high << 4) | low);
  }
  return static_cast<int>(out.size());
}

// Goes through the C string, so decoding ends at an embedded NUL.
int Hex2Data(const std::string& text, std::vector<unsigned char>& out) { return Hex2Data(text.c_str(), out); }

std::string Hex(int value, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  if (digits > 16) return std::string();
  if (digits <= 0) return std::string();
  // Sign-extend to 64 bits so nibbles beyond the eighth repeat the sign.
  const uint64_t wide = static_cast<uint64_t>(static_cast<int64_t>(value));
  std::string text(static_cast<size_t>(digits), '0');
  // Fills from the right, one nibble per round: value -2 with 10 digits gives "fffffffffe". The
  // limit of 16 digits keeps the shift at 60 or less, within the 64-bit value.
  for (int i = 0; i < digits; ++i) text[digits - 1 - i] = kDigits[(wide >> (4 * i)) & 0x0f];
  return text;
}

std::string Base64Encode(const std::string& data) {
  if (data.empty()) return std::string();
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a NUL
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  // Drops the extra NUL: 4 input bytes need a 9-byte buffer and leave 8 characters.
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

bool Base64Decode(const std::string& text, std::vector<unsigned char>& out) {
  // EVP_DecodeBlock refuses any character outside the alphabet, but it trims white space at
  // both ends and needs the padding. This decoder takes no white space and makes the padding
  // optional: the ends are checked here, and a text without its padding is padded.
  size_t length = text.size();
  while (length > 0 && text[length - 1] == '=') --length;
  // One character left over after the groups of four holds just 6 bits, too few for a byte. The
  // refusals up to the '=' check leave |out| as it was, while a later failure empties it.
  if (text.size() - length > 2 || length % 4 == 1) return false;
  if (length > 0 && (std::isspace(static_cast<unsigned char>(text[0])) ||
                     std::isspace(static_cast<unsigned char>(text[length - 1]))))
    return false;
  if (std::memchr(text.data(), '=', length) != nullptr) return false;  // padding only at the end
  out.clear();
  if (length == 0) return true;
  // "QUI" has 3 characters, so padding is 1 and the decoder is given "QUI=".
  const size_t padding = (4 - length % 4) % 4;
  std::string padded;
  const std::string* input = &text;
  if (text.size() != length + padding) {  // padding left out (or partly): add it
    padded.assign(text, 0, length);
    padded.append(padding, '=');
    input = &padded;
  }
  out.resize(input->size() / 4 * 3);
  const int decoded = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(input->data()),
                                      static_cast<int>(input->size()));
  // A full decode yields three bytes per four characters; a smaller count means the decoder
  // trimmed characters off the end, so the text is refused.
  if (decoded < 0 || static_cast<size_t>(decoded) != out.size()) {
    out.clear();
    return false;
  }
  // "QUI=" decodes to 3 bytes, and dropping 1 leaves "AB".
  out.resize(out.size() - padding);  // EVP_DecodeBlock counts the padding as zero bytes
  return true;
}

unsigned CRC32Compute(const unsigned char* data, unsigned length, const unsigned* previous) {
  // zlib continues from a finished CRC value itself (it undoes and redoes the final inversion).
  const uLong start = previous != nullptr ? static_cast<uLong>(*previous) : crc32(0L, Z_NULL, 0);
  // Empty input must return the earlier value unchanged, because zlib's crc32 answers a null
  // buffer with its initial value and the running CRC would be lost.
  if (length == 0 || data == nullptr) return static_cast<unsigned>(start);
  return static_cast<unsigned>(crc32(start, data, static_cast<uInt>(length)));
}

bool StartsWithSign(const std::string& text) {
  for (char c : text) {
    // The cast matters because isspace is undefined for negative char values.
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    return c == '-' || c == '+';
  }
  return false;
}

// Pieces are added after whatever |out| already holds, and the returned size counts those too.
// Splitting "a,,b" at "," adds "a", "" and "b"; an empty text adds one empty piece.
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
    // Resumes after the whole delimiter, so matches never overlap: "aaa" split at "aa" gives ""
    // and "a". A delimiter at the very end leaves |start| at the text's size, which yields a last
    // empty piece.
    start = found + delimiter.size();
  }
}

// Counts bytes, so a two-byte UTF-8 character shows as two stars.
std::string Mask(const std::string& secret) { return std::string(secret.size(), '*'); }

}  // namespace Utils
}  // namespace velto
