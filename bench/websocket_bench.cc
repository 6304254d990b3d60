// Throughput of the socket transport as the cloud stream uses it: 100-byte JSON lines through
// zlib and TLS to a loopback server. Reports messages per second and the bytes each message
// costs on the wire (TCP payload: TLS records after compression). The floor does the same work
// with bare zlib and OpenSSL calls on a blocking socket, no event loop and no transport.

#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/WebSocket.h"
#include "core/Configuration.h"
#include "core/EventTask.h"
#include "bench/StreamBench.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TlsTestServer.h"

namespace velto {
namespace {

using CountingDelegate = bench::DrainingDelegate;

// A JSON line of exactly 100 bytes ("\n" included), different for every sequence number, as
// the hub's "say" events look.
std::string JsonLine(uint64_t sequence) {
  char line[128];
  // The multiplication wraps modulo 2^64 and its factor is odd, so two different sequence numbers
  // never give the same 16 hex digits, while sequence 0 gives sixteen zeros. The changing digits
  // keep zlib from reducing a line to a plain copy of the one before.
  int length = snprintf(line, sizeof(line), "{\"type\":\"say\",\"seq\":%llu,\"data\":\"%016llx\",\"ch\":65533,\"pad\":\"",
                        static_cast<unsigned long long>(sequence),
                        static_cast<unsigned long long>(sequence * 0x9e3779b97f4a7c15ull));
  std::string text(line, static_cast<size_t>(length));
  // Pads to 97 characters, leaving room for the three closing ones. Sequence 0 makes a
  // 66-character prefix and gets 31 x's; a 20-digit sequence makes 85 and gets 12, so the count
  // cannot go below zero and the prefix fits in the buffer.
  text.append(100 - 3 - text.size(), 'x');
  text += "\"}\n";
  return text;
}

using bench::Pump;

void RunThroughput(benchmark::State& state, bool tls, bool compression) {
  // Runs once per process, on the first call. libevent needs its locking set up before a base is
  // created, so this must stay ahead of event_base_new.
  static const bool threaded = (evthread_use_pthreads() == 0);
  (void)threaded;
  testing::TestCertificates ca;
  testing::ScopedCaFile caFile(ca.WriteCaFile());
  auto credentials = ca.Issue();

  event_base* base = event_base_new();
  EventTask::Initialize(base);
  EventTask::Start();
  {
    // The inner scope destroys the server, socket and delegate before the event base they work
    // with is freed below.
    testing::TlsTestServer::Options options;
    options.tls = tls;
    options.compression = compression;
    // Raw pointers into credentials, which is declared outside this scope and so outlives the
    // server.
    options.key = credentials.key.get();
    options.certificate = credentials.certificate.get();
    testing::TlsTestServer server(options);
    if (!server.Start()) {
      state.SkipWithError("server did not start");
      return;
    }
    auto configuration = std::make_shared<Configuration>();
    configuration->SetupDefaults();
    auto delegate = std::make_shared<CountingDelegate>();
    auto socket = WebSocket::Create(base, configuration, "localhost", server.PortText(),
                                    tls ? WebSocket::Encryption::TLS : WebSocket::Encryption::NONE,
                                    compression ? WebSocket::Compression::ZLIB : WebSocket::Compression::NONE);
    socket->SetDelegate(delegate);
    socket->Open();
    // Both ends must be ready: the client's delegate has seen the open and the server holds the
    // connection.
    if (!Pump(base, [&] { return delegate->open && server.HasClient(); })) {
      state.SkipWithError("no connection");
      socket->Close();
      return;
    }

    const int batch = static_cast<int>(state.range(0));
    uint64_t sequence = 0;
    // Baselines taken once connected, so bytes the server had already received for the handshake
    // are not charged to the messages.
    const uint64_t wireBefore = server.TcpBytesReceived();
    const size_t linesBefore = server.LineCount();
    for (auto _ : state) {
      for (int i = 0; i < batch; ++i) {
        if (socket->Send(JsonLine(sequence++)) <= 0) {
          state.SkipWithError("send failed");
          break;
        }
      }
      // The target is cumulative, since sequence runs on across turns: with a batch of 100 and no
      // earlier lines, the second turn waits for 200. Waiting inside the timed loop makes the rate
      // cover delivery, not just queueing.
      const size_t want = linesBefore + sequence;
      if (!Pump(base, [&] { return server.LineCount() >= want; })) {
        state.SkipWithError("server did not receive everything");
        break;
      }
    }
    const double messages = static_cast<double>(sequence);
    state.SetItemsProcessed(static_cast<int64_t>(sequence));
    state.counters["messages_per_second"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
    // Guards the division when no message was sent. 4000 bytes over 100 messages would report 40.
    if (sequence > 0)
      state.counters["wire_bytes_per_message"] =
          static_cast<double>(server.TcpBytesReceived() - wireBefore) / messages;

    socket->Close();
    socket->SetDelegate(nullptr);
    socket.reset();
    server.Stop();
  }
  EventTask::Stop();
  EventTask::FreeBase();
}

// The same lines, deflated (level 9, partial flush per line) and written with SSL_write on a
// blocking socket: what zlib, OpenSSL and the kernel cost without the transport around them.
void BM_FloorTlsZlibJsonLines(benchmark::State& state) {
  testing::TestCertificates ca;
  auto credentials = ca.Issue();
  testing::TlsTestServer::Options options;
  options.key = credentials.key.get();
  options.certificate = credentials.certificate.get();
  testing::TlsTestServer server(options);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SSL* ssl = nullptr;
  // Start comes first because the port is read from the server only after it has succeeded.
  bool connected = server.Start() && context != nullptr && fd >= 0;
  if (connected) {
    address.sin_port = htons(server.Port());
    connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  if (connected) {
    ssl = SSL_new(context);
    connected = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1;
  }
  if (!connected) {
    state.SkipWithError("no connection");
  } else {
    z_stream deflater{};
    // One deflate stream serves the whole run, so later lines compress against the history of
    // earlier ones.
    deflateInit(&deflater, 9);
    std::vector<unsigned char> buffer(4096);
    const int batch = static_cast<int>(state.range(0));
    uint64_t sequence = 0;
    for (auto _ : state) {
      for (int i = 0; i < batch; ++i) {
        std::string line = JsonLine(sequence++);
        deflater.next_in = reinterpret_cast<Bytef*>(&line[0]);
        deflater.avail_in = static_cast<uInt>(line.size());
        // A full output buffer may mean more output is pending, so deflate is called again with
        // the input already consumed. A 100-byte line normally fits in one pass. The second pass
        // can produce nothing, hence the length check before SSL_write.
        do {
          deflater.next_out = buffer.data();
          deflater.avail_out = static_cast<uInt>(buffer.size());
          deflate(&deflater, Z_PARTIAL_FLUSH);
          const int length = static_cast<int>(buffer.size() - deflater.avail_out);
          if (length > 0 && SSL_write(ssl, buffer.data(), length) != length) state.SkipWithError("write failed");
        } while (deflater.avail_out == 0);
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // The server counts lines on its own while this thread sleeps, so a turn's time is only as
      // fine as the polling interval.
      while (server.LineCount() < sequence && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    state.SetItemsProcessed(static_cast<int64_t>(sequence));
    state.counters["messages_per_second"] =
        benchmark::Counter(static_cast<double>(sequence), benchmark::Counter::kIsRate);
    deflateEnd(&deflater);
  }
  if (ssl != nullptr) SSL_free(ssl);
  // SSL_set_fd leaves ownership of the descriptor with the caller, so SSL_free does not close it.
  if (fd >= 0) close(fd);
  if (context != nullptr) SSL_CTX_free(context);
  server.Stop();
}

void BM_WebSocketTlsZlibJsonLines(benchmark::State& state) { RunThroughput(state, true, true); }
void BM_WebSocketPlainJsonLines(benchmark::State& state) { RunThroughput(state, false, false); }

// Arg is the number of lines written before each wait. Real time is used because CPU time of this
// thread would leave out the waiting for the server.
BENCHMARK(BM_WebSocketTlsZlibJsonLines)->Arg(1)->Arg(100)->UseRealTime();
BENCHMARK(BM_WebSocketPlainJsonLines)->Arg(100)->UseRealTime();
BENCHMARK(BM_FloorTlsZlibJsonLines)->Arg(1)->Arg(100)->UseRealTime();

}  // namespace
}  // namespace velto

BENCHMARK_MAIN();
