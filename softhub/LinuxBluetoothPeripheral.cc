#include "softhub/LinuxBluetoothPeripheral.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "cloud/WebSocket.h"
#include "core/Configuration.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/DaemonLineTokens.h"
#include "peripherals/IBlueToothAdapter.h"
#include "peripherals/VSPMessage.h"
#include "softhub/VSPSession.h"

namespace velto {

namespace {

constexpr uint32_t kModeStatusOk = 0;
constexpr uint32_t kModeStatusAlready = 0x0E;
constexpr uint32_t kModePeripheral = 2;

// Status bits of the advertising data (the "updates" byte other hubs read).
constexpr uint8_t kStatusFlagA = 0x01;
constexpr uint8_t kStatusNotLinked = 0x02;
constexpr uint8_t kStatusFlagC = 0x04;
constexpr uint8_t kStatusRemoteConnected = 0x08;

using daemonline::Hex4;

// One to eight hex digits and nothing else.
bool ParseHex(const std::string& token, uint32_t& out) {
  return daemonline::ParseHexNumber(token, UINT32_MAX, out);
}

const char* CommandText(LinuxBluetoothPeripheral::Command command) {
  using Command = LinuxBluetoothPeripheral::Command;
  switch (command) {
    case Command::MODE: return "Command::MODE";
    case Command::ADVERTISEMENT: return "Command::ADVERTISEMENT";
    case Command::CHARACTERISTIC: return "Command::CHARACTERISTIC";
    case Command::REMOTE_CONNECTED: return "Command::REMOTE_CONNECTED";
    case Command::REMOTE_DISCONNECTED: return "Command::REMOTE_DISCONNECTED";
    case Command::CHANNEL_SETUP: return "Command::CHANNEL_SETUP";
    case Command::INDICATE: return "Command::INDICATE";
    case Command::WRITE: return "Command::WRITE";
  }
  return "Command::UNKNOWN";
}

bool TokenCount(const std::vector<std::string>& tokens, LinuxBluetoothPeripheral::Command command, size_t low,
                size_t high) {
  if (tokens.size() >= low && tokens.size() <= high) return true;
  LOG_ERROR("LinuxBluetoothPeripheral::HandleCommand(): incorrect number of tokens %d for command %s",
            static_cast<int>(tokens.size()), CommandText(command));
  return false;
}

Status Unreadable(LinuxBluetoothPeripheral::Command command, const std::string& token) {
  LOG_ERROR("LinuxBluetoothPeripheral::HandleCommand(): unreadable token %s for command %s", token.c_str(),
            CommandText(command));
  return Status::INVALID_PARAM;
}

}  // namespace

const std::deque<std::pair<uint16_t, uint8_t>> LinuxBluetoothPeripheral::sPeripheralChannels = {
    {0xFFFE, 0x08}, {0xFFFD, 0x20}, {0xFFFC, 0x08}, {0xFFFB, 0x20}, {0xFE02, 0x08}, {0xFE01, 0x20}, {0x0000, 0x00},
};

const std::map<std::string, LinuxBluetoothPeripheral::Command> LinuxBluetoothPeripheral::sCommands = {
    {"mod", Command::MODE},
    {"pad", Command::ADVERTISEMENT},
    {"pka", Command::CHARACTERISTIC},
    {"pco", Command::REMOTE_CONNECTED},
    {"pdi", Command::REMOTE_DISCONNECTED},
    {"pne", Command::CHANNEL_SETUP},
    {"pin", Command::INDICATE},
    {"pwr", Command::WRITE},
};

std::shared_ptr<LinuxBluetoothPeripheral> LinuxBluetoothPeripheral::Create(std::shared_ptr<WebSocket> socket,
                                                                           std::shared_ptr<Configuration> configuration,
                                                                           event_base* base) {
  LineSender sender = [socket = std::move(socket)](const std::string& line) {
    if (!socket) return false;
    std::string data;
    data.reserve(line.size() + 1);
    data.append(line).push_back('\n');
    return socket->Send(data) > 0;
  };
  return CreateWithSender(std::move(sender), std::move(configuration), base);
}

std::shared_ptr<LinuxBluetoothPeripheral> LinuxBluetoothPeripheral::CreateWithSender(
    LineSender sender, std::shared_ptr<Configuration> configuration, event_base* base) {
  return std::make_shared<LinuxBluetoothPeripheral>(std::move(sender), std::move(configuration), base);
}

LinuxBluetoothPeripheral::LinuxBluetoothPeripheral(LineSender sender, std::shared_ptr<Configuration> configuration,
                                                   event_base* base)
    : mSend(std::move(sender)), mConfiguration(std::move(configuration)), mAnswerTimer(base) {}

void LinuxBluetoothPeripheral::SetListener(std::shared_ptr<IBlueToothAdapterListener> listener) {
  mAdapterListener = std::move(listener);
}

bool LinuxBluetoothPeripheral::SendLine(const std::string& line) { return mSend && mSend(line); }

// ---- registration ---------------------------------------------------------------------------------

void LinuxBluetoothPeripheral::WebSocketConnectionChange(bool connected) {
  mConnected = connected;
  if (!connected) {
    mCharacteristicsRegistered = false;
    mRegistrationIndex = 0;
    mRegistering = false;
    mSwitchingForRegistration = false;
    mAnswerTimer.Cancel();
    // The daemon forgets the remote central with the link.
    mRemoteAddress.clear();
    DropTransfers();
    return;
  }
  if (mCharacteristicsRegistered) return;
  mRegistrationIndex = 0;
  const bool sent = SendLine("mod per");
  mSwitchingForRegistration = sent;
  if (sent) {
    LOG_DEBUG("LinuxBluetoothPeripheral::WebSocketConnectionChange(%s): started switch to peripheral mode for "
              "characteristic setup %d",
              "true", 1);
    ArmAnswerTimer();
  } else {
    LOG_ERROR("LinuxBluetoothPeripheral::WebSocketConnectionChange(%s): error switching into peripheral mode for "
              "characteristic setup %d",
              "true", 0);
  }
}

void LinuxBluetoothPeripheral::SetupCharacteristics() {
  if (mCharacteristicsRegistered) return;
  if (mRegistrationIndex >= sPeripheralChannels.size()) {
    LOG_WARNING("LinuxBluetoothPeripheral::SetupCharacteristics(): setup index %d too big for array %d",
                static_cast<int>(mRegistrationIndex), static_cast<int>(sPeripheralChannels.size()));
    return;
  }
  const auto& entry = sPeripheralChannels[mRegistrationIndex];
  LOG_DEBUG("LinuxBluetoothPeripheral::SetupCharacteristics(): setting up channel %d, flags %d",
            static_cast<int>(entry.first), static_cast<int>(entry.second));
  if (!SendLine("pka " + Hex4(entry.first) + " " + Hex4(entry.second))) {
    LOG_ERROR("LinuxBluetoothPeripheral::SetupCharacteristics(): error setting up channel %d, flags %d, result %d",
              static_cast<int>(entry.first), static_cast<int>(entry.second), -1);
    mRegistering = false;
    mAnswerTimer.Cancel();
    return;
  }
  ArmAnswerTimer();
}

void LinuxBluetoothPeripheral::StartRegistration() {
  mSwitchingForRegistration = false;
  mRegistering = true;
  mRegistrationIndex = 0;
  SetupCharacteristics();
}

void LinuxBluetoothPeripheral::FinishRegistration(bool complete) {
  mRegistering = false;
  mAnswerTimer.Cancel();
  if (complete && mAdvertisingRequested) {
    (void)SetAdvertisingData();
    return;
  }
  // Without its characteristics the role can't serve anyway; the radio must scan again.
  if (!SendLine("mod cen"))
    LOG_ERROR("LinuxBluetoothPeripheral::HandleCommand(): setup of characteristics complete but failed to switch back "
              "into central mode");
}

void LinuxBluetoothPeripheral::ArmAnswerTimer() {
  mAnswerTimer.Arm(kAnswerTimeoutSeconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->HandleAnswerTimerFire();
  });
}

