/*
 * Sends each lookup to getaddrinfo or to the installed replacement; the mutex guards only the
 * pointer to that replacement.
 */
#include "core/NameResolver.h"

#include <mutex>

namespace velto {
namespace {

std::mutex gResolverMutex;
std::shared_ptr<const ResolveFunction> gResolver;

std::shared_ptr<const ResolveFunction> Installed() {
  std::lock_guard<std::mutex> lock(gResolverMutex);
  return gResolver;
}

}  // namespace

int ResolveName(const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
  // The lock is already released here, so a hanging lookup blocks neither a swap nor other
  // lookups.
  if (auto resolve = Installed()) return (*resolve)(host, service, hints, result);
  return getaddrinfo(host, service, hints, result);
}

ScopedResolver::ScopedResolver(ResolveFunction resolve) {
  auto installed = std::make_shared<const ResolveFunction>(std::move(resolve));
  std::lock_guard<std::mutex> lock(gResolverMutex);
  mPrevious = gResolver;
  gResolver = std::move(installed);
}

ScopedResolver::~ScopedResolver() {
  std::lock_guard<std::mutex> lock(gResolverMutex);
  // Puts back what the constructor found, so nested scopes must end in reverse order.
  gResolver = std::move(mPrevious);
}

}  // namespace velto
