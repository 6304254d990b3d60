// The parts the socket transport composes, each on its own: the zlib codec with its rule for
// output it holds back, the send queue under partial writes, the back-off policy and the
// connect worker with cancellation.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "cloud/ConnectWorker.h"
#include "cloud/ReconnectBackoff.h"
#include "cloud/SendQueue.h"
#include "cloud/ZlibCodec.h"
#include "support/CapturingLogger.h"
#include "support/HangingResolver.h"
#include "support/LoopbackSocket.h"
#include "support/MainLoop.h"

namespace velto {
namespace {

using testing::MainLoop;
using testing::ScopedCapturingLogger;

// The seed fixes the text: the same size and seed give the same letters on each run, so a failure
// can be repeated. The letters have little to compress, unlike the run of zeros used further down.
std::string RandomText(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>('a' + generator() % 26);
  return out;
}

// Deflates as the service does: one zlib stream, a sync flush after each message.
std::string PeerDeflate(z_stream& stream, const std::string& text) {
  // The caller owns the stream and may pass it in again, as nothing here ends it. A completely
  // filled buffer may mean that zlib still holds output, so the loop calls deflate again with the
  // same flush value until some room is left over. Stopping earlier would cut the message short.
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  unsigned char buffer[65536];
  do {
    stream.next_out = buffer;
    stream.avail_out = sizeof(buffer);
    deflate(&stream, Z_SYNC_FLUSH);
    out.append(reinterpret_cast<char*>(buffer), sizeof(buffer) - stream.avail_out);
  } while (stream.avail_out == 0);
  return out;
}

// ---- ZlibCodec ---------------------------------------------------------------------------------

TEST(ZlibCodec, InflateNeverHoldsMuchMoreThanAsked) {
  ScopedCapturingLogger logger;
  // 4 MiB of zeros deflate to a few KiB: a read must not inflate all of it at once.
  const std::string text(4 << 20, '\0');
  // Zeroing matters: deflateInit reads the allocator fields, and null there selects zlib's own
  // allocator.
  z_stream peer{};
  ASSERT_EQ(deflateInit(&peer, 9), Z_OK);
  const std::string wire = PeerDeflate(peer, text);
  deflateEnd(&peer);
  // Guards the premise of the test: under 16 KiB of input stands for 4 MiB of text, an expansion
  // of at least 256 times, so limiting the input alone would not bound the memory.
  ASSERT_LT(wire.size(), 16384u);

  const struct {
    const char* name;
    size_t buffer;
    size_t read;
  } cases[] = {{"default buffer", ZlibCodec::kDefaultBufferSize, 4096},
               {"tiny buffer, large reads", 16, 65536},
               {"large buffer, small reads", 1 << 20, 100}};
  for (const auto& c : cases) {
    ZlibCodec codec;
    codec.ResizeBuffer(c.buffer);
    codec.Reset(1);
    // The whole input goes in once. Each later round of the loop must get its text from what the
    // codec already holds.
    codec.AddInput(wire.data(), wire.size());
    std::string out;
    std::vector<char> chunk(c.read);
    while (out.size() < text.size()) {
      ASSERT_EQ(codec.Inflate(1, c.read), 0) << c.name;
      // The overshoot may be one buffer at most. For the tiny buffer the limit is 65536 + 16 =
      // 65552 bytes, for the large one 100 + 1048576 = 1048676, both far below the 4194304 of the
      // full text.
      EXPECT_LE(codec.PendingText(), c.read + c.buffer) << c.name;
      const size_t count = codec.TakeText(chunk.data(), chunk.size());
      // Without this check a codec that reports success but yields no text would keep the loop
      // running forever.
      ASSERT_GT(count, 0u) << c.name;
      out.append(chunk.data(), count);
    }
    EXPECT_TRUE(out == text) << c.name;
    // A last call finds that zlib held nothing more back.
    ASSERT_EQ(codec.Inflate(1, c.read), 0) << c.name;
    EXPECT_EQ(codec.PendingText(), 0u) << c.name;
    EXPECT_FALSE(codec.HasBuffered()) << c.name;
  }
}

TEST(ZlibCodec, InputCutAnywhereInflatesToTheSameText) {
  ScopedCapturingLogger logger;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "{\"seq\":" + std::to_string(i) + ",\"data\":\"" + RandomText(40, i) + "\"}\n";
  z_stream peer{};
  ASSERT_EQ(deflateInit(&peer, Z_DEFAULT_COMPRESSION), Z_OK);
  const std::string wire = PeerDeflate(peer, text);
  deflateEnd(&peer);
  // The sizes run from one byte, which cuts at each possible place, up to the whole wire, which is
  // not cut at all.
  for (size_t piece : {size_t(1), size_t(7), size_t(1000), wire.size()}) {
    ZlibCodec codec;
    codec.Reset(1);
    std::string out;
    char buffer[512];
    for (size_t offset = 0; offset < wire.size(); offset += piece) {
      codec.AddInput(wire.data() + offset, std::min(piece, wire.size() - offset));
      // Runs at least once for each piece, because a piece too short to yield any text must still
      // give 0 and not an error. It goes on until no text is pending and the codec asks for input;
      // leaving on the first condition alone could strand input that is not yet inflated.
      do {
        ASSERT_EQ(codec.Inflate(1, sizeof(buffer)), 0) << piece;
        out.append(buffer, codec.TakeText(buffer, sizeof(buffer)));
      } while (codec.PendingText() > 0 || !codec.NeedsInput());
    }
    EXPECT_TRUE(out == text) << piece;
  }
}

TEST(ZlibCodec, CorruptInputFailsAndResetStartsAFreshStream) {
  ScopedCapturingLogger logger;
  ZlibCodec codec;
  codec.Reset(5);
  const std::string garbage = "\x78\x9c\xff\xff\xff\xff not deflate";
  codec.AddInput(garbage.data(), garbage.size());
  EXPECT_EQ(codec.Inflate(5, 100), -1);
  // The 5 in the message matches the number given to Reset and Inflate.
  EXPECT_TRUE(logger->Contains("WebSocket::Read(5): error uncompressing data"));

  // Each connection starts a new stream: our own deflate output inflates again after a reset.
  codec.Reset(5);
  std::string wire;
  ASSERT_TRUE(codec.Deflate(5, "hello\n", 6, wire));
  codec.AddInput(wire.data(), wire.size());
  ASSERT_EQ(codec.Inflate(5, 100), 0);
  char buffer[16];
  // TakeText fills the buffer before the string constructor copies from it, since arguments are
  // evaluated before the call.
  EXPECT_EQ(std::string(buffer, codec.TakeText(buffer, sizeof(buffer))), "hello\n");
}

TEST(ZlibCodec, DeflateOfAMessageLargerThanTheBufferIsComplete) {
  ScopedCapturingLogger logger;
  ZlibCodec codec;
  // The message is 6250 times as long as this buffer, so output that stops after one filling would
  // show up as missing text.
  codec.ResizeBuffer(16);
  codec.Reset(1);
  const std::string text = RandomText(100000, 9);
  std::string wire;
  ASSERT_TRUE(codec.Deflate(1, text.data(), text.size(), wire));
  // The partial flush makes every byte of the message decodable without waiting for more.
  z_stream peer{};
  ASSERT_EQ(inflateInit(&peer), Z_OK);
  // The 16 spare bytes keep inflate from stopping because the output is full, and surplus text
  // would make the result longer than the original. With the right output 16 bytes stay free, and
  // the resize below leaves 100000.
  std::string out(text.size() + 16, '\0');
  peer.next_in = reinterpret_cast<Bytef*>(&wire[0]);
  peer.avail_in = static_cast<uInt>(wire.size());
  peer.next_out = reinterpret_cast<Bytef*>(&out[0]);
  peer.avail_out = static_cast<uInt>(out.size());
  // Z_OK rather than Z_STREAM_END: the message is flushed but the stream stays open for later
  // ones.
  EXPECT_EQ(inflate(&peer, Z_SYNC_FLUSH), Z_OK);
  out.resize(out.size() - peer.avail_out);
  inflateEnd(&peer);
  EXPECT_TRUE(out == text);
}

// ---- SendQueue ---------------------------------------------------------------------------------

// A connection that takes at most |budget| bytes per write and remembers where each write began.
struct FakeConnection {
  std::string taken;
  // Shared by successive writes and used up by them. At 0 a write returns 0, which stands for a
  // blocked connection, not a broken one.
  size_t budget = 0;
  bool broken = false;
  std::vector<std::string> offered;
  int Write(const char* data, size_t length) {
    // Recorded before the broken and budget checks, so refused writes are listed too. The first 8
    // bytes are enough to tell where a write began.
    offered.emplace_back(data, std::min<size_t>(length, 8));
    if (broken) return -1;
    const size_t count = std::min(length, budget);
    budget -= count;
    taken.append(data, count);
    return static_cast<int>(count);
  }
};

TEST(SendQueue, PartialWritesKeepOrderAndRetryFromTheSameBytes) {
  FakeConnection connection;
  SendQueue queue;
  const SendQueue::Writer writer = [&](const char* data, size_t length) { return connection.Write(data, length); };
  queue.Append("first-message|", 14);
  connection.budget = 5;
  ASSERT_TRUE(queue.Flush(writer));
  // The budget of 5 lets "first" through, leaving 14 - 5 = 9 bytes. Flush still returns true: that
  // means the connection works, not that the queue is empty.
  EXPECT_EQ(queue.Pending(), 9u);
  // The retry offers exactly the bytes the blocked write stopped at, new bytes go behind.
  queue.Append("second|", 7);
  // Cleared so that the front entry below is the first write of the next Flush.
  connection.offered.clear();
  connection.budget = 3;
  ASSERT_TRUE(queue.Flush(writer));
  ASSERT_FALSE(connection.offered.empty());
  // These are the first 8 of the 9 bytes left over. The budget of 3 then takes "-me", and the last
  // Flush has to go on from "ssage|second|".
  EXPECT_EQ(connection.offered.front(), "-message");
  connection.budget = 1000;
  ASSERT_TRUE(queue.Flush(writer));
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(connection.taken, "first-message|second|");
}

TEST(SendQueue, BrokenConnectionIsReported) {
  FakeConnection connection;
  connection.broken = true;
  SendQueue queue;
  queue.Append("abc", 3);
  EXPECT_FALSE(queue.Flush([&](const char* data, size_t length) { return connection.Write(data, length); }));
  // Starts at a value the call must overwrite, so the check for 0 proves that a failed write sets
  // the count as well.
  size_t written = 99;
  EXPECT_FALSE(SendQueue::WriteSome("xyz", 3, [&](const char* d, size_t l) { return connection.Write(d, l); }, written));
  EXPECT_EQ(written, 0u);
}

TEST(SendQueue, CompactsWhileDraining) {
  FakeConnection connection;
  SendQueue queue;
  std::string all;
  for (int i = 0; i < 1000; ++i) {
    const std::string piece = RandomText(100, i);
    all += piece;
    queue.Append(piece.data(), piece.size());
    // Each round adds 100 bytes and lets at most 90 out, so at least 10 more stay behind each time
    // and 10000 or more remain after the loop. The queue thus never gets the chance to start over
    // from empty late in the run.
    connection.budget = 90;  // drains slower than it fills
    ASSERT_TRUE(queue.Flush([&](const char* data, size_t length) { return connection.Write(data, length); }));
  }
  connection.budget = SIZE_MAX;
  ASSERT_TRUE(queue.Flush([&](const char* data, size_t length) { return connection.Write(data, length); }));
  EXPECT_TRUE(connection.taken == all);
}

// ---- ReconnectBackoff --------------------------------------------------------------------------

TEST(ReconnectBackoff, LinksThatDieYoungCountAsFailures) {
  const struct {
    const char* name;
    int64_t upMillis;  // how long each link stays up before it is lost; -1: attempts fail
    // Delays in seconds before the random spread, one for each attempt in a row: the first retry
    // is immediate, then 10 seconds doubling.
    int expected[6];
  } cases[] = {
      {"failed attempts", -1, {0, 10, 20, 40, 80, 160}},
      {"links lost at once", 0, {0, 10, 20, 40, 80, 160}},
      {"links lost just short of the start interval", 9999, {0, 10, 20, 40, 80, 160}},
      {"links that stayed up for the start interval", 10000, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    ReconnectBackoff backoff;
    int64_t now = 5000000;
    for (int base : c.expected) {
      if (c.upMillis >= 0) {
        // The policy has no clock of its own here: the test passes in milliseconds, while the
        // start interval of 10 is in seconds. Hence 9999 counts as a failure and 10000 clears the
        // record. The loss must be reported before the next delay is asked for.
        backoff.OnLinkUp(now);
        now += c.upMillis;
        backoff.OnLinkLost(now, 10);
      }
      const uint32_t delay = backoff.NextDelaySeconds(10, 900);
      // The spread is a fifth either way: 10 allows 8 to 12, 160 allows 128 to 192, and 0 allows
      // only 0.
      EXPECT_GE(delay, static_cast<uint32_t>(base - base / 5)) << c.name << " " << base;
      EXPECT_LE(delay, static_cast<uint32_t>(base + base / 5)) << c.name << " " << base;
    }
  }
}

TEST(ReconnectBackoff, CapsAndResets) {
  ReconnectBackoff backoff;
  // The cap of 900 plus a fifth gives 1080. Forty calls also probe for overflow: uncapped doubling
  // would reach 10 * 2^38, far beyond 32 bits.
  for (int i = 0; i < 40; ++i) EXPECT_LE(backoff.NextDelaySeconds(10, 900), 1080u);
  EXPECT_GE(backoff.NextDelaySeconds(10, 900), 720u);
  backoff.Reset();
  EXPECT_EQ(backoff.NextDelaySeconds(10, 900), 0u);
  backoff.OnLinkLost(1000, 10);  // no link up: nothing changes
  const uint32_t delay = backoff.NextDelaySeconds(10, 900);
  // The range belongs to a base of 10, the second step after Reset. Had the stray loss counted as
  // a failure, the base would be 20 and the delay at least 16; had it cleared the record, the
  // delay would be 0.
  EXPECT_GE(delay, 8u);
  EXPECT_LE(delay, 12u);
}

// ---- ConnectWorker -----------------------------------------------------------------------------

class ConnectWorkerTest : public ::testing::Test {
 protected:
  ConnectWorker::Target TargetPort(uint16_t port) {
    ConnectWorker::Target target;
    target.host = "localhost";
    target.service = std::to_string(port);
    target.waitSeconds = 5;
    return target;
  }
  ScopedCapturingLogger mLogger;
  MainLoop mLoop;
};

TEST_F(ConnectWorkerTest, ConnectsAndReportsFailures) {
  uint16_t listening = 0, refusing = 0;
  const int listener = testing::BindLoopback(8, listening);
  // Kept open until the end of the test so that no other program can take the port while the
  // attempt on it has to fail.
  const int holder = testing::BindLoopback(-1, refusing);
  ConnectWorker worker;
  int results = 0;
  bool valid = false;
  auto done = [&](Connection connection) {
    ++results;
    // The connection is a by-value parameter and ends with this call, so only its validity is
    // kept.
    valid = connection.IsValid();
  };
  ASSERT_EQ(worker.Start(TargetPort(listening), done), Status::OK);
  ASSERT_TRUE(mLoop.RunUntil([&] { return results == 1; }));
  EXPECT_TRUE(valid);
  // The same worker is started again, but only after its first result has arrived.
  ASSERT_EQ(worker.Start(TargetPort(refusing), done), Status::OK);
  ASSERT_TRUE(mLoop.RunUntil([&] { return results == 2; }));
  // The first attempt left this true, so false must come from the second callback.
  EXPECT_FALSE(valid);
  EXPECT_TRUE(mLogger->Contains("no address info for localhost:" + std::to_string(refusing)));
  close(listener);
  close(holder);
}

TEST_F(ConnectWorkerTest, CancelWhileResolvingReturnsAtOnceAndDropsTheResult) {
  uint16_t port = 0;
  const int listener = testing::BindLoopback(8, port);
  testing::HangingResolver resolver(1);
  // Declared outside the worker's block, so a late callback would still write to a living variable
  // and be noticed.
  bool called = false;
  {
    ConnectWorker worker;
    ASSERT_EQ(worker.Start(TargetPort(port), [&](Connection) { called = true; }), Status::OK);
    // Cancel must find the thread inside the lookup; cancelling sooner would not exercise the
    // hanging case.
    ASSERT_TRUE(mLoop.RunUntil([&] { return resolver.Entered() == 1; }));
    const auto started = std::chrono::steady_clock::now();
    // The lookup is released only further down, so a Cancel that joined the thread would block
    // here.
    worker.Cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }  // the worker object is gone; its thread still hangs
  resolver.Release();
  ASSERT_TRUE(resolver.WaitReturned(1));
  // The condition is never true, so the loop runs for the full 200 ms and gives a wrongly
  // delivered result time to show up.
  mLoop.RunUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(called);
  close(listener);
}

TEST_F(ConnectWorkerTest, NoThreadMeansNoAttemptOnTheCallersThread) {
  testing::HangingResolver resolver(0);  // counts lookups, never hangs
  // The launcher stands in for thread creation: it drops the function it is given and returns an
  // error number, which the log line below shows as 11, the value of EAGAIN on Linux.
  ConnectWorker worker([](std::function<void()>) { return EAGAIN; });
  bool called = false;
  EXPECT_EQ(worker.Start(TargetPort(1), [&](Connection) { called = true; }), Status::FAIL);
  EXPECT_TRUE(mLogger->Contains("WebSocket::ConnectCallback(): unable to create pthread 11"));
  mLoop.RunUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(resolver.Entered(), 0);
  EXPECT_FALSE(called);
}

// A worker abandoned just before the process exits must not be left inside OpenSSL while exit
// tears it down: the exit waits for it. The check below is registered before the first worker,
// so it runs after that wait.
void ExitIfWorkersLeft() {
  // Uses _exit because calling exit again from an exit handler is undefined. Handlers run in
  // reverse order of registration, which is why registering this one first makes it run last.
  if (ConnectWorker::RunningThreads() != 0) _exit(3);
}

TEST_F(ConnectWorkerTest, ExitWaitsForAnAbandonedHandshake) {
  // In this style the child runs the test binary afresh for this test alone, instead of continuing
  // from a fork. No earlier test has started a worker there, so the handler really is registered
  // before the first one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit status tells the outcomes apart: 2 if the worker could not start, 3 if a worker
  // thread outlived the wait, 0 if the exit waited as required.
  EXPECT_EXIT(
      {
        std::atexit(&ExitIfWorkersLeft);
        uint16_t port = 0;
        testing::BindLoopback(8, port);  // accepts in its backlog and never answers the handshake
        SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
        ConnectWorker::Target target = TargetPort(port);
        target.tls = tls;
        ConnectWorker worker;
        if (worker.Start(target, [](Connection) {}) != Status::OK) _exit(2);
        SSL_CTX_free(tls);  // the attempt holds its own reference
        worker.Cancel();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velto
