// The BLE daemon's peripheral-role lines as the daemon link hands them to the hub's own
// peripheral role: registration and mode replies, remote centrals, written pieces and
// indication confirmations, in any order and any shape. Input: lines separated by "\n"; four
// control lines drive the hub's side: "!up" / "!down" (the daemon link opens or closes),
// "!send N C" (a message of N bytes on channel C), "!late" (the daemon's answer time runs out).
//
// Oracles: every indication piece carries at most 20 bytes; a writer never has two pieces out
// (a second piece of a direction leaves only after a confirmation line); complete messages
// handed to the processor are exactly as long as their length field says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FormattingLogger.h"
#include "core/Configuration.h"
#include "core/Timer.h"
#include "core/Utils.h"
#include "peripherals/VSPMessage.h"
#include "softhub/LinuxBluetoothPeripheral.h"

namespace {

class CheckingProcessor : public velto::IBluetoothPeripheralListener {
 public:
  velto::Status OnChannelMessage(const std::vector<unsigned char>& message, uint16_t) override {
    if (message.size() < 2 || message.size() != size_t(message[0] | (message[1] << 8)) + 2u) abort();
    return velto::Status::OK;
  }
  void OnRemoteConnectionChange(const std::string&, bool) override {}
  void OnChannelReady(uint16_t) override {}
  void OnAdvertisingChange(bool) override {}
  velto::Status BuildSecureAdvertisingData(const std::vector<unsigned char>&, std::vector<unsigned char>&) override {
    return velto::Status::FAIL;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = (fuzzsupport::InstallFormattingLogger(), true);
  (void)installed;
  // The role's timers wait on it; nothing fires unless the input says time passes.
  static velto::ManualClock clock;
  auto configuration = std::make_shared<velto::Configuration>();
  configuration->SetupDefaults();
  configuration->SetConfigValue(velto::ConfigName::HUB_ID, "0102030405060708");
  // Pieces out and not yet confirmed, per channel.
  int outstanding[2] = {0, 0};
  auto role = velto::LinuxBluetoothPeripheral::CreateWithSender(
      [&](const std::string& line) {
        if (line.compare(0, 4, "pin ") == 0) {
          if (line.size() > 9 + 40) abort();
          const int index = line.compare(4, 4, "fffb") == 0 ? 0 : 1;
          if (++outstanding[index] > 1) abort();
        }
        return true;
      },
      configuration, nullptr);
  role->SetVSPMessageProcessor(std::make_shared<CheckingProcessor>(), nullptr);

  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  velto::Utils::Split(lines, input, "\n");
  for (const auto& line : lines) {
    if (line == "!up") {
      role->WebSocketConnectionChange(true);
    } else if (line == "!down") {
      role->WebSocketConnectionChange(false);
      outstanding[0] = outstanding[1] = 0;
    } else if (line == "!late") {
      clock.Advance(velto::LinuxBluetoothPeripheral::kAnswerTimeoutSeconds);
    } else if (line.compare(0, 6, "!send ") == 0) {
      std::vector<std::string> parts;
      velto::Utils::Split(parts, line, " ");
      if (parts.size() != 3) continue;
      const unsigned length = velto::Utils::Parse<unsigned>(parts[1]) % 300;
      const unsigned channel = velto::Utils::ParseHex<unsigned>(parts[2]) & 0xFFFF;
      auto message = std::make_shared<velto::SetVSPMessage>(1, 0, std::vector<unsigned char>(length, 0x5A));
      (void)role->SendMessage(message, static_cast<uint16_t>(channel));
    } else {
      std::vector<std::string> tokens;
      velto::Utils::Split(tokens, line, " ");
      // A confirmation frees its channel's writer for the next piece.
      if (tokens.size() == 3 && tokens[0] == "pin") {
        const unsigned channel = velto::Utils::ParseHex<unsigned>(tokens[1]) & 0xFFFF;
        if (channel == 0xFFFB) outstanding[0] = 0;
        if (channel == 0xFFFD || channel == 0xFE01) outstanding[1] = 0;
      }
      if (!tokens.empty() && tokens[0] == "pdi" && tokens.size() == 2) outstanding[0] = outstanding[1] = 0;
      (void)role->HandleCommand(tokens);
    }
  }
  return 0;
}
