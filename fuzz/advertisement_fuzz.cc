// Feeds arbitrary advertisements to the peripheral manager: device ids, status bits, lengths
// around the id, heartbeat, linking and digest fields, for unknown, activated and secret-holding
// devices. Beyond "no crash": the manager never keeps a device whose id it could not have read.
//
// Input: a first byte of switches (bit 0 activate, bit 1 give a secret, bit 2 deactivate at the
// end), then advertisements, each a length byte followed by that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "PeripheralFuzzSupport.h"
#include "core/Utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto manager = fuzzsupport::NewManager();
  const uint8_t switches = data[0];
  size_t offset = 1;
  bool first = true;
  while (offset < size) {
    const size_t length = data[offset++];
    const size_t take = length < size - offset ? length : size - offset;
    const std::vector<unsigned char> advert(data + offset, data + offset + take);
    offset += take;
    const size_t before = manager->PeripheralCount();
    manager->HandleAdvertisementEvent("fuzz", advert, -static_cast<int>(take));
    if (advert.size() < 11 && manager->PeripheralCount() != before) abort();
    if (first && advert.size() >= 11) {
      first = false;
      const std::string id = velto::Utils::Data2Hex(advert.data() + 3, 8);
      if (switches & 1) (void)manager->Activate(id, true);
      if (switches & 2) manager->SetAdvertisingSecretData(id, {1, 2, 3, 4}, 3600, switches * 1000u);
    }
  }
  if (switches & 4) {
    for (int i = 0; i < 4; ++i) (void)manager->Activate(std::string(16, '0'), false);
  }
  manager->Stop();
  return 0;
}
