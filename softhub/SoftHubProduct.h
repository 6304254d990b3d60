#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "softhub/CommonProduct.h"

// The soft hub: the one product of this program. Owns the association store and the secure
// session, decrypts the service's attribute traffic for the hub as a device and answers it from
// the device profile, keeps a relink timer per account and creates the account's authenticator.
// Main loop thread only.
namespace velto {

class Account;
class SoftHubSetup;
class VSPSessionSoftHub;

class SoftHubProduct : public CommonProduct, public IHubSituation {
 public:
  using AuthenticatorFactory = std::function<std::shared_ptr<IAuthenticator>(
      event_base* base, std::shared_ptr<Configuration> configuration, std::shared_ptr<Account> account,
      std::shared_ptr<SoftHubSetup> setup, std::shared_ptr<VSPSession> session, std::shared_ptr<IProduct> product)>;

  // What the product needs from the hub facade; supplied by the composition root, so this folder
  // never reaches back into it. Empty functions are skipped.
  struct Host {
    // 0 consumer, 1 enterprise: decides the capabilities advertised.
    int hubType = 0;
    // A new stream access document arrived for the account.
    std::function<void(std::shared_ptr<Account>)> updateAccount;
    // A profile update was installed: end the run so the hub restarts on it.
    std::function<void()> stopRun;
    // Makes the account's authenticator.
    AuthenticatorFactory createAuthenticator;
  };

  // Error codes sent unencrypted on 0xfffb.
  static constexpr uint16_t kRelinkErrorCode = 0xFF21;
  static constexpr uint16_t kDecryptErrorCode = 0xFF31;
  // Attributes the product handles itself.
  static constexpr uint16_t kFirstSettingAttribute = 51001;
  static constexpr uint16_t kLastSettingAttribute = 51499;
  static constexpr uint16_t kAccessDocumentAttribute = 60001;
  static constexpr uint16_t kRelinkAttribute = 65002;
  static constexpr uint16_t kCrcAttribute = 65003;
  static constexpr uint16_t kCommandAttribute = 65012;

  // Creates the product with its setup (SOFT_HUB_SETUP_PATH) and secure session.
  static std::shared_ptr<SoftHubProduct> Create(event_base* base, std::shared_ptr<Configuration> configuration,
                                                std::shared_ptr<CommandExecutor> executor,
                                                std::shared_ptr<DeviceProfile> profile, const std::string& accountId,
                                                std::shared_ptr<IPeripheralManager> peripheralManager,
                                                CommandFunction commandFunction, Host host);
  ~SoftHubProduct() override;

  Status Start() override;
  // Cancels the product's timers and lets go of the authenticator and the delegate.
  void Stop() override;
  std::shared_ptr<IHubSituation> GetHubSituation() override;
  void SetProductDelegate(const std::string& accountId, std::shared_ptr<IProductDelegate> delegate) override;
  void NewBarcodeScanResult(const std::string& text, int result) override;
  std::shared_ptr<IAuthenticator> GetAuthenticator(std::shared_ptr<Account> account) override;
  Status NewVAttributeData(const std::string& accountId, const std::vector<unsigned char>& data,
                           uint16_t channel) override;
  void LoggedIntoSynod(const std::string& accountId) override;
  void LoggedOffSynod(const std::string& accountId) override;
  void ViewingStateChange(const std::string& accountId, bool viewing) override;
  void LinkingComplete(const std::string& accountId) override;
  void LocalOtaComplete(const std::vector<unsigned char>& header, const std::string& path) override;
  bool LocalOtaAllowed(int type, uint64_t size) override;

  void SituationStarted(Situation situation) override;
  void SituationEnded(Situation situation) override;

  // Sends every profile attribute, in profile order, as an update to the service.
  void SendAllAttributes(const std::string& accountId);
  // An error code the service sent during negotiation: handed to the command function.
  Status HandleErrorFromServer(int16_t code);

  std::shared_ptr<SoftHubSetup> GetSetup() const { return mSetup; }
  std::shared_ptr<VSPSession> GetSession() const { return mSession; }
  bool IsViewed() const { return !mViewers.empty(); }
  // Tests: the account's relink interval and whether its timer runs.
  int GetRelinkInterval(const std::string& accountId) const;
  bool IsRelinkTimerPending(const std::string& accountId) const;

 private:
  SoftHubProduct(event_base* base, std::shared_ptr<Configuration> configuration,
                 std::shared_ptr<CommandExecutor> executor, std::shared_ptr<DeviceProfile> profile,
                 const std::string& accountId, std::shared_ptr<IPeripheralManager> peripheralManager,
                 CommandFunction commandFunction, Host host);

  Status HandleSettingAttribute(const std::string& accountId, const VSPMessage& message);
  Status HandleCrcAttribute(const std::string& accountId, const VSPMessage& message);
  Status HandleRelinkAttribute(const std::string& accountId, const VSPMessage& message);
  Status HandleAccessDocument(const std::string& accountId, const VSPMessage& message);
  Status HandleCommandAttribute(const std::string& accountId, const VSPMessage& message);

  // Encrypts an update answering |requestId| and sends it to |accountId|'s session on the
  // encrypted channel.
  void SendUpdate(const std::string& accountId, uint16_t attributeId, uint8_t requestId,
                  const std::vector<unsigned char>& value);
  // Sends an error message unencrypted to |accountId|'s session.
  void SendError(const std::string& accountId, uint16_t code);

  void SetRelinkTimer(const std::string& accountId);
  void HandleRelinkTimer(const std::string& accountId);

  Host mHost;
  std::shared_ptr<SoftHubSetup> mSetup;
  std::set<std::string> mViewers;
  std::map<std::string, std::unique_ptr<Timer>> mRelinkTimers;
  std::map<std::string, int> mRelinkIntervals;
};

}  // namespace velto
