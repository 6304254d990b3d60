// The relay path end to end: a loopback BLE daemon writes "not" lines for one connected device;
// the daemon link, the peripheral manager and the peripheral turn each into an attribute update;
// the account's cloud session (HubSynod) publishes it as an "encrypted" event through its outbound
// gate and the Synod's Say; the stream goes out through the WebSocket (zlib + TLS) to a loopback
// stream server whose thread inflates it and records when each event's line arrived.
//
// Beside it, in the same run, the floor: the same event lines written with bare zlib and OpenSSL,
// one deflate partial flush and one SSL_write (one TLS record) per event, on a blocking socket.
//
// Reported for each: events per second at saturation, CPU of the hub's loop thread per event,
// bytes on the wire (TCP payload) per event, and at a paced rate the latency from the daemon's
// write (for the floor: the start of the event's write) until the server has the line.
//
// The replay after an outage: the session loses its stream (its own session leaves), spools a
// device's events for the grace window (the per-device bound, 1,024), logs in again and, on the
// peripheral list, sends them from the spool; events per second from the list until the server
// has the last one. Its floor: the same lines with bare zlib and OpenSSL, gathered as the stream
// client gathers them (one partial flush and one TLS record per 16 KiB of lines).

#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchDaemon.h"
#include "bench/StreamBench.h"
#include "cloud/HubSynod.h"
#include "cloud/OutageSpool.h"
#include "cloud/Synod.h"
#include "core/Account.h"
#include "core/Configuration.h"
#include "core/Json.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/AdvertisingSecret.h"
#include "peripherals/IPeripheralManager.h"
#include "peripherals/LinuxBluetoothAdapter.h"
#include "peripherals/Peripheral.h"
#include "peripherals/PeripheralManager.h"
#include "softhub/IAuthenticator.h"

namespace velto {
namespace {

using Clock = std::chrono::steady_clock;
using bench::BenchDaemon;

constexpr const char* kAddress = "C0:FF:EE:00:00:01";
constexpr const char* kDeviceId = "0102030405060708";
// A message channel the session reports (its own private channels it keeps to itself), with the
// same reassembly and acknowledgement on the peripheral as the hub's message channel.
constexpr unsigned kAttribute = 0xFFFB;
const std::vector<unsigned char> kSecret = {0x5e, 0xc2, 0xe7, 0x00, 0x11, 0x22, 0x33, 0x44,
                                            0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc};
constexpr uint64_t kFloodEvents = 20000;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int64_t ThreadCpuNanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The "encrypted" event's data as the hub session builds it.
JsonPtr EncryptedEvent(const std::string& deviceId, unsigned attribute, const std::string& hex) {
  JsonPtr payload = Json::NewObject();
  Json::SetInt64(payload.get(), "channelId", attribute);
  Json::SetString(payload.get(), "data", hex);
  JsonPtr event = Json::NewObject();
  Json::SetString(event.get(), "id", deviceId);
  Json::SetValue(event.get(), "payload", std::move(payload));
  return event;
}

// The line Synod writes for event |sequence|.
std::string EventLine(uint64_t sequence) {
  JsonPtr body = Json::NewObject();
  Json::SetString(body.get(), "event", "encrypted");
  Json::SetValue(body.get(), "data", EncryptedEvent(kDeviceId, kAttribute, BenchDaemon::NotificationHex(sequence)));
  JsonPtr message = Json::NewObject();
  Json::SetValue(message.get(), "say", std::move(body));
  return Json::ToString(message.get()) + "\n";
}

// What the stream server's thread sees: event lines counted, and for a paced run the moment
// each arrived.
struct CloudSide {
  std::atomic<uint64_t> events{0};
  std::atomic<std::vector<int64_t>*> arrivals{nullptr};
  std::atomic<uint64_t> first{0};

