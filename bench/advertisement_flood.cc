// An advertisement flood over a real socket: a stand-in daemon writes 1,000,000 advertisements
// of distinct random devices to the hub's daemon link as fast as the socket takes them, while
// the hub (daemon link, peripheral manager, a listener counting what arrives) runs its loop.
// Reports the peak private (anonymous resident) memory during the flood above the hub idle with
// its link up, the lines per second, and the table's device count at the end. The floor beside
// it: the same private memory sampled while the daemon only writes and nobody reads.
//
// A program of its own rather than a Google Benchmark case, so the memory holds the hub and
// its libraries only.

#include <event2/event.h>
#include <event2/thread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "core/Configuration.h"
#include "core/EventTask.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/IPeripheralManager.h"
#include "peripherals/LinuxBluetoothAdapter.h"
#include "peripherals/PeripheralManager.h"
#include "tests/support/LoopbackSocket.h"

namespace velto {
namespace {

constexpr long kAdvertisers = 1000000;
constexpr long kGoalKb = 4 * 1024;

long PrivateKb() {
  long kb = -1;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "RssAnon:", 8) == 0) kb = std::strtol(line + 8, nullptr, 10);
    }
    std::fclose(f);
  }
  return kb;
}

// Samples the private memory until stopped; keeps the largest value.
class PeakSampler {
 public:
  void Start() {
    mPeak = PrivateKb();
    mThread = std::thread([this] {
      while (!mStop) {
        mPeak = std::max(mPeak.load(), PrivateKb());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  long Stop() {
    mStop = true;
    if (mThread.joinable()) mThread.join();
    return std::max(mPeak.load(), PrivateKb());
  }

 private:
  std::thread mThread;
  std::atomic<bool> mStop{false};
  std::atomic<long> mPeak{0};
};

// The stand-in daemon: accepts the hub, then writes the advertisements from a fixed 64 KiB
// buffer, blocking whenever the socket is full.
class FloodDaemon {
 public:
  bool Start() {
    mListen = testing::BindLoopback(1, mPort);
    return mListen >= 0;
  }
  uint16_t Port() const { return mPort; }
  void Flood(long count) {
    mThread = std::thread([this, count] {
      const int client = accept(mListen, nullptr, nullptr);
      if (client < 0) return;
      mConnected = true;
      while (!mGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::mt19937_64 random(42);
      std::string buffer;
      buffer.reserve(70000);
      for (long sent = 0; sent < count;) {
        buffer.clear();
        while (buffer.size() < 65536 && sent < count) {
          unsigned char data[15];
          for (auto& b : data) b = static_cast<unsigned char>(random());
          Utils::LE32(static_cast<unsigned>(sent), data + 3);  // distinct device ids
          char line[96];
          const uint64_t address = random();
          const int n = std::snprintf(line, sizeof line, "adv %02X:%02X:%02X:%02X:%02X:%02X %s -%d\n",
                                      static_cast<unsigned>(address & 0xff), static_cast<unsigned>((address >> 8) & 0xff),
                                      static_cast<unsigned>((address >> 16) & 0xff),
                                      static_cast<unsigned>((address >> 24) & 0xff),
                                      static_cast<unsigned>((address >> 32) & 0xff),
                                      static_cast<unsigned>((address >> 40) & 0xff),
                                      Utils::Data2Hex(data, sizeof data).c_str(), 40 + static_cast<int>(address % 50));
          buffer.append(line, static_cast<size_t>(n));
          ++sent;
        }
        size_t offset = 0;
        while (offset < buffer.size()) {
          const ssize_t written = send(client, buffer.data() + offset, buffer.size() - offset, MSG_NOSIGNAL);
          if (written <= 0) {
            close(client);
            return;
          }
          offset += static_cast<size_t>(written);
        }
      }
      mDone = true;
      while (!mRelease) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      close(client);
    });
  }
  void Go() { mGo = true; }
  bool Connected() const { return mConnected; }
  bool Done() const { return mDone; }
  void Release() {
    mRelease = true;
    if (mThread.joinable()) mThread.join();
    if (mListen >= 0) close(mListen);
    mListen = -1;
  }

 private:
  int mListen = -1;
  uint16_t mPort = 0;
  std::thread mThread;
  std::atomic<bool> mConnected{false};
  std::atomic<bool> mGo{false};
  std::atomic<bool> mDone{false};
  std::atomic<bool> mRelease{false};
};

class CountingListener : public IPeripheralManagerListener {
 public:
  void OnAdvertisement(const std::string&, int, int) override { ++adverts; }
  void OnAvailable(const std::string&, bool, int, int) override {}
  void OnConnect(const std::string&, bool, int, int) override {}
  void OnUpdateVAttribute(const std::string&, unsigned, const std::vector<unsigned char>&, Status) override {}
  void OnRSSI(const std::string&, int) override {}
  void OnProbeConnection(const std::string&, Status) override {}
  void OnBLEStats(const std::string&, double, double, double) override {}
  void OnConnectionError(const std::string&, Status, const std::map<int, int>&) override {}
  void OnError(const std::string&, Status, unsigned, const std::string&) override {}
  long adverts = 0;
};

int Run() {
  static const bool threaded = evthread_use_pthreads() == 0;
  (void)threaded;
  Logger::sLogLevel.store(Logger::NONE);
  event_base* base = event_base_new();
  EventTask::Initialize(base);
  EventTask::Start();
  FloodDaemon daemon;
  if (!daemon.Start()) {
    std::fprintf(stderr, "no loopback port\n");
    return 1;
  }
  auto config = std::make_shared<Configuration>();
  config->SetupDefaults();
  config->SetConfigValue(ConfigName::OSTREL_HOST, "127.0.0.1");
  config->SetConfigValue(ConfigName::OSTREL_PORT, std::to_string(daemon.Port()));
  daemon.Flood(kAdvertisers);
  auto adapter = LinuxBluetoothAdapter::Create(base, config, nullptr);
  auto manager = PeripheralManager::Create(base, config, adapter, nullptr);
  adapter->SetListener(manager);
  auto listener = std::make_shared<CountingListener>();
  manager->AddListener(listener);
  // Wakes every 10 ms to test |done|: what it waits for may happen on another thread.
  auto pump = [&](const std::function<bool()>& done) {
    while (!done()) {
      timeval slice{0, 10000};
      event_base_loopexit(base, &slice);
      event_base_loop(base, EVLOOP_ONCE);
    }
  };
  pump([&] { return adapter->IsConnected() && daemon.Connected(); });
  for (int i = 0; i < 100; ++i) event_base_loop(base, EVLOOP_NONBLOCK);
  const long idle = PrivateKb();

  // The floor: the daemon fills the socket buffers while nobody reads.
  PeakSampler floorSampler;
  floorSampler.Start();
  daemon.Go();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long floorPeak = floorSampler.Stop();

  PeakSampler sampler;
  sampler.Start();
  const auto start = std::chrono::steady_clock::now();
  pump([&] { return listener->adverts >= kAdvertisers; });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = sampler.Stop();
  const long after = PrivateKb();

  std::printf("advertisers                      %ld (distinct random devices, as fast as the socket takes them)\n",
              listener->adverts);
  std::printf("lines per second                 %.0f\n", listener->adverts / seconds);
  std::printf("private memory idle, link up     %ld kB\n", idle);
  std::printf("floor: peak while nobody reads   %ld kB (+%ld kB)\n", floorPeak, floorPeak - idle);
  std::printf("peak during the flood            %ld kB (+%ld kB above idle)\n", peak, peak - idle);
  std::printf("after the flood                  %ld kB (+%ld kB), %zu devices in the table\n", after, after - idle,
              manager->PeripheralCount());
  std::printf("goal: under 4 MB (%ld kB) above idle: %s\n", kGoalKb, peak - idle < kGoalKb ? "met" : "missed");

  daemon.Release();
  manager->Stop();
  manager.reset();
  adapter.reset();
  EventTask::Stop();
  EventTask::FreeBase();
  return 0;
}

}  // namespace
}  // namespace velto

int main() { return velto::Run(); }
