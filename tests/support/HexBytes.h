#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Utils.h"

// Byte tables written as readable hex in tests.
namespace velto {
namespace testing {

using Bytes = std::vector<unsigned char>;

// "04 00 0C" -> {0x04, 0x00, 0x0C}; blanks are only for reading.
inline Bytes FromHex(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  Bytes out;
  EXPECT_GE(Utils::Hex2Data(digits, out), 0) << text;
  return out;
}

inline std::string ToHex(const Bytes& bytes) { return Utils::Data2Hex(bytes); }

}  // namespace testing
}  // namespace velto