  void OnLine(const char* line, size_t length) {
    const std::string_view text(line, length);
    if (text.find("\"encrypted\"") == std::string_view::npos) return;
    const size_t key = text.rfind("\"data\"");
    const size_t quote = key == std::string_view::npos ? key : text.find('"', key + 6);
    uint64_t sequence = 0;
    std::vector<int64_t>* times = arrivals.load(std::memory_order_acquire);
    if (times != nullptr && quote != std::string_view::npos &&
        BenchDaemon::SequenceOf(line + quote + 1, length - quote - 1, sequence)) {
      const uint64_t index = sequence - first.load(std::memory_order_relaxed);
      if (index < times->size()) (*times)[index] = NowNanos();
    }
    events.fetch_add(1, std::memory_order_release);
  }
};

// Runs the loop as the hub does (blocking until something happens) until |done| holds, checked
// every millisecond. False when a minute passed first.
bool RunLoop(event_base* base, const std::function<bool()>& done) {
  struct Check {
    const std::function<bool()>* done;
    event_base* base;
    Clock::time_point deadline;
  } check{&done, base, Clock::now() + std::chrono::seconds(60)};
  event* tick = event_new(
      base, -1, EV_PERSIST,
      [](evutil_socket_t, short, void* arg) {
        auto* c = static_cast<Check*>(arg);
        if ((*c->done)() || Clock::now() > c->deadline) event_base_loopbreak(c->base);
      },
      &check);
  timeval millisecond{0, 1000};
  event_add(tick, &millisecond);
  if (!done()) event_base_dispatch(base);
  event_free(tick);
  return done();
}

// The hub's side of the path: daemon link, peripheral manager and the account's cloud session
// (HubSynod over a Synod on the bench's stream server), logged in and serving the device, with
// the device connected, discovered and notifying.
class RelayHub {
 public:
  RelayHub(event_base* base, BenchDaemon& daemon, const std::string& cloudPort) : mBase(base), mDaemon(daemon) {
    Logger::sLogLevel.store(Logger::NONE);
    mConfig->SetupDefaults();
    mConfig->SetConfigValue(ConfigName::OSTREL_HOST, "127.0.0.1");
    mConfig->SetConfigValue(ConfigName::OSTREL_PORT, std::to_string(daemon.Port()));
    auto account = std::make_shared<Account>(
        "account", "{\"synodHosts\":[{\"type\":\"socket\",\"host\":\"localhost\",\"port\":\"" + cloudPort +
                       "\"}],\"tokens\":[{\"token\":\"t\",\"channelId\":\"c\",\"client\":{\"type\":\"softHub\","
                       "\"deviceId\":\"d\"}}]}");
    mAdapter = LinuxBluetoothAdapter::Create(base, mConfig, nullptr);
    mManager = PeripheralManager::Create(base, mConfig, mAdapter, nullptr);
    mAdapter->SetListener(mManager);
    // No product, network monitor, command registry or updater: the relay path needs none.
    mSession = std::make_shared<HubSynod>(
        mManager, nullptr, base, nullptr, mConfig, nullptr, std::make_shared<bench::SilentAuthenticator>(base, account),
        nullptr, 0,
        [this](event_base* loop, std::shared_ptr<Configuration> configuration,
               std::shared_ptr<IAuthenticator> authenticator) -> std::shared_ptr<ISynod> {
          mSynod = Synod::Create(loop, std::move(configuration), std::move(authenticator));
          return mSynod;
        });
    mManager->AddListener(mSession);
    mSession->Start();
  }
  ~RelayHub() {
    (void)mManager->DeleteListener(mSession);
    mSession->Stop();
    mManager->Stop();
  }

  // Connects both links, logs the session in, hands it the peripheral list and lets it activate
  // the device on its advertisement; false when something did not come up.
  bool Connect() {
    if (!RunLoop(mBase, [&] { return mAdapter->IsConnected() && mSynod->GetTransport()->IsOpen(); }))
      return false;
    // The stream server only records lines; the service's greeting is played to the session.
    mSession->OnHello();
    mSession->OnWelcome(0, 1, "c");
    JsonPtr list = Json::Parse("{\"currentSeq\":1,\"currentTimestamp\":7300,\"peripherals\":[{\"id\":\"" +
                               std::string(kDeviceId) +
                               "\",\"advertisingInterval\":1000,\"advertisingSecretDuration\":60,"
                               "\"advertisingSecret\":\"" +
                               Utils::Data2Hex(kSecret) + "\",\"linkedTimestamp\":0}]}");
    mSession->OnPrivateMessage(1, "peripheralList", list.get());
    mList = std::move(list);
    if (!mSession->IsLoggedIn() || mSession->GetDevices().count(kDeviceId) == 0) return false;
    std::vector<unsigned char> advert(15, 0);
    std::vector<unsigned char> id;
    Utils::Hex2Data(kDeviceId, id);
    std::copy(id.begin(), id.end(), advert.begin() + 3);
    unsigned char digest[2];
    AdvertisingSecret::Digest(kSecret, 3, advert.data(), advert.size(), digest);
    advert[13] = digest[0];
    advert[14] = digest[1];
    mDaemon.SendText(std::string("adv ") + kAddress + " " + Utils::Data2Hex(advert) + " -50\n");
    return RunLoop(mBase, [&] {
      auto peripheral = mManager->GetPeripheral(kDeviceId);
      return peripheral != nullptr && mSession->GetDevices().at(kDeviceId) && mDaemon.NotifyEnabled() &&
             peripheral->HasFlag(Peripheral::DISCOVERED) && peripheral->ActiveCount() == 0;
    });
  }