void LinuxBluetoothPeripheral::HandleAnswerTimerFire() {
  if (mSwitchingForRegistration) {
    LOG_ERROR("LinuxBluetoothPeripheral::HandleAnswerTimerFire(): no answer to the switch to peripheral mode in %d "
              "seconds, registration given up",
              static_cast<int>(kAnswerTimeoutSeconds));
    // As after a refused switch: a late answer that the radio was in that mode already starts
    // nothing.
    mSwitchingForRegistration = false;
    return;
  }
  if (!mRegistering || mRegistrationIndex >= sPeripheralChannels.size()) return;
  const auto& entry = sPeripheralChannels[mRegistrationIndex];
  LOG_ERROR("LinuxBluetoothPeripheral::HandleAnswerTimerFire(): no answer for channel %d, flags %d in %d seconds, "
            "registration given up",
            static_cast<int>(entry.first), static_cast<int>(entry.second), static_cast<int>(kAnswerTimeoutSeconds));
  // Retried on the next daemon connection, like a refused entry; the late answer is ignored.
  FinishRegistration(false);
}

// ---- received lines -------------------------------------------------------------------------------

Status LinuxBluetoothPeripheral::HandleCommand(const std::vector<std::string>& tokens) {
  auto command = tokens.empty() ? sCommands.end() : sCommands.find(tokens[0]);
  if (command == sCommands.end()) {
    LOG_ERROR("LinuxBluetoothPeripheral::HandleCommand(): bad command %s", tokens.empty() ? "" : tokens[0].c_str());
    return Status::NOT_FOUND;
  }
  auto self = shared_from_this();
  switch (command->second) {
    case Command::MODE: return HandleMode(tokens);
    case Command::ADVERTISEMENT: return HandleAdvertisement(tokens);
    case Command::CHARACTERISTIC: return HandleCharacteristic(tokens);
    case Command::REMOTE_CONNECTED: return HandleRemoteConnected(tokens);
    case Command::REMOTE_DISCONNECTED: return HandleRemoteDisconnected(tokens);
    case Command::CHANNEL_SETUP: return HandleChannelSetup(tokens);
    case Command::INDICATE: return HandleIndicate(tokens);
    case Command::WRITE: return HandleWrite(tokens);
  }
  return Status::NOT_FOUND;
}

