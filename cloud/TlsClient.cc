/*
 * Builds verified TLS client connections on top of sockets that belong to someone else. A context
 * from NewTlsClientContext goes into TlsHandshake, which creates an SSL object, puts a custom
 * socket BIO under it and repeats SSL_connect, calling the caller's wait function whenever the
 * socket would block. The BIO callbacks make that loop possible: they turn EAGAIN into OpenSSL
 * retry flags, which SSL_get_error reports as WANT_READ or WANT_WRITE. A finished handshake still
 * has to pass the chain, certificate and host name checks before it counts as success.
 */
#include "cloud/TlsClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/WebSocket.h"
#include "core/Certificates.h"
#include "core/Logger.h"

namespace velto {
namespace {

constexpr const char* kCipherList = "HIGH:!ADH:!AECDH:!CAMELLIA:!aNULL";

// --- A socket BIO that never raises SIGPIPE -------------------------------------------------
// OpenSSL's own socket BIO writes with write(2), so a TLS write to a connection the peer has
// reset would kill the daemon with SIGPIPE. This one sends with MSG_NOSIGNAL and leaves the
// descriptor to its owner.

struct SocketBioState {
  int fd = -1;
  // Set once recv reports the end of the stream and not cleared afterwards; SocketBioCtrl answers
  // BIO_CTRL_EOF from it.
  bool eof = false;
};

int SocketBioWrite(BIO* bio, const char* data, int length) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  // Flags left from an earlier call would make a hard error look like a retry, so each transfer
  // starts by clearing them.
  BIO_clear_retry_flags(bio);
  if (state == nullptr || length < 0) return -1;
  ssize_t written;
  do {
    written = send(state->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  // The result is still -1 here; only the retry flag lets SSL_get_error tell a full send buffer
  // from a broken connection.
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
  // A zero-length recv also returns 0, so only a read that asked for bytes proves that the peer
  // has finished sending.
  if (count == 0 && length > 0) state->eof = true;
  return static_cast<int>(count);
}

int SocketBioPuts(BIO* bio, const char* text) { return SocketBioWrite(bio, text, static_cast<int>(strlen(text))); }

// Answers the few control commands handled here; the rest get 0, meaning unsupported. Flush must
// report 1 although nothing is buffered, because OpenSSL flushes its handshake messages through
// the BIO and takes a result of 0 or less as failure.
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
  // OpenSSL refuses reads and writes on a BIO that isn't marked initialised. The descriptor is
  // still -1 at this point; NewSocketBio fills it in.
  BIO_set_init(bio, 1);
  return 1;
}

// Frees only the state block. The descriptor stays open, so whoever owns the socket must close it
// separately.
int SocketBioDestroy(BIO* bio) {
  delete static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

// The static initialiser runs once, even with several threads calling, so one method table and one
// type index serve every socket BIO. A failed creation is remembered too: later calls then return
// null again.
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

}  // namespace

BIO* NewSocketBio(int fd) {
  BIO_METHOD* method = SocketBioMethod();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  static_cast<SocketBioState*>(BIO_get_data(bio))->fd = fd;
  return bio;
}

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
    // The data pointer is text only when ERR_TXT_STRING is set. Oversized text is cut to fit the
    // entry by snprintf.
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0')
      snprintf(entry, sizeof(entry), "\n  (%u) %s [%s]", ++index, buffer, data);
    else
      snprintf(entry, sizeof(entry), "\n  (%u) %s", ++index, buffer);
    text += entry;
  }
  return text.empty() ? "(unknown)" : text;
}

