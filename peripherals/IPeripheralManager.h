#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Status.h"

// What the rest of the hub does with Bluetooth peripherals, and what peripherals report back.
// Devices are named by their device id: the 8 id bytes of their advertisement as 16 lower-case
// hexadecimal characters. Main loop thread only.
namespace velto {

// Receiver of peripheral events: the cloud session, the firmware updater, the Wi-Fi credential
// manager and the setup-mode detector. Listeners are called in registration order.
class IPeripheralManagerListener {
 public:
  virtual ~IPeripheralManagerListener() = default;

  // After every processed advertisement of the device; |updates| is its status byte.
  virtual void OnAdvertisement(const std::string& deviceId, int updates, int rssi) = 0;
  // The device became available (or its availability data changed), or went unavailable or was
  // deactivated; Probe repeats the current value.
  virtual void OnAvailable(const std::string& deviceId, bool available, int rssi, int updates) = 0;
  // True after a connection is set up; false after a connected device disconnected.
  virtual void OnConnect(const std::string& deviceId, bool connected, int rssi, int updates) = 0;
  // A value or a complete attribute message arrived from the device.
  virtual void OnUpdateVAttribute(const std::string& deviceId, unsigned attribute,
                                  const std::vector<unsigned char>& data, Status status) = 0;
  // Part of the interface; the peripheral manager never raises it.
  virtual void OnRSSI(const std::string& deviceId, int rssi) = 0;
  // Outcome of a ProbeConnection request.
  virtual void OnProbeConnection(const std::string& deviceId, Status status) = 0;
  // From LogBleStats: average advertising period and connect time mean and deviation, in ms.
  virtual void OnBLEStats(const std::string& deviceId, double advertisingPeriodMs, double connectTimeMeanMs,
                          double connectTimeStdDevMs) = 0;
  // Connection attempts to the device were given up; |errorCounts| counts disconnect reasons.
  virtual void OnConnectionError(const std::string& deviceId, Status status,
                                 const std::map<int, int>& errorCounts) = 0;
  // A queued write or read could not be carried out, or discovery found nothing.
  virtual void OnError(const std::string& deviceId, Status status, unsigned attribute,
                       const std::string& requestId) = 0;
  // The device failed the advertisement security check.
  virtual void OnAdvertisingCheckFail(const std::string& /*deviceId*/) {}
};

class IPeripheralManager {
 public:
  virtual ~IPeripheralManager() = default;

  virtual void AddListener(std::shared_ptr<IPeripheralManagerListener> listener) = 0;
  // NOT_FOUND when |listener| was never added.
  virtual Status DeleteListener(std::shared_ptr<IPeripheralManagerListener> listener) = 0;
  virtual Status Activate(const std::string& deviceId, bool active) = 0;
  // Queues |data| in 20-byte pieces; the first piece starts the message.
  virtual Status WriteVAttribute(const std::string& deviceId, unsigned attribute,
                                 const std::vector<unsigned char>& data, const std::string& requestId) = 0;
  virtual Status ReadVAttribute(const std::string& deviceId, unsigned attribute, const std::string& requestId) = 0;
  // Repeats the device's availability to every listener.
  virtual Status Probe(const std::string& deviceId) = 0;
  // Connects if needed; the outcome arrives as OnProbeConnection.
  virtual Status ProbeConnection(const std::string& deviceId) = 0;
  // Known or not yet seen devices alike: unseen ones get the change on their first advertisement.
  virtual Status ViewingStateChange(const std::string& viewingId, const std::string& deviceId, bool viewing) = 0;
  virtual void ResetAllViewingStates() = 0;
  virtual Status Disconnect(const std::string& deviceId) = 0;
  virtual Status MuteDevice(const std::string& deviceId, int seconds) = 0;
  // The secret a device's advertisements are checked against, its window length and the time
  // since the device was linked. Never logged.
  virtual void SetAdvertisingSecretData(const std::string& deviceId, const std::vector<unsigned char>& secret,
                                        unsigned secretDurationSeconds, unsigned secondsSinceLink) = 0;
  virtual void SetAdvertisingInterval(const std::string& deviceId, unsigned intervalMs) = 0;
  // |output|: the device's discovered attributes carry the newer firmware transfer channels.
  virtual Status SupportsOTAV2(const std::string& deviceId, bool& output) = 0;
  virtual Status ClaimStateChange(const std::string& claimantId, const std::string& deviceId, bool claimed) = 0;
  virtual void ResetAllClaimStates() = 0;
  // Disconnects every connected device, then runs |callback| (at once when none is connected).
  virtual void PrepareForPeripheralMode(std::function<void()> callback) = 0;
};

}  // namespace velto
