#pragma once

#include <memory>
#include <string>

#include "core/TavloExport.h"

// One cloud account the hub serves: ids, stream token (a secret), stream host and port, TLS
// and compression flags, channel. Immutable after construction; shared by the facade and the
// account's session.
namespace velto {

class TAVLO_EXPORT Account {
 public:
  // Account from the association store: no token or channel, port "443", TLS and zlib on.
  Account(const std::string& accountId, const std::string& deviceId, const std::string& streamHost);
  // The same on another stream port (a private deployment, a test bed).
  Account(const std::string& accountId, const std::string& deviceId, const std::string& streamHost,
          const std::string& streamPort);
  // Account from the stream access document ("synod.token") that the service delivers.
  Account(const std::string& accountId, const std::string& json);
  virtual ~Account() = default;

  const std::string& GetAccountId() const { return mAccountId; }
  const std::string& GetDeviceId() const { return mDeviceId; }
  const std::string& GetSynodToken() const { return mSynodToken; }
  const std::string& GetSynodHost() const { return mSynodHost; }
  const std::string& GetSynodPort() const { return mSynodPort; }
  bool GetCompression() const { return mCompression; }
  bool GetEncryption() const { return mEncryption; }
  const std::string& GetChannelId() const { return mChannelId; }

  // The form every log line prints; the token appears as one "*" per character.
  std::string ToString() const;

 private:
  std::string mAccountId;
  std::string mDeviceId;
  std::string mSynodToken;
  std::string mSynodHost;
  std::string mSynodPort;
  bool mCompression = false;
  bool mEncryption = false;
  std::string mChannelId;
};

}  // namespace velto
