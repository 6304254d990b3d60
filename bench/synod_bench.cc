// Relay path of the stream client: "say" events of about 100 bytes through Synod and its
// WebSocket (zlib + TLS) to a loopback stream server. Beside it, in the same run, the floor: the
// same lines handed to the bare WebSocket one Send each, which costs one deflate partial flush
// and one TLS record per line. Reports lines per second and wire bytes (TCP payload) per line.
//
// Throughput: Arg = lines written per loop turn: 1 is an idle link (every line leaves at once,
// nothing to gather), 10 and 100 are a link under load. Latency: lines at a steady 10,000/s.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/StreamBench.h"
#include "cloud/Synod.h"
#include "cloud/WebSocket.h"
#include "core/Account.h"
#include "core/Configuration.h"
#include "softhub/IAuthenticator.h"

namespace velto {
namespace {

// The data of an "encrypted" event: device id, channel and 8 changing bytes of payload.
JsonPtr EventData(uint64_t sequence) {
  char hex[17];
  snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(sequence * 0x9e3779b97f4a7c15ull));
  JsonPtr data = Json::NewObject();
  Json::SetString(data.get(), "id", "0011223344556677");
  Json::SetInt64(data.get(), "channelId", 65533);
  Json::SetString(data.get(), "data", std::string(hex) + "00000000000000000000");
  return data;
}

// The same event as the line Synod writes.
std::string EventLine(uint64_t sequence) {
  JsonPtr body = Json::NewObject();
  Json::SetString(body.get(), "event", "encrypted");
  Json::SetValue(body.get(), "data", EventData(sequence));
  JsonPtr message = Json::NewObject();
  Json::SetValue(message.get(), "say", std::move(body));
  return Json::ToString(message.get()) + "\n";
}

// The client under test: Synod (Say) or, for the floor, the bare WebSocket (one Send per line).
class RelayClient {
 public:
  RelayClient(bench::StreamBenchSetup& setup, bool viaSynod) : mSetup(setup), mViaSynod(viaSynod) {
    event_base* base = setup.Base();
    auto configuration = std::make_shared<Configuration>();
    configuration->SetupDefaults();
    const std::string port = setup.Server().PortText();
    if (viaSynod) {
      auto account = std::make_shared<Account>(
          "account", "{\"synodHosts\":[{\"type\":\"socket\",\"host\":\"localhost\",\"port\":\"" + port +
                         "\"}],\"tokens\":[{\"token\":\"t\",\"channelId\":\"c\",\"client\":{\"type\":\"softHub\","
                         "\"deviceId\":\"d\"}}]}");
      mSynod = Synod::Create(base, configuration, std::make_shared<bench::SilentAuthenticator>(base, account));
      mSynod->Open();
    } else {
      mSocket = WebSocket::Create(base, configuration, "localhost", port, WebSocket::Encryption::TLS,
                                  WebSocket::Compression::ZLIB);
      mSocket->SetDelegate(mDelegate);
      mSocket->Open();
    }
  }
  ~RelayClient() {
    if (mSynod) mSynod->Close();
    if (mSocket) {
      mSocket->Close();
      mSocket->SetDelegate(nullptr);
    }
  }

  bool Connect() {
    return bench::Pump(mSetup.Base(), [&] {
      return mSetup.Server().HasClient() && (mViaSynod ? mSynod->GetTransport()->IsOpen() : mDelegate->open);
    });
  }
  bool Write(uint64_t sequence) {
    return (mViaSynod ? mSynod->Say("encrypted", EventData(sequence)) : mSocket->Send(EventLine(sequence))) > 0;
  }