Status LinuxBluetoothPeripheral::HandleMode(const std::vector<std::string>& tokens) {
  if (!TokenCount(tokens, Command::MODE, 2, 3)) return Status::INVALID_PARAM;
  uint32_t status = 0;
  if (!ParseHex(tokens[1], status)) return Unreadable(Command::MODE, tokens[1]);
  if (status == kModeStatusAlready) {
    LOG_DEBUG("LinuxBluetoothPeripheral::HandleCommand(): Command::MODE already in mode");
    // A daemon left in peripheral mode (the hub restarted mid-registration) answers the
    // registration's switch this way: the registration goes on as if the switch had worked.
    if (mSwitchingForRegistration) StartRegistration();
    return Status::OK;
  }
  if (status != kModeStatusOk) {
    LOG_ERROR("LinuxBluetoothPeripheral::HandleCommand(): Command::MODE failure %d", static_cast<int>(status));
    if (mSwitchingForRegistration) mAnswerTimer.Cancel();
    mSwitchingForRegistration = false;
    return Status::OK;
  }
  if (tokens.size() < 3) {
    LOG_ERROR("LinuxBluetoothPeripheral::HandleCommand(): Command::MODE success without a mode");
    return Status::INVALID_PARAM;
  }
  uint32_t mode = 0;
  if (!ParseHex(tokens[2], mode)) return Unreadable(Command::MODE, tokens[2]);
  auto listener = mAdapterListener;
  if (mode == kModePeripheral) {
    LOG_DEBUG("LinuxBluetoothPeripheral::HandleCommand(): Command::MODE success %s", tokens[2].c_str());
    if (mAdvertisingRequested && mCharacteristicsRegistered) (void)SetAdvertisingData();
    if (!mCharacteristicsRegistered && !mRegistering) StartRegistration();
    if (listener) listener->OnPeripheralModeChange(true);
    return Status::OK;
  }
  if (auto processor = mProcessor) processor->OnAdvertisingChange(false);
  if (listener) listener->OnPeripheralModeChange(false);
  return Status::OK;
}