namespace {

bool IsNumericHost(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

SSL_CTX* NewTlsClientContext() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    LOG_ERROR("WebSocket::WebSocket(): error initializing SSL context %d:%s", errno, strerror(errno));
    ERR_print_errors_fp(stderr);
    abort();
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // A failure is logged by LoadInto; with an empty store every handshake fails verification
  // and is retried with back-off, which is the safe outcome.
  (void)Certificates::LoadInto(SSL_CTX_get_cert_store(context));
  // This list governs TLS 1.2 suites; TLS 1.3 suites are configured separately in OpenSSL. A
  // failure is logged and the context is still returned.
  if (SSL_CTX_set_cipher_list(context, kCipherList) != 1)
    LOG_ERROR("WebSocket::WebSocket(): error setting cipher list %s", DrainSslErrors().c_str());
  // Send() may hand SSL_write a longer, moved buffer when it retries queued bytes.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  return context;
}

bool TlsHandshake(SSL_CTX* context, int socket, const std::string& host, const std::string& service,
                  const WaitFunction& wait, SSL*& sslOut) {
  // SSL_get_error looks at this thread's error queue, so a stale entry could turn a plain
  // would-block into a fatal error.
  ERR_clear_error();
  SSL* ssl = SSL_new(context);
  BIO* bio = ssl != nullptr ? NewSocketBio(socket) : nullptr;
  if (ssl == nullptr || bio == nullptr) {
    LOG_ERROR("WebSocket::Connect(%d): SSL connect failed for %s:%s, ret=%d, %d:%s, ssl errors = %s", socket,
              host.c_str(), service.c_str(), 0, errno, strerror(errno), DrainSslErrors().c_str());
    if (ssl != nullptr) SSL_free(ssl);
    return false;
  }
  // Passing the same BIO for both directions hands over its single reference, so SSL_free releases
  // it as well.
  SSL_set_bio(ssl, bio, bio);
  // Published before the handshake, so the later failure returns leave the object to the caller.
  // The creation failure above leaves sslOut untouched, so the caller should start it at null.
  sslOut = ssl;
  // Name the server we want, so a host serving several names presents the right certificate.
  if (!IsNumericHost(host)) SSL_set_tlsext_host_name(ssl, host.c_str());

  int result;
  while ((result = SSL_connect(ssl)) != 1) {
    // Saved at once, since later calls may overwrite errno before it is logged.
    int reportErrno = errno;
    const int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      // A positive wait means the socket is ready and SSL_connect resumes where it stopped. For
      // example, -1 with WANT_READ waits for readability, then tries again; a wait result of 0 or
      // less falls through to the failure log.
      if (wait(socket, error == SSL_ERROR_WANT_WRITE) > 0) continue;
      reportErrno = errno;  // time-out, poll error or Close()
    }
    LOG_ERROR("WebSocket::Connect(%d): SSL connect failed for %s:%s, ret=%d, %d:%s, ssl errors = %s", socket,
              host.c_str(), service.c_str(), result, reportErrno, strerror(reportErrno), DrainSslErrors().c_str());
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
      LOG_ERROR("WebSocket::Connect(%d): SSL handshake failed for %s:%s because of certificate chain validation %s",
                socket, host.c_str(), service.c_str(), X509_verify_cert_error_string(verify));
    return false;
  }

  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  LOG_VERBOSE("WebSocket::Connect(%d): SSL connect succeeded for %s:%s, version=%s, cipher=%s:%s", socket,
              host.c_str(), service.c_str(), SSL_get_version(ssl), SSL_CIPHER_get_name(cipher),
              SSL_CIPHER_get_version(cipher));

  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    LOG_ERROR("WebSocket::Connect(%d): SSL handshake failed for %s:%s because of certificate chain validation %s",
              socket, host.c_str(), service.c_str(), X509_verify_cert_error_string(verify));
    return false;
  }
  // The verify result is also X509_V_OK when the peer sent no certificate, so its presence needs a
  // check of its own.
  X509* certificate = SSL_get1_peer_certificate(ssl);
  if (certificate == nullptr) {
    LOG_ERROR("WebSocket::Connect(%d): SSL handshake failed for %s:%s for unknown reason %s", socket, host.c_str(),
              service.c_str(), "no server certificate");
    return false;
  }
  // A valid chain only proves who issued the certificate, not that it belongs to this host. Zero
  // means a match, and any other result rejects the connection. The certificate reference taken
  // above is released before the branch, which covers both outcomes.
  const int match = validate_hostname(host.c_str(), certificate);
  X509_free(certificate);
  if (match != 0) {
    LOG_ERROR("WebSocket::Connect(%d): SSL hostname validation failed for %s:%s, res = %d", socket, host.c_str(),
              service.c_str(), match);
    return false;
  }
  return true;
}

}  // namespace velto
