#include "cloud/ConnectWorker.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cloud/TlsClient.h"
#include "core/EventTask.h"
#include "core/Logger.h"
#include "core/NameResolver.h"

namespace velto {
namespace {

std::string NumericAddress(const addrinfo* address) {
  char host[NI_MAXHOST] = "?";
  getnameinfo(address->ai_addr, address->ai_addrlen, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
  return host;
}

// The detached workers still running. A worker abandoned just before the process exits may be
// in its handshake while exit tears down OpenSSL and the logger under it, so the process waits
// for them at exit, briefly: a cancelled worker ends within a poll wake-up, and only one inside
// getaddrinfo can outlast the wait. Never destroyed, so a late worker still finds it.
struct LiveWorkers {
  std::mutex mutex;
  std::condition_variable ended;
  size_t count = 0;
};
constexpr auto kExitWait = std::chrono::seconds(3);

LiveWorkers& Live() {
  static auto* live = new LiveWorkers();
  return *live;
}

void AwaitWorkersAtExit() {
  LiveWorkers& live = Live();
  std::unique_lock<std::mutex> lock(live.mutex);
  live.ended.wait_for(lock, kExitWait, [&] { return live.count == 0; });
}

void* RunThreadBody(void* arg) {
  {
    // The body and what it holds (the attempt, its TLS context reference) go before the count.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
  }
  // OpenSSL would free this thread's own state (its random generators) only as the thread ends,
  // after the count below let an exit go on: free it now.
  OPENSSL_thread_stop();
  LiveWorkers& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  --live.count;
  live.ended.notify_all();
  return nullptr;
}

int StartDetachedThread(std::function<void()> body) {
  // Registered at the first worker, after OpenSSL and the logger have set up their own exit
  // handling, so the wait runs before theirs.
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(&AwaitWorkersAtExit); });
  pthread_attr_t attributes;
  int result = pthread_attr_init(&attributes);
  if (result != 0) return result;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::function<void()>(std::move(body));
  {
    std::lock_guard<std::mutex> lock(Live().mutex);
    ++Live().count;
  }
  pthread_t thread;
  result = pthread_create(&thread, &attributes, &RunThreadBody, arg);
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    delete arg;
    std::lock_guard<std::mutex> lock(Live().mutex);
    --Live().count;
  }
  return result;
}

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Free();
    mFd = other.mFd;
    mSSL = other.mSSL;
    other.mFd = -1;
    other.mSSL = nullptr;
  }
  return *this;
}

void Connection::Release(int& fd, SSL*& ssl) {
  fd = mFd;
  ssl = mSSL;
  mFd = -1;
  mSSL = nullptr;
}

void Connection::Free() {
  if (mSSL != nullptr) SSL_free(mSSL);
  if (mFd >= 0) close(mFd);
  mSSL = nullptr;
  mFd = -1;
}

// Everything one attempt touches. Shared by the worker thread and, until it cancels or hears
// back, the ConnectWorker; whichever lets go last frees it. |done| belongs to the main loop.
struct ConnectWorker::Attempt {
  Target target;
  DoneFunction done;
  std::atomic<bool> cancelled{false};
  // Written by Cancel(): ends the worker's waits at once.
  int wake[2] = {-1, -1};

  explicit Attempt(const Target& from) : target(from) {
    if (target.tls != nullptr) SSL_CTX_up_ref(target.tls);
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
      LOG_WARNING("WebSocket::ConnectCallback(): unable to create wake pipe %d:%s", errno, strerror(errno));
      wake[0] = wake[1] = -1;
    }
  }
  ~Attempt() {
    if (target.tls != nullptr) SSL_CTX_free(target.tls);
    for (int fd : wake)
      if (fd >= 0) close(fd);
  }

  void Cancel() {
    cancelled = true;
    done = nullptr;
    if (wake[1] >= 0) {
      const char byte = 1;
      ssize_t ignored = write(wake[1], &byte, 1);
      (void)ignored;
    }
  }

  // Worker thread from here on.
  Connection Run();
  int ConnectAddresses();
  // Waits for |fd| to become readable or writable: >0 ready, 0 time-out, -1 error, -2 cancelled.
  int WaitFor(int fd, bool write);
};

