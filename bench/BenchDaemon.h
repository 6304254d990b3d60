#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackSocket.h"

// A stand-in for the local BLE daemon, fast enough to load the hub: one connected device whose
// connection, discovery and notification set-up are answered at once, and a generator of "not"
// lines on that device, either as fast as the hub takes them or one per period with the moment
// of each write recorded. Runs on its own thread; the control calls never block.
namespace velto {
namespace bench {

class BenchDaemon {
 public:
  using Clock = std::chrono::steady_clock;

  // |address| is the device's daemon address; |attribute| the one attribute it offers (notify).
  BenchDaemon(std::string address, unsigned attribute) : mAddress(std::move(address)), mAttribute(attribute) {
    char hex[8];
    snprintf(hex, sizeof(hex), "%04x", attribute);
    mAttributeHex = hex;
  }
  ~BenchDaemon() { Stop(); }
  BenchDaemon(const BenchDaemon&) = delete;
  BenchDaemon& operator=(const BenchDaemon&) = delete;

  bool Start() {
    mListen = testing::BindLoopback(4, mPort);
    if (mListen < 0 || pipe2(mWake, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    fcntl(mListen, F_SETFL, O_NONBLOCK);
    mThread = std::thread([this] { Loop(); });
    return true;
  }
  void Stop() {
    if (mThread.joinable()) {
      mStop = true;
      Wake();
      mThread.join();
    }
    for (int* fd : {&mListen, &mClient, &mWake[0], &mWake[1]}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  uint16_t Port() const { return mPort; }
  // The hub has enabled notifications of the attribute on an open connection.
  bool NotifyEnabled() const { return mNotifyEnabled; }
  // Everything asked for has been written to the hub's socket.
  bool Idle() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFloodLeft == 0 && mPaceLeft == 0 && mOutHead == mOut.size() && mText.empty();
  }

  // Raw daemon text (an advertisement, say), written in order with everything else.
  void SendText(const std::string& text) {
    std::lock_guard<std::mutex> lock(mMutex);
    mText += text;
    Wake();
  }
  // Writes |count| notifications from sequence |first| on, as fast as the hub reads them.
  void Flood(uint64_t first, uint64_t count) {
    std::lock_guard<std::mutex> lock(mMutex);
    mNext = first;
    mFloodLeft = count;
    Wake();
  }
  // Writes |count| notifications from sequence |first| on, one each |period|; the steady clock
  // (ns) of each write goes to |times|[sequence - first], which must hold |count| entries.
  void Pace(uint64_t first, uint64_t count, Clock::duration period, std::vector<int64_t>* times) {
    std::lock_guard<std::mutex> lock(mMutex);
    mNext = first;
    mPaceFirst = first;
    mPaceLeft = count;
    mPeriod = period;
    mDue = Clock::now();
    mTimes = times;
    Wake();
  }

  // The data of notification |sequence|: an 18-byte single-piece message (2-byte length, the
  // sequence in 4 bytes big-endian, 8 bytes that change like ciphertext, 4 zero bytes).
  static std::string NotificationHex(uint64_t sequence) {
    const uint64_t mixed = (sequence + 1) * 0x9e3779b97f4a7c15ull;
    char hex[40];
    snprintf(hex, sizeof(hex), "1000%08x%016llx00000000", static_cast<unsigned>(sequence),
             static_cast<unsigned long long>(mixed));
    return hex;
  }
  // The sequence back from the hexadecimal data of a notification; false when it isn't one.
  static bool SequenceOf(const char* hex, size_t length, uint64_t& sequence) {
    if (length < 12) return false;
    uint64_t value = 0;
    for (size_t i = 4; i < 12; ++i) {
      const char c = hex[i];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + static_cast<uint64_t>(digit);
    }
    sequence = value;
    return true;
  }

 private:
  void Wake() {
    if (mWake[1] < 0) return;
    const char byte = 1;
    ssize_t ignored = write(mWake[1], &byte, 1);
    (void)ignored;
  }

  void AppendNotification(uint64_t sequence) {
    mOut += "not 0001 " + mAttributeHex + " " + NotificationHex(sequence) + "\n";
  }

  // Answers one line of the hub at once, as a daemon with a single ready device would.
  void Answer(const std::string& line) {
    char word[4] = {};
    if (line.size() < 3) return;
    line.copy(word, 3);
    const std::string rest = line.size() > 4 ? line.substr(4) : std::string();
    const std::string w(word);
    std::lock_guard<std::mutex> lock(mMutex);
    if (w == "con") {
      mOut += "con " + rest + " 0 0001\n";
    } else if (w == "kat") {
      mOut += "kat 0001 0 " + mAttributeHex + " 10\nkat 0001 0 0 0\n";
    } else if (w == "nen") {
      mOut += "nen 0001 " + mAttributeHex + " 0\n";
      mNotifyEnabled = true;
    } else if (w == "wri") {
      mOut += "wri 0001 " + rest.substr(5, 4) + " 0\n";
    } else if (w == "dis") {
      mOut += "dis 0001 0\n";
      mNotifyEnabled = false;
    } else if (w == "can") {
      mOut += "can " + rest + " 0\n";
    }
  }

  void ReadClient() {
    char buffer[4096];
    while (true) {
      const ssize_t count = recv(mClient, buffer, sizeof(buffer), 0);
      if (count <= 0) {
        if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) DropClient();
        return;
      }
      mIn.append(buffer, static_cast<size_t>(count));
      size_t end;
      while ((end = mIn.find('\n')) != std::string::npos) {
        Answer(mIn.substr(0, end));
        mIn.erase(0, end + 1);
      }
    }
  }

  void DropClient() {
    close(mClient);
    mClient = -1;
    mNotifyEnabled = false;
    std::lock_guard<std::mutex> lock(mMutex);
    mOut.clear();
    mOutHead = 0;
  }

  // Fills the output from what is asked for; returns how long the thread may sleep.
  int64_t Generate() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mText.empty()) {
      mOut += mText;
      mText.clear();
    }
    if (mOutHead == mOut.size()) {
      mOut.clear();
      mOutHead = 0;
    }
    if (mClient < 0) return 100000000;
    while (mFloodLeft > 0 && mOut.size() - mOutHead < 64 * 1024) {
      AppendNotification(mNext++);
      --mFloodLeft;
    }
    if (mPaceLeft == 0) return 100000000;
    auto now = Clock::now();
    while (mPaceLeft > 0 && now >= mDue) {
      (*mTimes)[mNext - mPaceFirst] = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
      AppendNotification(mNext++);
      --mPaceLeft;
      mDue += mPeriod;
    }
    if (mPaceLeft == 0) return 100000000;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(mDue - now).count();
  }

