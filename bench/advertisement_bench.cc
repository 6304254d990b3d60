// Advertisement ingest: "adv" lines through the BLE daemon link's framing and parsing, the
// peripheral manager's task hand-over and the advertisement processing with the rolling HMAC
// check. Two kinds of traffic: genuine devices (signed with their current window, which the
// check tries first: one HMAC straight from the window key) and forged ones (no window matches:
// an HMAC from each of the three window keys, the most an advertisement can cost).
// Printed beside their floors: one (genuine) and three (forged) bare HMAC-SHA-256 of a 32-byte
// message, each from its 32-byte window key as the check makes them, with nothing but the
// library's digest calls. For reading the figures, the same HMACs with each key's pads hashed
// beforehand: what keeping pads for every known device would save, at the cost of six digest
// contexts (about 1.3 KB) per device, more than all the rest a known device holds.
//
// The memory run is a program of its own (advertisement_memory), so the resident size it
// reports holds the hub and its libraries only.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstring>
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

// One bare HMAC-SHA-256 of a 32-byte |message| from a 32-byte |key|: the pads made from the key,
// each hashed with what follows it in one update.
bool BareHmac(EVP_MD_CTX* ctx, const EVP_MD* sha256, const unsigned char* key, const unsigned char* message,
              unsigned char* mac) {
  unsigned char inner[64 + 32];
  unsigned char outer[64 + 32];
  std::memset(inner, 0x36, 64);
  std::memset(outer, 0x5c, 64);
  for (int i = 0; i < 32; ++i) {
    inner[i] ^= key[i];
    outer[i] ^= key[i];
  }
  std::memcpy(inner + 64, message, 32);
  unsigned int length = 0;
  return EVP_DigestInit_ex2(ctx, sha256, nullptr) == 1 && EVP_DigestUpdate(ctx, inner, sizeof inner) == 1 &&
         EVP_DigestFinal_ex(ctx, outer + 64, &length) == 1 && EVP_DigestInit_ex2(ctx, sha256, nullptr) == 1 &&
         EVP_DigestUpdate(ctx, outer, sizeof outer) == 1 && EVP_DigestFinal_ex(ctx, mac, &length) == 1;
}

void PerAdvert(benchmark::State& state, const char* counter) {
  state.SetItemsProcessed(state.iterations());
  state.counters[counter] = benchmark::Counter(static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The floors: |state.range(0)| bare HMACs per advert, each from its own window key (1: the
// genuine case's floor, 3: the forged case's).
void BM_HmacFloor(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char keys[3][32] = {{1, 2, 3}, {2, 2, 3}, {3, 2, 3}};
  unsigned char message[32] = {7};
  unsigned char mac[32];
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      if (!BareHmac(ctx, sha256, keys[i], message, mac)) state.SkipWithError("hmac");
    }
    benchmark::DoNotOptimize(mac);
    ++message[0];
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(sha256);
  PerAdvert(state, "per_advert");
  state.SetLabel(count == 1 ? "floor of genuine: 1 HMAC-SHA256 of 32 bytes from its key"
                            : "floor of forged: 3 HMAC-SHA256 of 32 bytes, each from its key");
}
BENCHMARK(BM_HmacFloor)->Arg(1)->Arg(3);

// For reading the figures: the same HMACs with each key's pads hashed beforehand.
void BM_HmacPadsKept(benchmark::State& state) {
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
  PerAdvert(state, "per_advert");
  state.SetLabel(count == 1 ? "reference: 1 HMAC-SHA256 of 32 bytes, pads kept"
                            : "reference: 3 HMAC-SHA256 of 32 bytes, pads kept");
}
BENCHMARK(BM_HmacPadsKept)->Arg(1)->Arg(3);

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
