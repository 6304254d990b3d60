#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Status.h"
#include "peripherals/IPeripheralRoleHandler.h"

// The hub as a Bluetooth peripheral of another device (a remote central): it advertises, offers
// characteristics for three channels (negotiation, encrypted and unencrypted messaging), takes
// VSP messages written to it in pieces and sends VSP messages back as indications in 20-byte
// pieces. This is the transport-independent half: message reassembly and the processor that
// receives complete messages. Main loop thread only.
namespace velto {

class VSPMessage;
class VSPSession;

// Receives what the remote central sends. Not owned by anything in the hub yet: a host sets one
// through SetVSPMessageProcessor. Main loop thread.
class IBluetoothPeripheralListener {
 public:
  virtual ~IBluetoothPeripheralListener() = default;
  // A complete message on 0xFFFC (negotiation), 0xFFFE (encrypted) or 0xFE02 (unencrypted).
  virtual Status OnChannelMessage(const std::vector<unsigned char>& message, uint16_t channel) = 0;
  virtual void OnRemoteConnectionChange(const std::string& address, bool connected) = 0;
  // The remote central subscribed to 0xFFFB, 0xFFFD or 0xFE01.
  virtual void OnChannelReady(uint16_t channel) = 0;
  // Advertising started (true), or the radio left peripheral mode (false).
  virtual void OnAdvertisingChange(bool advertising) = 0;
  // Replaces |plain| advertising data by its secured form while the session is linked.
  virtual Status BuildSecureAdvertisingData(const std::vector<unsigned char>& plain,
                                            std::vector<unsigned char>& secured) = 0;
};

class IBluetoothPeripheral : public IPeripheralRoleHandler {
 public:
  // Channels of the role.
  static constexpr uint16_t kMessagingIn = 0xFFFE;
  static constexpr uint16_t kMessagingOut = 0xFFFD;
  static constexpr uint16_t kNegotiationIn = 0xFFFC;
  static constexpr uint16_t kNegotiationOut = 0xFFFB;
  static constexpr uint16_t kUnencryptedIn = 0xFE02;
  static constexpr uint16_t kUnencryptedOut = 0xFE01;
  // Indication pieces.
  static constexpr size_t kPieceSize = 20;
  // A written piece longer than this is no piece of ours (the daemon's MTU is far below it).
  static constexpr size_t kMaxWrittenPiece = 512;

  // One incoming channel's message while it is being received.
  struct VSPAccumulator {
    uint16_t expectedLength = 0;  // the message's own length field
    std::vector<unsigned char> bytes;
  };
  // One outgoing direction's message while it is being sent.
  struct VSPWriter {
    std::vector<unsigned char> bytes;
    size_t offset = 0;  // of the next piece
    uint16_t channel = 0;
    bool awaitingConfirmation = false;  // a piece is out and not yet confirmed
  };

  ~IBluetoothPeripheral() override = default;

  // The daemon link's role, while the link lives; empty otherwise.
  static std::shared_ptr<IBluetoothPeripheral> Get();

  // |listener| receives complete messages; |session| seals what goes out on 0xFFFD and tells
  // whether the hub's session is linked.
  virtual void SetVSPMessageProcessor(std::shared_ptr<IBluetoothPeripheralListener> listener,
                                      std::shared_ptr<VSPSession> session);
  virtual Status StartAdvertising() = 0;
  virtual Status StopAdvertising() = 0;
  virtual Status SendMessage(std::shared_ptr<VSPMessage> message, uint16_t channel) = 0;
  virtual Status RefreshAdvertisingData(bool flagA, bool force, bool flagC) = 0;
  virtual void Disconnect() = 0;

  // For diagnostics and tests.
  const std::string& RemoteAddress() const { return mRemoteAddress; }
  bool IsReceiving(uint16_t channel) const;
  bool IsSending(uint16_t channel) const;

 protected:
  // One written piece of |channel| (an incoming channel): reassembles and hands complete
  // messages to the processor. A message that grows past its length field is dropped at once.
  void OnChannelDataReceived(uint16_t channel, const std::vector<unsigned char>& piece);
  // Forgets partial messages in both directions (the remote central or the daemon left).
  void DropTransfers();
  bool SessionLinked() const;

  std::shared_ptr<IBluetoothPeripheralListener> mProcessor;
  std::shared_ptr<VSPSession> mSession;
  std::string mRemoteAddress;
  bool mAdvertisingRequested = false;
  bool mFlagA = false;
  bool mFlagC = false;
  std::shared_ptr<VSPAccumulator> mNegotiationAccumulator;
  std::shared_ptr<VSPAccumulator> mMessagingAccumulator;
  std::shared_ptr<VSPWriter> mNegotiationWriter;
  std::shared_ptr<VSPWriter> mMessagingWriter;
  std::shared_ptr<VSPAccumulator> mUnencryptedAccumulator;
};

}  // namespace velto
