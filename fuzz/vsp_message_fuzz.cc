// Parses arbitrary bytes as a VSP message and serializes the result again. Beyond "no crash":
// a parsed message always fits its length field, its canonical form parses to itself, and when
// the canonical form is as long as the input message it is byte for byte the input message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/Status.h"
#include "peripherals/VSPMessageFactory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> bytes(data, data + size);
  auto message = velto::VSPMessageFactory::CreateVSPMessage(bytes);
  if (!message) return 0;

  std::vector<unsigned char> again;
  if (message->Serialize(again) != velto::Status::OK) abort();
  const size_t declared = static_cast<size_t>(bytes[0] | (bytes[1] << 8)) + 2;
  if (again.size() > declared) abort();
  if (again.size() == declared && !std::equal(again.begin(), again.end(), bytes.begin())) abort();

  auto reparsed = velto::VSPMessageFactory::CreateVSPMessage(again);
  if (!reparsed || reparsed->GetType() != message->GetType() ||
      reparsed->GetRequestId() != message->GetRequestId() ||
      reparsed->GetAttributeId() != message->GetAttributeId() ||
      reparsed->GetAttributeData() != message->GetAttributeData())
    abort();
  if (reparsed->Serialize() != again) abort();
  return 0;
}
