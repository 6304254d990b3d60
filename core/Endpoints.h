#pragma once

#include <string>

// Where the hub reaches the cloud service. Built-in values are placeholders under a reserved
// example domain; deployments and tests point the hub elsewhere with TAVLO_* environment
// variables (see the README).
namespace velto {
namespace Endpoints {

// Default stream service host (the SYNOD_HOST used when neither the account nor the
// configuration names one).
extern const char* const kDefaultSynodHost;
// Production association API base URL.
extern const char* const kProductionApiBaseUrl;
// Public address fetched once at start-up to wait for internet access.
extern const char* const kInternetProbeUrl;
// Host that the connectivity monitor connects to (CONNECTIVITY_CHECK_HOST default).
extern const char* const kConnectivityCheckHost;

// The stream host of a service environment: the environment name inserted as a label right
// after the first label of the default host ("synod.x.y" + "qa" -> "synod.qa.x.y"). An empty
// environment gives the default host.
std::string SynodHostForService(const std::string& service);

// TAVLO_API_URL when set, else the production API base URL.
std::string ApiBaseUrl();
// TAVLO_PROBE_URL when set, else the public probe address.
std::string InternetProbeUrl();
// Defaults of CONNECTIVITY_CHECK_HOST / CONNECTIVITY_CHECK_PORT: TAVLO_CHECK_HOST and
// TAVLO_CHECK_PORT when set (a deployment's own echo host, a test's loopback listener), else the
// built-in host and "80".
std::string DefaultConnectivityCheckHost();
std::string DefaultConnectivityCheckPort();

// Reads an environment variable; empty when unset.
std::string GetEnv(const char* name);

}  // namespace Endpoints
}  // namespace velto
