// Feeds arbitrary bytes to the BLE daemon link as if they came from the daemon's socket.
// Beyond "no crash": every listener call must be one the link can make (a failed read carries
// no data, discovery's done flag matches attribute 0, reported statuses are the link's own),
// and the link must be left with less than one receive buffer of pending bytes.
#include <event2/event.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FormattingLogger.h"
#include "core/Configuration.h"
#include "core/Timer.h"
#include "peripherals/LinuxBluetoothAdapter.h"

namespace {

using velto::Status;

bool LinkStatus(Status status) {
  return status == Status::OK || status == Status::CANCELLED || status == Status::CONNECTION_FAILED ||
         status == Status::NOT_ALLOWED || status == Status::FAIL || status == Status::BUSY;
}

class CheckingListener : public velto::IBlueToothAdapterListener {
 public:
  std::weak_ptr<velto::LinuxBluetoothAdapter> adapter;

  void OnConnect(const std::string& address, Status status) override {
    if (!LinkStatus(status)) abort();
    // What the peripheral manager does next; the link is down, so nothing leaves.
    if (auto a = adapter.lock()) {
      if (status == Status::OK && a->ConnectionId(address) < 0) abort();
      (void)a->DiscoverServices(address);
      (void)a->Write(address, 0xfe02, {1, 2, 3});
    }
  }
  void OnDisconnect(const std::string&, Status status, int) override {
    if (!LinkStatus(status)) abort();
  }
  void OnDiscovery(const std::string&, unsigned attribute, unsigned, bool done) override {
    if (done != (attribute == 0) || attribute > 0xFFFF) abort();
  }
  void OnSetNotify(const std::string&, unsigned attribute, Status status) override {
    if (!LinkStatus(status) || attribute > 0xFFFF) abort();
  }
  void OnRead(const std::string&, unsigned attribute, const std::vector<unsigned char>& data, Status status) override {
    if (!LinkStatus(status) || attribute > 0xFFFF || (status != Status::OK && !data.empty())) abort();
  }
  void OnWrite(const std::string&, unsigned attribute, Status status) override {
    if (!LinkStatus(status) || attribute > 0xFFFF) abort();
  }
  void OnAdvertisement(const std::string& address, const std::vector<unsigned char>&, int) override {
    if (address.empty()) abort();
  }
  void OnNotification(const std::string&, unsigned attribute, const std::vector<unsigned char>&) override {
    if (attribute > 0xFFFF) abort();
  }
  void OnBluetoothStateChange(bool) override {}
  void OnPeripheralModeChange(bool) override { abort(); }  // never raised by the central role
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static event_base* base = event_base_new();
  // Settle timers run on this clock, never on libevent.
  static velto::ManualClock* clock = new velto::ManualClock();
  static std::shared_ptr<velto::Configuration> config = [] {
    auto c = std::make_shared<velto::Configuration>();
    c->SetupDefaults();
    fuzzsupport::InstallFormattingLogger();
    return c;
  }();

  auto adapter = velto::LinuxBluetoothAdapter::Create(base, config, nullptr);
  auto listener = std::make_shared<CheckingListener>();
  listener->adapter = adapter;
  adapter->SetListener(listener);
  adapter->ProcessReceivedBytes(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 10000 && adapter->IsSettlingConnection(); ++i)
    clock->AdvanceMillis(velto::LinuxBluetoothAdapter::kConnectSettleMillis);
  if (adapter->IsSettlingConnection() || adapter->HeldLineCount() != 0) abort();
  if (adapter->BufferedBytes() >= velto::LinuxBluetoothAdapter::kReceiveBufferSize) abort();
  adapter->SetListener(nullptr);
  return 0;
}
