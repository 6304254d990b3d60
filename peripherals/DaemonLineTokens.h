#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Logger.h"
#include "core/Utils.h"

// Bounded readers for the tokens of the BLE daemon's line protocol, shared by the daemon link's
// sending and receiving halves. Internal to peripherals/.
namespace velto {
namespace daemonline {

// Enough for every central-role line; longer lines are counted, not stored.
constexpr size_t kMaxTokens = 8;
// Connection ids and attributes go back to the daemon as four hex digits.
constexpr uint32_t kMaxWireNumber = 0xFFFF;
constexpr uint32_t kMaxIntNumber = 0x7FFFFFFF;
// What an answer's status reads as when its token is not a hex number: a failure that matches
// none of the daemon's special codes, so the request still ends (as failed) for its caller.
constexpr uint32_t kUnreadableStatus = 0xFFFFFFFF;

inline const char* CommandName(int command) {
  switch (command) {
    case 1: return "CMD_ADVERTISEMENT";
    case 2: return "CMD_CONNECT";
    case 3: return "CMD_DISCONNECT";
    case 5: return "CMD_DISCOVER";
    case 6: return "CMD_WRITE";
    case 7: return "CMD_READ";
    case 8: return "CMD_SET_NOTIFY";
    case 9: return "CMD_NOTIFICATION";
    case 11: return "CMD_CANCEL_CONNECT";
    default: return "CMD_UNKNOWN";
  }
}

// The value of a hex digit, either case, or -1. A table: every byte of an advertisement's data
// passes here twice.
struct HexDigitTable {
  int8_t value[256];
  constexpr HexDigitTable() : value() {
    for (int c = 0; c < 256; ++c) {
      value[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
                 : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
                 : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                        : static_cast<int8_t>(-1);
    }
  }
};
inline constexpr HexDigitTable kHexDigits{};

inline int HexDigit(char c) { return kHexDigits.value[static_cast<unsigned char>(c)]; }

// One to eight hex digits, nothing else, at most |max|.
inline bool ParseHexNumber(std::string_view token, uint32_t max, uint32_t& out) {
  if (token.empty() || token.size() > 8) return false;
  uint32_t value = 0;
  for (char c : token) {
    const int digit = HexDigit(c);
    if (digit < 0) return false;
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  if (value > max) return false;
  out = value;
  return true;
}

// The status token of an answer, hexadecimal. A token that is no number reads as a failure (and
// is logged) instead of dropping the answer: the caller's request must still end.
inline uint32_t ReadStatus(const std::string& line, std::string_view token, const char* command) {
  uint32_t status = 0;
  if (ParseHexNumber(token, kMaxIntNumber, status)) return status;
  LOG_ERROR("LinuxBluetoothAdapter::Next(%s): malformed status for command %s, taken as a failure", line.c_str(),
            command);
  return kUnreadableStatus;
}

// An optional sign and one to nine decimal digits.
inline bool ParseDecimal(std::string_view token, int& out) {
  size_t i = 0;
  bool negative = false;
  if (!token.empty() && (token[0] == '-' || token[0] == '+')) {
    negative = token[0] == '-';
    i = 1;
  }
  if (i == token.size() || token.size() - i > 9) return false;
  int value = 0;
  for (; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9') return false;
    value = value * 10 + (token[i] - '0');
  }
  out = negative ? -value : value;
  return true;
}

// Two hex digits per byte, either case; an odd length or a stray character (NUL included)
// rejects the whole token rather than losing a nibble.
inline bool ParseHexData(std::string_view token, std::vector<unsigned char>& out) {
  if (token.size() % 2 != 0) return false;
  out.resize(token.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = HexDigit(token[2 * i]);
    const int low = HexDigit(token[2 * i + 1]);
    if (high < 0 || low < 0) {
      out.clear();
      return false;
    }
    out[i] = static_cast<unsigned char>((high << 4) | low);
  }
  return true;
}

// Splits at every single space (two spaces make an empty token). Returns the token count;
// only the first |max| are stored.
inline size_t SplitTokens(std::string_view line, std::string_view* tokens, size_t max) {
  size_t count = 0;
  size_t start = 0;
  while (true) {
    const size_t space = line.find(' ', start);
    if (count < max) tokens[count] = line.substr(start, space == std::string_view::npos ? space : space - start);
    ++count;
    if (space == std::string_view::npos) return count;
    start = space + 1;
  }
}

// An address goes back to the daemon as one token of a line.
inline bool IsSendableAddress(const std::string& address) {
  return !address.empty() && address.find_first_of(std::string(" \n\r\0", 4)) == std::string::npos;
}

inline std::string Hex4(uint32_t value) { return Utils::Hex(static_cast<int>(value), 4); }

// The number of a line's command word, or 0 for a word the protocol doesn't know. Every line
// passes here, so it is a scan of eleven three-letter words, not a lookup that compares strings.
inline int CommandNumber(std::string_view word) {
  static constexpr struct {
    char text[4];
    int number;
  } kCommands[] = {
      {"adv", 1}, {"con", 2}, {"dis", 3}, {"rsi", 4}, {"kat", 5}, {"wri", 6},
      {"rea", 7}, {"nen", 8}, {"not", 9}, {"deb", 10}, {"can", 11},
  };
  if (word.size() != 3) return 0;
  for (const auto& command : kCommands) {
    if (word[0] == command.text[0] && word[1] == command.text[1] && word[2] == command.text[2]) return command.number;
  }
  return 0;
}

}  // namespace daemonline
}  // namespace velto
