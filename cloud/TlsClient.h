#pragma once

#include <functional>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

// The TLS side of the transport: the client context (peer verification against the embedded
// root bundle), a socket BIO that can't raise SIGPIPE, and the handshake with its host-name
// check. The handshake runs on the connect worker; the rest on any thread.
namespace velto {

// A client context that verifies the peer against the embedded root bundle; aborts the process
// when OpenSSL can't make one (nothing the hub does works without it).
SSL_CTX* NewTlsClientContext();

// Drains this thread's OpenSSL error queue as "\n  (1) text [data]" entries, "(unknown)" if empty.
std::string DrainSslErrors();

// A BIO on |fd| that sends with MSG_NOSIGNAL and leaves the descriptor to its owner.
BIO* NewSocketBio(int fd);

// Waits until |fd| is readable (or writable with |write|): >0 ready, else the wait failed, timed
// out or was cancelled (errno says which).
using WaitFunction = std::function<int(int fd, bool write)>;

// Runs the TLS handshake on the connected non-blocking |socket| and checks the server
// certificate's chain and its name against |host|. On success |ssl| holds the connection; on
// failure (logged) it holds whatever was made, for the caller to free with the socket.
bool TlsHandshake(SSL_CTX* context, int socket, const std::string& host, const std::string& service,
                  const WaitFunction& wait, SSL*& ssl);

}  // namespace velto
