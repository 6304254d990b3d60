#include "app/HubOptions.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>

#include "core/Certificates.h"
#include "core/Logger.h"

namespace velto {
namespace app {

namespace {

// A probe that connects but never answers would otherwise hold start-up forever; after this
// long the attempt counts as failed and the wait goes on with the next one.
constexpr long kProbeTimeoutSeconds = 30;
// Any answer shows that the internet is there, so the probe keeps at most this much of it; a
// server that never stops sending ends the transfer here instead of growing the process.
constexpr size_t kProbeMaxBodyBytes = 64 * 1024;

size_t ProbeWrite(void* data, size_t size, size_t count, void* sink) {
  auto* body = static_cast<std::string*>(sink);
  const size_t total = size * count;
  if (total > kProbeMaxBodyBytes - body->size()) return 0;  // libcurl ends with a write error
  body->append(static_cast<const char*>(data), total);
  return total;
}

// An https probe address is verified like every other server of the hub: against the hub's
// root bundle (TAVLO_CA_FILE when set), added to what libcurl trusts by default.
CURLcode AddHubRootBundle(CURL*, void* sslContext, void*) {
  (void)Certificates::LoadInto(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext)));
  return CURLE_OK;
}

}  // namespace

void PrintUsage() {
  fputs("tavlo -c\n", stdout);
  fputs("or\n", stdout);
  fputs("tavlo\n", stdout);
  fflush(stdout);
}

bool ParseCommandLine(int argc, const char** argv, CommandLine& out) {
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (argument[0] != '-') {
      PrintUsage();
      continue;
    }
    const char option = argument[1];
    std::string* value = nullptr;
    switch (option) {
      case 'c':
        out.setupOnly = true;
        continue;
      case 'e':
        out.enterprise = true;
        continue;
      case 'd':
        value = &out.dataDirectory;
        break;
      case 'h':
        value = &out.ostrelHost;
        break;
      case 'j':
        value = &out.ignored;
        break;
      case 'p':
        value = &out.ostrelPort;
        break;
      default:
        PrintUsage();
        return false;
    }
    if (i + 1 >= argc) {
      PrintUsage();
      return false;
    }
    *value = argv[++i];
    if (option == 'd') {
      // An empty directory would silently put the association files in the working directory.
      if (value->empty()) {
        PrintUsage();
        return false;
      }
      if (value->back() != '/') value->push_back('/');
    }
  }
  return true;
}

size_t writefunc(void* data, size_t size, size_t count, void* sink) {
  const size_t total = size * count;
  static_cast<std::string*>(sink)->append(static_cast<const char*>(data), total);
  return total;
}

unsigned WaitForInternet(const std::string& url, const PauseFunction& pause) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return 0;
  unsigned failures = 0;
  for (;;) {
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ProbeWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kProbeTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddHubRootBundle);
    const CURLcode result = curl_easy_perform(curl);
    // A write error comes only from the body cap: the server did answer.
    if (result == CURLE_OK || result == CURLE_WRITE_ERROR) break;
    fprintf(stderr, "curl_easy_perform() failed: %d %s\n", static_cast<int>(result), curl_easy_strerror(result));
    ++failures;
    pause();
  }
  curl_easy_cleanup(curl);
  return failures;
}

std::string GetHWInfo(const std::string& releaseProgram) {
  utsname names{};
  if (uname(&names) != 0) {
    names.release[0] = '\0';
    names.machine[0] = '\0';
  }
  std::string info;
  // popen() starts a shell even when the program is missing; checking first keeps the
  // shell's "not found" complaint off the console and takes the documented fallback.
  FILE* release = access(releaseProgram.c_str(), X_OK) == 0 ? popen((releaseProgram + " -a").c_str(), "r") : nullptr;
  if (release == nullptr) {
    LOG_ERROR("GetHWInfo(): failed to get lsb_release info");
  } else {
    char line[2048];
    while (fgets(line, sizeof(line), release) != nullptr) info += line;
  }
  info += "Kernel Release: ";
  info += names.release;
  info += "\n";
  info += "Machine: ";
  info += names.machine;
  info += "\n";
  if (release != nullptr) pclose(release);
  return info;
}

std::map<ConfigName, std::string> BuildOverrides(const CommandLine& commandLine, const std::string& hardwareInfo) {
  std::map<ConfigName, std::string> overrides;
  overrides[ConfigName::OTA_WORKING_PATH] = "/tmp/";
  const std::string path = commandLine.dataDirectory.empty() ? std::string("/etc/tavlo/") : commandLine.dataDirectory;
  overrides[ConfigName::PROFILE_PATH] = path;
  overrides[ConfigName::SOFT_HUB_SETUP_PATH] = path;
  overrides[ConfigName::HARDWARE_INFO] = hardwareInfo;
  if (!commandLine.ostrelHost.empty()) overrides[ConfigName::OSTREL_HOST] = commandLine.ostrelHost;
  if (!commandLine.ostrelPort.empty()) overrides[ConfigName::OSTREL_PORT] = commandLine.ostrelPort;
  if (commandLine.enterprise) overrides[ConfigName::HUB_TYPE] = "ENTERPRISE";
  return overrides;
}

int SetupHubType(const std::map<ConfigName, std::string>& overrides) {
  auto it = overrides.find(ConfigName::HUB_TYPE);
  return it != overrides.end() && it->second == "ENTERPRISE" ? 4 : 0;
}

bool IsValidPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace app
}  // namespace velto
