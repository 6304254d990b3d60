// Parses arbitrary bytes as the value of the command attribute. Beyond "no crash": a parsed
// command carries the code byte it was given, an unsupported code yields no command, and only an
// empty value is malformed without one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "softhub/CommandAttribute.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> value(data, data + size);
  std::shared_ptr<velto::CommandAttribute> command;
  const uint8_t result = velto::CommandAttributeFactory::Parse(value, command);
  switch (result) {
    case velto::CommandAttribute::RESULT_OK:
      if (!command || command->GetCommand() != value[0]) abort();
      break;
    case velto::CommandAttribute::RESULT_NOT_SUPPORTED:
      if (command) abort();
      break;
    case velto::CommandAttribute::RESULT_MALFORMED:
      if (value.empty() != !command) abort();
      if (command && command->GetCommand() != value[0]) abort();
      break;
    default:
      abort();
  }
  return 0;
}
