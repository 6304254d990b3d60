#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/Json.h"
#include "core/Timer.h"

struct event_base;
struct json_object;

// How the hub proves who it is on the cloud stream. The stream client asks its authenticator for
// the log-in message after the server's hello, hands it the service's "link" messages and the
// authentication errors, and sends whatever JSON the authenticator passes back through the given
// callback. The authenticator holds the account the stream serves.
//
// The base keeps the rate-limited link start shared by every implementation: at most one
// link-start message per MINIMUM_LINKING_INTERVAL_SECONDS; a request inside that interval is
// delayed with the start-link timer.
//
// Main loop thread only (calls from the stream client, the start-link timer and completion
// callbacks of the secure session). The event base must outlive the authenticator.
namespace velto {

class Account;
class Configuration;
class IProduct;
class VSPSession;

class IAuthenticator {
 public:
  // Receives one JSON message to send on the stream (owned; may be null).
  using JsonCallback = std::function<void(JsonPtr)>;
  // Receives the serialised bytes of a link-start message (for links over another channel).
  using BytesCallback = std::function<void(std::vector<unsigned char>)>;

  // Replaces the account (a new stream token ends linking mode).
  virtual void UpdateAccount(std::shared_ptr<Account> account) = 0;
  // Delivers the log-in message through |callback|, or starts linking when there is no token.
  virtual void Authenticate(JsonCallback callback) = 0;
  // Handles the body of a "link" message from the service (|body| is borrowed for the call);
  // answers go through |callback|. Does nothing here.
  virtual void HandleAuthPacket(json_object* body, JsonCallback callback);
  // The service rejected the log-in (error |code|); answers go through |callback|.
  virtual void HandleAuthError(int code, JsonCallback callback) = 0;
  // Whether the stream should be dropped after error |code|.
  virtual bool DisconnectAfterError(int code) = 0;

  virtual ~IAuthenticator();

  // Rate-limited link start handing the six serialised bytes to |callback|; the callback is kept
  // for a delayed start and dropped once used.
  virtual void SendLinkStartMessage(BytesCallback callback);
  // Rate-limited link start sending {"link": {"id": ..., "payload": {"channelId": 65531,
  // "data": ...}}} through |callback|, which is kept for replies and delayed retries.
  virtual void SendLinkStartMessage(JsonCallback callback);
  // Linking completed: a link start still delayed by the rate limit is dropped, so it cannot
  // start a new negotiation on a linked hub.
  virtual void CancelLinkStart();

  const std::shared_ptr<Account>& GetAccount() const { return mAccount; }

  IAuthenticator(const IAuthenticator&) = delete;
  IAuthenticator& operator=(const IAuthenticator&) = delete;

 protected:
  // |base| is not owned; the start-link timer is created on it here.
  IAuthenticator(event_base* base, std::shared_ptr<Configuration> configuration,
                 std::shared_ptr<Account> account, std::shared_ptr<VSPSession> session,
                 std::shared_ptr<IProduct> product);

  // The start-link timer fired: repeats the delayed link start with the stored callback.
  void OnStartLinkTimer();

  event_base* mBase;
  std::shared_ptr<Configuration> mConfiguration;
  std::shared_ptr<Account> mAccount;
  std::shared_ptr<VSPSession> mSession;
  std::shared_ptr<IProduct> mProduct;
  JsonCallback mLinkSendCallback;
  // Wall-clock seconds of the last link-start message; 0 before the first. 64-bit so the
  // interval arithmetic stays right past 2038.
  int64_t mLastLinkTime = 0;
  // Owned; destroying it cancels a pending delayed link start.
  Timer mStartLinkTimer;
  BytesCallback mLinkBytesCallback;
};

}  // namespace velto
