#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

// Small helpers shared by every folder: clocks, byte order, hex, Base64, CRC-32, splitting and
// number parsing. All functions are thread-safe.
namespace velto {
namespace Utils {

// Clocks. When a ManualClock is installed (tests), these read it instead of the system.
int64_t GetCurrentTimeSeconds();
int64_t GetCurrentTimeMillis();
int64_t GetSteadyTimeSeconds();
int64_t GetSteadyTimeMillis();

void LE16(int value, unsigned char* out);
uint16_t LE16(const unsigned char* in);
void LE32(unsigned value, unsigned char* out);
uint32_t LE32(const unsigned char* in);
void LE64(unsigned long long value, unsigned char* out);
uint64_t LE64(const unsigned char* in);
void BE16(int value, unsigned char* out);
uint16_t BE16(const unsigned char* in);
void BE32(unsigned value, unsigned char* out);
uint32_t BE32(const unsigned char* in);

// In place, up to the first NUL character.
void ToLower(std::string& text);
void ToUpper(std::string& text);

// Lower-case hex, two digits per byte; a negative length gives "".
std::string Data2Hex(const unsigned char* data, int length);
std::string Data2Hex(const std::vector<unsigned char>& data);

// Resizes |out| to half the text length (an odd last character is ignored) and decodes digit
// pairs in either case. Returns the byte count, or -1 at the first bad pair (the bytes before
// it stay decoded).
int Hex2Data(const char* text, std::vector<unsigned char>& out);
int Hex2Data(const std::string& text, std::vector<unsigned char>& out);

// The lowest |digits| nibbles of |value|, most significant first; nibbles beyond the eighth
// repeat the sign (0 or f); more than 16 digits give "".
std::string Hex(int value, int digits);

// Standard Base64 with padding, on one line.
std::string Base64Encode(const std::string& data);
// Decodes standard Base64 (padding optional, no white space). Returns false on bad input.
bool Base64Decode(const std::string& text, std::vector<unsigned char>& out);

// CRC-32 as in zlib; with |previous| the computation continues from that earlier value.
unsigned CRC32Compute(const unsigned char* data, unsigned length, const unsigned* previous);

// Appends the pieces between occurrences of |delimiter| (empty pieces included) and returns the
// new size of |out|. |delimiter| must not be empty.
size_t Split(std::vector<std::string>& out, const std::string& text, const std::string& delimiter);

// True when |text|, after leading blanks, starts with a sign. Formatted input would read "-1" as
// an unsigned number by wrapping it to the type's maximum, so unsigned parses refuse a sign.
bool StartsWithSign(const std::string& text);

// Formatted extraction: leading blanks skipped, digits up to the first other character; a text
// without a leading number gives 0. For unsigned types a sign ("-1", "+1") is no number: 0.
template <typename T>
T Parse(const std::string& text) {
  if (std::is_unsigned<T>::value && StartsWithSign(text)) return T{};
  std::istringstream stream(text);
  T value{};
  stream >> value;  // on overflow the stream stores the type's limit, as formatted input does
  return value;
}

template <typename T>
T ParseHex(const std::string& text) {
  if (std::is_unsigned<T>::value && StartsWithSign(text)) return T{};
  std::istringstream stream(text);
  T value{};
  stream >> std::hex >> value;
  return value;
}

template <typename T>
std::string ToString(const T& value) {
  std::ostringstream stream;
  stream << value;
  return stream.str();
}

// One "*" per character: how secrets appear in logs.
std::string Mask(const std::string& secret);

}  // namespace Utils
}  // namespace velto
