#include "cloud/WebSocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "core/Configuration.h"
#include "core/Timer.h"
#include "support/CapturingLogger.h"
#include "support/HangingResolver.h"
#include "support/MainLoop.h"
#include "support/TestCertificates.h"
#include "support/TlsTestServer.h"
#include "support/LoopbackSocket.h"

namespace velto {
namespace {

using testing::CapturingLogger;
using testing::CertificateSpec;
using testing::MainLoop;
using testing::ScopedCaFile;
using testing::TestCertificates;
using testing::TlsTestServer;

// Pulls everything with Read() the way the stream client and the daemon link do (until 0 or
// less), or only one chunk per call to check that buffered text brings it back.
class RecordingDelegate : public IWebSocketDelegate {
 public:
  int OnRead(std::shared_ptr<WebSocket> socket) override {
    ++reads;
    std::vector<char> buffer(readSize);
    int count;
    do {
      count = socket->Read(buffer.data(), readSize);
      if (count > 0) received.append(buffer.data(), static_cast<size_t>(count));
    } while (count > 0 && !oneReadPerCall);
    if (count < 0) {
      ++readErrors;
      return 1;
    }
    return 0;
  }
  void OnOpen(std::shared_ptr<WebSocket> socket) override {
    ++opens;
    // With TLS an empty socket must read as "nothing now", not as a broken connection.
    char probe[16];
    if (socket->Read(probe, sizeof(probe)) < 0) ++readErrors;
  }
  void OnClose(std::shared_ptr<WebSocket>) override { ++closes; }

  unsigned readSize = 4096;
  bool oneReadPerCall = false;
  std::string received;
  int reads = 0;
  int opens = 0;
  int closes = 0;
  int readErrors = 0;
};

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(generator());
  return out;
}

std::string JsonLine(int index) {
  char line[128];
  snprintf(line, sizeof(line), "{\"type\":\"say\",\"seq\":%d,\"data\":\"%08x%08x\",\"channel\":65533}\n", index,
           index * 2654435761u, index ^ 0x5a5a5a5a);
  return line;
}

// A CA made for the test, trusted through TAVLO_CA_FILE, and a server certificate for
// "localhost" issued by it.
class WebSocketTest : public ::testing::Test {
 protected:
  WebSocketTest() : mCaFile(mCa.WriteCaFile()) {
    mConfiguration->SetupDefaults();
    mCredentials = mCa.Issue(CertificateSpec());
  }

  ~WebSocketTest() override {
    if (mSocket) {
      mSocket->Close();
      mSocket->SetDelegate(nullptr);
    }
    mSocket.reset();
    mServer.reset();
    mLog->Uninstall();
  }

  void StartServer(bool tls, bool compression, testing::ServerCredentials* credentials = nullptr,
                   bool completeHandshake = true) {
    TlsTestServer::Options options;
    options.tls = tls;
    options.compression = compression;
    testing::ServerCredentials& use = credentials != nullptr ? *credentials : mCredentials;
    options.key = use.key.get();
    options.certificate = use.certificate.get();
    options.completeHandshake = completeHandshake;
    mServer = std::make_unique<TlsTestServer>(options);
    ASSERT_TRUE(mServer->Start());
  }

  void MakeSocket(bool tls, bool compression, const std::string& host = "localhost") {
    mSocket = WebSocket::Create(mLoop.base(), mConfiguration, host, mServer->PortText(),
                                tls ? WebSocket::Encryption::TLS : WebSocket::Encryption::NONE,
                                compression ? WebSocket::Compression::ZLIB : WebSocket::Compression::NONE);
    mSocket->SetDelegate(mDelegate);
  }

  void OpenAndWait(int opens = 1) {
    ASSERT_EQ(mSocket->Open(), 0);
    ASSERT_TRUE(mLoop.RunUntil([&] { return mDelegate->opens >= opens && mServer->HasClient(); }));
  }

  bool SendAll(const std::string& text) { return mSocket->Send(text) > 0; }

