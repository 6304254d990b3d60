// Firmware updates, two runs.
//
// Transfer: a version 1 transfer of a 64 KiB image (4096 packets of 16 bytes) to an in-process
// device that answers the start command and every packet after a fixed delay d, through a
// timer on the same loop. Reported: the transfer's time beside the protocol's own bound
// (round trips x d) and the process CPU per packet; beside them, the floor: the same device and
// delay served by a bare loop that reads each packet from the file and writes it, with no
// transfer state machine.
//
// Download: a 15 MiB image from a loopback HTTPS server (test CA) through the updater on the
// main loop, beside the floor: the same download by a bare blocking libcurl easy transfer to a
// file (synced, as the updater syncs its working file). While the updater downloads, a 10 ms
// timer on the main loop measures how late it fires (the longest gap over its period).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <event2/event.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Configuration.h"
#include "core/DeviceProfile.h"
#include "core/Timer.h"
#include "core/Utils.h"
#include "ota/DeviceInfo.h"
#include "ota/DeviceUpdater.h"
#include "peripherals/IPeripheralManager.h"
#include "softhub/IProduct.h"
#include "tests/support/HttpsFileServer.h"
#include "tests/support/TestCertificates.h"

namespace velto {
namespace {

// At 16 payload bytes a packet this makes 65536 / 16 = 4096 packets, so a full transfer costs 4097
// round trips with the start command.
constexpr size_t kTransferImage = 64 * 1024;
// Goes straight into the microseconds field of a timeval, so it has to stay below 1,000,000.
constexpr int kAnswerDelayMicros = 1000;
constexpr size_t kDownloadImage = 15u << 20;

// CPU time of the whole process, all threads together; only the difference of two readings is
// used.
double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// Read from the steady clock, so a change of the system time during a run cannot distort a
// difference. The value itself has no meaning as a time of day.
double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// mkdtemp replaces the X's in place, which is why the pattern is a writable array. The result ends
// in a slash so that callers can append a bare file name; it is empty when no directory could be
// made.
std::string TempDirectory() {
  char pattern[] = "/tmp/tavlo-ota-bench-XXXXXX";
  return mkdtemp(pattern) != nullptr ? std::string(pattern) + "/" : std::string();
}

// libevent may otherwise take its timeouts from a coarser clock, whose steps of some milliseconds
// would swamp an answer delay of 1 ms. The configuration is only needed while the base is created.
event_base* PreciseBase() {
  event_config* config = event_config_new();
  event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
  event_base* base = event_base_new_with_config(config);
  event_config_free(config);
  return base;
}

// A version 1 device: the answer to each write arrives |delay| later on the same loop.
class TimedDevice : public IPeripheralManager {
 public:
  using Answer = std::function<void(unsigned attribute, const std::vector<unsigned char>& value)>;

  // The event is created unarmed; Schedule arms it once for each answer.
  explicit TimedDevice(event_base* base) : mEvent(evtimer_new(base, &TimedDevice::Fire, this)) {}
  ~TimedDevice() override { event_free(mEvent); }
  // Called from the event loop, never from inside WriteVAttribute, so a sender does not recurse
  // when it writes its next packet from here.
  Answer answer;
  // Counts every write, the start command included, so the transfers subtract one to get data
  // packets.
  size_t writes = 0;

  // Returns before the answer exists. A data write is a 4-byte little-endian offset followed by
  // payload; one shorter than 4 bytes, or a write to another attribute, is counted and accepted
  // but never answered.
  Status WriteVAttribute(const std::string&, unsigned attribute, const std::vector<unsigned char>& data,
                         const std::string&) override {
    ++writes;
    if (attribute == DeviceInfo::kControlAttribute) {
      Schedule(attribute, {0x10, 0x01, 0x01});
    } else if (attribute == DeviceInfo::kDataAttribute && data.size() >= 4) {
      std::vector<unsigned char> next(4);
      // The answer is the offset wanted next: a 20-byte write at offset 32 carries 16 bytes of
      // payload, so 32 + 16 = 48 is sent back.
      Utils::LE32(Utils::LE32(data.data()) + static_cast<unsigned>(data.size() - 4), next.data());
      Schedule(attribute, next);
    }
    return Status::OK;
  }

