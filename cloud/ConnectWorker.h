#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/Status.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace velto {

// A connected socket and its TLS object (none for plain TCP); frees both unless released.
class Connection {
 public:
  Connection() = default;
  Connection(int fd, SSL* ssl) : mFd(fd), mSSL(ssl) {}
  ~Connection() { Free(); }
  Connection(Connection&& other) noexcept : mFd(other.mFd), mSSL(other.mSSL) {
    other.mFd = -1;
    other.mSSL = nullptr;
  }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool IsValid() const { return mFd >= 0; }
  int Fd() const { return mFd; }
  // Hands both over to the caller, who frees them from now on.
  void Release(int& fd, SSL*& ssl);

 private:
  void Free();
  int mFd = -1;
  SSL* mSSL = nullptr;
};

// Makes the transport's connections, one attempt at a time, each on a short-lived thread of its
// own: name resolution, a non-blocking connect to each resolved address in turn and, for TLS,
// the handshake with its certificate and host-name checks.
//
// The thread works only on the attempt's own shared state (copies of the target, its own wake
// pipe and TLS context reference), never on its owner. So the owner abandons an attempt without
// waiting for it: Cancel() marks it cancelled and cuts its connect and handshake waits short, and
// the late result is dropped. A worker inside getaddrinfo, which nothing can interrupt, simply
// finishes on its own time and frees what it made.
//
// Start, Cancel and the destructor run on the main loop thread, and so does |done|, delivered
// as an event task (libevent's pthreads locking must be on).
class ConnectWorker {
 public:
  struct Target {
    std::string host;
    std::string service;
    // Longest wait for one TCP connect or one step of the TLS handshake.
    unsigned waitSeconds = 10;
    // Null for plain TCP. Not owned: the attempt takes a reference of its own.
    SSL_CTX* tls = nullptr;
  };
  // The attempt's connection; not valid when the attempt failed (the failure is logged).
  using DoneFunction = std::function<void(Connection connection)>;
  // Runs |body| on a new detached thread: 0, or the error number when no thread can be made.
  using ThreadStarter = std::function<int(std::function<void()> body)>;

  // |starter| replaces the thread creation in tests; empty: a detached pthread.
  explicit ConnectWorker(ThreadStarter starter = nullptr);
  ~ConnectWorker();
  ConnectWorker(const ConnectWorker&) = delete;
  ConnectWorker& operator=(const ConnectWorker&) = delete;

  // Abandons any attempt still running and starts a new one. FAIL (logged) when no thread can
  // be made: nothing runs then and |done| is never called; the attempt is never run on the
  // caller's thread, where a name lookup would freeze the loop.
  [[nodiscard]] Status Start(const Target& target, DoneFunction done);
  // Abandons the running attempt, if any, and returns at once: its |done| never runs.
  void Cancel();

  // Threads started by the default starter that have not ended yet, abandoned ones included.
  // The process waits (briefly) at exit until none is left.
  static size_t RunningThreads();

 private:
  struct Attempt;
  class DoneTask;

  ThreadStarter mStarter;
  std::shared_ptr<Attempt> mAttempt;
};

}  // namespace velto
