#include "cloud/WebSocket.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

#include "core/Certificates.h"
#include "core/Configuration.h"
#include "core/EventTask.h"
#include "core/Logger.h"
#include "core/NameResolver.h"

namespace velto {
namespace {

constexpr size_t kDefaultCompressionBufferSize = 4096;
constexpr const char* kCipherList = "HIGH:!ADH:!AECDH:!CAMELLIA:!aNULL";

// --- A socket BIO that never raises SIGPIPE -------------------------------------------------
// OpenSSL's own socket BIO writes with write(2), so a TLS write to a connection the peer has
// reset would kill the daemon with SIGPIPE. This one sends with MSG_NOSIGNAL and leaves the
// descriptor to its owner.

struct SocketBioState {
  int fd = -1;
  bool eof = false;
};

int SocketBioWrite(BIO* bio, const char* data, int length) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (state == nullptr || length < 0) return -1;
  ssize_t written;
  do {
    written = send(state->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(written);
}

int SocketBioRead(BIO* bio, char* data, int length) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (state == nullptr || length < 0) return -1;
  ssize_t count;
  do {
    count = recv(state->fd, data, static_cast<size_t>(length), 0);
  } while (count < 0 && errno == EINTR);
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  if (count == 0 && length > 0) state->eof = true;
  return static_cast<int>(count);
}

int SocketBioPuts(BIO* bio, const char* text) { return SocketBioWrite(bio, text, static_cast<int>(strlen(text))); }

long SocketBioCtrl(BIO* bio, int command, long /*number*/, void* pointer) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  switch (command) {
    case BIO_C_GET_FD:
      if (state == nullptr) return -1;
      if (pointer != nullptr) *static_cast<int*>(pointer) = state->fd;
      return state->fd;
    case BIO_CTRL_EOF:
      return state != nullptr && state->eof ? 1 : 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

int SocketBioCreate(BIO* bio) {
  BIO_set_data(bio, new SocketBioState());
  BIO_set_init(bio, 1);
  return 1;
}

int SocketBioDestroy(BIO* bio) {
  delete static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "tavlo socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, SocketBioWrite);
    BIO_meth_set_read(m, SocketBioRead);
    BIO_meth_set_puts(m, SocketBioPuts);
    BIO_meth_set_ctrl(m, SocketBioCtrl);
    BIO_meth_set_create(m, SocketBioCreate);
    BIO_meth_set_destroy(m, SocketBioDestroy);
    return m;
  }();
  return method;
}

BIO* NewSocketBio(int fd) {
  BIO_METHOD* method = SocketBioMethod();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  static_cast<SocketBioState*>(BIO_get_data(bio))->fd = fd;
  return bio;
}

// Drains this thread's OpenSSL error queue as "\n  (1) text [data]" entries.
std::string DrainSslErrors() {
  std::string text;
  unsigned index = 0;
  const char* data = nullptr;
  int flags = 0;
  unsigned long code;
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    char entry[600];
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0')
      snprintf(entry, sizeof(entry), "\n  (%u) %s [%s]", ++index, buffer, data);
    else
      snprintf(entry, sizeof(entry), "\n  (%u) %s", ++index, buffer);
    text += entry;
  }
  return text.empty() ? "(unknown)" : text;
}

std::string NumericAddress(const addrinfo* address) {
  char host[NI_MAXHOST] = "?";
  getnameinfo(address->ai_addr, address->ai_addrlen, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
  return host;
}

bool IsNumericHost(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

void FreeConnection(int socket, SSL* ssl) {
  if (ssl != nullptr) SSL_free(ssl);
  if (socket >= 0) close(socket);
}

}  // namespace

// Carries a finished connection from the worker to the main loop. Owns the descriptor and TLS
// object until the loop adopts them, so a task that is dropped (shutdown, superseded) frees
// them instead of leaking.
class WebSocket::OpenTask : public IEventTask {
 public:
  OpenTask(std::weak_ptr<WebSocket> socket, uint64_t attempt, int fd, SSL* ssl)
      : mSocket(std::move(socket)), mAttempt(attempt), mFd(fd), mSSL(ssl) {}
  ~OpenTask() override { FreeConnection(mFd, mSSL); }
  void Run() override {
    int fd = mFd;
    SSL* ssl = mSSL;
    mFd = -1;
    mSSL = nullptr;
    if (auto socket = mSocket.lock())
      socket->HandleOpen(mAttempt, fd, ssl);
    else
      FreeConnection(fd, ssl);
  }

 private:
  std::weak_ptr<WebSocket> mSocket;
  uint64_t mAttempt;
  int mFd;
  SSL* mSSL;
};

// Carries a failed attempt to the main loop, where the next one is scheduled (timers belong
// to the loop thread).
class WebSocket::FailedTask : public IEventTask {
 public:
  FailedTask(std::weak_ptr<WebSocket> socket, uint64_t attempt) : mSocket(std::move(socket)), mAttempt(attempt) {}
  void Run() override {
    if (auto socket = mSocket.lock()) socket->HandleConnectFailed(mAttempt);
  }

 private:
  std::weak_ptr<WebSocket> mSocket;
  uint64_t mAttempt;
};

std::shared_ptr<WebSocket> WebSocket::Create(event_base* base, std::shared_ptr<Configuration> configuration,
                                             const std::string& host, const std::string& service,
                                             Encryption encryption, Compression compression) {
  return std::make_shared<WebSocket>(base, std::move(configuration), host, service, encryption, compression);
}

WebSocket::WebSocket(event_base* base, std::shared_ptr<Configuration> configuration, const std::string& host,
                     const std::string& service, Encryption encryption, Compression compression)
    : mBase(base),
      mConfiguration(std::move(configuration)),
      mConnectTimer(base),
      mHost(host),
      mService(service),
      mEncryption(encryption),
      mCompression(compression),
      mCompressionBuffer(kDefaultCompressionBufferSize, 0) {
  if (pipe2(mWakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    LOG_WARNING("WebSocket::WebSocket(): unable to create wake pipe %d:%s", errno, strerror(errno));
    mWakePipe[0] = mWakePipe[1] = -1;
  }

  if (mEncryption == Encryption::TLS) {
    mSSLContext = SSL_CTX_new(TLS_client_method());
    if (mSSLContext == nullptr) {
      LOG_ERROR("WebSocket::WebSocket(): error initializing SSL context %d:%s", errno, strerror(errno));
      ERR_print_errors_fp(stderr);
      abort();
    }
    SSL_CTX_set_verify(mSSLContext, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(mSSLContext, TLS1_2_VERSION);
    // A failure is logged by LoadInto; with an empty store every handshake fails verification
    // and is retried with back-off, which is the safe outcome.
    (void)Certificates::LoadInto(SSL_CTX_get_cert_store(mSSLContext));
    if (SSL_CTX_set_cipher_list(mSSLContext, kCipherList) != 1)
      LOG_ERROR("WebSocket::WebSocket(): error setting cipher list %s", DrainSslErrors().c_str());
    // Send() may hand SSL_write a longer, moved buffer when it retries queued bytes.
    SSL_CTX_set_mode(mSSLContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(mSSLContext, SSL_OP_NO_RENEGOTIATION);
  }

  if (mCompression == Compression::ZLIB) {
    int result = inflateInit(&mInflateStream);
    if (result != Z_OK)
      LOG_ERROR("WebSocket::WebSocket(): error initializing inflate zlib stream %d:%s", result, zError(result));
    else
      mInflateReady = true;
    result = deflateInit(&mDeflateStream, 9);
    if (result != Z_OK)
      LOG_ERROR("WebSocket::WebSocket(): error initializing deflate zlib stream %d:%s", result, zError(result));
    else
      mDeflateReady = true;
  }
}

WebSocket::~WebSocket() {
  // No OnClose here: the delegate can't be handed a shared pointer to an object being destroyed.
  if (!mClosed.exchange(true)) LOG_INFO("WebSocket::Close(%d): closing socket", mSocket.load());
  ++mAttempt;
  ReapWorker();
  mConnectTimer.Cancel();
  TearDownConnection();
  if (mInflateReady) inflateEnd(&mInflateStream);
  if (mDeflateReady) deflateEnd(&mDeflateStream);
  if (mSSLContext != nullptr) SSL_CTX_free(mSSLContext);
  if (mWakePipe[0] >= 0) close(mWakePipe[0]);
  if (mWakePipe[1] >= 0) close(mWakePipe[1]);
}

void WebSocket::SetDelegate(std::shared_ptr<IWebSocketDelegate> delegate) { mDelegate = std::move(delegate); }

int WebSocket::Open() {
  if (!mClosed) {
    LOG_DEBUG("WebSocket::Open(): already open for %s:%s", mHost.c_str(), mService.c_str());
    return 0;
  }
  mClosed = false;
  if (!mConnectTimer.Arm(0, [weak = weak_from_this()] {
        if (auto self = weak.lock()) ConnectCallback(self);
      })) {
    LOG_ERROR("WebSocket::Open(): error creating connection timer for %s:%s", mHost.c_str(), mService.c_str());
    return -1;
  }
  return 0;
}

// --- Connect timer and back-off --------------------------------------------------------------

void WebSocket::SetConnectTimer() {
  if (mClosed) return;
  const uint64_t start = mConfiguration->GetConfigValueAsUInt32(ConfigName::WS_CONNECT_START_INTERVAL_SECONDS, 10);
  const uint64_t maximum = mConfiguration->GetConfigValueAsUInt32(ConfigName::WS_CONNECT_MAX_INTERVAL_SECONDS, 900);
  uint64_t delay = std::min(start * mRetryMultiplier, maximum);
  // Jitter keeps a fleet of hubs that lost the service together from reconnecting in step.
  const int64_t spread = static_cast<int64_t>(delay / 5);
  std::random_device device;
  std::mt19937 generator(device());
  std::uniform_int_distribution<int64_t> jitter(-spread, spread);
  delay = static_cast<uint64_t>(static_cast<int64_t>(delay) + jitter(generator));
  const uint32_t seconds = static_cast<uint32_t>(std::min<uint64_t>(delay, UINT32_MAX));

  LOG_DEBUG("WebSocket::SetConnectTimer(): setting connect timer for %d seconds", static_cast<int>(seconds));
  if (!mConnectTimer.Arm(seconds, [weak = weak_from_this()] {
        if (auto self = weak.lock()) ConnectCallback(self);
      }))
    LOG_ERROR("WebSocket::SetConnectTimer(): error arming connect timer for %s:%s", mHost.c_str(), mService.c_str());

  if (mRetryMultiplier == 0)
    mRetryMultiplier = 1;
  else if (mRetryMultiplier < (1u << 30))
    mRetryMultiplier *= 2;
}

void WebSocket::ConnectCallback(std::shared_ptr<WebSocket> self) {
  LOG_DEBUG("WebSocket::ConnectCallback()");
  if (self->mClosed) return;
  self->ReapWorker();
  const uint64_t attempt = ++self->mAttempt;
  std::weak_ptr<WebSocket> weak = self;
  WebSocket* raw = self.get();
  try {
    self->mWorker = std::thread(&WebSocket::PThreadConnectWorker, weak, raw, attempt);
    self->mWorkerStarted = true;
  } catch (const std::system_error& error) {
    LOG_ERROR("WebSocket::ConnectCallback(): unable to create pthread %d", error.code().value());
    PThreadConnectWorker(weak, raw, attempt);
  }
}

void WebSocket::ReapWorker() {
  if (!mWorkerStarted) return;
  // Cut the worker's waits short; it checks for the wake byte between every step.
  if (mClosed && mWakePipe[1] >= 0) {
    const char byte = 1;
    ssize_t ignored = write(mWakePipe[1], &byte, 1);
    (void)ignored;
  }
  if (mWorker.joinable()) {
    try {
      mWorker.join();
    } catch (const std::system_error&) {
      LOG_WARNING("WebSocket::Close(): error joining worker thread!!!");
    }
  }
  mWorkerStarted = false;
  if (mWakePipe[0] >= 0) {
    char drain[16];
    while (read(mWakePipe[0], drain, sizeof(drain)) > 0) {
    }
  }
}

// --- Worker thread ------------------------------------------------------------------------------

void WebSocket::PThreadConnectWorker(std::weak_ptr<WebSocket> weak, WebSocket* self, uint64_t attempt) {
  int socket = -1;
  SSL* ssl = nullptr;
  const bool connected = self->Connect(socket, ssl);
  // Close() or a newer attempt superseded this one: it must post nothing and schedule nothing.
  const bool current = !self->mClosed && self->mAttempt == attempt;
  if (connected) {
    auto task = std::make_unique<OpenTask>(std::move(weak), attempt, socket, ssl);
    if (!current) return;  // the task frees the connection
    Status status = EventTask::AddTask(std::move(task));
    if (status != Status::OK)
      LOG_ERROR("WebSocket::Connect(%d): unable to add event task status=%s", socket, StatusToString(status));
    return;
  }
  if (!current) return;
  Status status = EventTask::AddTask(std::make_unique<FailedTask>(std::move(weak), attempt));
  if (status != Status::OK)
    LOG_ERROR("WebSocket::Connect(): unable to add event task status=%s", StatusToString(status));
}

int WebSocket::WaitFor(int fd, bool write, unsigned seconds) {
  pollfd fds[2] = {{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0}, {mWakePipe[0], POLLIN, 0}};
  const nfds_t count = mWakePipe[0] >= 0 ? 2 : 1;
  const uint64_t millis = std::min<uint64_t>(static_cast<uint64_t>(seconds) * 1000, INT_MAX);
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

bool WebSocket::Connect(int& socketOut, SSL*& sslOut) {
  socketOut = -1;
  sslOut = nullptr;
  int socket = -1;
  if (!ConnectAddresses(socket)) return false;

  SSL* ssl = nullptr;
  if (mEncryption == Encryption::TLS && !Handshake(socket, ssl)) {
    FreeConnection(socket, ssl);
    return false;
  }
  socketOut = socket;
  sslOut = ssl;
  return true;
}

bool WebSocket::ConnectAddresses(int& socketOut) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  int result = ResolveName(mHost.c_str(), mService.c_str(), &hints, &addresses);
  if (result != 0) {
    LOG_ERROR("WebSocket::Connect(): getaddrinfo failed with error %d:%s for %s:%s", result,
              result == EAI_SYSTEM ? strerror(errno) : gai_strerror(result), mHost.c_str(), mService.c_str());
    if (mClosed) LOG_INFO("WebSocket::Connect(): getaddrinfo failed but we're not connected so not trying again");
    return false;
  }
  LOG_VERBOSE("WebSocket::Connect(): getaddrinfo succeeded for %s:%s", mHost.c_str(), mService.c_str());

  const unsigned timeout =
      mConfiguration->GetConfigValueAsUInt32(ConfigName::WS_CONNECT_MAX_CONNECT_TIME_SECONDS, 10);
  int socket = -1;
  int lastError = 0;
  bool setupFailed = false;
  bool cancelled = false;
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
      int ready = WaitFor(socket, true, timeout);
      if (ready <= 0) {
        lastError = errno;
        LOG_WARNING("WebSocket::Connect(%d): unable to connect to address %s, res = %d, %d:%s", socket, text.c_str(),
                    ready, errno, strerror(errno));
        cancelled = ready == -2;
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
    return false;
  }
  if (socket < 0) {
    LOG_ERROR("WebSocket::Connect(%d): no address info for %s:%s %s", socket, mHost.c_str(), mService.c_str(),
              strerror(lastError));
    return false;
  }
  LOG_VERBOSE("WebSocket::Connect(%d): connect succeeded for %s:%s", socket, mHost.c_str(), mService.c_str());
  socketOut = socket;
  return true;
}

bool WebSocket::Handshake(int socket, SSL*& sslOut) {
  ERR_clear_error();
  const unsigned timeout =
      mConfiguration->GetConfigValueAsUInt32(ConfigName::WS_CONNECT_MAX_CONNECT_TIME_SECONDS, 10);
  SSL* ssl = SSL_new(mSSLContext);
  BIO* bio = ssl != nullptr ? NewSocketBio(socket) : nullptr;
  if (ssl == nullptr || bio == nullptr) {
    LOG_ERROR("WebSocket::Connect(%d): SSL connect failed for %s:%s, ret=%d, %d:%s, ssl errors = %s", socket,
              mHost.c_str(), mService.c_str(), 0, errno, strerror(errno), DrainSslErrors().c_str());
    if (ssl != nullptr) SSL_free(ssl);
    return false;
  }
  SSL_set_bio(ssl, bio, bio);
  sslOut = ssl;
  // Name the server we want, so a host serving several names presents the right certificate.
  if (!IsNumericHost(mHost)) SSL_set_tlsext_host_name(ssl, mHost.c_str());

  int result;
  while ((result = SSL_connect(ssl)) != 1) {
    int reportErrno = errno;
    const int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (WaitFor(socket, error == SSL_ERROR_WANT_WRITE, timeout) > 0) continue;
      reportErrno = errno;  // time-out, poll error or Close()
    }
    LOG_ERROR("WebSocket::Connect(%d): SSL connect failed for %s:%s, ret=%d, %d:%s, ssl errors = %s", socket,
              mHost.c_str(), mService.c_str(), result, reportErrno, strerror(reportErrno), DrainSslErrors().c_str());
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
      LOG_ERROR("WebSocket::Connect(%d): SSL handshake failed for %s:%s because of certificate chain validation %s",
                socket, mHost.c_str(), mService.c_str(), X509_verify_cert_error_string(verify));
    return false;
  }

  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  LOG_VERBOSE("WebSocket::Connect(%d): SSL connect succeeded for %s:%s, version=%s, cipher=%s:%s", socket,
              mHost.c_str(), mService.c_str(), SSL_get_version(ssl), SSL_CIPHER_get_name(cipher),
              SSL_CIPHER_get_version(cipher));

  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    LOG_ERROR("WebSocket::Connect(%d): SSL handshake failed for %s:%s because of certificate chain validation %s",
              socket, mHost.c_str(), mService.c_str(), X509_verify_cert_error_string(verify));
    return false;
  }
  X509* certificate = SSL_get1_peer_certificate(ssl);
  if (certificate == nullptr) {
    LOG_ERROR("WebSocket::Connect(%d): SSL handshake failed for %s:%s for unknown reason %s", socket, mHost.c_str(),
              mService.c_str(), "no server certificate");
    return false;
  }
  const int match = validate_hostname(mHost.c_str(), certificate);
  X509_free(certificate);
  if (match != 0) {
    LOG_ERROR("WebSocket::Connect(%d): SSL hostname validation failed for %s:%s, res = %d", socket, mHost.c_str(),
              mService.c_str(), match);
    return false;
  }
  return true;
}

// --- Main loop side of an attempt ---------------------------------------------------------------

void WebSocket::HandleConnectFailed(uint64_t attempt) {
  if (mClosed || attempt != mAttempt) return;
  ReapWorker();
  SetConnectTimer();
}

void WebSocket::HandleOpen(uint64_t attempt, int socket, SSL* ssl) {
  auto self = shared_from_this();  // the delegate may drop its reference in OnOpen
  if (mClosed || attempt != mAttempt) {
    LOG_DEBUG("WebSocket::Connect(%d): attempt superseded, dropping connection", socket);
    FreeConnection(socket, ssl);
    return;
  }
  ReapWorker();
  TearDownConnection();
  mConnectTimer.Cancel();
  mSocket = socket;
  mSSL = ssl;
  ResetZlibStreams();
  mRetryMultiplier = 0;

  mReadEvent = event_new(mBase, socket, EV_READ, &WebSocket::ReadCallback, this);
  mWriteEvent = event_new(mBase, socket, EV_WRITE | EV_PERSIST, &WebSocket::WriteCallback, this);
  if (mReadEvent == nullptr || mWriteEvent == nullptr || event_add(mReadEvent, nullptr) != 0) {
    LOG_ERROR("WebSocket::Connect(%d): error creating read event for %s:%s", socket, mHost.c_str(), mService.c_str());
    TearDownConnection();
    SetConnectTimer();
    return;
  }
  // Text that TLS already holds won't make the socket readable.
  if (HasBufferedInput()) event_active(mReadEvent, EV_READ, 1);
  auto delegate = mDelegate;  // OnOpen may replace the delegate
  if (!delegate) {
    LOG_ERROR("WebSocket::Connect(%d): no delegate", socket);
    return;
  }
  delegate->OnOpen(self);
}

void WebSocket::ResetZlibStreams() {
  if (mCompression != Compression::ZLIB) return;
  const int socket = mSocket;
  struct Direction {
    const char* name;
    z_stream* stream;
    bool* ready;
    bool inflate;
  } directions[] = {{"inflate", &mInflateStream, &mInflateReady, true},
                    {"deflate", &mDeflateStream, &mDeflateReady, false}};
  for (auto& d : directions) {
    if (*d.ready) {
      int result = d.inflate ? inflateReset(d.stream) : deflateReset(d.stream);
      if (result == Z_OK) continue;
      LOG_WARNING("WebSocket::Connect(%d): error resetting %s zlib stream %d:%s", socket, d.name, result, zError(result));
      result = d.inflate ? inflateEnd(d.stream) : deflateEnd(d.stream);
      if (result != Z_OK)
        LOG_WARNING("WebSocket::Connect(%d): error ending %s zlib stream %d:%s, %s", socket, d.name, result,
                    zError(result), d.stream->msg != nullptr ? d.stream->msg : "");
      *d.ready = false;
    }
    *d.stream = z_stream{};
    int result = d.inflate ? inflateInit(d.stream) : deflateInit(d.stream, 9);
    if (result != Z_OK)
      LOG_WARNING("WebSocket::Connect(%d): error initializing %s zlib stream %d:%s", socket, d.name, result,
                  zError(result));
    else
      *d.ready = true;
  }
  mInflateInput.clear();
  mInflateInputHead = 0;
  mInflateOutputFull = false;
}

// --- Tear-down --------------------------------------------------------------------------------

void WebSocket::TearDownConnection() {
  if (mReadEvent != nullptr) {
    event_free(mReadEvent);
    mReadEvent = nullptr;
  }
  if (mWriteEvent != nullptr) {
    event_free(mWriteEvent);
    mWriteEvent = nullptr;
  }
  if (mSSL != nullptr) {
    // Best effort close_notify; the BIO can't raise SIGPIPE on a dead peer.
    ERR_clear_error();
    SSL_shutdown(mSSL);
    ERR_clear_error();
    SSL_free(mSSL);
    mSSL = nullptr;
  }
  const int socket = mSocket.exchange(-1);
  if (socket >= 0) close(socket);
  mSendQueue.clear();
  mSendQueueHead = 0;
  mReadPending.clear();
  mReadPendingHead = 0;
  mInflateInput.clear();
  mInflateInputHead = 0;
  mInflateOutputFull = false;
  mWriteWantsRead = false;
  ++mConnection;
}

int WebSocket::Close() {
  if (mClosed) {
    LOG_DEBUG("WebSocket::Close(%d): already closed", mSocket.load());
    return 0;
  }
  auto self = weak_from_this().lock();
  mRetryMultiplier = 0;
  mClosed = true;
  ++mAttempt;
  LOG_INFO("WebSocket::Close(%d): closing socket", mSocket.load());
  ReapWorker();
  TearDownConnection();
  mConnectTimer.Cancel();
  auto delegate = mDelegate;  // OnClose may replace the delegate
  if (delegate && self) delegate->OnClose(self);
  return 0;
}

void WebSocket::HandleBroken() {
  if (mClosed) return;  // the owner closed it meanwhile: no reconnect
  Close();
  if (!mClosed) return;  // the owner reopened it from OnClose
  mClosed = false;
  SetConnectTimer();
  if (!mConnectTimer.IsPending()) LOG_ERROR("WebSocket::Read(%d): error creating connect timer", mSocket.load());
}

void WebSocket::DropAndReconnect(const char* reason) {
  LOG_WARNING("WebSocket::Send(%d): dropping connection to %s:%s, %s", mSocket.load(), mHost.c_str(),
              mService.c_str(), reason);
  TearDownConnection();
  // OnClose and the reconnect run from the loop, not inside the caller's Send.
  mConnectTimer.Arm(0, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->HandleBroken();
  });
}

// --- Sending ------------------------------------------------------------------------------------

int WebSocket::WriteSome(const char* data, size_t length, int& error) {
  error = 0;
  const size_t chunk = std::min<size_t>(length, INT_MAX);
  if (mSSL != nullptr) {
    ERR_clear_error();
    int written = SSL_write(mSSL, data, static_cast<int>(chunk));
    if (written > 0) return written;
    const int savedErrno = errno;
    const int sslError = SSL_get_error(mSSL, written);
    if (sslError == SSL_ERROR_WANT_WRITE) return 0;
    if (sslError == SSL_ERROR_WANT_READ) {
      mWriteWantsRead = true;
      return 0;
    }
    error = sslError == SSL_ERROR_SYSCALL && savedErrno != 0 ? savedErrno : EPIPE;
    LOG_ERROR("WebSocket::Send(%d): error sending data %d:%s ssl error %d%s", mSocket.load(), error, strerror(error),
              sslError, DrainSslErrors().c_str());
    return -1;
  }
  ssize_t written;
  do {
    written = send(mSocket, data, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (written < 0 && errno == EINTR);
  if (written >= 0) return static_cast<int>(written);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  error = errno;
  LOG_ERROR("WebSocket::Send(%d): error sending data %d:%s", mSocket.load(), error, strerror(error));
  return -1;
}

int WebSocket::FlushSendQueue() {
  int error = 0;
  while (mSendQueueHead < mSendQueue.size()) {
    // Always from the head of the queue: a TLS write that wanted to wait is retried with the
    // same bytes (and possibly more behind them), as OpenSSL requires.
    int written = WriteSome(mSendQueue.data() + mSendQueueHead, mSendQueue.size() - mSendQueueHead, error);
    if (written < 0) return -1;
    if (written == 0) break;
    mSendQueueHead += static_cast<size_t>(written);
  }
  if (mSendQueueHead == mSendQueue.size()) {
    mSendQueue.clear();
    mSendQueueHead = 0;
  } else if (mSendQueueHead > mSendQueue.size() / 2) {
    mSendQueue.erase(0, mSendQueueHead);
    mSendQueueHead = 0;
  }
  UpdateWriteEvent();
  return 0;
}

void WebSocket::UpdateWriteEvent() {
  if (mWriteEvent == nullptr) return;
  const bool wanted = PendingSendBytes() > 0 && !mWriteWantsRead;
  const bool pending = event_pending(mWriteEvent, EV_WRITE, nullptr) != 0;
  if (wanted && !pending)
    event_add(mWriteEvent, nullptr);
  else if (!wanted && pending)
    event_del(mWriteEvent);
}

int WebSocket::Send(const std::string& data) {
  const int socket = mSocket;
  if (socket < 0) {
    LOG_ERROR("WebSocket::Send(%d): can't send socket not open", socket);
    return -1;
  }
  if (data.empty()) return 0;

  const std::string* out = &data;
  std::string compressed;
  if (mCompression == Compression::ZLIB) {
    if (!mDeflateReady || mCompressionBuffer.empty()) {
      LOG_WARNING("WebSocket::Send(%d): error compressing data %d:%s", socket, Z_STREAM_ERROR, zError(Z_STREAM_ERROR));
      return 0;
    }
    mDeflateStream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    mDeflateStream.avail_in = static_cast<uInt>(data.size());
    // The buffer bounds one deflate call, not one message: call again while it comes back full.
    do {
      mDeflateStream.next_out = mCompressionBuffer.data();
      mDeflateStream.avail_out = static_cast<uInt>(mCompressionBuffer.size());
      int result = deflate(&mDeflateStream, Z_PARTIAL_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
        LOG_WARNING("WebSocket::Send(%d): error compressing data %d:%s", socket, result, zError(result));
        mDeflateStream.next_in = nullptr;
        mDeflateStream.avail_in = 0;
        return 0;
      }
      compressed.append(reinterpret_cast<const char*>(mCompressionBuffer.data()),
                        mCompressionBuffer.size() - mDeflateStream.avail_out);
    } while (mDeflateStream.avail_out == 0);
    mDeflateStream.next_in = nullptr;
    LOG_VERBOSE("WebSocket::Send(%d): compressed data from size %llu to %llu", socket,
                static_cast<unsigned long long>(data.size()), static_cast<unsigned long long>(compressed.size()));
    out = &compressed;
  }

  LOG_VERBOSE("WebSocket::Send(%d): sending data len = %d", socket, static_cast<int>(out->size()));
  size_t offset = 0;
  if (PendingSendBytes() == 0) {
    int error = 0;
    while (offset < out->size()) {
      int written = WriteSome(out->data() + offset, out->size() - offset, error);
      if (written < 0) {
        DropAndReconnect("write failed");
        return -1;
      }
      if (written == 0) break;
      offset += static_cast<size_t>(written);
    }
    if (offset == out->size()) return static_cast<int>(std::min<size_t>(out->size(), INT_MAX));
    LOG_INFO("WebSocket::Send(%d): got a would block for data length %d", socket,
             static_cast<int>(out->size() - offset));
  }
  if (PendingSendBytes() + (out->size() - offset) > kMaxPendingSendBytes) {
    LOG_ERROR("WebSocket::Send(%d): %llu bytes wait for a connection that takes none", socket,
              static_cast<unsigned long long>(PendingSendBytes() + out->size() - offset));
    DropAndReconnect("send queue full");
    return -1;
  }
  // Unsent bytes of a TLS record that wanted to wait must be retried first and unchanged: they
  // stay at the head of the queue and new bytes go behind them.
  mSendQueue.append(*out, offset, std::string::npos);
  if (FlushSendQueue() < 0) {
    DropAndReconnect("write failed");
    return -1;
  }
  return static_cast<int>(std::min<size_t>(out->size(), INT_MAX));
}

void WebSocket::WriteCallback(int /*fd*/, short /*what*/, void* arg) {
  auto self = static_cast<WebSocket*>(arg)->weak_from_this().lock();
  if (!self) return;
  if (self->FlushSendQueue() < 0) self->DropAndReconnect("write failed");
}

// --- Receiving ----------------------------------------------------------------------------------

bool WebSocket::HasBufferedInput() const {
  if (mReadPendingHead < mReadPending.size()) return true;
  if (mInflateInputHead < mInflateInput.size() || mInflateOutputFull) return true;
  return mSSL != nullptr && SSL_pending(mSSL) > 0;
}

int WebSocket::InflateSome(size_t wanted) {
  const int socket = mSocket;
  size_t produced = 0;
  size_t consumed = 0;
  while (mReadPending.size() - mReadPendingHead < wanted) {
    const size_t available = mInflateInput.size() - mInflateInputHead;
    if (available == 0 && !mInflateOutputFull) break;
    mInflateStream.next_in = reinterpret_cast<Bytef*>(&mInflateInput[0] + mInflateInputHead);
    mInflateStream.avail_in = static_cast<uInt>(std::min<size_t>(available, UINT_MAX));
    mInflateStream.next_out = mCompressionBuffer.data();
    mInflateStream.avail_out = static_cast<uInt>(mCompressionBuffer.size());
    int result = inflate(&mInflateStream, Z_SYNC_FLUSH);
    const size_t used = std::min<size_t>(available, UINT_MAX) - mInflateStream.avail_in;
    const size_t made = mCompressionBuffer.size() - mInflateStream.avail_out;
    mInflateInputHead += used;
    consumed += used;
    produced += made;
    mReadPending.append(reinterpret_cast<const char*>(mCompressionBuffer.data()), made);
    mInflateStream.next_in = nullptr;
    mInflateStream.avail_in = 0;
    if (result == Z_BUF_ERROR) {  // no progress possible until more input arrives
      mInflateOutputFull = false;
      break;
    }
    if (result != Z_OK && result != Z_STREAM_END) {
      LOG_ERROR("WebSocket::Read(%d): error uncompressing data %d:%s", socket, result, zError(result));
      return -1;
    }
    mInflateOutputFull = mInflateStream.avail_out == 0;
    if (result == Z_STREAM_END) {
      // The peer ended its stream; nothing after the end belongs to it.
      if (mInflateInputHead < mInflateInput.size())
        LOG_WARNING("WebSocket::Read(%d): %llu bytes after the end of the compressed stream dropped", socket,
                    static_cast<unsigned long long>(mInflateInput.size() - mInflateInputHead));
      mInflateInputHead = mInflateInput.size();
      mInflateOutputFull = false;
      break;
    }
  }
  if (mInflateInputHead == mInflateInput.size()) {
    mInflateInput.clear();
    mInflateInputHead = 0;
  }
  if (consumed > 0 || produced > 0)
    LOG_VERBOSE("WebSocket::Read(%d): uncompressed data from %d to %llu", socket, static_cast<int>(consumed),
                static_cast<unsigned long long>(produced));
  return 0;
}

int WebSocket::ReadSocket(char* buffer, unsigned size) {
  const int socket = mSocket;
  if (mSSL != nullptr) {
    ERR_clear_error();
    int count = SSL_read(mSSL, buffer, static_cast<int>(std::min<unsigned>(size, INT_MAX)));
    if (count > 0) return count;
    const int savedErrno = errno;
    const int error = SSL_get_error(mSSL, count);
    // A partial record, or a handshake message such as a session ticket: nothing for us now.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
    if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && savedErrno == 0)) {
      LOG_ERROR("WebSocket::Read(%d): error reading socket %d : %s", socket, count, "socket closed");
    } else {
      const std::string errors = DrainSslErrors();
      LOG_ERROR("WebSocket::Read(%d): error reading socket %d : %s%s", socket, count,
                error == SSL_ERROR_SYSCALL ? strerror(savedErrno) : "TLS error", errors.c_str());
    }
    return -1;
  }
  ssize_t count;
  do {
    count = recv(socket, buffer, size, 0);
  } while (count < 0 && errno == EINTR);
  if (count > 0) return static_cast<int>(count);
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  LOG_ERROR("WebSocket::Read(%d): error reading socket %d : %s", socket, static_cast<int>(count),
            count == 0 ? "socket closed" : strerror(errno));
  return -1;
}

int WebSocket::Read(char* buffer, unsigned size) {
  if (size == 0) return 0;
  if (mSocket < 0) {
    LOG_ERROR("WebSocket::Read(%d): error reading socket %d : %s", mSocket.load(), -1, "socket not open");
    return -1;
  }
  size = std::min<unsigned>(size, INT_MAX);

  if (mCompression == Compression::ZLIB) {
    if (!mInflateReady || mCompressionBuffer.empty()) {
      LOG_ERROR("WebSocket::Read(%d): error uncompressing data %d:%s", mSocket.load(), Z_STREAM_ERROR,
                zError(Z_STREAM_ERROR));
      return -1;
    }
    // Bytes that inflate to nothing yet (a block cut between reads) are no reason to stop:
    // read on until text comes out or the socket has nothing more now.
    while (mReadPendingHead == mReadPending.size()) {
      mReadPending.clear();
      mReadPendingHead = 0;
      if (mInflateInputHead == mInflateInput.size() && !mInflateOutputFull) {
        int count = ReadSocket(buffer, size);
        if (count <= 0) return count;
        mInflateInput.append(buffer, static_cast<size_t>(count));
      }
      if (InflateSome(size) < 0) return -1;
    }
    if (mReadPending.size() - mReadPendingHead < size && InflateSome(size) < 0) return -1;
  } else if (mReadPendingHead == mReadPending.size()) {
    int count = ReadSocket(buffer, size);
    if (count > 0) mReadProgress = true;
    return count;
  }

  const size_t count = std::min<size_t>(size, mReadPending.size() - mReadPendingHead);
  if (count == 0) return 0;
  memcpy(buffer, mReadPending.data() + mReadPendingHead, count);
  mReadPendingHead += count;
  if (mReadPendingHead == mReadPending.size()) {
    mReadPending.clear();
    mReadPendingHead = 0;
  }
  mReadProgress = true;
  return static_cast<int>(count);
}

void WebSocket::ReadCallback(int /*fd*/, short /*what*/, void* arg) {
  auto self = static_cast<WebSocket*>(arg)->weak_from_this().lock();
  if (!self) return;
  if (!self->mDelegate) {
    LOG_ERROR("WebSocket::Read(%d): no delegate", self->mSocket.load());
    return;
  }
  const uint64_t connection = self->mConnection;
  // A TLS write that waited for the peer can go on now.
  if (self->mWriteWantsRead) {
    self->mWriteWantsRead = false;
    if (self->FlushSendQueue() < 0) {
      self->DropAndReconnect("write failed");
      return;
    }
  }
  self->mReadProgress = false;
  auto delegate = self->mDelegate;
  const int result = delegate->OnRead(self);
  if (result != 0) {
    self->HandleBroken();
    return;
  }
  // The delegate closed or lost the connection meanwhile: its event is gone.
  if (self->mClosed || connection != self->mConnection || self->mReadEvent == nullptr) return;
  // Text already received (inflated, or inside TLS) won't make the socket readable again: come
  // back at once while the delegate is still taking it.
  if (self->mReadProgress && self->HasBufferedInput())
    event_active(self->mReadEvent, EV_READ, 1);
  else
    event_add(self->mReadEvent, nullptr);
}

void WebSocket::ResizeCompressionBuffer(int size) {
  LOG_DEBUG("WebSocket::ResizeCompressionBuffer(%d)", size);
  // The size comes from the server: it must not size an allocation unchecked. The buffer only
  // bounds one zlib call, never a message, so a cap costs nothing. Below a few bytes a flushing
  // deflate can't finish: each call that fills the output adds another flush marker.
  if (size < static_cast<int>(kMinCompressionBufferSize) || static_cast<size_t>(size) > kMaxCompressionBufferSize) {
    LOG_ERROR("WebSocket::ResizeCompressionBuffer(%d): size refused, keeping %d", size,
              static_cast<int>(mCompressionBuffer.size()));
    return;
  }
  mCompressionBuffer.resize(static_cast<size_t>(size), 0);
}

}  // namespace velto
