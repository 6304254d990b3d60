// Relay path of the stream client: "say" events of about 100 bytes through Synod and its
// WebSocket (zlib + TLS) to a loopback stream server. Beside it, in the same run, the floor: the
// same lines handed to the bare WebSocket one Send each, which costs one deflate partial flush
// and one TLS record per line. Reports lines per second and wire bytes (TCP payload) per line.
//
// Arg = lines written per loop turn: 1 is an idle link (every line leaves at once, nothing to
// gather), 10 and 100 are a link under load.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/StreamBench.h"
#include "cloud/Synod.h"
#include "cloud/WebSocket.h"
#include "core/Account.h"
#include "core/Configuration.h"
#include "softhub/IAuthenticator.h"

namespace velto {
namespace {

class SilentAuthenticator : public IAuthenticator {
 public:
  SilentAuthenticator(event_base* base, std::shared_ptr<Account> account)
      : IAuthenticator(base, nullptr, std::move(account), nullptr, nullptr) {}
  void UpdateAccount(std::shared_ptr<Account>) override {}
  void Authenticate(JsonCallback) override {}
  bool DisconnectAfterError(int) override { return false; }
  void HandleAuthError(int, JsonCallback) override {}
};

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

// One server and one client per benchmark; |viaSynod| picks the client.
void RunRelay(benchmark::State& state, bool viaSynod) {
  bench::StreamBenchSetup setup(true, true);
  if (!setup.Started()) {
    state.SkipWithError("server did not start");
    return;
  }
  event_base* base = setup.Base();
  auto configuration = std::make_shared<Configuration>();
  configuration->SetupDefaults();
  auto account = std::make_shared<Account>(
      "account", "{\"synodHosts\":[{\"type\":\"socket\",\"host\":\"localhost\",\"port\":\"" +
                     setup.Server().PortText() +
                     "\"}],\"tokens\":[{\"token\":\"t\",\"channelId\":\"c\",\"client\":{\"type\":\"softHub\","
                     "\"deviceId\":\"d\"}}]}");
  std::shared_ptr<Synod> synod;
  std::shared_ptr<WebSocket> socket;
  auto delegate = std::make_shared<bench::DrainingDelegate>();
  if (viaSynod) {
    synod = Synod::Create(base, configuration, std::make_shared<SilentAuthenticator>(base, account));
    synod->Open();
  } else {
    socket = WebSocket::Create(base, configuration, "localhost", setup.Server().PortText(), WebSocket::Encryption::TLS,
                               WebSocket::Compression::ZLIB);
    socket->SetDelegate(delegate);
    socket->Open();
  }
  auto connected = [&] {
    return setup.Server().HasClient() && (viaSynod ? synod->GetTransport()->IsOpen() : delegate->open);
  };
  if (bench::Pump(base, connected)) {
    setup.MeasureLines(
        state, static_cast<int>(state.range(0)),
        [&](uint64_t sequence) {
          return (viaSynod ? synod->Say("encrypted", EventData(sequence)) : socket->Send(EventLine(sequence))) > 0;
        },
        "lines_per_second", "wire_bytes_per_line");
    state.counters["line_bytes"] = static_cast<double>(EventLine(1).size());
  } else {
    state.SkipWithError("no connection");
  }
  if (synod) synod->Close();
  if (socket) {
    socket->Close();
    socket->SetDelegate(nullptr);
  }
}

void BM_RelayFloorOneFlushPerLine(benchmark::State& state) { RunRelay(state, false); }
void BM_RelaySynodSay(benchmark::State& state) { RunRelay(state, true); }

BENCHMARK(BM_RelayFloorOneFlushPerLine)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();
BENCHMARK(BM_RelaySynodSay)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

}  // namespace
}  // namespace velto

BENCHMARK_MAIN();
