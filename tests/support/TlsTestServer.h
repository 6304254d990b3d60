#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A stream server on 127.0.0.1 for tests and benchmarks: plain TCP or TLS (with a certificate
// from TestCertificates), with or without one zlib stream per direction, as the cloud stream
// service speaks it. It runs on its own thread with its own poll loop, serves one client at a
// time (a new connection replaces the old one) and records everything it receives.
//
// All public operations are thread-safe and never block: tests pump their own main loop
// (MainLoop::RunUntil) until the server's counters show what they wait for. Header-only so
// benchmarks can use it without the gtest support library.
namespace velto {
namespace testing {

class TlsTestServer {
 public:
  struct Options {
    bool tls = true;
    bool compression = true;
    // Required with |tls|; not owned (the server takes its own references).
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    // False: accept the TCP connection and never answer the TLS handshake.
    bool completeHandshake = true;
    // Send every received line straight back.
    bool echo = false;
    // Close every connection as soon as it is ready (after the TLS handshake, or the accept for
    // plain TCP), as an overloaded server or load balancer does.
    bool closeAtOnce = false;
    // False: received text is only counted (and shown to |lineObserver|), not kept, so a long
    // benchmark run doesn't grow the server's memory. Received() and Lines() stay empty then.
    bool keepReceived = true;
    // Called on the server thread for every complete line received (without its "\n"), in
    // order, as soon as it has been inflated. Must be quick and must not call the server.
    std::function<void(const char* line, size_t length)> lineObserver;
  };

  explicit TlsTestServer(const Options& options) : mOptions(options), mCloseAtOnce(options.closeAtOnce) {}
  ~TlsTestServer() { Stop(); }
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  // Listens on 127.0.0.1:|port| (0: any free port) and starts the thread.
  bool Start(uint16_t port = 0) {
    if (mOptions.tls) {
      mContext = SSL_CTX_new(TLS_server_method());
      if (mContext == nullptr || mOptions.key == nullptr || mOptions.certificate == nullptr ||
          SSL_CTX_use_certificate(mContext, mOptions.certificate) != 1 ||
          SSL_CTX_use_PrivateKey(mContext, mOptions.key) != 1)
        return false;
      SSL_CTX_set_mode(mContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    mListen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (mListen < 0) return false;
    int one = 1;
    setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(mListen, 16) != 0)
      return false;
    socklen_t length = sizeof(address);
    getsockname(mListen, reinterpret_cast<sockaddr*>(&address), &length);
    mPort = ntohs(address.sin_port);
    if (pipe2(mWake, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    mThread = std::thread([this] { Loop(); });
    return true;
  }

  void Stop() {
    if (mThread.joinable()) {
      mStop = true;
      Wake();
      mThread.join();
    }
    CloseClient(false);
    if (mListen >= 0) close(mListen);
    mListen = -1;
    for (int& fd : mWake) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    if (mContext != nullptr) SSL_CTX_free(mContext);
    mContext = nullptr;
  }

  uint16_t Port() const { return mPort; }
  std::string PortText() const { return std::to_string(mPort); }

  // TCP connections accepted so far.
  size_t Accepted() const { return mAccepted; }
  // Connections that completed the handshake (for plain TCP: accepted ones).
  size_t Connections() const { return mConnections; }
  // TLS handshakes the client broke off or that failed.
  size_t HandshakeFailures() const { return mHandshakeFailures; }
  // Connections that the client closed (read end of stream or error).
  size_t ClientCloses() const { return mClientCloses; }
  // A ready client is connected now.
  bool HasClient() const { return mReady; }

  // Switches the accept-then-close behaviour for the connections that follow.
  void SetCloseAtOnce(bool close) { mCloseAtOnce = close; }

  // Bytes received after inflating, across all connections since the last ClearReceived().
  std::string Received() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceived;
  }
  size_t ReceivedSize() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceived.size();
  }
  // Complete "\n"-ended lines received, without the "\n".
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = mReceived.find('\n', start)) != std::string::npos) {
      lines.push_back(mReceived.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  size_t LineCount() const { return mLineCount; }
  // Application bytes received before inflating (what the client put inside TLS).
  uint64_t WireBytesReceived() const { return mWireBytes; }
  // Bytes read from TCP, TLS records and handshakes included, across all connections.
  uint64_t TcpBytesReceived() const { return mTcpBytes; }
  // Bytes still waiting to go to the client.
  size_t PendingOutput() const {
    std::lock_guard<std::mutex> lock(mMutex);
    size_t queued = 0;
    for (const auto& command : mCommands) queued += command.data.size();
    return queued + mOutput.size() - mOutputHead;
  }

  void ClearReceived() {
    std::lock_guard<std::mutex> lock(mMutex);
    mReceived.clear();
    mEchoStart = 0;
    mLineCount = 0;
    mWireBytes = 0;
  }

  // Sends |text| to the connected client (deflated with a sync flush when compression is on),
  // waiting for a client if none is ready yet. |wireLimit| cuts the compressed bytes short, to
  // play a server that dies in the middle of a message.
  void Send(const std::string& text, size_t wireLimit = SIZE_MAX) { Queue({Command::SEND, text, wireLimit}); }
  void SendLine(const std::string& line) { Send(line + "\n"); }
  // Closes the client connection without TLS close_notify once everything queued before it has
  // been written: with a TCP reset (|reset|, as a crashed server) or an orderly FIN.
  void DropClient(bool reset = true) { Queue({Command::DROP, std::string(), reset ? size_t(1) : size_t(0)}); }

 private:
  struct Command {
    enum Kind { SEND, DROP } kind;
    std::string data;
    size_t wireLimit;  // DROP: 1 for a reset, 0 for an orderly close
  };

  void Queue(Command command) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mCommands.push_back(std::move(command));
    }
    Wake();
  }

