// Relay path of the stream client: "say" events of about 100 bytes through Synod and its
// WebSocket (zlib + TLS) to a loopback stream server. Beside it, in the same run, the floor: the
// same lines handed to the bare WebSocket one Send each, which costs one deflate partial flush
// and one TLS record per line. Reports lines per second and wire bytes (TCP payload) per line.
//
// Arg = lines written per loop turn: 1 is an idle link (every line leaves at once, nothing to
// gather), 10 and 100 are a link under load.

#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <event2/thread.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "cloud/Synod.h"
#include "cloud/WebSocket.h"
#include "core/Account.h"
#include "core/Configuration.h"
#include "core/EventTask.h"
#include "softhub/IAuthenticator.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TlsTestServer.h"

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

class DrainingDelegate : public IWebSocketDelegate {
 public:
  int OnRead(std::shared_ptr<WebSocket> socket) override {
    char buffer[4096];
    int count;
    while ((count = socket->Read(buffer, sizeof(buffer))) > 0) {
    }
    return count < 0 ? 1 : 0;
  }
  void OnOpen(std::shared_ptr<WebSocket>) override { open = true; }
  void OnClose(std::shared_ptr<WebSocket>) override { open = false; }
  bool open = false;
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

template <typename Done>
bool Pump(event_base* base, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    event_base_loop(base, EVLOOP_NONBLOCK);
    if (!done()) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

// One server and one client per benchmark; |viaSynod| picks the client.
void RunRelay(benchmark::State& state, bool viaSynod) {
  static const bool threaded = (evthread_use_pthreads() == 0);
  (void)threaded;
  testing::TestCertificates ca;
  testing::ScopedCaFile caFile(ca.WriteCaFile());
  auto credentials = ca.Issue();
  event_base* base = event_base_new();
  EventTask::Initialize(base);
  EventTask::Start();
  {
    testing::TlsTestServer::Options options;
    options.key = credentials.key.get();
    options.certificate = credentials.certificate.get();
    testing::TlsTestServer server(options);
    if (!server.Start()) {
      state.SkipWithError("server did not start");
      return;
    }
    auto configuration = std::make_shared<Configuration>();
    configuration->SetupDefaults();
    auto account = std::make_shared<Account>(
        "account", "{\"synodHosts\":[{\"type\":\"socket\",\"host\":\"localhost\",\"port\":\"" + server.PortText() +
                       "\"}],\"tokens\":[{\"token\":\"t\",\"channelId\":\"c\",\"client\":{\"type\":\"softHub\","
                       "\"deviceId\":\"d\"}}]}");
    std::shared_ptr<Synod> synod;
    std::shared_ptr<WebSocket> socket;
    auto delegate = std::make_shared<DrainingDelegate>();
    if (viaSynod) {
      synod = Synod::Create(base, configuration, std::make_shared<SilentAuthenticator>(base, account));
      synod->Open();
    } else {
      socket = WebSocket::Create(base, configuration, "localhost", server.PortText(), WebSocket::Encryption::TLS,
                                 WebSocket::Compression::ZLIB);
      socket->SetDelegate(delegate);
      socket->Open();
    }
    auto connected = [&] {
      return server.HasClient() && (viaSynod ? synod->GetTransport()->IsOpen() : delegate->open);
    };
    if (!Pump(base, connected)) {
      state.SkipWithError("no connection");
      return;
    }

    const int perTurn = static_cast<int>(state.range(0));
    uint64_t sequence = 0;
    const uint64_t wireBefore = server.TcpBytesReceived();
    const size_t linesBefore = server.LineCount();
    for (auto _ : state) {
      for (int i = 0; i < perTurn; ++i) {
        const int result = viaSynod ? synod->Say("encrypted", EventData(sequence)) : socket->Send(EventLine(sequence));
        ++sequence;
        if (result <= 0) {
          state.SkipWithError("send failed");
          break;
        }
      }
      const size_t want = linesBefore + sequence;
      if (!Pump(base, [&] { return server.LineCount() >= want; })) {
        state.SkipWithError("server did not receive everything");
        break;
      }
    }
    const double lines = static_cast<double>(sequence);
    state.SetItemsProcessed(static_cast<int64_t>(sequence));
    state.counters["lines_per_second"] = benchmark::Counter(lines, benchmark::Counter::kIsRate);
    if (sequence > 0)
      state.counters["wire_bytes_per_line"] = static_cast<double>(server.TcpBytesReceived() - wireBefore) / lines;
    state.counters["line_bytes"] = static_cast<double>(EventLine(1).size());

    if (synod) synod->Close();
    if (socket) {
      socket->Close();
      socket->SetDelegate(nullptr);
    }
    synod.reset();
    socket.reset();
    server.Stop();
  }
  EventTask::Stop();
  EventTask::FreeBase();
}

void BM_RelayFloorOneFlushPerLine(benchmark::State& state) { RunRelay(state, false); }
void BM_RelaySynodSay(benchmark::State& state) { RunRelay(state, true); }

BENCHMARK(BM_RelayFloorOneFlushPerLine)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();
BENCHMARK(BM_RelaySynodSay)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

}  // namespace
}  // namespace velto

BENCHMARK_MAIN();
