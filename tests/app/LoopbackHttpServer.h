#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/LoopbackSocket.h"

// A plain HTTP server on 127.0.0.1, any free port, for the start-up probe: it drops the first
// |failFirst| connections without an answer (the client sees a transfer error) and answers
// every later request with |status|. With |endlessBody| the answer's body never ends (it
// streams until the client leaves). Counts the connections it accepted.
namespace velto {
namespace testing {

class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(unsigned failFirst, std::string status = "200 OK", bool endlessBody = false)
      : mFailFirst(failFirst), mStatus(std::move(status)), mEndlessBody(endlessBody) {
    mListener = BindLoopback(16, mPort);
    mThread = std::thread([this] { Serve(); });
  }

  ~LoopbackHttpServer() {
    mStopping = true;
    mThread.join();
    close(mListener);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(mPort) + "/probe"; }
  unsigned Connections() const { return mConnections.load(); }

 private:
  void Serve() {
    while (!mStopping) {
      pollfd ready{mListener, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      const int client = accept(mListener, nullptr, nullptr);
      if (client < 0) continue;
      const unsigned index = mConnections++;
      if (index >= mFailFirst && mEndlessBody) {
        ReadRequestHead(client);
        const std::string head = "HTTP/1.1 " + mStatus + "\r\nConnection: close\r\n\r\n";
        (void)!write(client, head.data(), head.size());
        const std::string chunk(16384, 'z');
        while (!mStopping && send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
      } else if (index >= mFailFirst) {
        ReadRequestHead(client);
        const std::string answer = "HTTP/1.1 " + mStatus + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)!write(client, answer.data(), answer.size());
      }
      close(client);
    }
  }

  static void ReadRequestHead(int client) {
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd ready{client, POLLIN, 0};
      if (poll(&ready, 1, 5000) <= 0) return;
      const ssize_t got = read(client, buffer, sizeof(buffer));
      if (got <= 0) return;
      head.append(buffer, static_cast<size_t>(got));
    }
  }

  const unsigned mFailFirst;
  const std::string mStatus;
  const bool mEndlessBody;
  int mListener = -1;
  uint16_t mPort = 0;
  std::atomic<bool> mStopping{false};
  std::atomic<unsigned> mConnections{0};
  std::thread mThread;
};

// A listening socket nobody accepts on: a connection attempt stays in its backlog, so a test
// can tell afterwards, without racing a server thread, whether anything tried to connect.
class SilentListener {
 public:
  SilentListener() {
    mListener = BindLoopback(16, mPort);
  }
  ~SilentListener() { close(mListener); }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(mPort) + "/probe"; }

  // True when a connection is waiting to be accepted.
  bool WasContacted() const {
    pollfd ready{mListener, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
  }

 private:
  int mListener = -1;
  uint16_t mPort = 0;
};

}  // namespace testing
}  // namespace velto
