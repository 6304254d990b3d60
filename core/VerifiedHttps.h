#pragma once

#include <curl/curl.h>

// The options every HTTPS transfer of the hub to its own servers shares (firmware downloads,
// the association API).
namespace velto {
namespace VerifiedHttps {

// Sets on |easy|: no signals, redirects followed (at most 10), https only (redirects included:
// any other scheme fails before a byte is sent), the peer and its host name verified against the
// hub's own root bundle only, not the system's default CA file or directory.
void SetOptions(CURL* easy);

// libcurl SSL context callback that trusts only the hub's root bundle; fails the transfer when
// the bundle has no certificate.
CURLcode LoadRootBundle(CURL* easy, void* sslContext, void* user);

}  // namespace VerifiedHttps
}  // namespace velto
