/*
 * Chooses between logging in with the account's token and linking the hub anew, and carries the
 * link negotiation. Authenticate() hands out a login message while mHasToken is set and starts
 * linking otherwise; an auth error clears the flag. Incoming link packets are checked field by
 * field, then go by channel to the product or to the session. The session's reply returns through
 * OnNegotiationReply(), which sends it with the callback kept from the latest packet. Most
 * failures on the way restart linking.
 */
#include "softhub/SoftHubAuthenticator.h"

#include <string>
#include <utility>
#include <vector>

#include "core/Account.h"
#include "core/Configuration.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/VSPMessage.h"
#include "peripherals/VSPMessageFactory.h"
#include "softhub/IProduct.h"
#include "softhub/LinkMessages.h"
#include "softhub/VSPSession.h"

namespace velto {

namespace {
// Link bodies are quoted in log lines up to this many characters.
constexpr size_t kLoggedBodyLength = 200;
}  // namespace

// mHasToken is computed from mAccount, which the base constructor has set; the |account| parameter
// has been moved from by then.
SoftHubAuthenticator::SoftHubAuthenticator(event_base* base, std::shared_ptr<Configuration> configuration,
                                           std::shared_ptr<Account> account, std::shared_ptr<SoftHubSetup> setup,
                                           std::shared_ptr<VSPSession> session, std::shared_ptr<IProduct> product)
    : IAuthenticator(base, std::move(configuration), std::move(account), std::move(session), std::move(product)),
      // An account that comes with its own token logs in with it; only one without links.
      mHasToken(mAccount && !mAccount->GetSynodToken().empty()),
      mSetup(std::move(setup)) {}

SoftHubAuthenticator::~SoftHubAuthenticator() = default;

void SoftHubAuthenticator::UpdateAccount(std::shared_ptr<Account> account) {
  // Must come before the move below empties |account|. A new token also makes token login possible
  // again after HandleAuthError() turned it off.
  mHasToken = account && !account->GetSynodToken().empty();
  mAccount = std::move(account);
}

void SoftHubAuthenticator::Authenticate(JsonCallback callback) {
  if (!mHasToken || !mAccount) {
    SendLinkStartMessage(std::move(callback));
    return;
  }
  const std::string version =
      mConfiguration ? mConfiguration->GetConfigValueAsString(ConfigName::HUB_VERSION, "") : std::string();
  if (callback)
    callback(LinkMessages::Login(mAccount->GetDeviceId(), version, mAccount->GetSynodToken(), mAccount->GetChannelId()));
}

void SoftHubAuthenticator::HandleAuthError(int code, JsonCallback callback) {
  LOG_INFO("SoftHubAuthenticator::HandleAuthError(%d): auth error for account %s", code,
           mAccount ? mAccount->ToString().c_str() : "");
  // The account keeps its token, but it is not used again until UpdateAccount() sets the flag:
  // later Authenticate() calls start linking.
  mHasToken = false;
  SendLinkStartMessage(std::move(callback));
}

// The same answer for each code, as HandleAuthError() goes on to linking whatever the error was.
bool SoftHubAuthenticator::DisconnectAfterError(int /*code*/) { return false; }

void SoftHubAuthenticator::RestartLinking(const JsonCallback& callback) {
  // The copy is what gets moved away, so a caller passing mLinkSendCallback still has it for later
  // replies.
  JsonCallback copy = callback;
  SendLinkStartMessage(std::move(copy));
}

void SoftHubAuthenticator::HandleAuthPacket(json_object* body, JsonCallback callback) {
  // Kept because the negotiation reply arrives through a separate call; each packet replaces the
  // one before.
  mLinkSendCallback = callback;
  const std::string text = Json::ToString(body).substr(0, kLoggedBodyLength);
  const char* quoted = text.c_str();

  std::string id;
  // Unlike the failures below, a packet without an id is only logged and does not restart linking.
  if (!Json::GetString(body, "id", id)) {
    LOG_ERROR("SoftHubAuthenticator::HandleAuthPacket(%s): no device id", quoted);
    return;
  }
  // Only the received id is lowered: "AB12" matches an account id of "ab12", but not one stored as
  // "AB12".
  Utils::ToLower(id);
  const std::string deviceId = mAccount ? mAccount->GetDeviceId() : std::string();
  if (id != deviceId) {
    LOG_ERROR("SoftHubAuthenticator::HandleAuthPacket(%s): wrong device id for local hub id %s", quoted,
              deviceId.c_str());
    RestartLinking(callback);
    return;
  }
  json_object* payload = Json::GetObject(body, "payload");
  if (payload == nullptr) {
    LOG_ERROR("SoftHubAuthenticator::HandleAuthPacket(%s): no payload", quoted);
    RestartLinking(callback);
    return;
  }
  int channelId = 0;
  if (!Json::GetInt(payload, "channelId", channelId)) {
    LOG_ERROR("SoftHubAuthenticator::HandleAuthPacket(%s): no channelId", quoted);
    RestartLinking(callback);
    return;
  }
  if (channelId != LinkMessages::kAttributeData && channelId != LinkMessages::kNegotiation) {
    LOG_ERROR("SoftHubAuthenticator::HandleAuthPacket(%s): incorrect channelId=%d", quoted, channelId);
    RestartLinking(callback);
    return;
  }
  std::string hex;
  if (!Json::GetString(payload, "data", hex)) {
    LOG_ERROR("SoftHubAuthenticator::HandleAuthPacket(%s): no data", quoted);
    RestartLinking(callback);
    return;
  }
  std::vector<unsigned char> data;
  // An odd digit count such as "abc" is refused as well. The result is acted on later, because bad
  // attribute data is only logged while bad negotiation data restarts linking.
  const bool decoded = Utils::Hex2Data(hex, data) >= 0 && hex.size() % 2 == 0;

  if (channelId == LinkMessages::kAttributeData) {
    // Attribute data are the product's business; it answers them itself.
    if (!decoded) {
      LOG_ERROR("SoftHubAuthenticator::HandleAuthPacket(%s): data is not hex text", quoted);
      return;
    }
    // Without a product or an account the data is dropped without a log line, and the product's
    // status is ignored.
    if (mProduct && mAccount) (void)mProduct->NewVAttributeData(mAccount->GetAccountId(), data, LinkMessages::kAttributeData);
    return;
  }

  // Stays in force when the data is not hex or the factory yields no message, so both cases reach
  // the restart below.
  Status status = Status::INVALID_PARAM;
  if (!decoded) {
    LOG_ERROR("SoftHubAuthenticator::HandleAuthPacket(%s): data is not hex text", quoted);
  } else if (auto message = VSPMessageFactory::CreateVSPMessage(data)) {
    if (mSession) {
      // The reply may come after this object is gone; the weak pointer then drops it, and the
      // session does not keep the authenticator alive.
      std::weak_ptr<SoftHubAuthenticator> weak = weak_from_this();
      status = mSession->OnNewNegotiationData(message, [weak](Status result, std::shared_ptr<VSPMessage> reply) {
        if (auto self = weak.lock()) self->OnNegotiationReply(result, reply);
      });
    } else {
      status = Status::NOT_CONNECTED;
    }
  }
  // Covers only handing the message over; a failure reported with the reply is handled in
  // OnNegotiationReply().
  if (status != Status::OK) {
    LOG_ERROR("SoftHubAuthenticator::HandleAuthPacket(%s): error processing negotiation data status=%s", quoted,
              StatusToString(status));
    RestartLinking(callback);
  }
}

void SoftHubAuthenticator::OnNegotiationReply(Status status, const std::shared_ptr<VSPMessage>& reply) {
  std::vector<unsigned char> bytes;
  // A serialization failure replaces the OK status and so takes the error path below.
  if (status == Status::OK && reply) status = reply->Serialize(bytes);
  // OK without a reply is an error too, logged as FAIL.
  if (status != Status::OK || !reply) {
    LOG_ERROR("SoftHubAuthenticator::HandleAuthPacket(): error processing negotiation data status=%s",
              StatusToString(status == Status::OK ? Status::FAIL : status));
    RestartLinking(mLinkSendCallback);
    return;
  }
  if (!mLinkSendCallback) return;
  // Calling a copy keeps the function alive even if the call leads to a new packet that replaces
  // the member.
  JsonCallback send = mLinkSendCallback;
  send(LinkMessages::Link(mAccount ? mAccount->GetDeviceId() : std::string(), bytes));
}

}  // namespace velto
