#pragma once

#include <memory>

#include "core/Status.h"
#include "softhub/IAuthenticator.h"

// The soft hub's authenticator: logs in with the account's stream token when it has one, and
// otherwise links the hub as a device through the stream. Linking sends a link-start message,
// feeds the service's negotiation messages (link channel 65532) to the secure session and sends
// the session's replies back; attribute data on link channel 65534 go to the product. Every error
// of the exchange starts linking again (rate-limited by the base).
//
// Created by the product, one per account, through std::make_shared (completion callbacks of the
// session reach it through a weak pointer). Main loop thread only.
namespace velto {

class SoftHubSetup;
class VSPMessage;

class SoftHubAuthenticator : public IAuthenticator, public std::enable_shared_from_this<SoftHubAuthenticator> {
 public:
  // |base| is not owned and must outlive the authenticator. |setup| is held for its lifetime.
  SoftHubAuthenticator(event_base* base, std::shared_ptr<Configuration> configuration, std::shared_ptr<Account> account,
                       std::shared_ptr<SoftHubSetup> setup, std::shared_ptr<VSPSession> session,
                       std::shared_ptr<IProduct> product);
  ~SoftHubAuthenticator() override;

  void UpdateAccount(std::shared_ptr<Account> account) override;
  void Authenticate(JsonCallback callback) override;
  void HandleAuthPacket(json_object* body, JsonCallback callback) override;
  void HandleAuthError(int code, JsonCallback callback) override;
  bool DisconnectAfterError(int code) override;

  bool HasToken() const { return mHasToken; }

 private:
  // Starts linking again with |callback| (rate-limited).
  void RestartLinking(const JsonCallback& callback);
  void OnNegotiationReply(Status status, const std::shared_ptr<VSPMessage>& reply);

  bool mHasToken = false;
  std::shared_ptr<SoftHubSetup> mSetup;
};

}  // namespace velto
