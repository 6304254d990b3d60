#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/IAttributeChangeHandler.h"
#include "core/Configuration.h"
#include "core/Status.h"
#include "core/Timer.h"
#include "peripherals/IPeripheralManager.h"
#include "wifisetup/IWifiCredentialManagerDelegate.h"
#include "wifisetup/SetupWifiState.h"
#include "wifisetup/WifiMessages.h"

struct event_base;

// Hands Wi-Fi credentials to another hub nearby, or fetches the list of networks it sees, one
// operation at a time. The target hub is reached over Bluetooth (as a peripheral of this hub)
// for a key exchange: a fresh key and IV are written to it and echoed back. The payloads sealed
// with that key travel through the service: the caller's service write callback sends them,
// and the target's answers come back as attribute changes from the cloud sessions. The manager
// asks the target to advertise when it can't see it, claims and views it for the length of the
// operation, follows its progress reports and ends every operation with exactly one final
// state-callback value. Each step is bounded by WIFI_CREDENTIAL_HUB_COMMUNICATION_TIMEOUT_SECONDS.
//
// Main loop thread only; the callbacks are called on it. Create through Create().
namespace velto {

class WifiCredentialManager : public IPeripheralManagerListener,
                              public IAttributeChangeHandler,
                              public std::enable_shared_from_this<WifiCredentialManager> {
 public:
  using StateCallback = std::function<void(const std::string& hubId, SetupWifiState state)>;
  // Sends |value| (hex text) to attribute |attributeId| of the hub through the service, as a
  // |kind| ("attribute_write"); true when it went out.
  using ServiceWriteCallback = std::function<bool(const std::string& hubId, int attributeId,
                                                  const std::string& kind, const std::string& value)>;
  using ListCallback = std::function<void(const std::string& hubId, const std::vector<WifiSSIDEntry>& entries)>;

  enum State : int {
    IDLE = 0,
    WAITING_FOR_ADVERTISING = 1,
    WAITING_TO_CONNECT = 2,
    WAITING_FOR_LINKING = 3,
    WAITING_FOR_ACK = 4,
    WAITING_FOR_CREDENTIAL_CHANGE = 5,
    WAITING_FOR_LIST = 6,
    SETUP_PROGRESS = 7,
  };

  // Attributes of the target hub.
  static constexpr unsigned kSecretAttribute = 65011;  // inside the secret message
  static constexpr unsigned kIndicateChannel = 65025;  // 0xFE01: echo and progress
  static constexpr unsigned kWriteChannel = 65026;     // 0xFE02: the secret
  static constexpr unsigned kCredentialAttribute = 65010;
  static constexpr unsigned kListAttribute = 65009;

  // |hubType| 1 (enterprise) asks the target to advertise through the session's peripheral-mode
  // message and doesn't claim it before it is seen. The delegate is set afterwards.
  static std::shared_ptr<WifiCredentialManager> Create(event_base* base, std::shared_ptr<IPeripheralManager> manager,
                                                       std::shared_ptr<Configuration> configuration, int hubType);
  WifiCredentialManager(event_base* base, std::shared_ptr<IPeripheralManager> manager,
                        std::shared_ptr<Configuration> configuration, int hubType);
  ~WifiCredentialManager() override;

  void SetDelegate(std::shared_ptr<IWifiCredentialManagerDelegate> delegate) { mDelegate = std::move(delegate); }

  // OK when the operation started; its outcome then arrives through |onState| only. NOT_ALLOWED
  // while another operation runs; other failures report nothing through the callbacks.
  Status SendCredentialToHub(const std::string& hubId, const std::string& ssid, const std::string& password,
                             StateCallback onState, ServiceWriteCallback onWrite);
  Status GetSSIDListFromHub(const std::string& hubId, StateCallback onState, ServiceWriteCallback onWrite,
                            ListCallback onList);
  // OK when the running operation for |hubId| was cancelled (the state callback gets 4);
  // INVALID_PARAM for another hub or an operation past the point of cancelling.
  Status CancelSendCredentialToHub(const std::string& hubId);
  Status CancelGetSSIDListFromHub(const std::string& hubId);

  // Ends a running operation as cancelled (the hub is stopping): its caller hears of it.
  void Shutdown();

  // IPeripheralManagerListener
  void OnAdvertisement(const std::string& deviceId, int updates, int rssi) override;
  void OnAvailable(const std::string& deviceId, bool available, int rssi, int updates) override;
  void OnConnect(const std::string& deviceId, bool connected, int rssi, int updates) override;
  void OnUpdateVAttribute(const std::string& deviceId, unsigned attribute, const std::vector<unsigned char>& data,
                          Status status) override;
  void OnRSSI(const std::string&, int) override {}
  void OnProbeConnection(const std::string&, Status) override {}
  void OnBLEStats(const std::string&, double, double, double) override {}
  void OnConnectionError(const std::string& deviceId, Status status, const std::map<int, int>& errorCounts) override;
  void OnError(const std::string& deviceId, Status status, unsigned attribute, const std::string& requestId) override;

  // IAttributeChangeHandler
  void AttributeChanged(const std::string& deviceId, unsigned attributeId,
                        const std::vector<unsigned char>& data) override;

  // For diagnostics and tests.
  int GetState() const { return mState; }
  const std::string& GetTargetHubId() const { return mTargetHubId; }

 private:
  Status Start(const std::string& hubId, std::shared_ptr<WifiCredentialMessage> credential, StateCallback onState,
               ServiceWriteCallback onWrite, ListCallback onList, const std::string& logArgs);
  void ClearOperation();
  // Serializes the secret message into the pending data.
  void PreparePendingData();
  // Writes the pending data to the target's write channel.
  Status WriteSecret();
  // After a write of the secret from |event|: waits for the echo (true), or ends the operation
  // with the write's failure (false).
  bool SecretWritten(const char* event, Status written);
  Status RequestAdvertisingChange(bool enable);
  Status Claim(uint16_t seconds);
  void StartTimer();
  void HandleTimerFire();
  void ReportState(int value);
  uint32_t TimeoutSeconds() const;
  uint16_t ClaimSeconds() const;
  std::string ViewerId() const;
  // Ends the operation for |hubId| as cancelled, unless it is in |refusedState|.
  Status Cancel(const char* name, const std::string& hubId, int refusedState);
  void Done(Status status);

  std::shared_ptr<IPeripheralManager> mPeripheralManager;
  std::shared_ptr<Configuration> mConfiguration;
  const int mHubType;
  int mState = IDLE;
  Timer mTimer;
  std::shared_ptr<IWifiCredentialManagerDelegate> mDelegate;
  // Devices whose last availability report was "available".
  std::map<std::string, bool> mAvailability;
  std::string mTargetHubId;
  std::vector<unsigned char> mPendingData;
  std::shared_ptr<SecretMessage> mSecret;
  std::shared_ptr<WifiCredentialMessage> mCredential;
  StateCallback mStateCallback;
  ServiceWriteCallback mWriteCallback;
  ListCallback mListCallback;
  bool mConnectionError = false;
  bool mClaimed = false;
};

}  // namespace velto
