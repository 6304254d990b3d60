#pragma once

#include <string>

#include "core/Status.h"

typedef struct x509_store_st X509_STORE;

// The root CA bundle that every server the hub talks to (stream service, association API,
// firmware servers) is verified against. Built in from the build machine's Debian bundle;
// TAVLO_CA_FILE names a PEM file that replaces it (tests, private deployments).
namespace velto {
namespace Certificates {

// The PEM text of the bundle in force. Empty when TAVLO_CA_FILE names an unreadable file.
std::string GetSynodRootCA();
// The bundle firmware servers are verified against: the same as the stream service's.
std::string GetOTARootCA();

// Adds every certificate of the bundle that parses to |store|. FAIL when none could be added.
[[nodiscard]] Status LoadInto(X509_STORE* store);

}  // namespace Certificates
}  // namespace velto
