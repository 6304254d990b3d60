// Feeds arbitrary received pieces and completions to a connected, discovered peripheral: the
// reassembly of long messages on every message channel, app acks on 0xfe03, write, read and
// subscription completions, disconnects, session changes and rediscovery in any order. Beyond
// "no crash": nothing received on an attribute the device never offered reaches a listener, and
// no listener update is longer than one message can be (64 KiB plus its length field plus the
// last piece).
//
// Input: records of [kind][attribute index][length][bytes...].
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "PeripheralFuzzSupport.h"
#include "core/Utils.h"
#include "peripherals/Peripheral.h"

namespace {

const unsigned kAttributes[] = {0xFE00, 0xFE01, 0xFE02, 0xFE03, 0xFE04, 0xFFFB, 0xFFFD, 0xFFFE, 0x0100, 0x0200};
const unsigned kProperties[] = {0x18, 0x10, 0x14, 0x10, 0x08, 0x10, 0x10, 0x30, 0x08, 0x00};
constexpr size_t kOffered = 9;  // 0x0200 is never discovered

class CheckingListener : public velto::IPeripheralManagerListener {
 public:
  void OnAdvertisement(const std::string&, int, int) override {}
  void OnAvailable(const std::string&, bool, int, int) override {}
  void OnConnect(const std::string&, bool, int, int) override {}
  void OnUpdateVAttribute(const std::string&, unsigned attribute, const std::vector<unsigned char>& data,
                          velto::Status) override {
    if (attribute == 0x0200 || data.size() > 0x10000 + 2 + 255) abort();
  }
  void OnRSSI(const std::string&, int) override {}
  void OnProbeConnection(const std::string&, velto::Status) override {}
  void OnBLEStats(const std::string&, double, double, double) override {}
  void OnConnectionError(const std::string&, velto::Status, const std::map<int, int>&) override {}
  void OnError(const std::string&, velto::Status, unsigned, const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto manager = fuzzsupport::NewManager();
  manager->AddListener(std::make_shared<CheckingListener>());
  std::vector<unsigned char> advert(15, 0);
  advert[3] = 1;
  manager->HandleAdvertisementEvent("fuzz", advert, -40);
  const std::string id = velto::Utils::Data2Hex(advert.data() + 3, 8);
  (void)manager->Activate(id, true);
  manager->HandleConnectEvent("fuzz", velto::Status::OK);
  auto peripheral = manager->GetPeripheral(id);
  if (!peripheral) abort();
  auto discover = [&] {
    for (size_t i = 0; i < kOffered; ++i) peripheral->HandleDiscovery(kAttributes[i], kProperties[i], false);
    peripheral->HandleDiscovery(0, 0, true);
  };
  discover();
  size_t offset = 0;
  while (offset + 3 <= size) {
    const uint8_t kind = data[offset];
    const unsigned attribute = kAttributes[data[offset + 1] % (sizeof kAttributes / sizeof kAttributes[0])];
    const size_t length = data[offset + 2];
    offset += 3;
    const size_t take = length < size - offset ? length : size - offset;
    const std::vector<unsigned char> bytes(data + offset, data + offset + take);
    offset += take;
    switch (kind % 9) {
      case 0: peripheral->HandleNotification(attribute, bytes); break;
      case 1: peripheral->HandleWrite(attribute, bytes.empty() ? velto::Status::OK : velto::Status::FAIL); break;
      case 2: peripheral->HandleRead(attribute, bytes, velto::Status::OK); break;
      case 3: peripheral->HandleSetNotify(attribute, velto::Status::OK); break;
      case 4: (void)manager->WriteVAttribute(id, attribute, bytes, "f"); break;
      case 5: manager->HandleConnectEvent("fuzz", velto::Status::OK); break;
      // Link loss and session changes, so partial messages, queued requests and the link state
      // are dropped and made again mid-transfer.
      case 6:
        manager->HandleDisconnectEvent("fuzz", bytes.empty() ? velto::Status::OK : velto::Status::FAIL,
                                       bytes.empty() ? 0 : bytes[0]);
        break;
      case 7: (void)manager->Activate(id, bytes.empty()); break;
      default: discover(); break;
    }
  }
  manager->Stop();
  return 0;
}