  void AddListener(std::shared_ptr<IPeripheralManagerListener>) override {}
  Status DeleteListener(std::shared_ptr<IPeripheralManagerListener>) override { return Status::OK; }
  Status Activate(const std::string&, bool) override { return Status::OK; }
  Status ReadVAttribute(const std::string&, unsigned, const std::string&) override { return Status::OK; }
  Status Probe(const std::string&) override { return Status::OK; }
  Status ProbeConnection(const std::string&) override { return Status::OK; }
  Status ViewingStateChange(const std::string&, const std::string&, bool) override { return Status::OK; }
  void ResetAllViewingStates() override {}
  Status Disconnect(const std::string&) override { return Status::OK; }
  Status MuteDevice(const std::string&, int) override { return Status::OK; }
  void SetAdvertisingSecretData(const std::string&, const std::vector<unsigned char>&, unsigned, unsigned) override {}
  void SetAdvertisingInterval(const std::string&, unsigned) override {}
  // Answering false keeps the device a version 1 one, the protocol this bench times.
  Status SupportsOTAV2(const std::string&, bool& output) override {
    output = false;
    return Status::OK;
  }
  Status ClaimStateChange(const std::string&, const std::string&, bool) override { return Status::OK; }
  void ResetAllClaimStates() override {}
  void PrepareForPeripheralMode(std::function<void()> callback) override {
    if (callback) callback();
  }

 private:
  // There is one slot and one event, so only one answer can be outstanding: a second write before
  // the first answer fires would replace its value and restart the delay. That fits a protocol in
  // which the sender waits for each answer.
  void Schedule(unsigned attribute, std::vector<unsigned char> value) {
    mAttribute = attribute;
    mValue = std::move(value);
    timeval delay{0, kAnswerDelayMicros};
    event_add(mEvent, &delay);
  }
  static void Fire(int, short, void* arg) {
    auto* self = static_cast<TimedDevice*>(arg);
    // The value is handed over as a reference to the member, and a write made inside the callback
    // replaces that member through Schedule. A callback therefore has to take what it needs from
    // the value before it writes.
    if (self->answer) self->answer(self->mAttribute, self->mValue);
  }

  event* mEvent;
  unsigned mAttribute = 0;
  std::vector<unsigned char> mValue;
};

// Gives a DeviceInfo its surroundings and catches the outcome. It keeps only a pointer and
// references, so the base, device and settings must outlive it.
class TransferHost : public ITransferHost {
 public:
  TransferHost(event_base* base, TimedDevice& device, Configuration& settings)
      : mBase(base), mDevice(device), mSettings(settings) {}
  event_base* GetEventBase() override { return mBase; }
  IPeripheralManager& GetPeripherals() override { return mDevice; }
  const Configuration& GetSettings() override { return mSettings; }
  void ReportProgress(IDeviceUpdaterDelegate::OtaState, const std::string&, unsigned, unsigned) override {}
  // Ends the loop in HubTransfer, which checks the flag after each round of events.
  void UpdateDone(const std::string&, Status status) override {
    done = true;
    result = status;
  }
  bool done = false;
  Status result = Status::FAIL;

