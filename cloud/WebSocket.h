#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cloud/ConnectWorker.h"
#include "cloud/ReconnectBackoff.h"
#include "cloud/SendQueue.h"
#include "cloud/SocketEvent.h"
#include "cloud/ZlibCodec.h"
#include "core/Timer.h"

struct event_base;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_st X509;

// The hub's one stream socket: a client TCP connection, optionally inside TLS and a pair of zlib
// streams, that connects and reconnects by itself with back-off and hands every readable event
// to its delegate. Used for the cloud stream (TLS + zlib) and for the local BLE daemon (plain).
// It adds no framing: owners frame their messages as "\n"-ended lines.
//
// Threads: everything runs on the main loop thread except one short-lived connect worker per
// attempt (resolution, TCP connect, TLS handshake), which works on its own socket and hands the
// finished connection (or its failure) back to the loop with an event task. Nothing here waits
// for that worker: closing or destroying the socket abandons a running attempt (ConnectWorker).
//
// The socket composes small parts that stand on their own: ConnectWorker (attempts), TlsClient
// (context, handshake, host-name check), ZlibCodec, SendQueue, ReconnectBackoff and SocketEvent.
namespace velto {

class Configuration;
class WebSocket;

// Receiver of a WebSocket's notifications; all three run on the main loop thread.
class IWebSocketDelegate {
 public:
  virtual ~IWebSocketDelegate() = default;
  // The socket has data (or buffered inflated text); pull it with Read(). 0 keeps the
  // connection; anything else declares it broken: the socket closes (OnClose) and reconnects.
  virtual int OnRead(std::shared_ptr<WebSocket> socket) = 0;
  // The connection (and TLS handshake, host-name check) is complete.
  virtual void OnOpen(std::shared_ptr<WebSocket> socket) = 0;
  // The connection has been closed: by Close(), or on the way to a reconnect after it broke.
  virtual void OnClose(std::shared_ptr<WebSocket> socket) = 0;
};

class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  enum class Encryption { NONE = 0, TLS = 1 };
  enum class Compression { NONE = 0, ZLIB = 1 };

  // Bytes that Send() may hold for a socket that does not drain; past this the link is taken
  // as stuck and is dropped and reconnected.
  static constexpr size_t kMaxPendingSendBytes = 8 * 1024 * 1024;
  // Compression buffer sizes ResizeCompressionBuffer() accepts.
  static constexpr size_t kMinCompressionBufferSize = 16;
  static constexpr size_t kMaxCompressionBufferSize = 1024 * 1024;

  // Always own through a shared_ptr (Create); |base| is the main loop and must outlive the
  // socket. No connection is made until Open().
  static std::shared_ptr<WebSocket> Create(event_base* base, std::shared_ptr<Configuration> configuration,
                                           const std::string& host, const std::string& service,
                                           Encryption encryption, Compression compression);
  WebSocket(event_base* base, std::shared_ptr<Configuration> configuration, const std::string& host,
            const std::string& service, Encryption encryption, Compression compression);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // A strong reference; the delegate usually owns this socket too, so owners Close() and
  // SetDelegate(nullptr) before dropping it.
  void SetDelegate(std::shared_ptr<IWebSocketDelegate> delegate);

  // Starts connecting on the next loop turn. 0, or -1 when the connect timer can't be armed.
  int Open();

  // Send() results when nothing was sent: kSendNotTaken when none of the data reached the
  // connection (no connection open, or it broke first), so the data may be sent again on the
  // next one; kSendBroken when the connection broke while it was taking the data, so the peer
  // may have received part of it.
  static constexpr int kSendNotTaken = -1;
  static constexpr int kSendBroken = -2;

  // Sends |data| (deflated when compression is on). Returns the byte count handed to the
  // connection (after compression; bytes the kernel can't take now are queued and flushed in
  // order), 0 when compression failed, or one of the negative results above.
  int Send(const std::string& data);

  // Copies received bytes (inflated when compression is on) into |buffer|. Returns the count,
  // 0 when nothing is available now, -1 when the connection is broken or closed by the peer.
  // Inflated text larger than |size| is kept and returned by the next calls.
  int Read(char* buffer, unsigned size);

  // Tears the connection down (abandoning a running connect attempt) and calls OnClose.
  // Logs and does nothing when already closed. Returns 0.
  int Close();

