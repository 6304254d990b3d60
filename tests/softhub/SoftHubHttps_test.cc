/*
 * Tests secret masking as text in and text out, then the HTTPS client against real sockets on
 * 127.0.0.1. Two helpers play the server: Listener lets TCP connections complete and says nothing,
 * while OneShotTlsServer adds a self-signed certificate and a thread that answers one request.
 * Tests that need trust name that certificate's file in TAVLO_CA_FILE and only then create the
 * client. Results are judged by curl codes, payload and what the server side saw.
 */
#include "softhub/SoftHubHttps.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "SoftHubTestUtil.h"
#include "core/StopFlag.h"
#include "support/LoopbackSocket.h"

namespace velto {
namespace {

// Each hidden character becomes one star, so abc gives three and the raw text a\"b, four
// characters with its backslash, gives four. Under tokens the whole array is masked, inner key
// names included, and masking ends with the array: the host after it stays readable. A string cut
// off before its closing quote is masked to the end of the text.
TEST(SoftHubHttpsMask, Table) {
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"plain token", R"({"token":"abc","id":"x"})", R"({"token":"***","id":"x"})"},
      {"key names are case-insensitive", R"({"accessToken": "abcd"})", R"({"accessToken": "****"})"},
      {"tokens array of objects",
       R"({"tokens":[{"token":"ab","client":{"type":"softHub"}}],"host":"h"})",
       R"({"tokens":[{"*****":"**","******":{"****":"*******"}}],"host":"h"})"},
      {"nested access document",
       R"({"type":"complete","synodAccessDetails":{"synodHosts":[{"type":"socket","host":"h"}],"tokens":[{"token":"s3cr3t"}]}})",
       R"({"type":"complete","synodAccessDetails":{"synodHosts":[{"type":"socket","host":"h"}],"tokens":[{"*****":"******"}]}})"},
      {"truncated body", R"({"token":"abcdef)", R"({"token":"******)"},
      {"escaped quote inside a token", R"({"token":"a\"b","x":1})", R"({"token":"****","x":1})"},
      {"bare literal", R"({"secret": 12345, "n": 1})", R"({"secret": *****, "n": 1})"},
      {"password", R"({"password":"pw"})", R"({"password":"**"})"},
      {"token as a value is not a key", R"({"type":"token"})", R"({"type":"token"})"},
      {"not json", "Bad Gateway", "Bad Gateway"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SoftHubHttps::MaskSecrets(c.text), c.want) << c.name;
}

TEST(SoftHubHttps, OnlyHttpsIsSpoken) {
  SoftHubHttps https;
  ASSERT_TRUE(https.IsValid());
  // Port 9 needs no listener: the scheme is refused before a connection is tried, so the code is
  // unsupported protocol and not a failed connection.
  EXPECT_EQ(https.Get("http://127.0.0.1:9/"), CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(https.Post("file:///etc/passwd", "text/plain", "x"), CURLE_UNSUPPORTED_PROTOCOL);
}

TEST(SoftHubHttps, EscapeKeepsSegmentsApart) {
  SoftHubHttps https;
  EXPECT_EQ(https.Escape("abc-123"), "abc-123");
  // Dots are unreserved in URLs and stay, while the slash, question mark and hash become %2F, %3F
  // and %23, so the text cannot start a new path segment, query or fragment.
  EXPECT_EQ(https.Escape("../x?y#z"), "..%2Fx%3Fy%23z");
}

// A loopback listener; connections are accepted by the kernel and then left unanswered.
class Listener {
 public:
  Listener() {
    uint16_t port = 0;
    mFd = testing::BindLoopback(8, port);
    mPort = port;
  }
  ~Listener() { close(mFd); }
  int Fd() const { return mFd; }
  int Port() const { return mPort; }
  // True when a connection is waiting to be accepted.
  bool HasPendingConnection() const {
    // A listening socket polls readable once its queue holds a connection; the zero timeout makes
    // this a snapshot that does not wait.
    pollfd entry{mFd, POLLIN, 0};
    return poll(&entry, 1, 0) == 1;
  }

 private:
  int mFd = -1;
  int mPort = 0;
};

TEST(SoftHubHttps, SilentServerIsAbandoned) {
  Listener silent;  // completes TCP handshakes, never speaks TLS
  SoftHubHttps::Limits limits;
  // TCP connects at once, so the wait is in the TLS handshake. libcurl counts that handshake as
  // part of connecting, and it reports a connect limit and a stall limit with the same timed-out
  // code.
  limits.connectTimeoutSeconds = 1;
  limits.lowSpeedTimeSeconds = 1;
  SoftHubHttps https(limits);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(https.Get("https://127.0.0.1:" + std::to_string(silent.Port()) + "/stage"), CURLE_OPERATION_TIMEDOUT);
  // Generous bound: only "it ended" matters, not how fast.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// A server that never stops: the whole request has a time limit even while bytes trickle.
TEST(SoftHubHttps, TotalTimeLimitEndsARequest) {
  Listener silent;
  SoftHubHttps::Limits limits;
  limits.totalTimeoutSeconds = 1;  // the stall limit (60 s) alone would wait far longer
  SoftHubHttps https(limits);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(https.Get("https://127.0.0.1:" + std::to_string(silent.Port()) + "/stage"), CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(SoftHubHttps, RaisedStopAbortsTheRequestInProgress) {
  Listener silent;
  SoftHubHttps https;
  StopFlag stop;
  https.SetStopFlag(&stop);
  std::thread raiser([&stop] {
    // The delay lets the request get under way, so the flag interrupts a running transfer and not
    // one about to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.Raise();
  });
  const auto start = std::chrono::steady_clock::now();
  // This has to stay a non-fatal check: an ASSERT would leave the function before the join, and
  // destroying a joinable std::thread terminates the program.
  EXPECT_EQ(https.Get("https://127.0.0.1:" + std::to_string(silent.Port()) + "/stage"), CURLE_ABORTED_BY_CALLBACK);
  raiser.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // the stall limit is 60 s
  // Once raised, no request starts.
  EXPECT_EQ(https.Get("https://127.0.0.1:" + std::to_string(silent.Port()) + "/stage"), CURLE_ABORTED_BY_CALLBACK);
}

// A one-shot HTTPS server on 127.0.0.1 with a certificate made here; trusted through
// TAVLO_CA_FILE. Answers its first request with |response|.
class OneShotTlsServer {
 public:
  // The certificate's fields are filled in first and signed last, because the signature covers
  // them. The thread starts at the very end, since Serve reads mContext.
  explicit OneShotTlsServer(std::string response) : mResponse(std::move(response)) {
    mKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    mCert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(mCert), 1);
    X509_gmtime_adj(X509_getm_notBefore(mCert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(mCert), 3600);
    X509_set_pubkey(mCert, mKey);
    X509_NAME* name = X509_get_subject_name(mCert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Subject and issuer are the same name and the key signs its own certificate, so the
    // certificate can serve as its own trust anchor.
    X509_set_issuer_name(mCert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, mCert, mCert, nullptr, nullptr, 0);
    // Clients here address the server by IP, and such a host is matched against an address entry
    // among the alternative names.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    // X509_add_ext stores a copy, so the extension still has to be freed here.
    X509_add_ext(mCert, san, -1);
    X509_EXTENSION_free(san);
    X509_EXTENSION* basic = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(mCert, basic, -1);
    X509_EXTENSION_free(basic);
    X509_sign(mCert, mKey, EVP_sha256());

    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, mCert);
    testing::WriteFile(mDir.Path("ca.pem"), testing::BioString(bio));
    BIO_free(bio);

    mContext = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(mContext, mCert);
    SSL_CTX_use_PrivateKey(mContext, mKey);
    mThread = std::thread([this] { Serve(); });
  }
  ~OneShotTlsServer() {
    // On Linux this wakes a Serve still blocked in accept, which then returns; without it the join
    // would hang when no client ever connected. The join comes before the frees because the thread
    // uses mContext.
    shutdown(mListener.Fd(), SHUT_RDWR);
    mThread.join();
    SSL_CTX_free(mContext);
    X509_free(mCert);
    EVP_PKEY_free(mKey);
  }
  std::string CaFile() const { return mDir.Path("ca.pem"); }
  int Port() const { return mListener.Port(); }
  bool Served() const { return mServed; }

 private:
  void Serve() {
    const int fd = accept(mListener.Fd(), nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(mContext);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buffer[1024];
      // A blank line ends the request headers. It can be split between two reads, so the search
      // runs over all text gathered so far; a request body is neither awaited nor checked.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof(buffer));
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      mServed = true;  // before the answer, which may end the client's wait
      SSL_write(ssl, mResponse.data(), static_cast<int>(mResponse.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  }

  testing::TempDir mDir;
  Listener mListener;
  std::string mResponse;
  EVP_PKEY* mKey = nullptr;
  X509* mCert = nullptr;
  SSL_CTX* mContext = nullptr;
  // Written by the server thread and read by the test, hence atomic.
  std::atomic<bool> mServed{false};
  std::thread mThread;
};

using testing::ScopedEnv;

TEST(SoftHubHttps, TrustedServerAnswers) {
  OneShotTlsServer server("HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  ScopedEnv ca("TAVLO_CA_FILE", server.CaFile());
  SoftHubHttps https;
  EXPECT_EQ(https.Post("https://127.0.0.1:" + std::to_string(server.Port()) + "/v1", "application/json", "{}"),
            CURLE_OK);
  EXPECT_EQ(https.GetResponseCode(), 201);
  EXPECT_EQ(https.GetPayload(), "{}");
}

TEST(SoftHubHttps, BodyBeyondTheCapEndsTheTransfer) {
  const std::string body(5000, 'x');
  OneShotTlsServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body);
  ScopedEnv ca("TAVLO_CA_FILE", server.CaFile());
  SoftHubHttps::Limits limits;
  limits.maxBodyBytes = 4096;
  SoftHubHttps https(limits);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(https.Get("https://127.0.0.1:" + std::to_string(server.Port()) + "/stage"), CURLE_WRITE_ERROR);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("response body larger than 4096 bytes"), std::string::npos) << errors;
  EXPECT_LE(https.GetPayload().size(), 4096u);
}

// The cap is inclusive: 4096 bytes against a limit of 4096 pass, and only a longer body ends the
// transfer.
TEST(SoftHubHttps, BodyOfExactlyTheCapIsKept) {
  const std::string body(4096, 'y');
  OneShotTlsServer server("HTTP/1.1 200 OK\r\nContent-Length: 4096\r\nConnection: close\r\n\r\n" + body);
  ScopedEnv ca("TAVLO_CA_FILE", server.CaFile());
  SoftHubHttps::Limits limits;
  limits.maxBodyBytes = 4096;
  SoftHubHttps https(limits);
  EXPECT_EQ(https.Get("https://127.0.0.1:" + std::to_string(server.Port()) + "/stage"), CURLE_OK);
  EXPECT_EQ(https.GetPayload(), body);
}

TEST(SoftHubHttps, ServerOutsideTheBundleIsRefused) {
  OneShotTlsServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // Both certificates carry the same name and serial number but different keys, so the refusal
  // rests on missing trust and not on a wrong host name. No client connects to this second server.
  OneShotTlsServer other("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ScopedEnv ca("TAVLO_CA_FILE", other.CaFile());  // trusts only the other server's certificate
  SoftHubHttps https;
  EXPECT_EQ(https.Get("https://127.0.0.1:" + std::to_string(server.Port()) + "/"), CURLE_PEER_FAILED_VERIFICATION);
  // The client breaks off during the handshake, so SSL_accept fails and Serve never gets to
  // reading a request.
  EXPECT_FALSE(server.Served());
}

TEST(SoftHubHttps, RedirectToPlainHttpIsNotFollowed) {
  // Serves only as the redirect's target: a client that followed it would leave a connection in
  // this queue.
  Listener plain;
  OneShotTlsServer server("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(plain.Port()) +
                          "/stage\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ScopedEnv ca("TAVLO_CA_FILE", server.CaFile());
  SoftHubHttps https;
  // The redirect is taken up and then refused for its scheme; a client that ignored redirects
  // would return CURLE_OK with status 302.
  EXPECT_EQ(https.Get("https://127.0.0.1:" + std::to_string(server.Port()) + "/stage"), CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_TRUE(server.Served());
  EXPECT_FALSE(plain.HasPendingConnection());
}

}  // namespace
}  // namespace velto