  void WriteClient() {
    std::lock_guard<std::mutex> lock(mMutex);
    while (mClient >= 0 && mOutHead < mOut.size()) {
      const ssize_t written = send(mClient, mOut.data() + mOutHead, mOut.size() - mOutHead, MSG_NOSIGNAL);
      if (written <= 0) break;
      mOutHead += static_cast<size_t>(written);
    }
  }

  void Loop() {
    while (!mStop) {
      const int64_t sleep = Generate();
      WriteClient();
      pollfd fds[3];
      nfds_t count = 0;
      fds[count++] = {mWake[0], POLLIN, 0};
      fds[count++] = {mListen, POLLIN, 0};
      bool pending;
      {
        std::lock_guard<std::mutex> lock(mMutex);
        pending = mOutHead < mOut.size() || mFloodLeft > 0;
      }
      if (mClient >= 0) fds[count++] = {mClient, static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0};
      // A flood that only waits for room in the socket must not sleep on the period.
      timespec timeout{static_cast<time_t>(sleep / 1000000000), static_cast<long>(sleep % 1000000000)};
      if (ppoll(fds, count, &timeout, nullptr) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        char drain[64];
        while (read(mWake[0], drain, sizeof(drain)) > 0) {
        }
      }
      if (fds[1].revents & POLLIN) {
        const int fd = accept4(mListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
          if (mClient >= 0) DropClient();
          // A daemon writes each notification as it comes; Nagle's wait for the hub's delayed
          // acknowledgement would be measured as the hub's latency.
          const int noDelay = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
          mClient = fd;
        }
      }
      if (mClient >= 0 && count == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) ReadClient();
    }
  }

  const std::string mAddress;
  const unsigned mAttribute;
  std::string mAttributeHex;
  uint16_t mPort = 0;
  int mListen = -1;
  int mWake[2] = {-1, -1};
  std::thread mThread;
  std::atomic<bool> mStop{false};
  std::atomic<bool> mNotifyEnabled{false};

  // Daemon thread only.
  int mClient = -1;
  std::string mIn;

  mutable std::mutex mMutex;  // guards the fields below
  std::string mText;
  std::string mOut;
  size_t mOutHead = 0;
  uint64_t mNext = 0;
  uint64_t mFloodLeft = 0;
  uint64_t mPaceLeft = 0;
  uint64_t mPaceFirst = 0;
  Clock::duration mPeriod{};
  Clock::time_point mDue{};
  std::vector<int64_t>* mTimes = nullptr;
};

}  // namespace bench
}  // namespace velto
