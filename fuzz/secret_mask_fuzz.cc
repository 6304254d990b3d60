// Response bodies from the association service are quoted in diagnostics only after their
// secrets are masked; the masker sees whatever the server (or a truncated transfer) sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "softhub/SoftHubHttps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string masked = velto::SoftHubHttps::MaskSecrets(text);
  // Masking only ever replaces characters with "*": same length, nothing else changed.
  if (masked.size() != text.size()) abort();
  for (size_t i = 0; i < text.size(); ++i)
    if (masked[i] != text[i] && masked[i] != '*') abort();
  return 0;
}
