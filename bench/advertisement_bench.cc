// Advertisement ingest: "adv" lines through the BLE daemon link's framing and parsing, the
// peripheral manager's task hand-over and the advertisement processing with the rolling HMAC
// check. Two kinds of traffic: genuine devices (signed with their current window, which the
// check tries first: one HMAC straight from the window key) and forged ones (no window matches:
// an HMAC from each of the three window keys, the most an advertisement can cost).
// Printed beside their floors: one (genuine) and three (forged) bare HMAC-SHA-256 computations
// of a 32-byte message with the key pads precomputed, and one HMAC from a bare key as the check
// makes it.
//
// The memory run is a program of its own (advertisement_memory), so the resident size it
// reports holds the hub and its libraries only.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/AdvertisementHub.h"
#include "core/Crypto.h"
#include "peripherals/Peripheral.h"

namespace velto {
namespace {

using bench::AdvertLine;
using bench::AdvertisementHub;

constexpr int kDevices = 256;
constexpr int kLines = 4096;
constexpr int kBatch = AdvertisementHub::kBatchLines;

// The floors: |state.range(0)| bare HMAC-SHA-256 of a 32-byte message per advert, with the key
// pads precomputed (1: the genuine case's floor, 3: the forged case's).
void BM_HmacFloor(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  HmacSha256Key keys[3];
  unsigned char key[32] = {1, 2, 3};
  for (auto& k : keys) {
    if (k.SetKey(key, sizeof key) != Status::OK) state.SkipWithError("key");
    ++key[0];
  }
  unsigned char message[32] = {7};
  unsigned char mac[32];
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) (void)keys[i].Compute(message, sizeof message, mac);
    benchmark::DoNotOptimize(mac);
    ++message[0];
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["per_advert"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(count == 1 ? "floor of genuine: 1 HMAC-SHA256 of 32 bytes, pads precomputed"
                            : "floor of forged: 3 HMAC-SHA256 of 32 bytes, pads precomputed");
}
BENCHMARK(BM_HmacFloor)->Arg(1)->Arg(3);

// For reading the figures: one HMAC made from a 32-byte window key with nothing kept, as the
// hub's check makes it (a known device keeps no pads).
void BM_HmacFromKey(benchmark::State& state) {
  unsigned char key[32] = {1, 2, 3};
  unsigned char message[32] = {7};
  unsigned char mac[32];
  for (auto _ : state) {
    (void)HmacSha256Key::ComputeOnce(key, sizeof key, message, sizeof message, mac);
    benchmark::DoNotOptimize(mac);
    ++message[0];
  }
  state.counters["per_hmac"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel("1 HMAC-SHA256 of 32 bytes from the key, no pads kept");
}
BENCHMARK(BM_HmacFromKey);

// |window| is the window the devices sign with; negative: forged digests.
void BM_AdvertisementIngest(benchmark::State& state, long window) {
  AdvertisementHub hub;
  hub.AddKnownDevices(0, kDevices);
  // Distinct adverts (the salt changes every round over the devices), fed in batches.
  std::vector<std::string> batches;
  std::string batch;
  for (int n = 0; n < kLines; ++n) {
    batch += AdvertLine(n % kDevices, 2 + static_cast<unsigned>(n / kDevices), window);
    if ((n + 1) % kBatch == 0) batches.push_back(std::move(batch)), batch.clear();
  }
  size_t next = 0;
  for (auto _ : state) {
    hub.Feed(batches[next]);
    next = (next + 1) % batches.size();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["per_advert"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(window >= 0 ? "per advert: line parse, task, check on the window that matched last"
                             : "per advert: line parse, task, check of all 3 windows");
  auto peripheral = hub.manager->GetPeripheral(Utils::Data2Hex(bench::DeviceIdBytes(0)));
  if (!peripheral || !peripheral->HasSecret()) state.SkipWithError("devices not set up");
}
BENCHMARK_CAPTURE(BM_AdvertisementIngest, genuine, static_cast<long>(bench::kCurrentWindow));
BENCHMARK_CAPTURE(BM_AdvertisementIngest, forged, -1L);

}  // namespace
}  // namespace velto

BENCHMARK_MAIN();
