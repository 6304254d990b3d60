#include "softhub/CommandAttribute.h"

#include "core/ByteReader.h"
#include "core/Utils.h"

namespace velto {

namespace {

// A length byte followed by that many id bytes, as lower-case hex.
bool ReadId(ByteReader& reader, std::string& out) {
  uint8_t length = 0;
  std::vector<unsigned char> bytes;
  if (!reader.ReadU8(length) || !reader.ReadBytes(length, bytes)) return false;
  out = Utils::Data2Hex(bytes);
  return true;
}

uint8_t ParseListChange(ByteReader& reader, PeripheralListChangeCommand& command) {
  uint8_t added = 0;
  if (!reader.ReadU8(added)) return CommandAttribute::RESULT_MALFORMED;
  command.added = added != 0;
  return ReadId(reader, command.deviceId) ? CommandAttribute::RESULT_OK : CommandAttribute::RESULT_MALFORMED;
}

uint8_t ParseStateChange(ByteReader& reader, StateChangeCommand& command) {
  if (!reader.ReadLE16(command.seconds) || !ReadId(reader, command.accountId) || !ReadId(reader, command.deviceId))
    return CommandAttribute::RESULT_MALFORMED;
  return CommandAttribute::RESULT_OK;
}

template <typename ModeCommand>
uint8_t ParseMode(ByteReader& reader, ModeCommand& command) {
  uint8_t enable = 0;
  if (!reader.ReadU8(enable)) return CommandAttribute::RESULT_MALFORMED;
  command.enable = enable != 0;
  return CommandAttribute::RESULT_OK;
}

// Creates the command and fills it; the command is handed out even when its fields are cut
// short, so the answer can name its code.
template <typename Command, typename Parser>
uint8_t Fill(ByteReader& reader, std::shared_ptr<CommandAttribute>& out, Parser parse) {
  auto command = std::make_shared<Command>();
  out = command;
  return parse(reader, *command);
}

}  // namespace

uint8_t CommandAttributeFactory::Parse(const std::vector<unsigned char>& value, std::shared_ptr<CommandAttribute>& out) {
  out.reset();
  ByteReader reader(value);
  uint8_t code = 0;
  if (!reader.ReadU8(code)) return CommandAttribute::RESULT_MALFORMED;
  // The reader compares every length with the bytes left at full width, so an id length can
  // never wrap around a short value.
  switch (code) {
    case CommandAttribute::PERIPHERAL_LIST_CHANGE:
      return Fill<PeripheralListChangeCommand>(reader, out, ParseListChange);
    case CommandAttribute::DEVICE_VIEW_STATE_CHANGE:
      return Fill<DeviceViewStateChangeCommand>(reader, out, ParseStateChange);
    case CommandAttribute::CLAIM_STATE_CHANGE:
      return Fill<ClaimStateChangeCommand>(reader, out, ParseStateChange);
    case CommandAttribute::PERIPHERAL_MODE:
      return Fill<PeripheralModeCommand>(reader, out, ParseMode<PeripheralModeCommand>);
    case CommandAttribute::WIFI_MODE:
      return Fill<WifiModeCommand>(reader, out, ParseMode<WifiModeCommand>);
    case 1:
    case 2:
    case 3:
    case 4:
    case 10:
    case 12:
      out = std::make_shared<CommandAttribute>(code);
      return CommandAttribute::RESULT_OK;
    default:
      return CommandAttribute::RESULT_NOT_SUPPORTED;
  }
}

}  // namespace velto
