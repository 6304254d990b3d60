#include "cloud/WebSocket.h"

#include <event2/event.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "cloud/TlsClient.h"
#include "core/Configuration.h"
#include "core/Logger.h"
#include "core/Utils.h"

namespace velto {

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
      mCompression(compression) {
  if (mEncryption == Encryption::TLS) mSSLContext = NewTlsClientContext();
  if (mCompression == Compression::ZLIB) mCodec = std::make_unique<ZlibCodec>();
}

WebSocket::~WebSocket() {
  // No OnClose here: the delegate can't be handed a shared pointer to an object being destroyed.
  if (!mClosed) LOG_INFO("WebSocket::Close(%d): closing socket", mSocket.load());
  mClosed = true;
  mConnector.Cancel();  // a running attempt finishes on its own and frees what it made
  mConnectTimer.Cancel();
  TearDownConnection();
  if (mSSLContext != nullptr) SSL_CTX_free(mSSLContext);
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

// --- Connecting ---------------------------------------------------------------------------------

void WebSocket::SetConnectTimer() {
  if (mClosed) return;
  const uint32_t start = mConfiguration->GetConfigValueAsUInt32(ConfigName::WS_CONNECT_START_INTERVAL_SECONDS, 10);
  const uint32_t maximum = mConfiguration->GetConfigValueAsUInt32(ConfigName::WS_CONNECT_MAX_INTERVAL_SECONDS, 900);
  const uint32_t seconds = mBackoff.NextDelaySeconds(start, maximum);
  LOG_DEBUG("WebSocket::SetConnectTimer(): setting connect timer for %d seconds", static_cast<int>(seconds));
  if (!mConnectTimer.Arm(seconds, [weak = weak_from_this()] {
        if (auto self = weak.lock()) ConnectCallback(self);
      }))
    LOG_ERROR("WebSocket::SetConnectTimer(): error arming connect timer for %s:%s", mHost.c_str(), mService.c_str());
}

void WebSocket::ConnectCallback(std::shared_ptr<WebSocket> self) {
  LOG_DEBUG("WebSocket::ConnectCallback()");
  if (self->mClosed) return;
  ConnectWorker::Target target;
  target.host = self->mHost;
  target.service = self->mService;
  target.waitSeconds =
      self->mConfiguration->GetConfigValueAsUInt32(ConfigName::WS_CONNECT_MAX_CONNECT_TIME_SECONDS, 10);
  target.tls = self->mSSLContext;
  const Status status = self->mConnector.Start(target, [weak = std::weak_ptr<WebSocket>(self)](Connection connection) {
    if (auto socket = weak.lock()) socket->HandleAttemptDone(std::move(connection));
  });
  // No thread for the attempt (logged): try again later rather than resolve on the loop.
  if (status != Status::OK) self->SetConnectTimer();
}

void WebSocket::HandleAttemptDone(Connection connection) {
  if (mClosed) return;  // the connection frees itself
  if (!connection.IsValid()) {
    SetConnectTimer();
    return;
  }
  int socket = -1;
  SSL* ssl = nullptr;
  connection.Release(socket, ssl);
  HandleOpen(socket, ssl);
}

void WebSocket::HandleOpen(int socket, SSL* ssl) {
  auto self = shared_from_this();  // the delegate may drop its reference in OnOpen
  TearDownConnection();
  mConnectTimer.Cancel();
  mSocket = socket;
  mSSL = ssl;
  if (mCodec) mCodec->Reset(socket);
  mBackoff.OnLinkUp(Utils::GetSteadyTimeMillis());

  mReadPaused = false;
  // Persistent: it stays armed between callbacks, which saves two epoll changes per read.
  if (!mReadEvent.Assign(mBase, socket, EV_READ | EV_PERSIST, &WebSocket::ReadCallback, this) ||
      !mWriteEvent.Assign(mBase, socket, EV_WRITE | EV_PERSIST, &WebSocket::WriteCallback, this) ||
      !mReadEvent.Add()) {
    LOG_ERROR("WebSocket::Connect(%d): error creating read event for %s:%s", socket, mHost.c_str(), mService.c_str());
    TearDownConnection();
    SetConnectTimer();
    return;
  }
  // Text that TLS already holds won't make the socket readable.
  if (HasBufferedInput()) mReadEvent.Activate();
  auto delegate = mDelegate;  // OnOpen may replace the delegate
  if (!delegate) {
    LOG_ERROR("WebSocket::Connect(%d): no delegate", socket);
    return;
  }
  delegate->OnOpen(self);
}

// --- Tear-down ----------------------------------------------------------------------------------

void WebSocket::TearDownConnection() {
  mReadEvent.Reset();
  mWriteEvent.Reset();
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
  mSendQueue.Clear();
  if (mCodec) mCodec->ClearReceived();
  mWriteWantsRead = false;
  ++mConnection;
}

int WebSocket::Close() {
  if (mClosed) {
    LOG_DEBUG("WebSocket::Close(%d): already closed", mSocket.load());
    return 0;
  }
  mBackoff.Reset();
  CloseLink();
  return 0;
}

void WebSocket::CloseLink() {
  auto self = weak_from_this().lock();
  mClosed = true;
  LOG_INFO("WebSocket::Close(%d): closing socket", mSocket.load());
  mConnector.Cancel();
  TearDownConnection();
  mConnectTimer.Cancel();
  auto delegate = mDelegate;  // OnClose may replace the delegate
  if (delegate && self) delegate->OnClose(self);
}

void WebSocket::HandleBroken() {
  if (mClosed) return;  // the owner closed it meanwhile: no reconnect
  const uint32_t start = mConfiguration->GetConfigValueAsUInt32(ConfigName::WS_CONNECT_START_INTERVAL_SECONDS, 10);
  mBackoff.OnLinkLost(Utils::GetSteadyTimeMillis(), start);
  CloseLink();
  if (!mClosed) return;  // the owner reopened it from OnClose
  mClosed = false;
  SetConnectTimer();
  if (!mConnectTimer.IsPending()) LOG_ERROR("WebSocket::Read(%d): error creating connect timer", mSocket.load());
}

void WebSocket::DropAndReconnect(const char* reason) {
  LOG_WARNING("WebSocket::Send(%d): dropping connection to %s:%s, %s", mSocket.load(), mHost.c_str(),
              mService.c_str(), reason);
  const uint32_t start = mConfiguration->GetConfigValueAsUInt32(ConfigName::WS_CONNECT_START_INTERVAL_SECONDS, 10);
  mBackoff.OnLinkLost(Utils::GetSteadyTimeMillis(), start);
  TearDownConnection();
  // OnClose and the reconnect run from the loop, not inside the caller's Send.
  mConnectTimer.Arm(0, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->HandleBroken();
  });
}

// --- Sending ------------------------------------------------------------------------------------

int WebSocket::WriteSome(const char* data, size_t length) {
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
    const int error = sslError == SSL_ERROR_SYSCALL && savedErrno != 0 ? savedErrno : EPIPE;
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
  LOG_ERROR("WebSocket::Send(%d): error sending data %d:%s", mSocket.load(), errno, strerror(errno));
  return -1;
}

bool WebSocket::FlushSendQueue() {
  const bool alive = mSendQueue.Flush([this](const char* data, size_t length) { return WriteSome(data, length); });
  if (alive) UpdateWriteEvent();
  return alive;
}

void WebSocket::UpdateWriteEvent() {
  if (!mWriteEvent.IsSet()) return;
  const bool wanted = !mSendQueue.Empty() && !mWriteWantsRead;
  const bool pending = mWriteEvent.IsPending();
  if (wanted && !pending)
    mWriteEvent.Add();
  else if (!wanted && pending)
    mWriteEvent.Delete();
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
  if (mCodec) {
    if (!mCodec->Deflate(socket, data.data(), data.size(), compressed)) return 0;
    LOG_VERBOSE("WebSocket::Send(%d): compressed data from size %llu to %llu", socket,
                static_cast<unsigned long long>(data.size()), static_cast<unsigned long long>(compressed.size()));
    out = &compressed;
  }

  LOG_VERBOSE("WebSocket::Send(%d): sending data len = %d", socket, static_cast<int>(out->size()));
  const auto writer = [this](const char* bytes, size_t length) { return WriteSome(bytes, length); };
  size_t offset = 0;
  if (mSendQueue.Empty()) {
    if (!SendQueue::WriteSome(out->data(), out->size(), writer, offset)) {
      DropAndReconnect("write failed");
      return offset == 0 ? kSendNotTaken : kSendBroken;
    }
    if (offset == out->size()) return static_cast<int>(std::min<size_t>(out->size(), INT_MAX));
    LOG_INFO("WebSocket::Send(%d): got a would block for data length %d", socket,
             static_cast<int>(out->size() - offset));
  }
  if (mSendQueue.Pending() + (out->size() - offset) > kMaxPendingSendBytes) {
    LOG_ERROR("WebSocket::Send(%d): %llu bytes wait for a connection that takes none", socket,
              static_cast<unsigned long long>(mSendQueue.Pending() + out->size() - offset));
    DropAndReconnect("send queue full");
    return -1;
  }
  const size_t added = out->size() - offset;
  mSendQueue.Append(out->data() + offset, added);
  if (!FlushSendQueue()) {
    // Untouched when the bytes written before the break were all queued ahead of this data.
    const bool untouched = offset == 0 && mSendQueue.Pending() >= added;
    DropAndReconnect("write failed");
    return untouched ? kSendNotTaken : kSendBroken;
  }
  return static_cast<int>(std::min<size_t>(out->size(), INT_MAX));
}

void WebSocket::FlushOnReady() {
  const bool held = !mSendQueue.Empty();
  if (!FlushSendQueue()) {
    DropAndReconnect("write failed");
    return;
  }
  if (held && mSendQueue.Empty() && mDrained) {
    auto drained = mDrained;  // the owner may replace it
    drained();
  }
}

void WebSocket::WriteCallback(int /*fd*/, short /*what*/, void* arg) {
  auto self = static_cast<WebSocket*>(arg)->weak_from_this().lock();
  if (self) self->FlushOnReady();
}

// --- Receiving ----------------------------------------------------------------------------------

bool WebSocket::HasBufferedInput() const {
  if (mCodec && mCodec->HasBuffered()) return true;
  return mSSL != nullptr && SSL_pending(mSSL) > 0;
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

int WebSocket::ReadInflated(char* buffer, unsigned size) {
  const int socket = mSocket;
  if (!mCodec->CanInflate(socket)) return -1;
  // Bytes that inflate to nothing yet (a block cut between reads) are no reason to stop: read
  // on until text comes out or the socket has nothing more now. The caller's buffer serves as
  // receive space first.
  while (mCodec->PendingText() == 0) {
    if (mCodec->NeedsInput()) {
      int count = ReadSocket(buffer, size);
      if (count <= 0) return count;
      mCodec->AddInput(buffer, static_cast<size_t>(count));
    }
    if (mCodec->Inflate(socket, size) < 0) return -1;
  }
  if (mCodec->PendingText() < size && mCodec->Inflate(socket, size) < 0) return -1;
  const size_t count = mCodec->TakeText(buffer, size);
  if (count > 0) mReadProgress = true;
  return static_cast<int>(count);
}

int WebSocket::Read(char* buffer, unsigned size) {
  if (size == 0) return 0;
  if (mSocket < 0) {
    LOG_ERROR("WebSocket::Read(%d): error reading socket %d : %s", mSocket.load(), -1, "socket not open");
    return -1;
  }
  size = std::min<unsigned>(size, INT_MAX);
  if (mCodec) return ReadInflated(buffer, size);
  const int count = ReadSocket(buffer, size);
  if (count > 0) mReadProgress = true;
  return count;
}

void WebSocket::ReadCallback(int /*fd*/, short /*what*/, void* arg) {
  auto self = static_cast<WebSocket*>(arg)->weak_from_this().lock();
  if (!self) return;
  if (!self->mDelegate) {
    LOG_ERROR("WebSocket::Read(%d): no delegate", self->mSocket.load());
    self->mReadEvent.Delete();  // nobody would take the bytes: stop listening
    return;
  }
  const uint64_t connection = self->mConnection;
  // A TLS write that waited for the peer can go on now.
  if (self->mWriteWantsRead) {
    self->mWriteWantsRead = false;
    self->FlushOnReady();
    if (connection != self->mConnection) return;  // dropped
  }
  self->mReadProgress = false;
  auto delegate = self->mDelegate;
  const int result = delegate->OnRead(self);
  if (result != 0) {
    self->HandleBroken();
    return;
  }
  // The delegate closed or lost the connection meanwhile: its event is gone.
  if (self->mClosed || connection != self->mConnection || !self->mReadEvent.IsSet() || self->mReadPaused) return;
  // Text already received (inflated, or inside TLS) won't make the socket readable again: come
  // back at once while the delegate is still taking it. Otherwise the event is still armed.
  if (self->mReadProgress && self->HasBufferedInput()) self->mReadEvent.Activate();
}

void WebSocket::SetReadPaused(bool paused) {
  if (mReadPaused == paused) return;
  mReadPaused = paused;
  if (!mReadEvent.IsSet()) return;
  if (paused) {
    mReadEvent.Delete();
    return;
  }
  if (!mReadEvent.Add()) LOG_ERROR("WebSocket::SetReadPaused(%d): error resuming the read event", mSocket.load());
  // Text already inside TLS or the inflater won't make the socket readable.
  if (HasBufferedInput()) mReadEvent.Activate();
}

void WebSocket::ResizeCompressionBuffer(int size) {
  LOG_DEBUG("WebSocket::ResizeCompressionBuffer(%d)", size);
  const int current = static_cast<int>(mCodec ? mCodec->BufferSize() : ZlibCodec::kDefaultBufferSize);
  // The size comes from the server: it must not size an allocation unchecked. The buffer only
  // bounds one zlib call, never a message, so a cap costs nothing. Below a few bytes a flushing
  // deflate can't finish: each call that fills the output adds another flush marker.
  if (size < static_cast<int>(kMinCompressionBufferSize) || static_cast<size_t>(size) > kMaxCompressionBufferSize) {
    LOG_ERROR("WebSocket::ResizeCompressionBuffer(%d): size refused, keeping %d", size, current);
    return;
  }
  if (mCodec) mCodec->ResizeBuffer(static_cast<size_t>(size));
}

}  // namespace velto
