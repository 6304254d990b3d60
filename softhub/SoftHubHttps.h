#pragma once

#include <string>

// One libcurl easy handle for the association flow: HTTPS only (redirects too), peer and host
// verified against the hub's root bundle (core/Certificates.h), bounded connect time and stall
// time so a silent server cannot hold start-up forever. Blocking; one thread at a time.
namespace velto {

class SoftHubHttps {
 public:
  struct Limits {
    long connectTimeoutSeconds = 30;
    // A transfer slower than |lowSpeedBytesPerSecond| for |lowSpeedTimeSeconds| is aborted.
    long lowSpeedBytesPerSecond = 1;
    long lowSpeedTimeSeconds = 60;
  };

  SoftHubHttps();
  explicit SoftHubHttps(const Limits& limits);
  ~SoftHubHttps();
  SoftHubHttps(const SoftHubHttps&) = delete;
  SoftHubHttps& operator=(const SoftHubHttps&) = delete;

  // False when libcurl could not create the handle.
  bool IsValid() const { return mHandle != nullptr; }

  // Perform one request; return libcurl's result code (0 on a completed transfer, whatever the
  // HTTP status). The response body and status are kept until the next request.
  int Get(const std::string& url);
  int Post(const std::string& url, const std::string& contentType, const std::string& body);

  long GetResponseCode() const { return mResponseCode; }
  const std::string& GetPayload() const { return mPayload; }

  // libcurl's text for a result code.
  static const char* ErrorText(int code);

  // |text| with every value that belongs to a key naming a token, secret or password replaced
  // by one "*" per character. Works on whole and on truncated JSON, so any response body can be
  // quoted in a diagnostic.
  static std::string MaskSecrets(const std::string& text);

  // A path segment made safe to put into a URL (percent-encoded as needed).
  std::string Escape(const std::string& segment) const;

 private:
  int Perform(const std::string& url);

  void* mHandle = nullptr;
  std::string mPayload;
  long mResponseCode = 0;
};

}  // namespace velto