  // The stream is lost (the session hears its own session leave; the transport itself stays, as
  // the next connection would) and |count| notifications of the device arrive meanwhile.
  bool LoseStreamAndSpool(uint64_t first, uint64_t count) {
    mSession->OnLeave(1, "hub", "d");
    if (!mSession->IsInGraceWindow()) return false;
    for (uint64_t i = 0; i < count; ++i) {
      std::vector<unsigned char> data;
      Utils::Hex2Data(BenchDaemon::NotificationHex(first + i), data);
      mSession->OnUpdateVAttribute(kDeviceId, kAttribute, data, Status::OK);
    }
    return mSession->GetOutageStats().held == count;
  }
  // Logs in again and hands over the peripheral list, which sends the spool.
  void LogInAgain() {
    mSession->OnWelcome(0, 1, "c");
    mSession->OnPrivateMessage(1, "peripheralList", mList.get());
  }

 private:
  event_base* mBase;
  BenchDaemon& mDaemon;
  std::shared_ptr<Configuration> mConfig = std::make_shared<Configuration>();
  std::shared_ptr<LinuxBluetoothAdapter> mAdapter;
  std::shared_ptr<PeripheralManager> mManager;
  std::shared_ptr<Synod> mSynod;  // the session's stream client, for the transport's state
  std::shared_ptr<HubSynod> mSession;
  JsonPtr mList;
};

// The floor's client: a blocking TLS connection and one deflate stream, written by hand.
class FloorClient {
 public:
  explicit FloorClient(uint16_t port) {
    mContext = SSL_CTX_new(TLS_client_method());
    mSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (mContext == nullptr || mSocket < 0 ||
        connect(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      return;
    const int noDelay = 1;  // as the hub's transport
    setsockopt(mSocket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    mSSL = SSL_new(mContext);
    mConnected = mSSL != nullptr && SSL_set_fd(mSSL, mSocket) == 1 && SSL_connect(mSSL) == 1;
    deflateInit(&mDeflate, 9);
  }
  ~FloorClient() {
    deflateEnd(&mDeflate);
    if (mSSL != nullptr) SSL_free(mSSL);
    if (mSocket >= 0) close(mSocket);
    if (mContext != nullptr) SSL_CTX_free(mContext);
  }
  bool Connected() const { return mConnected; }

  // One partial flush and one TLS record for |line|.
  bool Write(const std::string& line) {
    mDeflate.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(line.data()));
    mDeflate.avail_in = static_cast<uInt>(line.size());
    mDeflate.next_out = mBuffer;
    mDeflate.avail_out = sizeof(mBuffer);
    if (deflate(&mDeflate, Z_PARTIAL_FLUSH) != Z_OK || mDeflate.avail_out == 0) return false;
    const int length = static_cast<int>(sizeof(mBuffer) - mDeflate.avail_out);
    return SSL_write(mSSL, mBuffer, length) == length;
  }

 private:
  SSL_CTX* mContext = nullptr;
  SSL* mSSL = nullptr;
  int mSocket = -1;
  bool mConnected = false;
  z_stream mDeflate{};
  unsigned char mBuffer[65536];
};

// Setup shared by the runs: the stream server reporting to |cloud|.
std::unique_ptr<bench::StreamBenchSetup> MakeSetup(CloudSide& cloud) {
  return std::make_unique<bench::StreamBenchSetup>(true, true, [&](testing::TlsTestServer::Options& options) {
    options.keepReceived = false;
    options.lineObserver = [&cloud](const char* line, size_t length) { cloud.OnLine(line, length); };
  });
}

void SetThroughputCounters(benchmark::State& state, uint64_t events, int64_t cpuNanos, uint64_t wireBytes) {
  state.SetItemsProcessed(static_cast<int64_t>(events));
  state.counters["events_per_second"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  if (events == 0) return;
  state.counters["cpu_ns_per_event"] = static_cast<double>(cpuNanos) / static_cast<double>(events);
  state.counters["wire_bytes_per_event"] = static_cast<double>(wireBytes) / static_cast<double>(events);
}

void SetLatencyCounters(benchmark::State& state, const std::vector<int64_t>& written,
                        const std::vector<int64_t>& arrived) {
  std::vector<double> latencies;
  latencies.reserve(written.size());
  for (size_t i = 0; i < written.size(); ++i)
    if (arrived[i] != 0 && written[i] != 0) latencies.push_back(static_cast<double>(arrived[i] - written[i]) / 1000.0);
  if (latencies.size() != written.size()) {
    state.SkipWithError("events without a time");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p90_us"] = latencies[latencies.size() * 9 / 10];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  state.counters["max_us"] = latencies.back();
}

// ---- floor -------------------------------------------------------------------------------------

// The stream server and the floor's client connected to it.
struct FloorRun {
  CloudSide cloud;
  std::unique_ptr<bench::StreamBenchSetup> setup = MakeSetup(cloud);
  std::unique_ptr<FloorClient> client;

  bool Start(benchmark::State& state) {
    client = std::make_unique<FloorClient>(setup->Server().Port());
    if (setup->Started() && client->Connected()) return true;
    state.SkipWithError("no connection");
    return false;
  }
};

void BM_FloorThroughput(benchmark::State& state) {
  FloorRun run;
  if (!run.Start(state)) return;
  CloudSide& cloud = run.cloud;
  auto& setup = run.setup;
  FloorClient& client = *run.client;
  std::vector<std::string> lines;
  for (uint64_t i = 0; i < kFloodEvents; ++i) lines.push_back(EventLine(i));
  uint64_t sent = 0;
  int64_t cpu = 0;
  const uint64_t wireBefore = setup->Server().TcpBytesReceived();
  for (auto _ : state) {
    const int64_t cpuBefore = ThreadCpuNanos();
    for (const auto& line : lines) {
      if (!client.Write(line)) {
        state.SkipWithError("write failed");
        return;
      }
    }
    cpu += ThreadCpuNanos() - cpuBefore;
    sent += lines.size();
    if (!bench::Pump(setup->Base(), [&] { return cloud.events.load(std::memory_order_acquire) >= sent; })) {
      state.SkipWithError("server did not receive everything");
      return;
    }
  }
  SetThroughputCounters(state, sent, cpu, setup->Server().TcpBytesReceived() - wireBefore);
  state.counters["line_bytes"] = static_cast<double>(lines[0].size());
}

void BM_FloorLatency(benchmark::State& state) {
  FloorRun run;
  if (!run.Start(state)) return;
  CloudSide& cloud = run.cloud;
  auto& setup = run.setup;
  FloorClient& client = *run.client;
  const uint64_t count = static_cast<uint64_t>(state.range(0)) * 2;  // two seconds
  const auto period = std::chrono::nanoseconds(1000000000LL / state.range(0));
  std::vector<std::string> lines;
  for (uint64_t i = 0; i < count; ++i) lines.push_back(EventLine(i));
  std::vector<int64_t> written(count, 0);
  std::vector<int64_t> arrived(count, 0);
  const uint64_t wireBefore = setup->Server().TcpBytesReceived();
  int64_t cpu = 0;
  for (auto _ : state) {
    cloud.first = 0;
    cloud.arrivals.store(&arrived, std::memory_order_release);
    auto due = Clock::now();
    for (uint64_t i = 0; i < count; ++i, due += period) {
      std::this_thread::sleep_until(due);
      const int64_t cpuBefore = ThreadCpuNanos();
      written[i] = NowNanos();
      if (!client.Write(lines[i])) {
        state.SkipWithError("write failed");
        return;
      }
      cpu += ThreadCpuNanos() - cpuBefore;
    }
    if (!bench::Pump(setup->Base(), [&] { return cloud.events.load(std::memory_order_acquire) >= count; }))
      state.SkipWithError("server did not receive everything");
    cloud.arrivals.store(nullptr);
  }
  SetThroughputCounters(state, count, cpu, setup->Server().TcpBytesReceived() - wireBefore);
  SetLatencyCounters(state, written, arrived);
}

// ---- the hub's path ----------------------------------------------------------------------------

struct RelayRun {
  CloudSide cloud;
  std::unique_ptr<bench::StreamBenchSetup> setup = MakeSetup(cloud);
  BenchDaemon daemon{kAddress, kAttribute};
  std::unique_ptr<RelayHub> hub;

  bool Start(benchmark::State& state) {
    if (!setup->Started() || !daemon.Start()) {
      state.SkipWithError("servers did not start");
      return false;
    }
    hub = std::make_unique<RelayHub>(setup->Base(), daemon, setup->Server().PortText());
    if (!hub->Connect()) {
      state.SkipWithError("hub did not connect");
      return false;
    }
    return true;
  }
  ~RelayRun() {
    hub.reset();
    daemon.Stop();
  }
};

void BM_RelayThroughput(benchmark::State& state) {
  RelayRun run;
  if (!run.Start(state)) return;
  uint64_t sent = 0;
  const uint64_t wireBefore = run.setup->Server().TcpBytesReceived();
  const int64_t cpuBefore = ThreadCpuNanos();
  for (auto _ : state) {
    run.daemon.Flood(sent, kFloodEvents);
    sent += kFloodEvents;
    if (!RunLoop(run.setup->Base(), [&] { return run.cloud.events.load(std::memory_order_acquire) >= sent; })) {
      state.SkipWithError("server did not receive everything");
      return;
    }
  }
  SetThroughputCounters(state, sent, ThreadCpuNanos() - cpuBefore,
                        run.setup->Server().TcpBytesReceived() - wireBefore);
  state.counters["line_bytes"] = static_cast<double>(EventLine(0).size());
}

void BM_RelayLatency(benchmark::State& state) {
  RelayRun run;
  if (!run.Start(state)) return;
  const uint64_t count = static_cast<uint64_t>(state.range(0)) * 2;  // two seconds
  const auto period = std::chrono::nanoseconds(1000000000LL / state.range(0));
  std::vector<int64_t> written(count, 0);
  std::vector<int64_t> arrived(count, 0);
  const uint64_t wireBefore = run.setup->Server().TcpBytesReceived();
  const int64_t cpuBefore = ThreadCpuNanos();
  for (auto _ : state) {
    run.cloud.first = 0;
    run.cloud.arrivals.store(&arrived, std::memory_order_release);
    run.daemon.Pace(0, count, period, &written);
    if (!RunLoop(run.setup->Base(), [&] { return run.cloud.events.load(std::memory_order_acquire) >= count; }))
      state.SkipWithError("server did not receive everything");
    run.cloud.arrivals.store(nullptr);
    // The daemon's records of the write times are complete.
    if (!RunLoop(run.setup->Base(), [&] { return run.daemon.Idle(); })) state.SkipWithError("daemon not done");
  }
  SetThroughputCounters(state, count, ThreadCpuNanos() - cpuBefore,
                        run.setup->Server().TcpBytesReceived() - wireBefore);
  SetLatencyCounters(state, written, arrived);
}

void BM_FloorReplay(benchmark::State& state) {
  FloorRun run;
  if (!run.Start(state)) return;
  CloudSide& cloud = run.cloud;
  auto& setup = run.setup;
  FloorClient& client = *run.client;
  const uint64_t count = OutageSpool::kMaxEventsPerDevice;
  uint64_t sent = 0;
  int64_t cpu = 0;
  const uint64_t wireBefore = setup->Server().TcpBytesReceived();
  for (auto _ : state) {
    std::vector<std::string> batches(1);
    for (uint64_t i = 0; i < count; ++i) {
      batches.back() += EventLine(sent + i);
      if (batches.back().size() >= Synod::kMaxGatheredBytes) batches.emplace_back();
    }
    const auto start = Clock::now();
    const int64_t cpuBefore = ThreadCpuNanos();
    for (const auto& batch : batches) {
      if (!batch.empty() && !client.Write(batch)) {
        state.SkipWithError("write failed");
        return;
      }
    }
    cpu += ThreadCpuNanos() - cpuBefore;
    sent += count;
    if (!bench::Pump(setup->Base(), [&] { return cloud.events.load(std::memory_order_acquire) >= sent; })) {
      state.SkipWithError("server did not receive everything");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  SetThroughputCounters(state, sent, cpu, setup->Server().TcpBytesReceived() - wireBefore);
}

void BM_SpoolReplay(benchmark::State& state) {
  RelayRun run;
  if (!run.Start(state)) return;
  const uint64_t count = OutageSpool::kMaxEventsPerDevice;
  uint64_t sent = 0;
  int64_t cpu = 0;
  const uint64_t wireBefore = run.setup->Server().TcpBytesReceived();
  for (auto _ : state) {
    if (!run.hub->LoseStreamAndSpool(sent, count)) {
      state.SkipWithError("events not spooled");
      return;
    }
    const auto start = Clock::now();
    const int64_t cpuBefore = ThreadCpuNanos();
    run.hub->LogInAgain();
    sent += count;
    if (!RunLoop(run.setup->Base(), [&] { return run.cloud.events.load(std::memory_order_acquire) >= sent; })) {
      state.SkipWithError("server did not receive everything");
      return;
    }
    cpu += ThreadCpuNanos() - cpuBefore;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  SetThroughputCounters(state, sent, cpu, run.setup->Server().TcpBytesReceived() - wireBefore);
}

BENCHMARK(BM_FloorThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorLatency)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayLatency)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorReplay)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpoolReplay)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto

BENCHMARK_MAIN();