Status LinuxBluetoothPeripheral::HandleCharacteristic(const std::vector<std::string>& tokens) {
  if (!TokenCount(tokens, Command::CHARACTERISTIC, 4, 4)) return Status::INVALID_PARAM;
  uint32_t channel = 0, flags = 0, result = 0;
  if (!ParseHex(tokens[1], channel)) return Unreadable(Command::CHARACTERISTIC, tokens[1]);
  if (!ParseHex(tokens[2], flags)) return Unreadable(Command::CHARACTERISTIC, tokens[2]);
  if (!ParseHex(tokens[3], result)) return Unreadable(Command::CHARACTERISTIC, tokens[3]);
  if (!mRegistering || mCharacteristicsRegistered || mRegistrationIndex >= sPeripheralChannels.size() ||
      sPeripheralChannels[mRegistrationIndex].first != channel ||
      sPeripheralChannels[mRegistrationIndex].second != flags) {
    LOG_WARNING("LinuxBluetoothPeripheral::HandleCommand(): unexpected reply for channel %d, flags %d, ignored",
                static_cast<int>(channel), static_cast<int>(flags));
    return Status::OK;
  }
  if (result != 0) {
    LOG_ERROR("LinuxBluetoothPeripheral::HandleCommand(): error setting channel %d, flags %d, result %d",
              static_cast<int>(channel), static_cast<int>(flags), static_cast<int>(result));
    // Retried on the next daemon connection.
    FinishRegistration(false);
    return Status::OK;
  }
  LOG_DEBUG("LinuxBluetoothPeripheral::HandleCommand(): successfully setup channel %d, flags %d",
            static_cast<int>(channel), static_cast<int>(flags));
  ++mRegistrationIndex;
  if (mRegistrationIndex < sPeripheralChannels.size()) {
    SetupCharacteristics();
    return Status::OK;
  }
  mCharacteristicsRegistered = true;
  FinishRegistration(true);
  return Status::OK;
}

Status LinuxBluetoothPeripheral::HandleAdvertisement(const std::vector<std::string>& tokens) {
  if (!TokenCount(tokens, Command::ADVERTISEMENT, 2, 2)) return Status::INVALID_PARAM;
  uint32_t status = 0;
  if (!ParseHex(tokens[1], status)) return Unreadable(Command::ADVERTISEMENT, tokens[1]);
  if (status != 0) {
    LOG_ERROR("LinuxBluetoothPeripheral::HandleCommand(): error back from setting advertising data %d",
              static_cast<int>(status));
    return Status::OK;
  }
  if (auto processor = mProcessor) processor->OnAdvertisingChange(true);
  return Status::OK;
}

Status LinuxBluetoothPeripheral::HandleRemoteConnected(const std::vector<std::string>& tokens) {
  if (!TokenCount(tokens, Command::REMOTE_CONNECTED, 2, 2)) return Status::INVALID_PARAM;
  LOG_INFO("LinuxBluetoothPeripheral::HandleCommand(): remote address %s connected to us", tokens[1].c_str());
  mRemoteAddress = tokens[1];
  if (auto processor = mProcessor) processor->OnRemoteConnectionChange(mRemoteAddress, true);
  if (mAdvertisingRequested) (void)SetAdvertisingData();
  return Status::OK;
}

Status LinuxBluetoothPeripheral::HandleRemoteDisconnected(const std::vector<std::string>& tokens) {
  if (!TokenCount(tokens, Command::REMOTE_DISCONNECTED, 2, 2)) return Status::INVALID_PARAM;
  LOG_INFO("LinuxBluetoothPeripheral::HandleCommand(): remote address %s disconnected from us", tokens[1].c_str());
  mRemoteAddress.clear();
  DropTransfers();
  if (auto processor = mProcessor) processor->OnRemoteConnectionChange(tokens[1], false);
  if (mAdvertisingRequested) (void)SetAdvertisingData();
  return Status::OK;
}

Status LinuxBluetoothPeripheral::HandleChannelSetup(const std::vector<std::string>& tokens) {
  if (!TokenCount(tokens, Command::CHANNEL_SETUP, 3, 3)) return Status::INVALID_PARAM;
  uint32_t channel = 0, enabled = 0;
  if (!ParseHex(tokens[1], channel)) return Unreadable(Command::CHANNEL_SETUP, tokens[1]);
  if (!ParseHex(tokens[2], enabled)) return Unreadable(Command::CHANNEL_SETUP, tokens[2]);
  if (enabled != 1) return Status::OK;
  const char* linked = SessionLinked() ? "true" : "false";
  switch (channel) {
    case kNegotiationOut:
      LOG_DEBUG("LinuxBluetoothPeripheral::OnNegotiationChannelSetup(%s): linked %s", mRemoteAddress.c_str(), linked);
      break;
    case kMessagingOut:
      LOG_DEBUG("LinuxBluetoothPeripheral::OnMessagingChannelSetup(%s): linked %s", mRemoteAddress.c_str(), linked);
      break;
    case kUnencryptedOut:
      LOG_DEBUG("LinuxBluetoothPeripheral::OnUnencryptedChannelSetup(%s): linked %s", mRemoteAddress.c_str(), linked);
      break;
    default:
      return Status::OK;
  }
  if (auto processor = mProcessor) processor->OnChannelReady(static_cast<uint16_t>(channel));
  return Status::OK;
}

