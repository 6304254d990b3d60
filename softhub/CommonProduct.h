#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/Status.h"
#include "core/Timer.h"
#include "softhub/CommandAttribute.h"
#include "softhub/IProduct.h"

// What any product needs: the shared services, the secure session, the delegate towards the
// cloud session, the device capabilities, and the command attributes with their time-limited
// viewing and claim requests. The soft hub (SoftHubProduct) builds on it. Main loop thread only;
// |base| is not owned and must outlive the product.
namespace velto {

class CommandExecutor;
class Configuration;
class DeviceProfile;
class IAuthenticator;
class IPeripheralManager;
class VSPSession;

class CommonProduct : public IProduct, public std::enable_shared_from_this<CommonProduct> {
 public:
  // Bits of the device capability attribute: byte index * 8 + bit position; bit position p of
  // byte b is the mask 1 << (7 - p) in byte b.
  enum CapabilityBit : unsigned {
    COMMAND_ACK = 0,
    VIEW = 1,
    ADD_REMOVE_DEVICE = 2,
    PERIPHERAL_MODE = 3,
    WIFI_MODE = 4,
    CLAIM = 5,
    ROUTER = 6,
    ENTERPRISE = 7,
    OFFLINE_SCHEDULE_COMPACT_DAY = 8,
    WIFI_SETUP_PROGRESS = 9,
  };
  static constexpr uint16_t kCapabilityAttribute = 65066;

  // One running viewing or claim request: switches the state off again when its timer expires.
  class TimerHolder {
   public:
    enum Type { VIEWING = 0, CLAIM = 1 };

    TimerHolder(event_base* base, std::string accountId, std::string deviceId, int type,
                std::weak_ptr<CommonProduct> product);
    TimerHolder(const TimerHolder&) = delete;
    TimerHolder& operator=(const TimerHolder&) = delete;

    // (Re)starts the timer.
    void Start(uint16_t seconds);
    void OnTimerFire();
    bool IsPending() const { return mTimer.IsPending(); }

   private:
    std::string mAccountId;
    std::string mDeviceId;
    int mType;
    Timer mTimer;
    // Weak: the product owns its holders, so a strong reference would keep both alive forever.
    std::weak_ptr<CommonProduct> mProduct;
  };

  ~CommonProduct() override;

  Status PrepareOutboundData(const std::string& accountId, std::shared_ptr<VSPMessage> message,
                             std::vector<unsigned char>& out) override;

  // Carries out a parsed command that arrived through |accountId|'s session; returns the result
  // byte of the answer (0 done, 254 not supported).
  uint8_t ProcessCommandAttribute(const std::string& accountId, const std::shared_ptr<CommandAttribute>& command);
  uint8_t HandleDeviceViewStateChangeCommand(const std::shared_ptr<DeviceViewStateChangeCommand>& command);
  uint8_t HandleClaimStateChangeCommand(const std::shared_ptr<ClaimStateChangeCommand>& command);
  uint8_t HandlePeripheralListChangeCommand(const std::string& accountId,
                                            const std::shared_ptr<PeripheralListChangeCommand>& command);
  // A viewing or claim holder's time is up: switch the state off and drop the holder.
  void TimerExpiredFunction(const std::string& accountId, const std::string& deviceId, int type);

  // Apply a viewing or claim state at once (the hub itself or a peripheral); return the holder
  // key: account id + ":" + device id.
  std::string HandleViewingStateChange(const std::string& accountId, const std::string& deviceId, bool viewing);
  std::string HandleClaimStateChange(const std::string& accountId, const std::string& deviceId, bool claim);

  // Tests: running holders.
  size_t ViewingHolderCount() const { return mViewingHolders.size(); }
  size_t ClaimHolderCount() const { return mClaimHolders.size(); }

 protected:
  // |hubType| is the facade's hub type (1: enterprise), which decides the capabilities.
  CommonProduct(event_base* base, std::shared_ptr<Configuration> configuration,
                std::shared_ptr<CommandExecutor> executor, std::shared_ptr<DeviceProfile> profile,
                std::string accountId, std::shared_ptr<IPeripheralManager> peripheralManager,
                CommandFunction commandFunction, int hubType);

  // The account's delegate (empty when it has none), copied: a delegate may replace itself
  // while it is being called.
  std::shared_ptr<IProductDelegate> Delegate(const std::string& accountId) const;

  event_base* mBase;
  std::shared_ptr<Configuration> mConfiguration;
  std::shared_ptr<CommandExecutor> mExecutor;
  std::shared_ptr<DeviceProfile> mProfile;
  std::string mAccountId;
  std::shared_ptr<IPeripheralManager> mPeripheralManager;
  CommandFunction mCommandFunction;
  // One authenticator and one delegate per account id: every account's cloud session logs in
  // with its own identity and hears only the answers to its own traffic.
  std::map<std::string, std::shared_ptr<IAuthenticator>> mAuthenticators;
  std::map<std::string, std::shared_ptr<IProductDelegate>> mDelegates;
  std::shared_ptr<VSPSession> mSession;
  std::map<std::string, std::shared_ptr<TimerHolder>> mViewingHolders;
  std::map<std::string, std::shared_ptr<TimerHolder>> mClaimHolders;

 private:
  void SetCapabilities(int hubType);
  uint8_t HandleStateChangeCommand(const StateChangeCommand& command, int type);
};

}  // namespace velto
