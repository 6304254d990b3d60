// Advertisement ingest: "adv" lines through the BLE daemon link's framing and parsing, the
// peripheral manager's task hand-over and the advertisement processing with the rolling HMAC
// check, for devices whose digest matches only the third window (the most hashing an
// advertisement can cost). Printed beside its floor: three bare HMAC-SHA-256 computations of a
// 32-byte message with the key pads precomputed.
//
// And a memory run: resident memory idle, after 1,000 known peripherals, and after 1,000,000
// distinct random advertisers, each with the heap in use and the file-backed part of the
// resident size beside it.

#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/Configuration.h"
#include "core/Crypto.h"
#include "core/EventTask.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/AdvertisingSecret.h"
#include "peripherals/LinuxBluetoothAdapter.h"
#include "peripherals/Peripheral.h"
#include "peripherals/PeripheralManager.h"

namespace velto {
namespace {

constexpr int kDevices = 256;
constexpr int kLines = 4096;
const std::vector<unsigned char> kSecret = {0x5e, 0xc2, 0xe7, 0x00, 0x11, 0x22, 0x33, 0x44,
                                            0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc};

std::vector<unsigned char> DeviceIdBytes(int device) {
  std::vector<unsigned char> id(8, 0xd0);
  Utils::LE32(static_cast<unsigned>(device), id.data());
  return id;
}

// The loop of a hub: a base with the event-task queue bound to it.
struct Hub {
  Hub() {
    Logger::sLogLevel.store(Logger::NONE);
    base = event_base_new();
    EventTask::Initialize(base);
    EventTask::Start();
    config->SetupDefaults();
    adapter = LinuxBluetoothAdapter::Create(base, config, nullptr);
    manager = PeripheralManager::Create(base, config, adapter, nullptr);
    adapter->SetListener(manager);
  }
  ~Hub() {
    manager->Stop();
    manager.reset();
    adapter.reset();
    EventTask::Stop();
    EventTask::FreeBase();
  }
  void Feed(const std::string& text) {
    adapter->ProcessReceivedBytes(text.data(), text.size());
    while (EventTask::PendingCount() > 0) event_base_loop(base, EVLOOP_NONBLOCK);
  }
  // Makes |count| known devices: heard, activated, holding a secret. Their connection attempts
  // fail at once (the link is down) and are given up.
  void AddKnownDevices(int count) {
    std::string lines;
    for (int d = 0; d < count; ++d) {
      std::vector<unsigned char> data(15, 0);
      const auto id = DeviceIdBytes(d);
      std::copy(id.begin(), id.end(), data.begin() + 3);
      lines += "adv k" + std::to_string(d) + " " + Utils::Data2Hex(data) + " -50\n";
    }
    Feed(lines);
    for (int d = 0; d < count; ++d) {
      const std::string id = Utils::Data2Hex(DeviceIdBytes(d));
      manager->SetAdvertisingSecretData(id, kSecret, 3600, 7300);  // windows 1, 2, 3
      (void)manager->Activate(id, true);
    }
    Feed("");
  }

