// The floor of the hub's idle memory: a process that loads the same shared libraries as the
// hub (OpenSSL, libcurl, libevent, json-c, zlib), starts them as the hub does (OpenSSL and
// libcurl initialised, one event base with pthreads locking) and then does nothing until
// SIGTERM or SIGINT. bench/hub_idle_memory.py measures it beside the idle hub.
#include <curl/curl.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <json-c/json.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigprocmask(SIG_BLOCK, &signals, nullptr);

  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  evthread_use_pthreads();
  event_base* base = event_base_new();
  json_object* object = json_object_new_object();
  z_stream stream{};
  deflateInit(&stream, Z_DEFAULT_COMPRESSION);
  std::printf("READY\n");
  std::fflush(stdout);

  int signal = 0;
  sigwait(&signals, &signal);
  deflateEnd(&stream);
  json_object_put(object);
  event_base_free(base);
  curl_global_cleanup();
  return 0;
}
