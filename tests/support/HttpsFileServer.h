#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// An HTTPS file server on 127.0.0.1 (any free port) for firmware downloads in tests and
// benchmarks: GET of a registered path answers its bytes, with "Range: bytes=N-" as 206 (416
// when N lies at or past the end). Per path it can answer another status, redirect, ignore
// ranges, leave out Content-Length, or stall after some bytes until released. One thread per
// connection; every response closes its connection. Header-only so benchmarks can use it.
namespace velto {
namespace testing {

class HttpsFileServer {
 public:
  struct File {
    std::string body;
    int status = 0;              // 0: serve the body (200/206/416); else answer this status, no body
    std::string location;        // with a 3xx status: the Location header
    bool ignoreRange = false;    // answer 200 with the whole body even to a range request
    bool withLength = true;      // false: no Content-Length, the body ends with the connection
    size_t stallAfter = SIZE_MAX;  // send this many body bytes, then wait for Release()
  };

  struct Request {
    std::string path;
    std::string range;  // the Range header's value, "" when none
  };

  // |key| and |certificate| are not owned; the server takes its own references.
  HttpsFileServer(EVP_PKEY* key, X509* certificate) {
    mContext = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(mContext, certificate);
    SSL_CTX_use_PrivateKey(mContext, key);
    mListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(mListen, 16);
    socklen_t length = sizeof(address);
    getsockname(mListen, reinterpret_cast<sockaddr*>(&address), &length);
    mPort = ntohs(address.sin_port);
    mThread = std::thread([this] { Accept(); });
  }

  ~HttpsFileServer() {
    mStop = true;
    Release();
    mThread.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      workers.swap(mWorkers);
    }
    for (auto& worker : workers) worker.join();
    close(mListen);
    SSL_CTX_free(mContext);
  }
  HttpsFileServer(const HttpsFileServer&) = delete;
  HttpsFileServer& operator=(const HttpsFileServer&) = delete;

  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(mPort) + path; }
  uint16_t Port() const { return mPort; }

  void Serve(const std::string& path, const File& file) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFiles[path] = file;
  }
  void Serve(const std::string& path, const std::string& body) {
    File file;
    file.body = body;
    Serve(path, file);
  }

  // Lets every stalled response go on (and later ones not stall).
  void Release() {
    std::lock_guard<std::mutex> lock(mMutex);
    mReleased = true;
    mChanged.notify_all();
  }

  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
  }
  // Responses that are stalled now.
  size_t Stalled() const { return mStalled; }
  // Connections that ended (the client left or the answer was complete).
  size_t Finished() const { return mFinished; }

 private:
  void Accept() {
    while (!mStop) {
      pollfd ready{mListen, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      const int client = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard<std::mutex> lock(mMutex);
      mWorkers.emplace_back([this, client] { Handle(client); });
    }
  }

  static bool WriteAll(SSL* ssl, const char* data, size_t length) {
    while (length > 0) {
      const int chunk = static_cast<int>(std::min<size_t>(length, 16384));
      const int written = SSL_write(ssl, data, chunk);
      if (written <= 0) return false;
      data += written;
      length -= static_cast<size_t>(written);
    }
    return true;
  }

  void Handle(int client) {
    // A client that leaves mid-answer must not kill the test process.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    timeval timeout{10, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    SSL* ssl = SSL_new(mContext);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) Answer(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(client);
    ++mFinished;
  }

  void Answer(SSL* ssl) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int count = SSL_read(ssl, buffer, sizeof(buffer));
      if (count <= 0) return;
      head.append(buffer, static_cast<size_t>(count));
    }
    Request request;
    const size_t space = head.find(' ');
    const size_t space2 = head.find(' ', space + 1);
    if (space == std::string::npos || space2 == std::string::npos) return;
    request.path = head.substr(space + 1, space2 - space - 1);
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t range = lower.find("\r\nrange:");
    if (range != std::string::npos) {
      size_t start = range + 8;
      while (start < head.size() && head[start] == ' ') ++start;
      request.range = head.substr(start, head.find("\r\n", start) - start);
    }
    File file;
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mRequests.push_back(request);
      auto found = mFiles.find(request.path);
      if (found != mFiles.end()) {
        file = found->second;
        known = true;
      }
    }
    if (!known) file.status = 404;
    if (file.status != 0) {
      std::string answer = "HTTP/1.1 " + std::to_string(file.status) + " Status\r\nContent-Length: 0\r\n";
      if (!file.location.empty()) answer += "Location: " + file.location + "\r\n";
      answer += "Connection: close\r\n\r\n";
      WriteAll(ssl, answer.data(), answer.size());
      return;
    }
    size_t from = 0;
    bool partial = false;
    if (!request.range.empty() && !file.ignoreRange && request.range.compare(0, 6, "bytes=") == 0) {
      from = std::strtoull(request.range.c_str() + 6, nullptr, 10);
      partial = true;
      if (from >= file.body.size()) {
        const std::string answer = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                   std::to_string(file.body.size()) +
                                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        WriteAll(ssl, answer.data(), answer.size());
        return;
      }
    }
    const size_t length = file.body.size() - from;
    std::string answer = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    if (partial)
      answer += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(file.body.size() - 1) + "/" +
                std::to_string(file.body.size()) + "\r\n";
    if (file.withLength) answer += "Content-Length: " + std::to_string(length) + "\r\n";
    answer += "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    if (!WriteAll(ssl, answer.data(), answer.size())) return;
    const size_t first = std::min(length, file.stallAfter);
    if (!WriteAll(ssl, file.body.data() + from, first)) return;
    if (first < length) {
      ++mStalled;
      {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [this] { return mReleased || mStop.load(); });
      }
      --mStalled;
      if (mStop) return;
      WriteAll(ssl, file.body.data() + from + first, length - first);
    }
  }

  SSL_CTX* mContext = nullptr;
  int mListen = -1;
  uint16_t mPort = 0;
  std::thread mThread;
  std::atomic<bool> mStop{false};
  std::atomic<size_t> mStalled{0};
  std::atomic<size_t> mFinished{0};
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  bool mReleased = false;
  std::map<std::string, File> mFiles;
  std::vector<Request> mRequests;
  std::vector<std::thread> mWorkers;
};

}  // namespace testing
}  // namespace velto