  void Wake() {
    if (mWake[1] < 0) return;
    const char byte = 1;
    ssize_t ignored = write(mWake[1], &byte, 1);
    (void)ignored;
  }

  void Loop() {
    // A write to a client that went away must not kill the test process.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);

    while (!mStop) {
      pollfd fds[3];
      nfds_t count = 0;
      fds[count++] = {mWake[0], POLLIN, 0};
      fds[count++] = {mListen, POLLIN, 0};
      if (mClient >= 0 && mOptions.completeHandshake) {
        short events = POLLIN;
        if (mWantWrite || (mReady && (mOutputHead < mOutput.size() || HasCommands()))) events |= POLLOUT;
        fds[count++] = {mClient, events, 0};
      }
      int ready = poll(fds, count, 1000);
      if (ready < 0 && errno != EINTR) break;
      if ((fds[0].revents & POLLIN) != 0) {
        char drain[64];
        while (read(mWake[0], drain, sizeof(drain)) > 0) {
        }
      }
      if ((fds[1].revents & POLLIN) != 0) AcceptClient();
      if (mClient >= 0 && mOptions.completeHandshake) Service();
      if (mClient < 0) DropQueuedDrops();
    }
  }

  bool HasCommands() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return !mCommands.empty();
  }

  void AcceptClient() {
    int fd = accept4(mListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    CloseClient(false);
    ++mAccepted;
    mClient = fd;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (mOptions.compression) {
      mInflate = z_stream{};
      mDeflate = z_stream{};
      inflateInit(&mInflate);
      deflateInit(&mDeflate, Z_DEFAULT_COMPRESSION);
      mZlib = true;
    }
    if (mOptions.tls) {
      mSSL = SSL_new(mContext);
      SSL_set_fd(mSSL, fd);
      SSL_set_accept_state(mSSL);
    } else {
      MarkReady();
      if (mCloseAtOnce) CloseClient(false);
    }
  }

  void MarkReady() {
    mReady = true;
    ++mConnections;
  }

  void Service() {
    if (mOptions.tls && !mReady) {
      ERR_clear_error();
      int result = SSL_do_handshake(mSSL);
      if (result == 1) {
        mWantWrite = false;
        MarkReady();
        if (mCloseAtOnce) {
          CloseClient(false);
          return;
        }
      } else {
        int error = SSL_get_error(mSSL, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
          mWantWrite = error == SSL_ERROR_WANT_WRITE;
          return;
        }
        ++mHandshakeFailures;
        CloseClient(false);
        return;
      }
    }
    if (!ReadAll()) {
      ++mClientCloses;
      CloseClient(false);
      return;
    }
    RunCommands();
    if (mClient >= 0 && !Flush()) {
      ++mClientCloses;
      CloseClient(false);
    }
  }

  // False when the client has gone.
  bool ReadAll() {
    const bool alive = ReadEverything();
    if (mSSL != nullptr) mTcpBytes = mTcpBytesBefore + BIO_number_read(SSL_get_rbio(mSSL));
    return alive;
  }

  bool ReadEverything() {
    char buffer[16384];
    while (true) {
      int count;
      if (mSSL != nullptr) {
        ERR_clear_error();
        count = SSL_read(mSSL, buffer, sizeof(buffer));
        if (count <= 0) {
          int error = SSL_get_error(mSSL, count);
          if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return true;
          return false;
        }
      } else {
        count = static_cast<int>(recv(mClient, buffer, sizeof(buffer), 0));
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        if (count <= 0) return false;
        mTcpBytes += static_cast<uint64_t>(count);
      }
      mWireBytes += static_cast<uint64_t>(count);
      std::string text;
      if (mZlib) {
        mInflate.next_in = reinterpret_cast<Bytef*>(buffer);
        mInflate.avail_in = static_cast<uInt>(count);
        unsigned char out[65536];
        do {
          mInflate.next_out = out;
          mInflate.avail_out = sizeof(out);
          int result = inflate(&mInflate, Z_SYNC_FLUSH);
          if (result != Z_OK && result != Z_BUF_ERROR && result != Z_STREAM_END) return false;
          text.append(reinterpret_cast<char*>(out), sizeof(out) - mInflate.avail_out);
          if (result == Z_BUF_ERROR || result == Z_STREAM_END) break;
        } while (mInflate.avail_in > 0 || mInflate.avail_out == 0);
      } else {
        text.assign(buffer, static_cast<size_t>(count));
      }
      std::vector<std::string> echoes;
      {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t start = mReceived.size();
        mReceived += text;
        for (size_t i = start; i < mReceived.size(); ++i) {
          if (mReceived[i] != '\n') continue;
          if (mOptions.lineObserver) mOptions.lineObserver(mReceived.data() + mEchoStart, i - mEchoStart);
          ++mLineCount;
          if (mOptions.echo) echoes.push_back(mReceived.substr(mEchoStart, i + 1 - mEchoStart));
          mEchoStart = i + 1;
        }
        if (!mOptions.keepReceived) {
          mReceived.erase(0, mEchoStart);
          mEchoStart = 0;
        }
        for (auto& echo : echoes) mCommands.push_back({Command::SEND, std::move(echo), SIZE_MAX});
      }
    }
  }

  void RunCommands() {
    while (mClient >= 0) {
      Command command;
      {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mCommands.empty()) return;
        if (mCommands.front().kind == Command::DROP && mOutputHead < mOutput.size()) return;  // flush first
        command = std::move(mCommands.front());
        mCommands.pop_front();
      }
      if (command.kind == Command::DROP) {
        CloseClient(command.wireLimit != 0);
        return;
      }
      std::string wire = Compress(command.data);
      if (wire.size() > command.wireLimit) wire.resize(command.wireLimit);
      std::lock_guard<std::mutex> lock(mMutex);
      mOutput += wire;
    }
  }

