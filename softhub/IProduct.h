#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Status.h"

struct event_base;

// The hub in its role as a cloud device (the "soft hub"): answers the service's attribute
// traffic from the device profile, runs the command attributes, keeps viewing/claim state and
// the relink cycle. The run loop creates one product per run with IProduct::Create; each cloud
// session registers itself as the product's delegate for its account. Main loop thread only.
namespace velto {

class Account;
class CommandExecutor;
class Configuration;
class DeviceProfile;
class IAuthenticator;
class IPeripheralManager;
class VSPMessage;

// Situations the hub reports to the product (logged; no behaviour attached yet).
class IHubSituation {
 public:
  enum Situation { NOT_TALKING_TO_SYNOD = 0 };

  virtual ~IHubSituation() = default;
  virtual void SituationStarted(Situation situation) = 0;
  virtual void SituationEnded(Situation situation) = 0;
};

// The product's road back to the service, implemented by the account's cloud session.
class IProductDelegate {
 public:
  virtual ~IProductDelegate() = default;
  virtual void OnNewBarcodeScan(const std::string& text) = 0;
  // Sends |data| to the service as the hub's own device traffic on |channel|
  // (0xfffd: a frame encrypted by the secure session; 0xfffb: an unencrypted VSP message).
  virtual void OnVAttributeUpdate(const std::vector<unsigned char>& data, uint16_t channel) = 0;
  virtual void OnPeripheralListChanged(bool added, const std::string& deviceId) = 0;
};

class IProduct {
 public:
  // Channels of the hub's own device traffic towards the service.
  static constexpr uint16_t kEncryptedChannel = 0xfffd;
  static constexpr uint16_t kUnencryptedChannel = 0xfffb;

  // Runs a command code from the service (the run loop supplies it).
  using CommandFunction = std::function<Status(int16_t code)>;

  virtual ~IProduct() = default;

  // Loads the association store and restores a saved secure session.
  virtual Status Start() = 0;
  virtual void Stop() = 0;
  virtual std::shared_ptr<IHubSituation> GetHubSituation() = 0;
  // One delegate per account id: the account's answers go to its own delegate. An empty
  // |delegate| drops only that account's delegate, authenticator and relink timer.
  virtual void SetProductDelegate(const std::string& accountId,
                                  std::shared_ptr<IProductDelegate> delegate) = 0;
  virtual void NewBarcodeScanResult(const std::string& text, int result) = 0;
  // Creates the account's authenticator; the product keeps it per account id (replacing that
  // account's earlier one). Only the account the hub runs under gets the stored access document.
  virtual std::shared_ptr<IAuthenticator> GetAuthenticator(std::shared_ptr<Account> account) = 0;
  // Every byte block the service sends for the hub as a device (encrypted towards the hub).
  virtual Status NewVAttributeData(const std::string& accountId,
                                   const std::vector<unsigned char>& data, uint16_t channel) = 0;
  virtual void LoggedIntoSynod(const std::string& accountId) = 0;
  virtual void LoggedOffSynod(const std::string& accountId) = 0;
  virtual void ViewingStateChange(const std::string& accountId, bool viewing) = 0;
  virtual void LinkingComplete(const std::string& accountId) = 0;
  // A downloaded image for the hub itself is in |path|; |header| holds its first bytes
  // (the 16-bit little-endian image type first).
  virtual void LocalOtaComplete(const std::vector<unsigned char>& header,
                                const std::string& path) = 0;
  virtual bool LocalOtaAllowed(int type, uint64_t size) = 0;
  // Encrypts |message| with the secure session into the frame to send on 0xfffd.
  virtual Status PrepareOutboundData(const std::string& accountId,
                                     std::shared_ptr<VSPMessage> message,
                                     std::vector<unsigned char>& out) = 0;

  // Builds the soft hub product and makes it the one the relink timers and authenticator reach.
  static std::shared_ptr<IProduct> Create(struct event_base* base,
                                          std::shared_ptr<Configuration> config,
                                          std::shared_ptr<CommandExecutor> executor,
                                          std::shared_ptr<DeviceProfile> profile,
                                          const std::string& accountId,
                                          std::shared_ptr<IPeripheralManager> peripheralManager,
                                          CommandFunction commandFunction);

  // Structural check of a profile image file before it is loaded or installed: type, format
  // version, and that every record lies inside the file.
  static Status ValidateOTAImage(const std::string& path);
};

}  // namespace velto
