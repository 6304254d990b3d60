// Daemon lines handled per second by the BLE daemon link, through the same framing and parsing
// path as bytes read from its socket: advertisement lines (the steady stream while scanning)
// and notification lines (a connected peripheral's traffic), fed in socket-sized reads.

#include <benchmark/benchmark.h>
#include <event2/event.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/Configuration.h"
#include "core/Timer.h"
#include "core/Utils.h"
#include "peripherals/LinuxBluetoothAdapter.h"
#include "tests/support/IgnoringAdapterListener.h"

namespace velto {
namespace {

class CountingListener : public testing::IgnoringAdapterListener {
 public:
  void OnAdvertisement(const std::string&, const std::vector<unsigned char>& data, int) override {
    events++;
    bytes += data.size();
  }
  void OnNotification(const std::string&, unsigned, const std::vector<unsigned char>& data) override {
    events++;
    bytes += data.size();
  }
  uint64_t events = 0;
  uint64_t bytes = 0;
};

struct Fixture {
  Fixture() : base(event_base_new()) {
    config->SetupDefaults();
    adapter = LinuxBluetoothAdapter::Create(base, config, nullptr);
    adapter->SetListener(listener);
  }
  ~Fixture() {
    adapter->SetListener(nullptr);
    adapter.reset();
    event_base_free(base);
  }
  void Feed(const std::string& text) { adapter->ProcessReceivedBytes(text.data(), text.size()); }

  event_base* base;
  std::shared_ptr<Configuration> config = std::make_shared<Configuration>();
  std::shared_ptr<CountingListener> listener = std::make_shared<CountingListener>();
  std::shared_ptr<LinuxBluetoothAdapter> adapter;
};

// 256 different advertisement lines: 31 bytes of advertising data, as a full legacy packet.
std::string AdvertisementLines() {
  std::string text;
  for (int i = 0; i < 256; ++i) {
    std::vector<unsigned char> data(31);
    for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<unsigned char>(i * 7 + j);
    text += "adv C0:FF:EE:00:" + Utils::Hex(i, 2) + ":01 " + Utils::Data2Hex(data) + " -" +
            std::to_string(40 + i % 50) + "\n";
  }
  return text;
}

// 256 notification lines of 20 bytes (one VSP piece) on eight open connections.
std::string NotificationLines() {
  std::string text;
  for (int i = 0; i < 256; ++i) {
    std::vector<unsigned char> data(20, static_cast<unsigned char>(i));
    text += "not " + Utils::Hex(1 + i % 8, 4) + " fe01 " + Utils::Data2Hex(data) + "\n";
  }
  return text;
}

void Run(benchmark::State& state, Fixture& fixture, const std::string& text) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  const size_t lines = 256;
  for (auto _ : state) {
    for (size_t i = 0; i < text.size(); i += chunk) fixture.adapter->ProcessReceivedBytes(text.data() + i,
                                                                                      std::min(chunk, text.size() - i));
  }
  if (fixture.listener->events != lines * static_cast<uint64_t>(state.iterations()))
    state.SkipWithError("not every line was reported");
  state.SetItemsProcessed(static_cast<int64_t>(lines) * state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
  state.counters["line_bytes"] = static_cast<double>(text.size()) / lines;
}

void BM_AdvertisementLines(benchmark::State& state) {
  Fixture fixture;
  Run(state, fixture, AdvertisementLines());
}
// 4096: a typical socket read; 65536: the whole receive buffer; 61: about one line per read.
BENCHMARK(BM_AdvertisementLines)->Arg(61)->Arg(4096)->Arg(65536);

void BM_NotificationLines(benchmark::State& state) {
  ManualClock clock;  // lets the connections settle without a running loop
  Fixture fixture;
  for (int id = 1; id <= 8; ++id) {
    fixture.Feed("con 00:00:00:00:00:0" + std::to_string(id) + " 0 " + Utils::Hex(id, 4) + "\n");
    clock.AdvanceMillis(LinuxBluetoothAdapter::kConnectSettleMillis);
  }
  Run(state, fixture, NotificationLines());
}
BENCHMARK(BM_NotificationLines)->Arg(4096);

}  // namespace
}  // namespace velto

BENCHMARK_MAIN();