  std::string Compress(const std::string& text) {
    if (!mZlib) return text;
    std::string out;
    mDeflate.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    mDeflate.avail_in = static_cast<uInt>(text.size());
    unsigned char buffer[65536];
    do {
      mDeflate.next_out = buffer;
      mDeflate.avail_out = sizeof(buffer);
      deflate(&mDeflate, Z_SYNC_FLUSH);
      out.append(reinterpret_cast<char*>(buffer), sizeof(buffer) - mDeflate.avail_out);
    } while (mDeflate.avail_out == 0);
    return out;
  }

  // False when the client has gone.
  bool Flush() {
    std::lock_guard<std::mutex> lock(mMutex);
    while (mOutputHead < mOutput.size()) {
      const size_t length = std::min<size_t>(mOutput.size() - mOutputHead, 1 << 20);
      int written;
      if (mSSL != nullptr) {
        ERR_clear_error();
        written = SSL_write(mSSL, mOutput.data() + mOutputHead, static_cast<int>(length));
        if (written <= 0) {
          int error = SSL_get_error(mSSL, written);
          if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) break;
          return false;
        }
      } else {
        written = static_cast<int>(send(mClient, mOutput.data() + mOutputHead, length, MSG_NOSIGNAL));
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        if (written < 0) return false;
      }
      mOutputHead += static_cast<size_t>(written);
    }
    if (mOutputHead == mOutput.size()) {
      mOutput.clear();
      mOutputHead = 0;
    }
    return true;
  }

  void DropQueuedDrops() {
    std::lock_guard<std::mutex> lock(mMutex);
    while (!mCommands.empty() && mCommands.front().kind == Command::DROP) mCommands.pop_front();
  }

  void CloseClient(bool abrupt) {
    if (mClient < 0) return;
    if (abrupt) {
      // Reset rather than an orderly end, as a crashed or cut-off server looks.
      linger reset{1, 0};
      setsockopt(mClient, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    if (mSSL != nullptr) {
      mTcpBytes = mTcpBytesBefore + BIO_number_read(SSL_get_rbio(mSSL));
      mTcpBytesBefore = mTcpBytes.load();
      SSL_free(mSSL);
    }
    mSSL = nullptr;
    close(mClient);
    mClient = -1;
    mReady = false;
    mWantWrite = false;
    if (mZlib) {
      inflateEnd(&mInflate);
      deflateEnd(&mDeflate);
      mZlib = false;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mOutput.clear();
    mOutputHead = 0;
  }

  Options mOptions;
  SSL_CTX* mContext = nullptr;
  int mListen = -1;
  int mWake[2] = {-1, -1};
  uint16_t mPort = 0;
  std::thread mThread;
  std::atomic<bool> mStop{false};
  std::atomic<bool> mCloseAtOnce{false};

  // Server thread only.
  int mClient = -1;
  SSL* mSSL = nullptr;
  bool mWantWrite = false;
  bool mZlib = false;
  z_stream mInflate{};
  z_stream mDeflate{};

  std::atomic<bool> mReady{false};
  std::atomic<size_t> mAccepted{0};
  std::atomic<size_t> mConnections{0};
  std::atomic<size_t> mHandshakeFailures{0};
  std::atomic<size_t> mClientCloses{0};
  std::atomic<size_t> mLineCount{0};
  std::atomic<uint64_t> mWireBytes{0};
  std::atomic<uint64_t> mTcpBytes{0};
  uint64_t mTcpBytesBefore = 0;  // server thread only

  mutable std::mutex mMutex;  // guards the fields below
  std::string mReceived;
  size_t mEchoStart = 0;
  std::deque<Command> mCommands;
  std::string mOutput;
  size_t mOutputHead = 0;
};

}  // namespace testing
}  // namespace velto