 private:
  event_base* mBase;
  TimedDevice& mDevice;
  Configuration& mSettings;
};

struct RunFigures {
  double seconds = 0;
  double cpuSeconds = 0;
  size_t packets = 0;
};

// The floor: read each requested packet and write it; nothing else.
RunFigures BareTransfer(event_base* base, const std::string& path) {
  // The device drives the whole transfer: each answer calls send, which writes one packet, which
  // schedules the next answer.
  TimedDevice device(base);
  const int fd = open(path.c_str(), O_RDONLY);
  bool done = false;
  // 4 bytes of offset, then up to 16 of payload.
  std::vector<unsigned char> packet(20);
  auto send = [&](uint32_t offset) {
    // Reading at the end of the file returns 0 and finishes the run. For the 65536-byte image the
    // last packet starts at 65520, its answer asks for 65536, and nothing is there. A read error
    // ends the run the same way.
    const ssize_t count = pread(fd, packet.data() + 4, 16, offset);
    if (count <= 0) {
      done = true;
      return;
    }
    Utils::LE32(offset, packet.data());
    (void)device.WriteVAttribute("d", DeviceInfo::kDataAttribute,
                                 std::vector<unsigned char>(packet.begin(), packet.begin() + 4 + count), "");
  };
  // The answer to the start command holds no offset, so the transfer begins at 0; later answers
  // name the next one. The offset is decoded before send runs, and so before the write replaces
  // the value.
  device.answer = [&](unsigned attribute, const std::vector<unsigned char>& value) {
    send(attribute == DeviceInfo::kControlAttribute ? 0 : Utils::LE32(value.data()));
  };
  RunFigures figures;
  const double wall = WallSeconds(), cpu = CpuSeconds();
  (void)device.WriteVAttribute("d", DeviceInfo::kControlAttribute, {0x01, 0x04}, "");
  while (!done) event_base_loop(base, EVLOOP_ONCE);
  figures.seconds = WallSeconds() - wall;
  figures.cpuSeconds = CpuSeconds() - cpu;
  // Takes off the start command: 4097 writes are 4096 packets.
  figures.packets = device.writes - 1;
  close(fd);
  return figures;
}

RunFigures HubTransfer(event_base* base, const std::string& path, Status& result) {
  // Declaration order matters: host refers to device and settings, and info is built on host, so
  // they are destroyed in the reverse order.
  TimedDevice device(base);
  Configuration settings;
  settings.SetupDefaults();
  TransferHost host(base, device, settings);
  auto info = std::make_shared<DeviceInfo>(host, "0102030405060708", path);
  // Captures info by reference without sharing ownership. That holds because answers only fire
  // while the loop below runs, when info is still alive.
  device.answer = [&](unsigned attribute, const std::vector<unsigned char>& value) {
    info->OnUpdateVAttribute(attribute, value, Status::OK);
  };
  RunFigures figures;
  const double wall = WallSeconds(), cpu = CpuSeconds();
  (void)info->Start();
  while (!host.done) event_base_loop(base, EVLOOP_ONCE);
  figures.seconds = WallSeconds() - wall;
  figures.cpuSeconds = CpuSeconds() - cpu;
  figures.packets = device.writes - 1;
  result = host.result;
  return figures;
}

void BM_TransferV1(benchmark::State& state) {
  const std::string dir = TempDirectory();
  const std::string path = dir + "image";
  {
    std::string image(kTransferImage, '\0');
    // Keeps the low byte of i * 7, so neighbouring bytes differ: byte 37 is 259 - 256 = 3.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
    FILE* file = fopen(path.c_str(), "wb");
    fwrite(image.data(), 1, image.size(), file);
    fclose(file);
  }
  event_base* base = PreciseBase();
  RunFigures hub, bare;
  Status result = Status::FAIL;
  for (auto _ : state) {
    // Both runs use the same loop, file and delay, one after the other, so the difference between
    // them is the cost of the transfer code.
    hub = HubTransfer(base, path, result);
    bare = BareTransfer(base, path);
  }
  event_base_free(base);
  // The file goes first, as rmdir only removes an empty directory.
  unlink(path.c_str());
  rmdir(dir.c_str());
  if (result != Status::OK) state.SkipWithError("transfer failed");
  // The start command is a round trip too. With 4096 packets the bound is 4097 x 1000 us = 4.097
  // s, which no sender waiting for each answer can beat.
  const double roundTrips = static_cast<double>(hub.packets + 1);
  const double bound = roundTrips * kAnswerDelayMicros / 1e6;
  state.counters["packets"] = static_cast<double>(hub.packets);
  state.counters["hub_s"] = hub.seconds;
  state.counters["bound_s"] = bound;
  state.counters["hub_over_bound"] = hub.seconds / bound;
  state.counters["floor_s"] = bare.seconds;
  state.counters["floor_over_bound"] = bare.seconds / bound;
  state.counters["hub_cpu_us_per_packet"] = hub.cpuSeconds * 1e6 / static_cast<double>(hub.packets);
  state.counters["floor_cpu_us_per_packet"] = bare.cpuSeconds * 1e6 / static_cast<double>(bare.packets);
}
// One iteration holds both transfers, over 8 s of waiting at the least. Real time is reported
// because nearly all of it is spent idle, which CPU time would not show.
BENCHMARK(BM_TransferV1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- download ------------------------------------------------------------------------------------

class BenchProduct : public IProduct {
 public:
  // Set by LocalOtaComplete and polled by BM_Download, which clears it before each iteration.
  bool done = false;
  Status Start() override { return Status::OK; }
  void Stop() override {}
  std::shared_ptr<IHubSituation> GetHubSituation() override { return nullptr; }
  void SetProductDelegate(const std::string&, std::shared_ptr<IProductDelegate>) override {}
  void NewBarcodeScanResult(const std::string&, int) override {}
  std::shared_ptr<IAuthenticator> GetAuthenticator(std::shared_ptr<Account>) override { return nullptr; }
  Status NewVAttributeData(const std::string&, const std::vector<unsigned char>&, uint16_t) override {
    return Status::OK;
  }
  void LoggedIntoSynod(const std::string&) override {}
  void LoggedOffSynod(const std::string&) override {}
  void ViewingStateChange(const std::string&, bool) override {}
  void LinkingComplete(const std::string&) override {}
  void LocalOtaComplete(const std::vector<unsigned char>&, const std::string&) override { done = true; }
  bool LocalOtaAllowed(int, uint64_t) override { return true; }
  Status PrepareOutboundData(const std::string&, std::shared_ptr<VSPMessage>, std::vector<unsigned char>&) override {
    return Status::OK;
  }
};

class SteadyConnectivity : public ConnectivityManager {
 public:
  Status Start() override { return Status::OK; }
  Status Stop() override { return Status::OK; }
  bool IsDeviceConnected() override { return true; }
};

// libcurl expects the number of bytes taken and aborts the transfer on any other count, so the
// items fwrite reports are multiplied by their size.
size_t WriteToFile(char* data, size_t size, size_t count, void* file) {
  return fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

// Returns seconds, or -1 when the transfer failed. The time covers the connection, the TLS
// handshake and the sync to disk, since the clock is read again only after the file is closed.
double BareDownload(const std::string& url, const std::string& caPath, const std::string& path) {
  const double wall = WallSeconds();
  FILE* file = fopen(path.c_str(), "wb");
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, caPath.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteToFile);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  // fsync only covers what the kernel already has, so the stdio buffer must be flushed first.
  fflush(file);
  fsync(fileno(file));
  fclose(file);
  return code == CURLE_OK ? WallSeconds() - wall : -1;
}

void BM_Download(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testing::TestCertificates ca;
  const std::string caPath = ca.WriteCaFile();
  testing::ScopedCaFile caFile(caPath);
  auto credentials = ca.Issue();
  testing::HttpsFileServer server(credentials.key.get(), credentials.certificate.get());
  std::string image(kDownloadImage, '\0');
  // Multiplying and shifting scatters the values: byte 2 is (2 * 2654435761) >> 13 = 648055, whose
  // low byte is 119.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 2654435761u) >> 13);
  image[0] = 7;
  image[1] = 0;
  server.Serve("/hub.bin", image);
  const std::string dir = TempDirectory();

  event_base* base = event_base_new();
  auto configuration = std::make_shared<Configuration>();
  configuration->SetupDefaults();
  configuration->SetConfigValue(ConfigName::HUB_ID, "bench-hub");
  configuration->SetConfigValue(ConfigName::OTA_WORKING_PATH, dir);
  std::shared_ptr<IPeripheralManager> peripherals = std::make_shared<TimedDevice>(base);
  auto benchProduct = std::make_shared<BenchProduct>();
  std::shared_ptr<IProduct> product = benchProduct;
  std::shared_ptr<DeviceProfile> profile;
  std::shared_ptr<ConnectivityManager> connectivity = std::make_shared<SteadyConnectivity>();
  auto updater = std::make_shared<DeviceUpdater>(base, peripherals, configuration, product, profile, connectivity,
                                                 nullptr);

  // The two times hold the last iteration's values, while the gap is the largest over all
  // iterations.
  double hubSeconds = 0, bareSeconds = 0, longestGapMs = 0;
  for (auto _ : state) {
    benchProduct->done = false;
    // Each iteration starts without a working file, so nothing left by the one before can affect
    // the download.
    unlink(updater->WorkingFileName("bench-hub").c_str());
    // The loop's other timers go on meanwhile: a 10 ms tick, and how late it comes.
    Timer tick(base);
    double last = WallSeconds();
    std::function<void()> onTick = [&] {
      const double now = WallSeconds();
      // Lateness is the time since the last tick less the 10 ms period: a tick that comes after 25
      // ms counts as 15.
      longestGapMs = std::max(longestGapMs, (now - last) * 1000 - 10);
      last = now;
      // The tick arms itself anew each time, so one late tick does not shorten the wait for the
      // next.
      tick.ArmMillis(10, onTick);
    };
    // Besides measuring, the tick wakes the loop regularly, so the 120 s limit below is checked
    // even when the download stalls.
    tick.ArmMillis(10, onTick);
    const double wall = WallSeconds();
    if (updater->PerformUpdate("bench-hub", server.Url("/hub.bin")) != Status::OK) {
      state.SkipWithError("download refused");
      break;
    }
    while (!benchProduct->done && (WallSeconds() - wall) < 120) event_base_loop(base, EVLOOP_ONCE);
    hubSeconds = WallSeconds() - wall;
    // Cancelled before the blocking download, during which the loop does not run, and before the
    // variables its callback refers to go out of scope.
    tick.Cancel();
    if (!benchProduct->done) {
      state.SkipWithError("download did not finish");
      break;
    }
    // Runs after the updater has finished, so the two downloads do not compete for the server or
    // the disk.
    bareSeconds = BareDownload(server.Url("/hub.bin"), caPath, dir + "bare");
  }
  updater->Stop();
  updater.reset();
  unlink((dir + "bare").c_str());
  // The updater is gone by now, so its working file is removed by its literal name; any file left
  // behind would make rmdir fail.
  unlink((dir + "ota.update.bench-hub").c_str());
  rmdir(dir.c_str());
  event_base_free(base);
  const double megabytes = static_cast<double>(kDownloadImage) / (1 << 20);
  state.counters["hub_MiB_per_s"] = megabytes / hubSeconds;
  // A floor time of 0 or -1 means there was no successful plain download, and the figure is
  // reported as 0.
  state.counters["floor_MiB_per_s"] = bareSeconds > 0 ? megabytes / bareSeconds : 0;
  // A ratio of speeds for the same image is the inverse ratio of times: 0.100 s for the floor and
  // 0.125 s for the hub give 0.8.
  state.counters["hub_over_floor_speed"] = bareSeconds > 0 ? bareSeconds / hubSeconds : 0;
  state.counters["longest_timer_gap_ms"] = longestGapMs;
}
BENCHMARK(BM_Download)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velto

BENCHMARK_MAIN();