  event_base* base = nullptr;
  std::shared_ptr<Configuration> config = std::make_shared<Configuration>();
  std::shared_ptr<LinuxBluetoothAdapter> adapter;
  std::shared_ptr<PeripheralManager> manager;
};

// Distinct adverts, each signed for window 3 (the last of the three the hub tries).
std::vector<std::string> SignedAdvertLines() {
  std::vector<std::string> lines;
  for (int n = 0; n < kLines; ++n) {
    const int device = n % kDevices;
    std::vector<unsigned char> data(15, 0);
    Utils::LE16(n / kDevices, data.data());
    const auto id = DeviceIdBytes(device);
    std::copy(id.begin(), id.end(), data.begin() + 3);
    unsigned char digest[2];
    AdvertisingSecret::Digest(kSecret, 3, data.data(), data.size(), digest);
    data[13] = digest[0];
    data[14] = digest[1];
    lines.push_back("adv k" + std::to_string(device) + " " + Utils::Data2Hex(data) + " -50\n");
  }
  return lines;
}

void BM_HmacFloor(benchmark::State& state) {
  HmacSha256Key keys[3];
  unsigned char key[32] = {1, 2, 3};
  for (auto& k : keys) {
    if (k.SetKey(key, sizeof key) != Status::OK) state.SkipWithError("key");
    ++key[0];
  }
  unsigned char message[32] = {7};
  unsigned char mac[32];
  for (auto _ : state) {
    for (auto& k : keys) (void)k.Compute(message, sizeof message, mac);
    benchmark::DoNotOptimize(mac);
    ++message[0];
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["per_advert"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel("floor per advert: 3 HMAC-SHA256 of 32 bytes, pads precomputed");
}
BENCHMARK(BM_HmacFloor);

void BM_AdvertisementIngest(benchmark::State& state) {
  Hub hub;
  hub.AddKnownDevices(kDevices);
  const auto lines = SignedAdvertLines();
  // Fed in batches of 64 lines, as the link reads them from its socket.
  std::vector<std::string> batches;
  for (size_t i = 0; i < lines.size(); i += 64) {
    std::string batch;
    for (size_t j = i; j < i + 64 && j < lines.size(); ++j) batch += lines[j];
    batches.push_back(batch);
  }
  size_t next = 0;
  for (auto _ : state) {
    hub.Feed(batches[next]);
    next = (next + 1) % batches.size();
  }
  state.SetItemsProcessed(state.iterations() * 64);
  state.counters["per_advert"] = benchmark::Counter(static_cast<double>(state.iterations() * 64),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel("per advert: line parse, task, check (3 HMACs)");
  auto peripheral = hub.manager->GetPeripheral(Utils::Data2Hex(DeviceIdBytes(0)));
  if (!peripheral || !peripheral->HasSecret()) state.SkipWithError("devices not set up");
}
BENCHMARK(BM_AdvertisementIngest);

// Bytes the heap hands out at the moment, beside the resident size (which keeps freed pages).
long HeapInUseKb() { return static_cast<long>(mallinfo2().uordblks / 1024); }

// Resident memory of the process, and the part of it backed by files (code and read-only data
// of the program and its libraries, paged in as code paths are first used).
struct Resident {
  long totalKb = 0;
  long fileKb = 0;
};

Resident ResidentNow() {
  long pages = 0;
  long resident = 0;
  long shared = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld %ld", &pages, &resident, &shared) != 3) resident = shared = 0;
    std::fclose(f);
  }
  const long pageKb = sysconf(_SC_PAGESIZE) / 1024;
  return {resident * pageKb, shared * pageKb};
}

void BM_MemoryUnderAdvertising(benchmark::State& state) {
  for (auto _ : state) {
    Hub hub;
    const Resident idle = ResidentNow();
    state.counters["heap_idle_kb"] = static_cast<double>(HeapInUseKb());
    hub.AddKnownDevices(1000);
    const Resident known = ResidentNow();
    const long knownHeap = HeapInUseKb();
    std::mt19937_64 random(42);
    constexpr int kRandom = 1000000;
    for (int sent = 0; sent < kRandom;) {
      std::string batch;
      for (int j = 0; j < 256 && sent < kRandom; ++j, ++sent) {
        std::vector<unsigned char> data(15);
        for (auto& b : data) b = static_cast<unsigned char>(random());
        Utils::LE32(static_cast<unsigned>(sent), data.data() + 3);  // distinct device ids
        data[7] = 0xee;  // never one of the known devices
        batch += "adv r" + std::to_string(sent) + " " + Utils::Data2Hex(data) + " -60\n";
      }
      hub.Feed(batch);
    }
    const Resident random1M = ResidentNow();
    state.counters["heap_1000_known_kb"] = static_cast<double>(knownHeap);
    state.counters["heap_1M_random_kb"] = static_cast<double>(HeapInUseKb());
    state.counters["rss_idle_kb"] = static_cast<double>(idle.totalKb);
    state.counters["rss_1000_known_kb"] = static_cast<double>(known.totalKb);
    state.counters["rss_1M_random_kb"] = static_cast<double>(random1M.totalKb);
    state.counters["rss_file_idle_kb"] = static_cast<double>(idle.fileKb);
    state.counters["rss_file_1000_known_kb"] = static_cast<double>(known.fileKb);
    state.counters["rss_file_1M_random_kb"] = static_cast<double>(random1M.fileKb);
    state.counters["devices_kept"] = static_cast<double>(hub.manager->PeripheralCount());
  }
}
BENCHMARK(BM_MemoryUnderAdvertising)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto

BENCHMARK_MAIN();