 private:
  bench::StreamBenchSetup& mSetup;
  const bool mViaSynod;
  std::shared_ptr<Synod> mSynod;
  std::shared_ptr<WebSocket> mSocket;
  std::shared_ptr<bench::DrainingDelegate> mDelegate = std::make_shared<bench::DrainingDelegate>();
};

// The connected client, or null with the reason given to |state|.
std::unique_ptr<RelayClient> ConnectClient(benchmark::State& state, bench::StreamBenchSetup& setup, bool viaSynod) {
  if (!setup.Started()) {
    state.SkipWithError("server did not start");
    return nullptr;
  }
  auto client = std::make_unique<RelayClient>(setup, viaSynod);
  if (!client->Connect()) {
    state.SkipWithError("no connection");
    return nullptr;
  }
  return client;
}

// Throughput: Arg lines written per loop turn, then wait until the server has them.
void RunRelay(benchmark::State& state, bool viaSynod) {
  bench::StreamBenchSetup setup(true, true);
  auto connected = ConnectClient(state, setup, viaSynod);
  if (!connected) return;
  RelayClient& client = *connected;
  setup.MeasureLines(
      state, static_cast<int>(state.range(0)), [&](uint64_t sequence) { return client.Write(sequence); },
      "lines_per_second", "wire_bytes_per_line");
  state.counters["line_bytes"] = static_cast<double>(EventLine(1).size());
}

// Latency at a steady rate (Arg lines per second): one line per slot, the loop pumped between
// slots; a line's latency runs from its write until the server has counted it (seen by the
// writer at its next wake-up, so rounded up by at most 100 us). Reports the 50th and 99th
// percentiles.
void RunRelayLatency(benchmark::State& state, bool viaSynod) {
  bench::StreamBenchSetup setup(true, true);
  auto connected = ConnectClient(state, setup, viaSynod);
  if (!connected) return;
  RelayClient& client = *connected;
  using Clock = std::chrono::steady_clock;
  const auto slot = std::chrono::nanoseconds(1000000000LL / state.range(0));
  const uint64_t count = static_cast<uint64_t>(state.range(0)) * 2;  // two seconds
  std::vector<Clock::time_point> written(count);
  std::vector<double> latencies;
  latencies.reserve(count);
  const size_t linesBefore = setup.Server().LineCount();
  for (auto _ : state) {
    uint64_t next = 0;
    size_t received = 0;
    auto due = Clock::now();
    const auto deadline = due + std::chrono::seconds(60);
    while (received < count && Clock::now() < deadline) {
      const auto now = Clock::now();
      if (next < count && now >= due) {
        written[next] = now;
        if (!client.Write(next)) {
          state.SkipWithError("send failed");
          return;
        }
        ++next;
        due += slot;
      }
      // Sleep in the loop as the hub does, until the next slot at the latest (at most 100 us
      // while only waiting for the server).
      const auto wake = next < count ? std::max(due, Clock::now()) : Clock::now() + std::chrono::microseconds(100);
      const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(wake - Clock::now()).count();
      timeval slice{0, static_cast<suseconds_t>(std::max<int64_t>(0, std::min<int64_t>(wait, 100)))};
      event_base_loopexit(setup.Base(), &slice);
      event_base_loop(setup.Base(), EVLOOP_ONCE);
      const size_t have = std::min<size_t>(setup.Server().LineCount() - linesBefore, next);
      const auto seen = Clock::now();
      for (; received < have; ++received)
        latencies.push_back(std::chrono::duration<double, std::micro>(seen - written[received]).count());
    }
    if (received < count) state.SkipWithError("server did not receive everything");
  }
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}

void BM_RelayFloorOneFlushPerLine(benchmark::State& state) { RunRelay(state, false); }
void BM_RelaySynodSay(benchmark::State& state) { RunRelay(state, true); }
void BM_RelayLatencyFloor(benchmark::State& state) { RunRelayLatency(state, false); }
void BM_RelayLatencySynod(benchmark::State& state) { RunRelayLatency(state, true); }

BENCHMARK(BM_RelayFloorOneFlushPerLine)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();
BENCHMARK(BM_RelaySynodSay)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();
BENCHMARK(BM_RelayLatencyFloor)->Arg(10000)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RelayLatencySynod)->Arg(10000)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace velto

BENCHMARK_MAIN();
