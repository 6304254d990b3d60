#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cloud/ISynod.h"
#include "cloud/SendGatherer.h"
#include "cloud/SynodDelegate.h"
#include "cloud/SynodLineBuffer.h"
#include "cloud/WebSocket.h"
#include "core/Json.h"
#include "core/Timer.h"

struct event_base;

// Client of the cloud stream service: one transport (TLS + zlib) carrying "\n"-ended JSON lines.
// It frames and parses the lines, answers and sends heartbeats, reconnects when the server's
// heartbeats stop, and hands every incoming message to its SynodDelegate (the hub session).
// Log-in and linking are left to the IAuthenticator, whose messages it only carries.
//
// Outgoing lines are sent at once when the link is idle. Lines written after a send in the same
// loop turn, or while the connection still holds unsent bytes, are gathered (SendGatherer) and
// leave together at the end of the turn or when the connection drains: one deflate flush and one
// TLS record for a burst instead of one per line.
//
// Main loop thread only. Own through a shared_ptr (Create); the transport holds it as its
// delegate until Close().
namespace velto {

class Account;
class Configuration;
class IAuthenticator;

class Synod : public ISynod, public IWebSocketDelegate, public std::enable_shared_from_this<Synod> {
 public:
  // Heartbeat period assumed until the server's hello names one; also guards the wait for
  // hello itself, so a server that never greets causes a reconnect.
  static constexpr int kDefaultHeartbeatSeconds = 60;
  // Gathered outgoing bytes that are sent at once instead of waiting for the end of the turn
  // (or for the connection to drain).
  static constexpr size_t kMaxGatheredBytes = 16 * 1024;

  // |base| is the main loop and must outlive the client. Nothing connects until Open().
  static std::shared_ptr<Synod> Create(event_base* base, std::shared_ptr<Configuration> configuration,
                                       std::shared_ptr<IAuthenticator> authenticator);
  Synod(event_base* base, std::shared_ptr<Configuration> configuration,
        std::shared_ptr<IAuthenticator> authenticator);
  ~Synod() override;
  Synod(const Synod&) = delete;
  Synod& operator=(const Synod&) = delete;

  // |delegate| is not owned; clear it (nullptr) before it dies.
  void SetDelegate(SynodDelegate* delegate) override { mDelegate = delegate; }
  // The hub type (0 consumer, 1 enterprise): an enterprise hub ignores hello's buffer size.
  void SetHubType(int hubType) override { mHubType = hubType; }

  // Creates a new transport for the account and opens it (closing a previous one first).
  int Open() override;
  // Closes and drops the transport; the delegate sees the own session leave.
  int Close() override;

  // Sends one JSON object as a line; consumes |message|. The transport's result (a positive
  // count when it was handed on or gathered), -1 without an open connection.
  int Send(JsonPtr message) override;
  int SendLine(const std::string& line) override;
  // {"bye": {}}
  int Bye() override;
  // {"reauth": {"accessToken": token of the account}}
  int Reauth() override;
  void SendHeartbeat();

  std::shared_ptr<Account> GetAccount() const override;
  void UpdateAccount(std::shared_ptr<Account> account) override;

  // IWebSocketDelegate
  int OnRead(std::shared_ptr<WebSocket> socket) override;
  void OnOpen(std::shared_ptr<WebSocket> socket) override;
  void OnClose(std::shared_ptr<WebSocket> socket) override;

  // Inspection for tests and diagnostics.
  int GetSessionId() const override { return mSessionId; }
  int GetHeartbeatPeriod() const { return mHeartbeatPeriod; }
  unsigned GetMissedHeartbeats() const { return mMissedHeartbeats; }
  size_t GetBufferSize() const { return mReceiveBuffer.Size(); }
  const std::shared_ptr<WebSocket>& GetTransport() const { return mTransport; }

  // Dispatches one received line (without its "\n") as the transport's data would be.
  void Next(const char* line);

 private:
  std::shared_ptr<WebSocket> CreateTransport() const;
  // Sends one complete line (or gathers it, see above); -1 without a transport.
  int Write(const std::string& text);
  // Hands text (one line or gathered lines) to the transport.
  int SendToTransport(const std::string& text);
  // Takes every complete line from the receive buffer. False when the transport changed
  // meanwhile (a handler closed or reopened the stream).
  bool DispatchBuffered(const std::shared_ptr<WebSocket>& socket);
  // Applies a server-announced buffer size to both buffers, within limits.
  void ResizeBuffers(const char* where, int64_t size);
  // Text for log lines, secrets masked.
  static std::string ForLog(const std::string& text);
  static std::string ForLog(json_object* object);

  // Handlers of the inbound messages, by type.
  void OnHello(json_object* body);
  void OnWelcome(json_object* body);
  void OnJoin(json_object* body);
  void OnLeave(json_object* body);
  void OnPublic(json_object* body);
  void OnPrivate(json_object* body);
  void OnEcho(json_object* body);
  void OnError(json_object* body);
  void OnLink(json_object* body);
  void OnWhispered(json_object* body);
  // A callback for the authenticator that sends what it is given; holds no strong reference.
  std::function<void(JsonPtr)> SendCallback(const char* whereNull) const;

  void SetHeartbeatTimer();
  void HandleHeartbeatTimerFire();

  event_base* mBase;
  std::shared_ptr<Configuration> mConfiguration;
  std::shared_ptr<IAuthenticator> mAuthenticator;
  std::shared_ptr<WebSocket> mTransport;
  SynodDelegate* mDelegate = nullptr;
  SynodLineBuffer mReceiveBuffer;
  int mHeartbeatPeriod = 0;
  Timer mHeartbeatTimer;
  int64_t mLastHeartbeatTime = 0;
  int mSessionId = 0;
  std::string mSessionType;
  std::string mSessionDeviceId;
  uint8_t mMissedHeartbeats = 0;
  bool mAwaitingFirstMessage = true;
  int mHubType = 0;
  // Outgoing lines of a burst, sent together.
  SendGatherer mOutgoing;
};

}  // namespace velto
