#include "softhub/IBluetoothPeripheral.h"

#include <memory>
#include <utility>

#include "core/Logger.h"
#include "peripherals/LinuxBluetoothAdapter.h"
#include "softhub/VSPSession.h"

namespace velto {

std::shared_ptr<IBluetoothPeripheral> IBluetoothPeripheral::Get() {
  auto adapter = LinuxBluetoothAdapter::Instance();
  if (!adapter) return nullptr;
  return std::dynamic_pointer_cast<IBluetoothPeripheral>(adapter->GetPeripheralRoleHandler());
}

void IBluetoothPeripheral::SetVSPMessageProcessor(std::shared_ptr<IBluetoothPeripheralListener> listener,
                                                  std::shared_ptr<VSPSession> session) {
  mProcessor = std::move(listener);
  mSession = std::move(session);
}

bool IBluetoothPeripheral::SessionLinked() const { return mSession && mSession->IsLinked(); }

bool IBluetoothPeripheral::IsReceiving(uint16_t channel) const {
  switch (channel) {
    case kNegotiationIn:
      return mNegotiationAccumulator != nullptr;
    case kMessagingIn:
      return mMessagingAccumulator != nullptr;
    case kUnencryptedIn:
      return mUnencryptedAccumulator != nullptr;
    default:
      return false;
  }
}

bool IBluetoothPeripheral::IsSending(uint16_t channel) const {
  const auto& writer = channel == kNegotiationOut ? mNegotiationWriter : mMessagingWriter;
  return writer && writer->channel == channel;
}

void IBluetoothPeripheral::DropTransfers() {
  mNegotiationAccumulator.reset();
  mMessagingAccumulator.reset();
  mUnencryptedAccumulator.reset();
  mNegotiationWriter.reset();
  mMessagingWriter.reset();
}

void IBluetoothPeripheral::OnChannelDataReceived(uint16_t channel, const std::vector<unsigned char>& piece) {
  const char* name = nullptr;
  std::shared_ptr<VSPAccumulator>* slot = nullptr;
  switch (channel) {
    case kNegotiationIn:
      name = "OnNegotiationChannelDataReceived";
      slot = &mNegotiationAccumulator;
      break;
    case kMessagingIn:
      name = "OnMessagingChannelDataReceived";
      slot = &mMessagingAccumulator;
      break;
    case kUnencryptedIn:
      name = "OnUnencryptedMessagingChannelDataReceived";
      slot = &mUnencryptedAccumulator;
      break;
    default:
      return;
  }
  auto& accumulator = *slot;
  if (!accumulator) {
    if (piece.size() < 2) {
      LOG_ERROR("IBluetoothPeripheral::%s(%s): first piece of %d bytes has no length", name, mRemoteAddress.c_str(),
                static_cast<int>(piece.size()));
      return;
    }
    accumulator = std::make_shared<VSPAccumulator>();
    accumulator->expectedLength = static_cast<uint16_t>(piece[0] | (piece[1] << 8));
    accumulator->bytes.reserve(size_t{accumulator->expectedLength} + 2);
  }
  const size_t total = size_t{accumulator->expectedLength} + 2;
  // The length field bounds the message: a piece past it means the two ends lost step, and
  // nothing later can complete this message.
  if (piece.size() > total - accumulator->bytes.size()) {
    LOG_ERROR("IBluetoothPeripheral::%s(%s): message grew past its length %d, dropped", name, mRemoteAddress.c_str(),
              static_cast<int>(accumulator->expectedLength));
    accumulator.reset();
    return;
  }
  accumulator->bytes.insert(accumulator->bytes.end(), piece.begin(), piece.end());
  if (accumulator->bytes.size() != total) return;

  const std::vector<unsigned char> message = std::move(accumulator->bytes);
  accumulator.reset();
  LOG_VERBOSE("IBluetoothPeripheral::%s(%s): got complete message of len = %d", name, mRemoteAddress.c_str(),
              static_cast<int>(message.size()));
  auto processor = mProcessor;
  if (!processor) {
    LOG_ERROR("IBluetoothPeripheral::%s(): have complete VSP message but no message processor!!!", name);
    return;
  }
  const Status status = processor->OnChannelMessage(message, channel);
  if (status != Status::OK)
    LOG_ERROR("IBluetoothPeripheral::%s(): error processing message status=%s", name, StatusToString(status));
}

}  // namespace velto
