#pragma once

#include <netdb.h>

#include <functional>
#include <memory>

// Host name resolution for the hub's worker threads (the transport's connect worker, the
// connectivity monitor). Always getaddrinfo in production; a test installs a ScopedResolver to
// play a resolver that hangs or fails, which no real network can be told to do on demand.
namespace velto {

using ResolveFunction =
    std::function<int(const char* host, const char* service, const addrinfo* hints, addrinfo** result)>;

// Any thread. Same contract as getaddrinfo; a successful result is released with freeaddrinfo.
int ResolveName(const char* host, const char* service, const addrinfo* hints, addrinfo** result);

// While one exists, ResolveName calls |resolve| instead of getaddrinfo. A lookup already running
// keeps the function it started with, so |resolve| must hold (by shared_ptr or copy) whatever
// it uses: a worker may still be inside it after the test has moved on.
class ScopedResolver {
 public:
  explicit ScopedResolver(ResolveFunction resolve);
  ~ScopedResolver();
  ScopedResolver(const ScopedResolver&) = delete;
  ScopedResolver& operator=(const ScopedResolver&) = delete;

 private:
  std::shared_ptr<const ResolveFunction> mPrevious;
};

}  // namespace velto
