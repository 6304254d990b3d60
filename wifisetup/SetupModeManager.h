#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peripherals/IPeripheralManager.h"

struct event_base;

// Detects devices in setup mode. A device says so in its advertisement (updates bit 0x04, with
// bit 0x08 clear while no central holds it); the manager then asks it once for its setup data
// with a setup-mode request written to the device's unencrypted write channel, and when the
// device answers with its association id and profile version it tells the host. A device is
// forgotten when it leaves setup mode, becomes unavailable, answers that it is done (flags bit
// 0x04), or fails before answering; its next setup-mode advertisement starts over, so the host
// can be told again.
//
// Main loop thread only. Added to the peripheral manager's listeners by the run loop, which
// keeps it for the length of the run; it holds the peripheral manager, which holds it back as a
// listener until it is deleted from the list.
namespace velto {

class Configuration;
class SetupModeMessage;

class SetupModeManager : public IPeripheralManagerListener {
 public:
  // The host's notification: device id, association id (lower-case hex), profile version.
  using DetectedCallback =
      std::function<void(const std::string& deviceId, const std::string& associationId, unsigned long long version)>;

  // Channels of the exchange: the request goes out on 0xFE02, the answer comes on 0xFE01.
  static constexpr unsigned kRequestAttribute = 65026;
  static constexpr unsigned kAnswerAttribute = 65025;
  // Advertisement updates bits.
  static constexpr int kSetupModeBit = 0x04;
  static constexpr int kCentralConnectedBit = 0x08;
  // Answer flags bit: the device has left setup mode.
  static constexpr int kDoneFlag = 0x04;

  // |base| and |configuration| are those of the run; nothing here reads a setting or arms a
  // timer yet, so neither is kept.
  SetupModeManager(event_base* base, std::shared_ptr<Configuration> configuration,
                   std::shared_ptr<IPeripheralManager> peripheralManager, DetectedCallback detected);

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

  // Tests and diagnostics: whether |deviceId| is tracked, and whether it has answered.
  bool IsTracked(const std::string& deviceId) const { return mDevices.count(deviceId) != 0; }
  bool HasAnswered(const std::string& deviceId) const;

 private:
  // A tracked device that has not answered yet is dropped on any failure.
  bool AwaitingAnswer(const std::string& deviceId) const;

  std::shared_ptr<IPeripheralManager> mPeripheralManager;
  DetectedCallback mDetected;
  // The request sent, replaced by the answer once one arrives.
  std::map<std::string, std::shared_ptr<SetupModeMessage>> mDevices;
};

}  // namespace velto