  // Sets the zlib working buffer to exactly |size| bytes (the server's announced buffer size);
  // sizes outside kMinCompressionBufferSize..kMaxCompressionBufferSize are logged and refused.
  void ResizeCompressionBuffer(int size);

  // Descriptor of the open connection, -1 when there is none (for log lines).
  int GetSocket() const { return mSocket; }
  const std::string& GetHost() const { return mHost; }
  const std::string& GetService() const { return mService; }
  bool IsOpen() const { return mSocket >= 0; }
  // Bytes queued by Send() and not yet taken by the kernel/TLS.
  size_t PendingSendBytes() const { return mSendQueue.Pending(); }
  // Called on the main loop when bytes that Send() had to queue have all been written, so an
  // owner that held its messages back meanwhile can send them together.
  void SetDrainedCallback(std::function<void()> callback) { mDrained = std::move(callback); }
  // Stops (true) or resumes (false) OnRead for the open connection: an owner that can't take
  // more yet leaves the bytes in the kernel, whose full buffer makes TCP push back on the peer.
  // Every new connection starts resumed.
  void SetReadPaused(bool paused);
  bool IsReadPaused() const { return mReadPaused; }

 private:
  static void ConnectCallback(std::shared_ptr<WebSocket> self);
  static void ReadCallback(int fd, short what, void* arg);
  static void WriteCallback(int fd, short what, void* arg);

  // Main loop side of an attempt's end.
  void HandleAttemptDone(Connection connection);
  void HandleOpen(int socket, SSL* ssl);
  // The link broke: close (OnClose) and reconnect with back-off, unless the owner closed it
  // meanwhile.
  void HandleBroken();
  void SetConnectTimer();
  // Close() without resetting the back-off.
  void CloseLink();

  // Frees the connection (TLS object, socket, read/write events, buffers) but keeps the state.
  void TearDownConnection();
  // Drops a connection whose write failed or stalled, then reconnects from the loop (OnClose
  // first), never from inside the caller's Send.
  void DropAndReconnect(const char* reason);
  // Writes queued bytes until the kernel/TLS stops taking them. False on a broken connection.
  bool FlushSendQueue();
  // FlushSendQueue() on write readiness; tells the owner when the queue has emptied.
  void FlushOnReady();
  // >0 bytes taken, 0 would block, -1 broken (logged).
  int WriteSome(const char* data, size_t length);
  void UpdateWriteEvent();
  // One read from the socket or TLS: >0 bytes, 0 nothing now, -1 broken or closed by the peer.
  int ReadSocket(char* buffer, unsigned size);
  int ReadInflated(char* buffer, unsigned size);
  bool HasBufferedInput() const;

  std::shared_ptr<IWebSocketDelegate> mDelegate;
  event_base* mBase;
  std::shared_ptr<Configuration> mConfiguration;
  Timer mConnectTimer;
  SocketEvent mReadEvent;
  SocketEvent mWriteEvent;
  std::atomic<int> mSocket{-1};
  const std::string mHost;
  const std::string mService;
  bool mClosed = true;
  SSL_CTX* mSSLContext = nullptr;
  SSL* mSSL = nullptr;
  const Encryption mEncryption;
  const Compression mCompression;
  // Present with compression only: two zlib streams cost a few hundred KiB.
  std::unique_ptr<ZlibCodec> mCodec;
  ReconnectBackoff mBackoff;
  ConnectWorker mConnector;
  // Compressed bytes the connection has not taken yet, flushed in order on write readiness.
  SendQueue mSendQueue;
  std::function<void()> mDrained;
  bool mWriteWantsRead = false;
  bool mReadProgress = false;
  bool mReadPaused = false;
  // Changes whenever a connection is installed or torn down.
  uint64_t mConnection = 0;
};

// Certificate name check for |hostname| against |certificate|: DNS names of the subject
// alternative names when present, else the subject's first common name. 0 match, 1 no match,
// 3 malformed certificate (embedded NUL), 4 error (missing input or name).
int validate_hostname(const char* hostname, const X509* certificate);

// One certificate name (possibly "*.example.com") against one host name, by the rules of
// validate_hostname.
bool MatchCertificateName(const std::string& pattern, const std::string& hostname);

}  // namespace velto
