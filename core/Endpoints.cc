/*
 * Supplies the hub's service addresses, mostly by asking the environment first and falling back to
 * a built-in constant. The environment is read on each call, and a variable set to an empty string
 * counts as unset.
 */
#include "core/Endpoints.h"

#include <cstdlib>

namespace velto {
namespace Endpoints {

const char* const kDefaultSynodHost = "synod.tavlo.example.net";
const char* const kProductionApiBaseUrl = "https://api.tavlo.example.net";
const char* const kInternetProbeUrl = "http://probe.tavlo.example.net/";
const char* const kConnectivityCheckHost = "echo.tavlo.example.net";

// With "qa" the first dot is at index 5, so the parts are "synod.", "qa" and the rest starting at
// that same dot, which supplies the second separator.
std::string SynodHostForService(const std::string& service) {
  std::string host = kDefaultSynodHost;
  if (service.empty()) return host;
  const size_t dot = host.find('.');
  if (dot == std::string::npos) return host + "." + service;
  return host.substr(0, dot + 1) + service + host.substr(dot);
}

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string ApiBaseUrl() {
  std::string url = GetEnv("TAVLO_API_URL");
  return url.empty() ? std::string(kProductionApiBaseUrl) : url;
}

std::string InternetProbeUrl() {
  std::string url = GetEnv("TAVLO_PROBE_URL");
  return url.empty() ? std::string(kInternetProbeUrl) : url;
}

std::string DefaultConnectivityCheckHost() {
  std::string host = GetEnv("TAVLO_CHECK_HOST");
  return host.empty() ? std::string(kConnectivityCheckHost) : host;
}

std::string DefaultConnectivityCheckPort() {
  std::string port = GetEnv("TAVLO_CHECK_PORT");
  return port.empty() ? std::string("80") : port;
}

}  // namespace Endpoints
}  // namespace velto