int ConnectWorker::Attempt::WaitFor(int fd, bool write) {
  pollfd fds[2] = {{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0}, {wake[0], POLLIN, 0}};
  const nfds_t count = wake[0] >= 0 ? 2 : 1;
  const uint64_t millis = std::min<uint64_t>(static_cast<uint64_t>(target.waitSeconds) * 1000, INT_MAX);
  int result;
  do {
    result = poll(fds, count, static_cast<int>(millis));
  } while (result < 0 && errno == EINTR);
  if (result > 0 && count == 2 && (fds[1].revents & POLLIN) != 0) {
    errno = ECANCELED;
    return -2;
  }
  if (result == 0) errno = ETIMEDOUT;
  return result;
}

Connection ConnectWorker::Attempt::Run() {
  const int socket = ConnectAddresses();
  if (socket < 0) return Connection();
  if (target.tls == nullptr) return Connection(socket, nullptr);
  SSL* ssl = nullptr;
  const bool secured =
      TlsHandshake(target.tls, socket, target.host, target.service,
                   [this](int fd, bool write) { return WaitFor(fd, write); }, ssl);
  Connection connection(socket, ssl);
  if (!secured) return Connection();  // frees what the handshake made
  return connection;
}

int ConnectWorker::Attempt::ConnectAddresses() {
  const std::string& host = target.host;
  const std::string& service = target.service;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  int result = ResolveName(host.c_str(), service.c_str(), &hints, &addresses);
  if (result != 0) {
    LOG_ERROR("WebSocket::Connect(): getaddrinfo failed with error %d:%s for %s:%s", result,
              result == EAI_SYSTEM ? strerror(errno) : gai_strerror(result), host.c_str(), service.c_str());
    if (cancelled) LOG_INFO("WebSocket::Connect(): getaddrinfo failed but we're not connected so not trying again");
    return -1;
  }
  LOG_VERBOSE("WebSocket::Connect(): getaddrinfo succeeded for %s:%s", host.c_str(), service.c_str());

  int socket = -1;
  int lastError = 0;
  bool setupFailed = false;
  for (addrinfo* address = addresses; address != nullptr && !cancelled; address = address->ai_next) {
    socket = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (socket < 0) {
      LOG_ERROR("WebSocket::Connect(): creating socket failed %d:%s", errno, strerror(errno));
      setupFailed = true;
      break;
    }
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0) {
      LOG_ERROR("WebSocket::Connect(%d): can't get socket flags %d:%s", socket, errno, strerror(errno));
      setupFailed = true;
      break;
    }
    if (fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
      LOG_ERROR("WebSocket::Connect(%d): can't set socket flags %d:%s", socket, errno, strerror(errno));
      setupFailed = true;
      break;
    }
    // Lines are gathered into one record per loop turn already; Nagle's wait for the peer's
    // delayed acknowledgement would only hold a lone event back by tens of milliseconds.
    const int noDelay = 1;
    if (address->ai_socktype == SOCK_STREAM &&
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay)) != 0)
      LOG_WARNING("WebSocket::Connect(%d): can't disable delayed sending %d:%s", socket, errno, strerror(errno));
    const std::string text = NumericAddress(address);
    if (connect(socket, address->ai_addr, address->ai_addrlen) != 0 && errno != EINPROGRESS) {
      lastError = errno;
      LOG_WARNING("WebSocket::Connect(%d): unable to connect to address %s %d:%s", socket, text.c_str(), errno,
                  strerror(errno));
      close(socket);
      socket = -1;
      continue;
    }
    bool connected = false;
    while (true) {
      int ready = WaitFor(socket, true);
      if (ready <= 0) {
        lastError = errno;
        LOG_WARNING("WebSocket::Connect(%d): unable to connect to address %s, res = %d, %d:%s", socket, text.c_str(),
                    ready, errno, strerror(errno));
        break;
      }
      int pending = 0;
      socklen_t length = sizeof(pending);
      if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
        lastError = errno;
        LOG_WARNING("WebSocket::Connect(%d): error calling getsockopt %d:%s", socket, errno, strerror(errno));
        break;
      }
      if (pending == 0) {
        connected = true;
        break;
      }
      lastError = pending;
      LOG_WARNING("WebSocket::Connect(%d): unable to connect to address %s %d:%s", socket, text.c_str(), pending,
                  strerror(pending));
      if (pending != EINPROGRESS) break;
    }
    if (connected) break;
    close(socket);
    socket = -1;
  }
  freeaddrinfo(addresses);

  if (setupFailed) {
    if (socket >= 0) close(socket);
    return -1;
  }
  if (socket < 0) {
    LOG_ERROR("WebSocket::Connect(%d): no address info for %s:%s %s", socket, host.c_str(), service.c_str(),
              strerror(lastError));
    return -1;
  }
  LOG_VERBOSE("WebSocket::Connect(%d): connect succeeded for %s:%s", socket, host.c_str(), service.c_str());
  return socket;
}

