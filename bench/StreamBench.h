#pragma once

#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <event2/thread.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cloud/WebSocket.h"
#include "core/EventTask.h"
#include "softhub/IAuthenticator.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TlsTestServer.h"

// Shared frame of the stream benchmarks: a main loop, a loopback stream server with a test CA,
// and the measuring loop that writes lines and waits until the server has them all.
namespace velto {
namespace bench {

// Pulls everything the server sends and forgets it.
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

// Pumps the loop without the 10 ms wake-up slices of the test loop, which would dominate here.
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

// A main loop bound to the event-task queue, and a stream server trusted through a test CA.
class StreamBenchSetup {
 public:
  // |adjust| may change the server's options (a line observer, say) before it starts.
  StreamBenchSetup(bool tls, bool compression,
                   const std::function<void(testing::TlsTestServer::Options&)>& adjust = nullptr)
      : mCaFile(mCa.WriteCaFile()), mCredentials(mCa.Issue()) {
    static const bool threaded = (evthread_use_pthreads() == 0);
    (void)threaded;
    mBase = event_base_new();
    EventTask::Initialize(mBase);
    EventTask::Start();
    testing::TlsTestServer::Options options;
    options.tls = tls;
    options.compression = compression;
    options.key = mCredentials.key.get();
    options.certificate = mCredentials.certificate.get();
    if (adjust) adjust(options);
    mServer = std::make_unique<testing::TlsTestServer>(options);
    mStarted = mServer->Start();
  }
  // Stop the clients first; the server goes before the loop.
  ~StreamBenchSetup() {
    mServer.reset();
    EventTask::Stop();
    EventTask::FreeBase();
  }
  StreamBenchSetup(const StreamBenchSetup&) = delete;
  StreamBenchSetup& operator=(const StreamBenchSetup&) = delete;

  bool Started() const { return mStarted; }
  event_base* Base() const { return mBase; }
  testing::TlsTestServer& Server() { return *mServer; }

  // The benchmark loop: each iteration writes |perTurn| lines with |send(sequence)| (false: a
  // failed send) and pumps until the server has them all. Sets |rateName| (lines per second)
  // and |bytesName| (TCP payload bytes per line).
  void MeasureLines(benchmark::State& state, int perTurn, const std::function<bool(uint64_t)>& send,
                    const char* rateName, const char* bytesName) {
    uint64_t sequence = 0;
    const uint64_t wireBefore = mServer->TcpBytesReceived();
    const size_t linesBefore = mServer->LineCount();
    for (auto _ : state) {
      for (int i = 0; i < perTurn; ++i) {
        if (!send(sequence++)) {
          state.SkipWithError("send failed");
          break;
        }
      }
      const size_t want = linesBefore + sequence;
      if (!Pump(mBase, [&] { return mServer->LineCount() >= want; })) {
        state.SkipWithError("server did not receive everything");
        break;
      }
    }
    const double lines = static_cast<double>(sequence);
    state.SetItemsProcessed(static_cast<int64_t>(sequence));
    state.counters[rateName] = benchmark::Counter(lines, benchmark::Counter::kIsRate);
    if (sequence > 0) state.counters[bytesName] = static_cast<double>(mServer->TcpBytesReceived() - wireBefore) / lines;
  }

 private:
  testing::TestCertificates mCa;
  testing::ScopedCaFile mCaFile;
  testing::ServerCredentials mCredentials;
  event_base* mBase = nullptr;
  std::unique_ptr<testing::TlsTestServer> mServer;
  bool mStarted = false;
};

// An authenticator that never logs in: the benches drive the session themselves.
class SilentAuthenticator : public IAuthenticator {
 public:
  SilentAuthenticator(event_base* base, std::shared_ptr<Account> account)
      : IAuthenticator(base, nullptr, std::move(account), nullptr, nullptr) {}
  void UpdateAccount(std::shared_ptr<Account>) override {}
  void Authenticate(JsonCallback) override {}
  bool DisconnectAfterError(int) override { return false; }
  void HandleAuthError(int, JsonCallback) override {}
};

}  // namespace bench
}  // namespace velto
