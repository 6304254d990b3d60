#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Timer.h"
#include "softhub/IBluetoothPeripheral.h"

// The hub's Bluetooth peripheral role on the local BLE daemon: it shares the daemon link's
// socket and speaks the daemon's peripheral-role lines ("mod", "pka", "pad", "pin", "pdi" out;
// "mod", "pad", "pka", "pco", "pdi", "pne", "pin", "pwr" in). On every daemon connection it
// switches the radio to peripheral mode, registers its characteristics one by one and switches
// back to central mode (or starts advertising when that was asked for). Each step of the
// registration waits at most kAnswerTimeoutSeconds for the daemon's answer; a step left
// unanswered ends the registration as a refusal does.
//
// Main loop thread only: the daemon link hands it its lines and link changes.
namespace velto {

class Configuration;
class IBlueToothAdapterListener;
class WebSocket;

class LinuxBluetoothPeripheral : public IBluetoothPeripheral,
                                 public std::enable_shared_from_this<LinuxBluetoothPeripheral> {
 public:
  enum class Command : int {
    MODE = 1000,
    ADVERTISEMENT = 1001,
    CHARACTERISTIC = 1002,
    REMOTE_CONNECTED = 1003,
    REMOTE_DISCONNECTED = 1004,
    CHANNEL_SETUP = 1005,
    INDICATE = 1006,
    WRITE = 1007,
  };

  // Registered in this order on every daemon connection: channel, property flags.
  static const std::deque<std::pair<uint16_t, uint8_t>> sPeripheralChannels;
  static const std::map<std::string, Command> sCommands;
  // The local daemon answers a registration step at once; silence this long means it never will.
  static constexpr uint32_t kAnswerTimeoutSeconds = 10;

  // |socket| is the daemon link's; it outlives the role (the link owns both). |base| is the main
  // loop's, for the answer timer; not owned, it outlives the role.
  static std::shared_ptr<LinuxBluetoothPeripheral> Create(std::shared_ptr<WebSocket> socket,
                                                          std::shared_ptr<Configuration> configuration,
                                                          event_base* base);
  // Sends one line (without its "\n"); false when it could not be sent. For tools without a
  // daemon socket (tests, fuzzing; a null |base| needs a ManualClock).
  using LineSender = std::function<bool(const std::string& line)>;
  static std::shared_ptr<LinuxBluetoothPeripheral> CreateWithSender(LineSender sender,
                                                                    std::shared_ptr<Configuration> configuration,
                                                                    event_base* base);
  LinuxBluetoothPeripheral(LineSender sender, std::shared_ptr<Configuration> configuration, event_base* base);

  // IPeripheralRoleHandler
  void SetListener(std::shared_ptr<IBlueToothAdapterListener> listener) override;
  void WebSocketConnectionChange(bool connected) override;
  Status HandleCommand(const std::vector<std::string>& tokens) override;

  // IBluetoothPeripheral
  Status StartAdvertising() override;
  Status StopAdvertising() override;
  Status SendMessage(std::shared_ptr<VSPMessage> message, uint16_t channel) override;
  Status RefreshAdvertisingData(bool flagA, bool force, bool flagC) override;
  void Disconnect() override;

  // The advertising data as it would be sent now, before securing.
  std::vector<unsigned char> BuildAdvertisingData() const;

  // For diagnostics and tests.
  bool IsConnectedToDaemon() const { return mConnected; }
  bool CharacteristicsRegistered() const { return mCharacteristicsRegistered; }
  uint8_t RegistrationIndex() const { return mRegistrationIndex; }

 private:
  bool SendLine(const std::string& line);
  void SetupCharacteristics();
  Status SetAdvertisingData();
  // Sends the next piece of each writer that is not waiting for a confirmation; drops a writer
  // whose last piece was confirmed.
  void SendData();
  void SendPiece(VSPWriter& writer, const char* kind);

  Status HandleMode(const std::vector<std::string>& tokens);
  Status HandleAdvertisement(const std::vector<std::string>& tokens);
  Status HandleCharacteristic(const std::vector<std::string>& tokens);
  Status HandleRemoteConnected(const std::vector<std::string>& tokens);
  Status HandleRemoteDisconnected(const std::vector<std::string>& tokens);
  Status HandleChannelSetup(const std::vector<std::string>& tokens);
  Status HandleIndicate(const std::vector<std::string>& tokens);
  Status HandleWrite(const std::vector<std::string>& tokens);
  void StartRegistration();
  // Registration ended (complete or failed): back to central mode unless advertising is wanted.
  void FinishRegistration(bool complete);
  // A registration step went out: its answer is awaited from now on.
  void ArmAnswerTimer();
  void HandleAnswerTimerFire();

  LineSender mSend;
  std::shared_ptr<Configuration> mConfiguration;
  std::shared_ptr<IBlueToothAdapterListener> mAdapterListener;
  bool mConnected = false;
  bool mCharacteristicsRegistered = false;
  uint8_t mRegistrationIndex = 0;
  // The registration's switch to peripheral mode is out, its reply not yet in.
  bool mSwitchingForRegistration = false;
  // A registration runs: a "pka" is out or about to go.
  bool mRegistering = false;
  // Pending while the registration's switch or one of its "pka" lines waits for its answer.
  Timer mAnswerTimer;
};

}  // namespace velto