Status LinuxBluetoothPeripheral::HandleIndicate(const std::vector<std::string>& tokens) {
  if (!TokenCount(tokens, Command::INDICATE, 3, 3)) return Status::INVALID_PARAM;
  uint32_t channel = 0;
  if (!ParseHex(tokens[1], channel)) return Unreadable(Command::INDICATE, tokens[1]);
  LOG_VERBOSE("LinuxBluetoothPeripheral::HandleCommand(): indicate received for channel %d", static_cast<int>(channel));
  // The confirmation frees only the writer of its own channel: the other may still wait for its
  // own piece's confirmation.
  for (auto* writer : {&mNegotiationWriter, &mMessagingWriter})
    if (*writer && (*writer)->channel == channel) (*writer)->awaitingConfirmation = false;
  SendData();
  return Status::OK;
}

Status LinuxBluetoothPeripheral::HandleWrite(const std::vector<std::string>& tokens) {
  if (!TokenCount(tokens, Command::WRITE, 3, 3)) return Status::INVALID_PARAM;
  uint32_t channel = 0;
  if (!ParseHex(tokens[1], channel)) return Unreadable(Command::WRITE, tokens[1]);
  if (channel != kNegotiationIn && channel != kMessagingIn && channel != kUnencryptedIn) return Status::OK;
  const std::string& hex = tokens[2];
  std::vector<unsigned char> piece;
  if (hex.size() > 2 * kMaxWrittenPiece || hex.size() % 2 != 0 || Utils::Hex2Data(hex, piece) < 0) {
    LOG_ERROR("LinuxBluetoothPeripheral::HandleCommand(): bad piece of %d hex digits for channel %d, message dropped",
              static_cast<int>(hex.size()), static_cast<int>(channel));
    // The message this piece belonged to can't complete correctly any more.
    if (channel == kNegotiationIn) mNegotiationAccumulator.reset();
    if (channel == kMessagingIn) mMessagingAccumulator.reset();
    if (channel == kUnencryptedIn) mUnencryptedAccumulator.reset();
    return Status::INVALID_PARAM;
  }
  OnChannelDataReceived(static_cast<uint16_t>(channel), piece);
  return Status::OK;
}

// ---- advertising ----------------------------------------------------------------------------------

std::vector<unsigned char> LinuxBluetoothPeripheral::BuildAdvertisingData() const {
  uint8_t status = 0;
  if (mFlagA) status |= kStatusFlagA;
  if (!SessionLinked()) status |= kStatusNotLinked;
  if (mFlagC) status |= kStatusFlagC;
  if (!mRemoteAddress.empty()) status |= kStatusRemoteConnected;
  std::vector<unsigned char> data{0xD2, 0x02, status};
  std::vector<unsigned char> id;
  const std::string hubId = mConfiguration ? mConfiguration->GetConfigValueAsString(ConfigName::HUB_ID, "") : "";
  if (hubId.size() % 2 == 0 && Utils::Hex2Data(hubId, id) >= 0) data.insert(data.end(), id.begin(), id.end());
  data.push_back(0x01);
  return data;
}

Status LinuxBluetoothPeripheral::SetAdvertisingData() {
  std::vector<unsigned char> data = BuildAdvertisingData();
  if (SessionLinked() && mProcessor) {
    std::vector<unsigned char> secured;
    const Status status = mProcessor->BuildSecureAdvertisingData(data, secured);
    if (status == Status::OK)
      data = std::move(secured);
    else
      LOG_ERROR("LinuxBluetoothPeripheral::SetAdvertisingData(): error constructing secure advertising data status=%s",
                StatusToString(status));
  }
  if (!SendLine("pad 06 03C0 " + Utils::Data2Hex(data))) {
    LOG_ERROR("LinuxBluetoothPeripheral::SetAdvertisingData(): error sending advertising data %d", -1);
    return Status::FAIL;
  }
  return Status::OK;
}

Status LinuxBluetoothPeripheral::StartAdvertising() {
  LOG_VERBOSE("LinuxBluetoothPeripheral::StartAdvertising()");
  if (mAdvertisingRequested) return Status::OK;
  mAdvertisingRequested = true;
  if (!mConnected) {
    LOG_WARNING("LinuxBluetoothPeripheral::StartAdvertising(): unable to start advertising due to no connection to "
                "ostrel!!!");
    return Status::OK;
  }
  return SendLine("mod per") ? Status::OK : Status::FAIL;
}

