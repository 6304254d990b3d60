#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/Status.h"
#include "softhub/EcP256.h"

// The soft hub's end-to-end encrypted channel to the cloud service. Every VSP message the hub
// exchanges with the service as a device travels in a frame:
//
//   length L (2, LE, bytes after the field = ciphertext + 10) | first counter (2, LE) |
//   second counter (2, LE) | AES-128-GCM ciphertext (L - 10) | 6-byte tag
//
// Frames from the hub carry (last inbound counter, new outbound counter); frames from the service
// carry the service's counter first, which is checked against replay. The per-frame IV is the
// 96-bit big-endian IV base plus the 32-bit little-endian value of frame bytes 2-5.
//
// VSPSession holds the key, IV base and counters and does the framing; VSPSessionSoftHub adds the
// key agreement with the service (ECDH on P-256, both sides sign) and keeps the session state in
// the association store's "session.info", so a restarted hub talks on without a new negotiation.
//
// What survives a power cut: the stored record's outbound counter is a mark reserved ahead of the
// counter in use. Before a counter past the mark goes out, a record with a mark some way further
// (kOutboundReservation, more in a burst) is made durable; a restored session continues from the
// mark. So the common frame writes nothing, and a cut can only skip counter values, never reuse
// an IV. The inbound counter is made durable before a frame that may change state is handed on,
// so a frame replayed after a restart is refused.
//
// Main loop thread only; not locked.
namespace velto {

class SoftHubSetup;
class VSPMessage;

class VSPSession {
 public:
  static constexpr size_t kFrameHeaderSize = 6;   // length, first counter, second counter
  static constexpr size_t kFrameOverhead = 12;    // header + tag
  static constexpr size_t kSessionInfoSize = 32;  // key (16), IV base (12), inbound (2), outbound (2)
  // How many outbound counter values one durable record write covers: kOutboundReservation, and
  // twice the last step (up to kMaxOutboundReservation) while reservations come less than
  // kReservationBurstMillis apart. A quiet session so skips few counter values at a restart, a
  // busy one pays the sync rarely.
  static constexpr uint16_t kOutboundReservation = 64;
  static constexpr uint16_t kMaxOutboundReservation = 8192;
  static constexpr int64_t kReservationBurstMillis = 1000;
  // A key that still needs replacing asks again after this long.
  static constexpr int64_t kRenegotiationRetryMillis = 60000;

  // Receives an error code the service sent during negotiation; its result is returned to the
  // caller of OnNewNegotiationData.
  using ErrorHandler = std::function<Status(int16_t code)>;
  // Receives the outcome of a negotiation step: OK with the reply to send, or an error status
  // (reply empty).
  using ReplyCallback = std::function<void(Status, std::shared_ptr<VSPMessage>)>;
  // Asked to start a new negotiation with the service (the outbound counter is used up under
  // the current key, or the service's counter came back to 0 a second time); once per key, and
  // again only after kRenegotiationRetryMillis without a new key.
  using RenegotiationHandler = std::function<void()>;

  virtual ~VSPSession();
  VSPSession(const VSPSession&) = delete;
  VSPSession& operator=(const VSPSession&) = delete;

  // One negotiation message from the service; replies go through |callback| (possibly later).
  // A non-OK result means the message was rejected and no reply follows.
  [[nodiscard]] virtual Status OnNewNegotiationData(std::shared_ptr<VSPMessage> message, ReplyCallback callback) = 0;

  // Checks, decrypts and parses one frame from the service. Refuses (NOT_CONNECTED) before a key
  // is established; CRYPTO_REPLAY_ERROR for a counter not above the last one, and for a second
  // counter 0 under one key (the service restarting its count is accepted once; a restored
  // session counts as having seen it, and a new negotiation is asked for); INVALID_PARAM for a
  // malformed frame or an IV rollover; FAIL for a wrong tag or a plaintext that is no VSP
  // message; FILE_IO_ERROR when the counter of a frame other than a read could not be made
  // durable (the frame is then not handed on and its counter not taken). The inbound counter
  // moves only once the tag has verified.
  [[nodiscard]] Status OnNewMessagingData(const std::vector<unsigned char>& frame, std::shared_ptr<VSPMessage>& message);

  // Serializes and encrypts |message| and appends the frame to |out|. Refuses (NOT_CONNECTED)
  // before a key is established; refuses (CRYPTO_ERROR) when the outbound counter would wrap
  // under the current key, and asks for a new negotiation through the renegotiation handler;
  // FILE_IO_ERROR when the frame's counter is past the durable mark and a new mark could not be
  // stored (nothing is framed and the counter does not move).
  [[nodiscard]] virtual Status PrepareOutboundData(std::shared_ptr<VSPMessage> message, std::vector<unsigned char>& out);

  // Takes over a saved 32-byte session record (key, IV base, last inbound counter, outbound
  // mark); the outbound counter continues from the mark. INVALID_PARAM for any other size
  // (nothing changes).
  [[nodiscard]] Status RestoreSessionInfo(const std::vector<unsigned char>& info);
  // The 32-byte record of the current state, with the outbound mark (a secret: never log it).
  std::vector<unsigned char> GetSessionInfo() const;