// Carries an attempt's end to the main loop. Owns the connection until it is handed over, so a
// task that is dropped (cancelled, or the loop shut down) frees it instead of leaking.
class ConnectWorker::DoneTask : public IEventTask {
 public:
  DoneTask(std::shared_ptr<Attempt> attempt, Connection connection)
      : mAttempt(std::move(attempt)), mConnection(std::move(connection)) {}
  void Run() override {
    // Cancel() ran on this thread, so this check can't race with it.
    if (mAttempt->cancelled || !mAttempt->done) {
      if (mConnection.IsValid())
        LOG_DEBUG("WebSocket::Connect(%d): attempt superseded, dropping connection", mConnection.Fd());
      return;
    }
    DoneFunction done = std::move(mAttempt->done);
    mAttempt->done = nullptr;
    done(std::move(mConnection));
  }

 private:
  std::shared_ptr<Attempt> mAttempt;
  Connection mConnection;
};

ConnectWorker::ConnectWorker(ThreadStarter starter)
    : mStarter(starter ? std::move(starter) : ThreadStarter(&StartDetachedThread)) {}

ConnectWorker::~ConnectWorker() { Cancel(); }

Status ConnectWorker::Start(const Target& target, DoneFunction done) {
  Cancel();
  auto attempt = std::make_shared<Attempt>(target);
  attempt->done = std::move(done);
  const int result = mStarter([attempt] {
    Connection connection = attempt->Run();
    if (attempt->cancelled) {
      if (connection.IsValid())
        LOG_DEBUG("WebSocket::Connect(%d): attempt superseded, dropping connection", connection.Fd());
      return;
    }
    const int fd = connection.Fd();
    Status status = EventTask::AddTask(std::make_unique<DoneTask>(attempt, std::move(connection)));
    if (status != Status::OK)
      LOG_ERROR("WebSocket::Connect(%d): unable to add event task status=%s", fd, StatusToString(status));
  });
  if (result != 0) {
    LOG_ERROR("WebSocket::ConnectCallback(): unable to create pthread %d", result);
    return Status::FAIL;
  }
  mAttempt = std::move(attempt);
  return Status::OK;
}

size_t ConnectWorker::RunningThreads() {
  std::lock_guard<std::mutex> lock(Live().mutex);
  return Live().count;
}

void ConnectWorker::Cancel() {
  if (!mAttempt) return;
  mAttempt->Cancel();
  mAttempt.reset();
}

}  // namespace velto
