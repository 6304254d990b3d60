#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Commands the service sends to the hub as a device by writing its command attribute (65012):
// a small binary record, code byte first. CommandAttributeFactory turns the record into one of
// the classes below; the product carries it out and answers with the code and a result byte.
// Plain values; any thread.
namespace velto {

class CommandAttribute {
 public:
  enum Code : uint8_t {
    PERIPHERAL_LIST_CHANGE = 5,
    DEVICE_VIEW_STATE_CHANGE = 6,
    CLAIM_STATE_CHANGE = 7,
    PERIPHERAL_MODE = 8,
    WIFI_MODE = 9,
  };
  // Result bytes of parsing and running a command.
  enum Result : uint8_t {
    RESULT_OK = 0,
    RESULT_MALFORMED = 253,
    RESULT_NOT_SUPPORTED = 254,
  };

  explicit CommandAttribute(uint8_t code) : mCode(code) {}
  virtual ~CommandAttribute() = default;

  uint8_t GetCommand() const { return mCode; }

 private:
  uint8_t mCode;
};

// 5: a peripheral was added to or removed from the hub's account.
class PeripheralListChangeCommand : public CommandAttribute {
 public:
  PeripheralListChangeCommand() : CommandAttribute(PERIPHERAL_LIST_CHANGE) {}
  bool added = false;
  std::string deviceId;  // lower-case hex of the id bytes
};

// 6 and 7: view or claim |deviceId| for |accountId| during |seconds| (0 ends it at once).
class StateChangeCommand : public CommandAttribute {
 public:
  using CommandAttribute::CommandAttribute;
  uint16_t seconds = 0;
  std::string accountId;  // lower-case hex of the id bytes
  std::string deviceId;
};

class DeviceViewStateChangeCommand : public StateChangeCommand {
 public:
  DeviceViewStateChangeCommand() : StateChangeCommand(DEVICE_VIEW_STATE_CHANGE) {}
};

class ClaimStateChangeCommand : public StateChangeCommand {
 public:
  ClaimStateChangeCommand() : StateChangeCommand(CLAIM_STATE_CHANGE) {}
};

// 8 and 9: switch the local peripheral role / Wi-Fi mode (parsed, not supported by this hub).
class PeripheralModeCommand : public CommandAttribute {
 public:
  PeripheralModeCommand() : CommandAttribute(PERIPHERAL_MODE) {}
  bool enable = false;
};

class WifiModeCommand : public CommandAttribute {
 public:
  WifiModeCommand() : CommandAttribute(WIFI_MODE) {}
  bool enable = false;
};

class CommandAttributeFactory {
 public:
  // Parses the command attribute's value. RESULT_OK with the command; RESULT_NOT_SUPPORTED (no
  // command) for a code outside 1-12, or 11; RESULT_MALFORMED for an empty value
  // (no command) or a value shorter than its code's layout (the command is still returned, so
  // the answer can name its code). Bytes after the fields are ignored.
  static uint8_t Parse(const std::vector<unsigned char>& value, std::shared_ptr<CommandAttribute>& out);
};

}  // namespace velto
