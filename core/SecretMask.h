#pragma once

#include <string>

// Masking of secrets in JSON text that is about to be logged. Works on the text itself, not on a
// parsed value, so it also covers lines that did not parse (truncated, garbled) and quotes of
// whole bodies. Any thread.
namespace velto {
namespace SecretMask {

// |text| with the value of every key whose name contains "token", "secret" or "password" (in
// any letter case) replaced by one "*" per character: strings keep their quotes, objects and
// arrays under such a key are masked string by string, bare literals character by character.
// Only characters are replaced; the length and every other character stay as they are, and an
// unterminated value is masked to the end of the text.
std::string MaskJsonText(const std::string& text);

}  // namespace SecretMask
}  // namespace velto
