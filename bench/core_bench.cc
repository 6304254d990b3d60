// Throughput of the core's hot paths: event tasks crossing threads into a running main loop,
// and the hex, CRC and Base64 helpers that every message and firmware block goes through. The
// CRC and Base64 rows print their floor beside them: the bare zlib / OpenSSL call on the same
// bytes.
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/EventTask.h"
#include "core/Utils.h"

namespace {

using velto::EventTask;
using velto::IEventTask;
using velto::Status;

// Borrows the counter, which must outlive each queued task. The benchmark keeps it on its stack
// and waits for the tasks to finish before returning.
class CountTask : public IEventTask {
 public:
  explicit CountTask(std::atomic<int64_t>* ran) : mRan(ran) {}
  // Relaxed order is enough, since the counter carries only a number and no other data is
  // published through it.
  void Run() override { mRan->fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t>* mRan;
};

// Ends the loop from inside: with EVLOOP_NO_EXIT_ON_EMPTY it does not return just because it has
// nothing left to do.
class BreakTask : public IEventTask {
 public:
  explicit BreakTask(event_base* base) : mBase(base) {}
  void Run() override { event_base_loopbreak(mBase); }

 private:
  event_base* mBase;
};

// Tasks queued from this thread while the main loop runs on its own thread; a task counts once
// it has run on the loop.
void BM_EventTaskAddTaskCrossThread(benchmark::State& state) {
  // Must come before event_base_new, because libevent gives a base its locks only if threading was
  // set up when the base was created.
  evthread_use_pthreads();
  event_base* base = event_base_new();
  EventTask::Initialize(base);
  EventTask::Start();
  // Without the flag the loop could return at once if it found no pending event, before the first
  // task is added.
  std::thread loop([base] { event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY); });

  std::atomic<int64_t> ran{0};
  int64_t added = 0;
  for (auto _ : state) {
    auto task = std::make_unique<CountTask>(&ran);
    // The queue takes the raw pointer, so ownership is given up only after OK. A refused task is
    // freed by the unique_ptr and left out of the count, so the wait below does not hang on it.
    if (EventTask::AddTask(task.get()) == Status::OK) {
      task.release();
      ++added;
    }
  }
  while (ran.load(std::memory_order_relaxed) < added) std::this_thread::yield();
  state.SetItemsProcessed(added);

  auto stop = std::make_unique<BreakTask>(base);
  if (EventTask::AddTask(stop.get()) == Status::OK) stop.release();
  // The loop thread still uses the base until it is joined, so stopping the queue and freeing the
  // base come after.
  loop.join();
  EventTask::Stop();
  EventTask::FreeBase();
}
// Wall-clock time, because the work is spread over two threads and the CPU time of this one would
// miss the loop's share.
BENCHMARK(BM_EventTaskAddTaskCrossThread)->UseRealTime();

// Repeatable input, the same for a helper and its floor. The bytes run 7, 138, 13 (269 modulo 256)
// and so on; as 131 is odd, all 256 values appear before the pattern repeats.
std::vector<unsigned char> MakeBytes(size_t size) {
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 131 + 7);
  return bytes;
}

void BM_Data2Hex(benchmark::State& state) {
  const auto bytes = MakeBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The string is built anew on each pass, so its allocation is part of the measured cost.
    std::string text = velto::Utils::Data2Hex(bytes);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Data2Hex)->Arg(20)->Arg(512)->Arg(64 << 10);

void BM_Hex2Data(benchmark::State& state) {
  const std::string text = velto::Utils::Data2Hex(MakeBytes(static_cast<size_t>(state.range(0))));
  // Declared outside the loop so that its storage can be reused between passes.
  std::vector<unsigned char> out;
  for (auto _ : state) {
    int decoded = velto::Utils::Hex2Data(text, out);
    benchmark::DoNotOptimize(decoded);
  }
  // Counted in decoded bytes, like Data2Hex.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Hex2Data)->Arg(20)->Arg(512)->Arg(64 << 10);

void BM_CRC32Compute(benchmark::State& state) {
  const auto bytes = MakeBytes(static_cast<size_t>(state.range(0)));
  unsigned crc = 0;
  for (auto _ : state) {
    // Each pass hands in the previous result, as the zlib floor does, so the passes form a chain
    // and none can be dropped as a repeat.
    crc = velto::Utils::CRC32Compute(bytes.data(), static_cast<unsigned>(bytes.size()), &crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CRC32Compute)->Arg(20)->Arg(4096)->Arg(1 << 20);

void BM_CRC32Floor_zlib(benchmark::State& state) {
  const auto bytes = MakeBytes(static_cast<size_t>(state.range(0)));
  uLong crc = 0;
  for (auto _ : state) {
    crc = crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CRC32Floor_zlib)->Arg(20)->Arg(4096)->Arg(1 << 20);

void BM_Base64Encode(benchmark::State& state) {
  const auto bytes = MakeBytes(static_cast<size_t>(state.range(0)));
  const std::string data(bytes.begin(), bytes.end());
  for (auto _ : state) {
    std::string text = velto::Utils::Base64Encode(data);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(48)->Arg(4096);

void BM_Base64EncodeFloor_EVP(benchmark::State& state) {
  const auto bytes = MakeBytes(static_cast<size_t>(state.range(0)));
  // Four characters for every started group of three bytes, plus the terminating NUL that
  // EVP_EncodeBlock writes: 48 bytes need 65, 4096 bytes need 5465.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  for (auto _ : state) {
    int written = EVP_EncodeBlock(out.data(), bytes.data(), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64EncodeFloor_EVP)->Arg(48)->Arg(4096);

void BM_Base64Decode(benchmark::State& state) {
  const auto bytes = MakeBytes(static_cast<size_t>(state.range(0)));
  const std::string text = velto::Utils::Base64Encode(std::string(bytes.begin(), bytes.end()));
  std::vector<unsigned char> out;
  for (auto _ : state) {
    bool ok = velto::Utils::Base64Decode(text, out);
    benchmark::DoNotOptimize(ok);
  }
  // Counts decoded bytes rather than Base64 characters, so the rate compares directly with the
  // encoding rows.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(48)->Arg(4096);

void BM_Base64DecodeFloor_EVP(benchmark::State& state) {
  const auto bytes = MakeBytes(static_cast<size_t>(state.range(0)));
  const std::string text = velto::Utils::Base64Encode(std::string(bytes.begin(), bytes.end()));
  // EVP_DecodeBlock writes three bytes per four characters and does not trim padding. For 4096
  // bytes the padded text has 5464 characters, so the buffer needs 4098 bytes, two more than the
  // data.
  std::vector<unsigned char> out(text.size() / 4 * 3);
  for (auto _ : state) {
    int decoded = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64DecodeFloor_EVP)->Arg(48)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