  // True once a negotiation or a restored record has set a key.
  bool HasKey() const { return mHasKey; }
  bool IsLinked() const { return mLinked; }
  void SetLinked(bool linked) { mLinked = linked; }
  uint16_t GetLastInboundCounter() const { return mLastInboundCounter; }
  uint16_t GetOutboundCounter() const { return mOutboundCounter; }
  // The highest outbound counter the stored record covers.
  uint16_t GetOutboundMark() const { return static_cast<uint16_t>(mOutboundCounter + mReservedAhead); }

  void SetRenegotiationHandler(RenegotiationHandler handler) { mRenegotiationHandler = std::move(handler); }

  // The per-frame IV: |ivBase| (12 bytes, big-endian) plus the 32-bit little-endian |counters|
  // (frame bytes 2-5). False on a carry out of the top byte.
  static bool AddToIv(const unsigned char* ivBase, const unsigned char* counters, unsigned char* iv);

 protected:
  explicit VSPSession(ErrorHandler errorHandler);

  // Installs a key and IV base agreed in a negotiation (the counters keep running) and stores the
  // record. When it cannot be stored the old key stays and the store's status is returned.
  [[nodiscard]] Status InstallKey(const unsigned char* key, const unsigned char* ivBase);

  // Makes |record| (GetSessionInfo()) durable. A session without a store keeps its state in
  // memory only: OK.
  [[nodiscard]] virtual Status StoreRecord(const std::vector<unsigned char>& record);

  bool mLinked = false;
  unsigned char mSessionKey[16] = {};
  unsigned char mIvBase[12] = {};
  uint16_t mLastInboundCounter = 0;
  uint16_t mOutboundCounter = 0;
  ErrorHandler mErrorHandler;

 private:
  // The session key in the form the cipher takes.
  std::vector<unsigned char> Key() const;
  // Makes sure the stored mark covers the next outbound counter; FILE_IO_ERROR when it cannot.
  [[nodiscard]] Status ReserveOutbound(uint32_t room);
  [[nodiscard]] Status StoreCurrentRecord();
  void AskForRenegotiation();

  bool mHasKey = false;
  // A negotiation installed the key and no frame has gone out under it yet: the one case in which
  // the outbound counter may pass from 0xffff to 0, since those values were never used with it.
  bool mKeyUnused = false;
  // Counter values after mOutboundCounter that the stored record already covers.
  uint32_t mReservedAhead = 0;
  // The step of the last reservation and when it was made (steady clock; -1: none yet).
  uint32_t mReservationStep = 0;
  int64_t mLastReservationMillis = -1;
  // The service's counter 0 was taken under this key (its one restart of its count).
  bool mInboundZeroSeen = false;
  // When the current key last asked for a new negotiation (steady clock; -1: not yet).
  int64_t mRenegotiationAskedMillis = -1;
  RenegotiationHandler mRenegotiationHandler;
};

// The secure session of the soft hub with its key agreement. Negotiation with the service:
//   21 (service): peripheral id (16) | service ephemeral key (64) | server-key signature (64)
//   22 (hub):     peripheral id (16) | own ephemeral key (64) | long-term-key signature over
//                 id, own key and service key (64)
//   23 (service): server-key signature over own key | service key
//   24 (hub):     messaging available (empty)
//    1 (service): error code (2)
// Key and IV base come from the ECDH secret (bytes 0-15 and 20-31).
class VSPSessionSoftHub : public VSPSession {
 public:
  // |setup| supplies the long-term key pair, the server key and the device id, and stores the
  // session record; it must have been loaded. Shared with the product. Without a setup (tests)
  // the state is kept in memory only.
  VSPSessionSoftHub(std::shared_ptr<SoftHubSetup> setup, ErrorHandler errorHandler);
  ~VSPSessionSoftHub() override;

  // A type-21 message only stages the key it agrees: the session goes on under the current key
  // until the type-23 confirmation over that exchange verifies, and only then is the new key
  // installed and stored. A replayed type 21 therefore changes nothing.
  [[nodiscard]] Status OnNewNegotiationData(std::shared_ptr<VSPMessage> message, ReplyCallback callback) override;

  // Makes the 32-byte record of the current state durable in the setup ("session.info").
  [[nodiscard]] Status SaveSessionInfo();

  // A type-21 exchange is waiting for its confirmation.
  bool HasStagedKey() const { return mStaged; }

 protected:
  [[nodiscard]] Status StoreRecord(const std::vector<unsigned char>& record) override;

 private:
  [[nodiscard]] Status HandleLinkingSessionData(const VSPMessage& message, const ReplyCallback& callback);
  [[nodiscard]] Status HandleLinkingConfirmation(const VSPMessage& message, const ReplyCallback& callback);
  void DropStagedKey();

  std::shared_ptr<SoftHubSetup> mSetup;
  EcP256::KeyPtr mEphemeralKey;
  // Own ephemeral public key (64) followed by the service's (64) of the staged exchange.
  std::vector<unsigned char> mKeyBlock;
  // Key and IV base of the staged exchange.
  bool mStaged = false;
  unsigned char mStagedKey[16] = {};
  unsigned char mStagedIvBase[12] = {};
};

}  // namespace velto