  bool WaitServerReceived(size_t size) {
    return mLoop.RunUntil([&] { return mServer->ReceivedSize() >= size && mSocket->PendingSendBytes() == 0; });
  }

  bool WaitClientReceived(size_t size) {
    return mLoop.RunUntil([&] { return mDelegate->received.size() >= size; });
  }

  std::shared_ptr<CapturingLogger> mLog = CapturingLogger::Install(Logger::VERBOSE);
  TestCertificates mCa;
  ScopedCaFile mCaFile;
  testing::ServerCredentials mCredentials;
  std::shared_ptr<Configuration> mConfiguration = std::make_shared<Configuration>();
  MainLoop mLoop;
  std::unique_ptr<TlsTestServer> mServer;
  std::shared_ptr<RecordingDelegate> mDelegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<WebSocket> mSocket;
};

TEST_F(WebSocketTest, RoundTripIsByteExactBothWays) {
  const struct {
    const char* name;
    bool tls;
    bool compression;
    int compressionBuffer;  // 0: default
    unsigned readSize;
    bool oneReadPerCall;
    bool large;  // one 1 MiB message of random bytes; else 2000 small JSON lines
  } cases[] = {
      {"tls+zlib large", true, true, 0, 4096, false, true},
      {"tls+zlib small lines", true, true, 0, 4096, false, false},
      {"tls+zlib tiny compression buffer", true, true, 16, 4096, false, true},
      {"tls+zlib small reads one per call", true, true, 0, 64, true, false},
      {"tls plain text one read per call", true, false, 0, 100, true, true},
      {"plain tcp (daemon link)", false, false, 0, 4096, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mDelegate = std::make_shared<RecordingDelegate>();
    mDelegate->readSize = c.readSize;
    mDelegate->oneReadPerCall = c.oneReadPerCall;
    StartServer(c.tls, c.compression);
    MakeSocket(c.tls, c.compression);
    if (c.compressionBuffer > 0) mSocket->ResizeCompressionBuffer(c.compressionBuffer);
    OpenAndWait();
    EXPECT_EQ(mDelegate->readErrors, 0);
    // Small lines must not wait for the peer's delayed acknowledgement.
    int noDelay = 0;
    socklen_t noDelaySize = sizeof(noDelay);
    ASSERT_EQ(getsockopt(mSocket->GetSocket(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &noDelaySize), 0);
    EXPECT_NE(noDelay, 0);

    std::string upstream, downstream;
    if (c.large) {
      upstream = RandomBytes(1 << 20, 1);
      downstream = RandomBytes(1 << 20, 2);
      EXPECT_TRUE(SendAll(upstream));
      mServer->Send(downstream);
    } else {
      for (int i = 0; i < 2000; ++i) {
        const std::string line = JsonLine(i);
        upstream += line;
        EXPECT_TRUE(SendAll(line));
        const std::string back = JsonLine(100000 + i);
        downstream += back;
        mServer->Send(back);
      }
    }
    ASSERT_TRUE(WaitServerReceived(upstream.size()));
    ASSERT_TRUE(WaitClientReceived(downstream.size()));
    EXPECT_TRUE(mServer->Received() == upstream);
    EXPECT_TRUE(mDelegate->received == downstream);
    EXPECT_EQ(mDelegate->readErrors, 0);
    EXPECT_EQ(mServer->Connections(), 1u);

    mSocket->Close();
    EXPECT_EQ(mDelegate->closes, 1);
    mSocket.reset();
    mServer.reset();
  }
}

TEST_F(WebSocketTest, LogsNegotiatedVersionAndCipher) {
  StartServer(true, true);
  MakeSocket(true, true);
  OpenAndWait();
  EXPECT_TRUE(mLog->Contains("SSL connect succeeded for localhost:" + mServer->PortText() + ", version=TLSv1."));
  EXPECT_TRUE(mLog->Contains(", cipher="));
}

TEST_F(WebSocketTest, ReconnectsWithFreshStreamsAfterServerDrops) {
  StartServer(true, true);
  MakeSocket(true, true);
  OpenAndWait();
  ASSERT_TRUE(SendAll("before\n"));
  mServer->SendLine("hello one");
  ASSERT_TRUE(WaitClientReceived(10));

  mServer->DropClient();
  ASSERT_TRUE(mLoop.RunUntil([&] { return mDelegate->opens == 2 && mServer->HasClient(); }));
  EXPECT_EQ(mDelegate->closes, 1);
  EXPECT_EQ(mServer->Connections(), 2u);

  // Both directions start new zlib streams on the new connection.
  ASSERT_TRUE(SendAll("after\n"));
  mServer->SendLine("hello two");
  ASSERT_TRUE(WaitClientReceived(20));
  ASSERT_TRUE(WaitServerReceived(13));
  EXPECT_EQ(mDelegate->received, "hello one\nhello two\n");
  EXPECT_EQ(mServer->Received(), "before\nafter\n");
}

TEST_F(WebSocketTest, ServerClosingMidMessage) {
  const std::string text = RandomBytes(3000, 7) + "\n";
  const struct {
    const char* name;
    std::string send;
    size_t wireLimit;
  } cases[] = {
      {"mid line", "partial line without end", SIZE_MAX},
      {"mid compressed block", text, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mDelegate = std::make_shared<RecordingDelegate>();
    StartServer(true, true);
    MakeSocket(true, true);
    OpenAndWait();
    mServer->Send(c.send, c.wireLimit);
    mServer->DropClient();
    ASSERT_TRUE(mLoop.RunUntil([&] { return mDelegate->opens == 2 && mServer->HasClient(); }));
    EXPECT_EQ(mDelegate->closes, 1);
    // What arrived before the cut is handed over as it is; nothing is made up.
    if (c.wireLimit == SIZE_MAX)
      EXPECT_EQ(mDelegate->received, c.send);
    else
      EXPECT_EQ(mDelegate->received, c.send.substr(0, mDelegate->received.size()));

    mDelegate->received.clear();
    mServer->SendLine("fresh");
    ASSERT_TRUE(WaitClientReceived(6));
    EXPECT_EQ(mDelegate->received, "fresh\n");
    mSocket->Close();
    mSocket.reset();
    mServer.reset();
  }
}

TEST_F(WebSocketTest, RefusesServersItCannotTrust) {
  TestCertificates otherCa("Somebody Else's CA");
  CertificateSpec expired;
  expired.notBeforeOffset = -2 * 24 * 3600;
  expired.notAfterOffset = -24 * 3600;
  CertificateSpec wrongName;
  wrongName.commonName = "other.example";
  wrongName.dnsNames = {"other.example"};
  wrongName.ipAddresses = {};
  struct {
    const char* name;
    testing::ServerCredentials credentials;
    const char* log;
  } cases[] = {
      {"expired", mCa.Issue(expired), "because of certificate chain validation certificate has expired"},
      {"wrong host name", mCa.Issue(wrongName), "SSL hostname validation failed for localhost:"},
      {"untrusted CA", otherCa.Issue(CertificateSpec()), "because of certificate chain validation unable to get"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    mLog->Clear();
    mDelegate = std::make_shared<RecordingDelegate>();
    StartServer(true, true, &c.credentials);
    MakeSocket(true, true);
    ASSERT_EQ(mSocket->Open(), 0);
    // The first failure is retried at once; the second waits about 10 s.
    ASSERT_TRUE(mLoop.RunUntil([&] { return mLog->Count(c.log) >= 2; }));
    EXPECT_TRUE(mLog->Contains("setting connect timer for 0 seconds"));
    EXPECT_EQ(mDelegate->opens, 0);
    EXPECT_EQ(mSocket->GetSocket(), -1);
    mSocket->Close();
    mSocket.reset();
    mServer.reset();
  }
}

TEST_F(WebSocketTest, HandshakeThatNeverCompletesTimesOut) {
  mConfiguration->SetConfigValue(ConfigName::WS_CONNECT_MAX_CONNECT_TIME_SECONDS, "1");
  StartServer(true, true, nullptr, false);
  MakeSocket(true, true);
  ASSERT_EQ(mSocket->Open(), 0);
  ASSERT_TRUE(mLoop.RunUntil([&] { return mLog->Contains("SSL connect failed for localhost:"); }));
  ASSERT_TRUE(mLoop.RunUntil([&] { return mServer->Accepted() >= 2; }));  // rescheduled at once
  EXPECT_EQ(mDelegate->opens, 0);
}

TEST_F(WebSocketTest, CloseWhileConnectingWaitsAndNeverOpens) {
  mConfiguration->SetConfigValue(ConfigName::WS_CONNECT_MAX_CONNECT_TIME_SECONDS, "600");
  StartServer(true, true, nullptr, false);
  MakeSocket(true, true);
  ASSERT_EQ(mSocket->Open(), 0);
  ASSERT_TRUE(mLoop.RunUntil([&] { return mServer->Accepted() >= 1; }));
  EXPECT_EQ(mSocket->Close(), 0);  // cuts the worker's 600 s wait short
  EXPECT_EQ(mDelegate->closes, 1);
  mLoop.RunUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(mDelegate->opens, 0);
  EXPECT_EQ(mSocket->GetSocket(), -1);

  mLog->Clear();
  EXPECT_EQ(mSocket->Close(), 0);
  EXPECT_TRUE(mLog->Contains("WebSocket::Close(-1): already closed"));
  EXPECT_EQ(mDelegate->closes, 1);
}

TEST_F(WebSocketTest, SendAndReadBeforeOpen) {
  StartServer(false, false);
  MakeSocket(false, false);
  EXPECT_EQ(mSocket->Send("too early\n"), -1);
  EXPECT_TRUE(mLog->Contains("WebSocket::Send(-1): can't send socket not open"));
  char buffer[8];
  EXPECT_EQ(mSocket->Read(buffer, sizeof(buffer)), -1);
  EXPECT_EQ(mSocket->Read(buffer, 0), 0);
  EXPECT_EQ(mSocket->Close(), 0);  // closed since construction: nobody notified
  EXPECT_EQ(mDelegate->closes, 0);
}

TEST_F(WebSocketTest, ResizeCompressionBufferRefusesServerSizesItCannotUse) {
  StartServer(true, true);
  MakeSocket(true, true);
  const int tooSmall = static_cast<int>(WebSocket::kMinCompressionBufferSize) - 1;
  const int tooLarge = static_cast<int>(WebSocket::kMaxCompressionBufferSize) + 1;
  for (int size : {0, -1, 1, tooSmall, tooLarge, 0x7fffffff}) {
    mLog->Clear();
    mSocket->ResizeCompressionBuffer(size);
    EXPECT_TRUE(mLog->Contains("size refused, keeping 4096")) << size;
  }
  mSocket->ResizeCompressionBuffer(static_cast<int>(WebSocket::kMaxCompressionBufferSize));
  mSocket->ResizeCompressionBuffer(static_cast<int>(WebSocket::kMinCompressionBufferSize));
  OpenAndWait();
  const std::string text = RandomBytes(5000, 3);
  ASSERT_TRUE(SendAll(text));
  mServer->Send(text);
  ASSERT_TRUE(WaitServerReceived(text.size()));
  ASSERT_TRUE(WaitClientReceived(text.size()));
  EXPECT_TRUE(mServer->Received() == text);
  EXPECT_TRUE(mDelegate->received == text);
}

TEST_F(WebSocketTest, WriteToBrokenConnectionReconnectsAndProcessSurvives) {
  const struct {
    const char* name;
    bool tls;
    bool compression;
    bool reset;  // else an orderly close: the first write passes, the next one meets EPIPE
  } cases[] = {{"tls+zlib reset", true, true, true},
               {"tls+zlib orderly close", true, true, false},
               {"plain tcp reset", false, false, true},
               {"plain tcp orderly close", false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mDelegate = std::make_shared<RecordingDelegate>();
    StartServer(c.tls, c.compression);
    MakeSocket(c.tls, c.compression);
    OpenAndWait();
    mServer->DropClient(c.reset);
    // Without pumping the loop the client has not seen the reset yet: only its writes can.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (mServer->HasClient() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int result = 0;
    for (int i = 0; i < 10000 && result >= 0; ++i) {
      result = mSocket->Send(std::string(1000, 'x') + "\n");
      if (result >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_LT(result, 0);
    EXPECT_EQ(mSocket->GetSocket(), -1);  // torn down before the reconnect
    EXPECT_EQ(mDelegate->closes, 0);      // notified from the loop, not inside Send
    ASSERT_TRUE(mLoop.RunUntil([&] { return mDelegate->opens == 2 && mServer->HasClient(); }));
    EXPECT_EQ(mDelegate->closes, 1);
    ASSERT_TRUE(SendAll("alive\n"));
    ASSERT_TRUE(mLoop.RunUntil([&] { return mServer->Lines().size() >= 1 && mServer->Lines().back() == "alive"; }));
    mSocket->Close();
    mSocket.reset();
    mServer.reset();
  }
}

// A peer that accepts (through the kernel backlog) and never reads.
class StuckPeer {
 public:
  StuckPeer() {
    uint16_t port = 0;
    mFd = testing::BindLoopback(4, port);
    mPort = std::to_string(port);
  }
  ~StuckPeer() { close(mFd); }
  const std::string& Port() const { return mPort; }

 private:
  int mFd;
  std::string mPort;
};

TEST_F(WebSocketTest, QueueBeyondCapDropsAndReconnects) {
  StuckPeer peer;
  mSocket = WebSocket::Create(mLoop.base(), mConfiguration, "127.0.0.1", peer.Port(), WebSocket::Encryption::NONE,
                              WebSocket::Compression::NONE);
  mSocket->SetDelegate(mDelegate);
  ASSERT_EQ(mSocket->Open(), 0);
  ASSERT_TRUE(mLoop.RunUntil([&] { return mDelegate->opens == 1; }));

  const std::string chunk(1 << 20, 'q');
  int result = 0;
  size_t sent = 0;
  for (int i = 0; i < 200 && result >= 0; ++i) {
    result = mSocket->Send(chunk);
    if (result > 0) sent += static_cast<size_t>(result);
    EXPECT_LE(mSocket->PendingSendBytes(), WebSocket::kMaxPendingSendBytes);
  }
  ASSERT_LT(result, 0);
  EXPECT_GT(sent, WebSocket::kMaxPendingSendBytes / 2);
  EXPECT_TRUE(mLog->Contains("wait for a connection that takes none"));
  EXPECT_EQ(mSocket->PendingSendBytes(), 0u);
  ASSERT_TRUE(mLoop.RunUntil([&] { return mDelegate->closes == 1 && mDelegate->opens == 2; }));
}

TEST_F(WebSocketTest, OwnerHearsWhenQueuedBytesHaveAllBeenWritten) {
  uint16_t port = 0;
  const int listener = testing::BindLoopback(4, port);
  ASSERT_GE(listener, 0);
  mSocket = WebSocket::Create(mLoop.base(), mConfiguration, "127.0.0.1", std::to_string(port),
                              WebSocket::Encryption::NONE, WebSocket::Compression::NONE);
  mSocket->SetDelegate(mDelegate);
  int drained = 0;
  mSocket->SetDrainedCallback([&] { ++drained; });
  ASSERT_EQ(mSocket->Open(), 0);
  ASSERT_TRUE(mLoop.RunUntil([&] { return mDelegate->opens == 1; }));
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  // The peer reads nothing yet: the kernel fills and the socket queues the rest.
  const std::string chunk(1 << 20, 'd');
  size_t sent = 0;
  for (int i = 0; i < 64 && mSocket->PendingSendBytes() == 0; ++i) {
    ASSERT_GT(mSocket->Send(chunk), 0);
    sent += chunk.size();
  }
  ASSERT_GT(mSocket->PendingSendBytes(), 0u);
  mLoop.RunPending();
  EXPECT_EQ(drained, 0);

  size_t received = 0;
  std::vector<char> buffer(1 << 16);
  ASSERT_TRUE(mLoop.RunUntil([&] {
    ssize_t count;
    while ((count = recv(peer, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) received += static_cast<size_t>(count);
    return drained > 0 && received == sent;
  }));
  EXPECT_EQ(drained, 1);
  EXPECT_EQ(mSocket->PendingSendBytes(), 0u);
  close(peer);
  close(listener);
}

// A port where nothing listens: bound, so nobody else gets it while the test runs.
class ClosedPort {
 public:
  ClosedPort() {
    uint16_t port = 0;
    mFd = testing::BindLoopback(-1, port);  // bound, never listening: connects are refused
    mPort = std::to_string(port);
  }
  ~ClosedPort() { close(mFd); }
  const std::string& Port() const { return mPort; }

 private:
  int mFd;
  std::string mPort;
};

TEST_F(WebSocketTest, BackOffDoublesUpToTheCapWithJitter) {
  ManualClock clock;
  ClosedPort port;
  mSocket = WebSocket::Create(mLoop.base(), mConfiguration, "127.0.0.1", port.Port(), WebSocket::Encryption::NONE,
                              WebSocket::Compression::NONE);
  mSocket->SetDelegate(mDelegate);
  ASSERT_EQ(mSocket->Open(), 0);
  ASSERT_EQ(clock.NextTimerDelayMillis(), 0);  // the first attempt starts on the next turn

  auto nextDelay = [&] {
    clock.RunDue();  // fires a due connect timer: the attempt runs on its worker
    EXPECT_TRUE(mLoop.RunUntil([&] { return clock.PendingTimers() > 0; }));
    return clock.NextTimerDelaySeconds();
  };
  const int expected[] = {0, 10, 20, 40, 80, 160, 320, 640, 900, 900, 900};
  for (int base : expected) {
    const double delay = nextDelay();
    EXPECT_GE(delay, base - base / 5) << base;
    EXPECT_LE(delay, base + base / 5) << base;
    clock.Advance(delay);
  }

  // Close resets the multiplier: a reopened socket starts again at once, then retries at once.
  mSocket->Close();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  ASSERT_EQ(mSocket->Open(), 0);
  EXPECT_EQ(clock.NextTimerDelayMillis(), 0);
  EXPECT_EQ(nextDelay(), 0.0);
  clock.RunDue();
  const double delay = nextDelay();
  EXPECT_GE(delay, 8);
  EXPECT_LE(delay, 12);
  EXPECT_EQ(mDelegate->opens, 0);
}

TEST_F(WebSocketTest, BackOffFollowsConfiguredIntervals) {
  ManualClock clock;
  ClosedPort port;
  mConfiguration->SetConfigValue(ConfigName::WS_CONNECT_START_INTERVAL_SECONDS, "3");
  mConfiguration->SetConfigValue(ConfigName::WS_CONNECT_MAX_INTERVAL_SECONDS, "20");
  mSocket = WebSocket::Create(mLoop.base(), mConfiguration, "127.0.0.1", port.Port(), WebSocket::Encryption::NONE,
                              WebSocket::Compression::NONE);
  mSocket->SetDelegate(mDelegate);
  ASSERT_EQ(mSocket->Open(), 0);
  const int expected[] = {0, 3, 6, 12, 20, 20};
  for (int base : expected) {
    clock.RunDue();
    ASSERT_TRUE(mLoop.RunUntil([&] { return clock.PendingTimers() > 0; }));
    const double delay = clock.NextTimerDelaySeconds();
    EXPECT_GE(delay, base - base / 5) << base;
    EXPECT_LE(delay, base + base / 5) << base;
    clock.Advance(delay);
  }
}

// A close (or the socket's end) while the connect worker hangs in name resolution returns at
// once; the abandoned attempt's late result is dropped, and a new attempt is not held up by it.
TEST_F(WebSocketTest, CloseNeverWaitsForAHangingNameResolution) {
  testing::HangingResolver resolver(1);
  StartServer(true, true);
  MakeSocket(true, true);
  ASSERT_EQ(mSocket->Open(), 0);
  ASSERT_TRUE(mLoop.RunUntil([&] { return resolver.Entered() == 1; }));

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(mSocket->Close(), 0);
  // Generous: the resolver hangs for 30 s; a close that waits for it takes all of that.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(mDelegate->closes, 1);

  // Reopened while the first worker still hangs: the second attempt connects on its own.
  OpenAndWait();
  EXPECT_EQ(mDelegate->opens, 1);

  // The first worker's lookup ends now, but its attempt was abandoned: it goes no further.
  resolver.Release();
  ASSERT_TRUE(resolver.WaitReturned(2));
  mLoop.RunUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(mServer->Accepted(), 1u);
  EXPECT_EQ(mDelegate->opens, 1);
  EXPECT_EQ(mDelegate->closes, 1);
  mSocket->Close();
  mSocket.reset();

  // Dropping the last reference while a worker hangs doesn't wait for it either.
  testing::HangingResolver again(1);
  auto delegate = std::make_shared<RecordingDelegate>();
  auto socket = WebSocket::Create(mLoop.base(), mConfiguration, "localhost", mServer->PortText(),
                                  WebSocket::Encryption::TLS, WebSocket::Compression::ZLIB);
  socket->SetDelegate(delegate);
  ASSERT_EQ(socket->Open(), 0);
  ASSERT_TRUE(mLoop.RunUntil([&] { return again.Entered() == 1; }));
  started = std::chrono::steady_clock::now();
  socket->SetDelegate(nullptr);
  socket.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  again.Release();
  ASSERT_TRUE(again.WaitReturned(1));
  mLoop.RunUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(delegate->opens, 0);
}

// A server that accepts and hangs up at once must not get a reconnect (with a full TLS
// handshake) in a tight loop: a link that dies young counts as a failed attempt. A link that
// stayed up for the start interval is reconnected at once.
TEST_F(WebSocketTest, LinkThatDiesYoungBacksOffInsteadOfStorming) {
  ManualClock clock;
  TlsTestServer::Options options;
  options.key = mCredentials.key.get();
  options.certificate = mCredentials.certificate.get();
  options.closeAtOnce = true;
  mServer = std::make_unique<TlsTestServer>(options);
  ASSERT_TRUE(mServer->Start());
  MakeSocket(true, true);
  ASSERT_EQ(mSocket->Open(), 0);

  // Runs the due connect attempt and waits until the link it made is gone and the next
  // attempt is scheduled; returns that attempt's delay.
  int opens = 0;
  auto nextDelay = [&] {
    clock.RunDue();
    ++opens;
    EXPECT_TRUE(mLoop.RunUntil([&] { return mDelegate->opens == opens && clock.PendingTimers() > 0; }));
    EXPECT_EQ(mDelegate->closes, opens);
    return clock.NextTimerDelaySeconds();
  };
  for (int base : {0, 10, 20, 40, 80}) {
    const double delay = nextDelay();
    EXPECT_GE(delay, base - base / 5) << base;
    EXPECT_LE(delay, base + base / 5) << base;
    clock.Advance(delay);
  }

  // The next link stays up for the start interval: once it is lost, the reconnect is immediate.
  mServer->SetCloseAtOnce(false);
  clock.RunDue();
  ASSERT_TRUE(mLoop.RunUntil([&] { return mDelegate->opens == opens + 1 && mServer->HasClient(); }));
  ++opens;
  clock.Advance(10);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  mServer->SetCloseAtOnce(true);
  mServer->DropClient();
  ASSERT_TRUE(mLoop.RunUntil([&] { return clock.PendingTimers() > 0; }));
  EXPECT_EQ(clock.NextTimerDelaySeconds(), 0.0);
  // ... and a young link after it starts the back-off again from its first step.
  const double delay = nextDelay();
  EXPECT_GE(delay, 8);
  EXPECT_LE(delay, 12);
}

}  // namespace
}  // namespace velto