Status LinuxBluetoothPeripheral::StopAdvertising() {
  LOG_VERBOSE("LinuxBluetoothPeripheral::StopAdvertising()");
  if (!mAdvertisingRequested) return Status::OK;
  mAdvertisingRequested = false;
  if (!mConnected) {
    LOG_WARNING("LinuxBluetoothPeripheral::StopAdvertising(): unable to stop advertising due to no connection to "
                "ostrel!!!");
    return Status::OK;
  }
  return SendLine("mod cen") ? Status::OK : Status::FAIL;
}

Status LinuxBluetoothPeripheral::RefreshAdvertisingData(bool flagA, bool force, bool flagC) {
  if (flagA == mFlagA && flagC == mFlagC && !force) return Status::OK;
  mFlagA = flagA;
  mFlagC = flagC;
  return SetAdvertisingData();
}

void LinuxBluetoothPeripheral::Disconnect() {
  LOG_INFO("LinuxBluetoothPeripheral::Disconnect(): %s", mRemoteAddress.c_str());
  if (!mRemoteAddress.empty()) (void)SendLine("pdi");
}

// ---- sending --------------------------------------------------------------------------------------

Status LinuxBluetoothPeripheral::SendMessage(std::shared_ptr<VSPMessage> message, uint16_t channel) {
  if (!mConnected) {
    LOG_WARNING("LinuxBluetoothPeripheral::SendMessage(): unable to send vsp message due to no connection to ostrel!!!");
    return Status::NOT_ALLOWED;
  }
  if (!message) return Status::INVALID_PARAM;
  auto& writer = channel == kNegotiationOut ? mNegotiationWriter : mMessagingWriter;
  if (writer) return Status::BUSY;
  std::vector<unsigned char> bytes;
  if (channel == kMessagingOut) {
    if (!mSession) return Status::NOT_ALLOWED;
    const Status status = mSession->PrepareOutboundData(message, bytes);
    if (status != Status::OK) {
      LOG_ERROR("LinuxBluetoothPeripheral::SendMessage(): unable to prepare output data status=%s",
                StatusToString(status));
      return status;
    }
  } else {
    const Status status = message->Serialize(bytes);
    if (status != Status::OK) return status;
  }
  writer = std::make_shared<VSPWriter>();
  writer->bytes = std::move(bytes);
  writer->channel = channel == kNegotiationOut ? kNegotiationOut : channel == kMessagingOut ? kMessagingOut
                                                                                             : kUnencryptedOut;
  SendData();
  return Status::OK;
}

void LinuxBluetoothPeripheral::SendData() {
  if (mNegotiationWriter) SendPiece(*mNegotiationWriter, "negotiation");
  if (mNegotiationWriter && mNegotiationWriter->offset >= mNegotiationWriter->bytes.size() &&
      !mNegotiationWriter->awaitingConfirmation)
    mNegotiationWriter.reset();
  if (mMessagingWriter) SendPiece(*mMessagingWriter, "messaging");
  if (mMessagingWriter && mMessagingWriter->offset >= mMessagingWriter->bytes.size() &&
      !mMessagingWriter->awaitingConfirmation)
    mMessagingWriter.reset();
}

void LinuxBluetoothPeripheral::SendPiece(VSPWriter& writer, const char* kind) {
  if (writer.awaitingConfirmation || writer.offset >= writer.bytes.size()) return;
  const size_t length = std::min(kPieceSize, writer.bytes.size() - writer.offset);
  const std::string hex = Utils::Data2Hex(writer.bytes.data() + writer.offset, static_cast<int>(length));
  writer.offset += kPieceSize;
  LOG_VERBOSE("LinuxBluetoothPeripheral::SendData(%s): %s packet length = %d", mRemoteAddress.c_str(), kind,
              static_cast<int>(length));
  if (!SendLine("pin " + Hex4(writer.channel) + " " + hex)) {
    // The rest can't follow a lost piece: the message is given up (the writer is freed below).
    if (kind[0] == 'n')
      LOG_ERROR("LinuxBluetoothPeripheral::SendData(%s): error sending negotation data, res = %d",
                mRemoteAddress.c_str(), -1);
    else
      LOG_ERROR("LinuxBluetoothPeripheral::SendData(%s): error sending messaging data, res = %d",
                mRemoteAddress.c_str(), -1);
    writer.offset = writer.bytes.size();
    return;
  }
  writer.awaitingConfirmation = true;
}

}  // namespace velto
