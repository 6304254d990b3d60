// Memory of the advertisement path: resident size of a hub process idle, once its libraries
// have started (one known device), after 1,000 known peripherals advertising steadily and after
// 1,000,000 distinct random advertisers, each with the heap in use and the file-backed part of
// the resident size (code and read-only data of the program and its libraries) beside it.
//
// A program of its own rather than a Google Benchmark case: the resident size then holds the
// hub and its libraries only, not the benchmark library.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/AdvertisementHub.h"

namespace velto {
namespace {

using bench::AdvertisementHub;

constexpr long kGoalBytes = 10000000;  // 10 MB
// Each known device is heard once a second for a whole RSSI sample window (60 s by default):
// the samples a steadily advertising device holds.
constexpr int kAdvertsPerDevice = 60;

struct Sample {
  const char* stage;
  long rssKb = 0;
  long fileKb = 0;
  long heapKb = 0;
  size_t devices = 0;
};

Sample Measure(const char* stage, const AdvertisementHub& hub) {
  Sample sample{stage};
  long pages = 0;
  long resident = 0;
  long shared = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld %ld", &pages, &resident, &shared) != 3) resident = shared = 0;
    std::fclose(f);
  }
  const long pageKb = sysconf(_SC_PAGESIZE) / 1024;
  sample.rssKb = resident * pageKb;
  sample.fileKb = shared * pageKb;
  sample.heapKb = static_cast<long>(mallinfo2().uordblks / 1024);
  sample.devices = hub.manager->PeripheralCount();
  return sample;
}

// Advertisements of |count| distinct devices the hub never knew, random bytes otherwise.
void AdvertiseRandomDevices(AdvertisementHub& hub, int count) {
  std::mt19937_64 random(42);
  for (int sent = 0; sent < count;) {
    std::string batch;
    for (int j = 0; j < AdvertisementHub::kBatchLines && sent < count; ++j, ++sent) {
      std::vector<unsigned char> data(15);
      for (auto& b : data) b = static_cast<unsigned char>(random());
      Utils::LE32(static_cast<unsigned>(sent), data.data() + 3);  // distinct device ids
      data[7] = 0xee;  // never one of the known devices
      batch += "adv " + bench::Address(0xee, static_cast<unsigned>(sent)) + " " + Utils::Data2Hex(data) + " -60\n";
    }
    hub.Feed(batch);
  }
}

int Run() {
  AdvertisementHub hub;
  std::vector<Sample> samples;
  samples.push_back(Measure("idle", hub));
  hub.AddKnownDevices(0, 1, kAdvertsPerDevice);
  samples.push_back(Measure("1 known (libraries started)", hub));
  hub.AddKnownDevices(1, 999, kAdvertsPerDevice);
  samples.push_back(Measure("1,000 known", hub));
  AdvertiseRandomDevices(hub, 1000000);
  samples.push_back(Measure("+ 1,000,000 random advertisers", hub));

  std::printf("%-32s %10s %10s %10s %8s\n", "stage", "rss_kb", "file_kb", "heap_kb", "devices");
  for (const auto& s : samples)
    std::printf("%-32s %10ld %10ld %10ld %8zu\n", s.stage, s.rssKb, s.fileKb, s.heapKb, s.devices);
  const Sample& one = samples[1];
  const Sample& known = samples[2];
  std::printf("per known device: %.0f bytes of heap, %.0f bytes resident\n",
              (known.heapKb - one.heapKb) * 1024.0 / 999, (known.rssKb - one.rssKb) * 1024.0 / 999);
  long worst = 0;
  for (const auto& s : samples) worst = std::max(worst, s.rssKb);
  std::printf("goal: under 10 MB (%ld kB) at every stage: %s (largest %ld kB = %.2f MB)\n", kGoalBytes / 1024,
              worst * 1024 < kGoalBytes ? "met" : "missed", worst, worst * 1024 / 1e6);
  return 0;
}

}  // namespace
}  // namespace velto

int main() { return velto::Run(); }
