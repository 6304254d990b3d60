#pragma once

#include <cstddef>
#include <string>

// One libcurl easy handle for the association flow: HTTPS only (redirects too), peer and host
// verified against the hub's root bundle (core/Certificates.h), bounded connect time, stall
// time, total time and body size so neither a silent nor an endless server can hold start-up
// forever or grow the process. Blocking; one thread at a time.
namespace velto {

class StopFlag;

class SoftHubHttps {
 public:
  struct Limits {
    long connectTimeoutSeconds = 30;
    // A transfer slower than |lowSpeedBytesPerSecond| for |lowSpeedTimeSeconds| is aborted.
    long lowSpeedBytesPerSecond = 1;
    long lowSpeedTimeSeconds = 60;
    // A whole request (connect to last byte) takes at most this long.
    long totalTimeoutSeconds = 300;
    // A response body larger than this ends the transfer with an error; the service's answers
    // are a few kilobytes.
    size_t maxBodyBytes = 1u << 20;
  };

  SoftHubHttps();
  explicit SoftHubHttps(const Limits& limits);
  ~SoftHubHttps();
  SoftHubHttps(const SoftHubHttps&) = delete;
  SoftHubHttps& operator=(const SoftHubHttps&) = delete;

  // A raised |stop| aborts the request in progress (within about a second) and refuses new ones
  // with libcurl's "aborted by callback" code. Not owned; it must outlive this object. nullptr
  // removes it.
  void SetStopFlag(const StopFlag* stop) { mStop = stop; }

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

  friend struct SoftHubHttpsCallbacks;  // libcurl's callbacks, with libcurl's own types

  void* mHandle = nullptr;
  std::string mPayload;
  size_t mMaxBodyBytes;
  const StopFlag* mStop = nullptr;
  long mResponseCode = 0;
};

}  // namespace velto
