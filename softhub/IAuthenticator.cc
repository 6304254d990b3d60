#include "softhub/IAuthenticator.h"

#include <string>
#include <utility>

#include "core/Account.h"
#include "core/Configuration.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/VSPMessage.h"
#include "softhub/LinkMessages.h"

namespace velto {

IAuthenticator::IAuthenticator(event_base* base, std::shared_ptr<Configuration> configuration,
                               std::shared_ptr<Account> account, std::shared_ptr<VSPSession> session,
                               std::shared_ptr<IProduct> product)
    : mBase(base),
      mConfiguration(std::move(configuration)),
      mAccount(std::move(account)),
      mSession(std::move(session)),
      mProduct(std::move(product)),
      mStartLinkTimer(base) {}

IAuthenticator::~IAuthenticator() = default;

void IAuthenticator::HandleAuthPacket(json_object* /*body*/, JsonCallback /*callback*/) {}

namespace {

// Whether a link start may go out now; if so, |lastLinkTime| becomes now. Otherwise the delay is
// logged and |timer| armed to retry with |retry| once the minimum interval has passed. Unsigned
// arithmetic: a clock set back makes the elapsed time huge, which lets the start go.
bool LinkStartDue(int64_t& lastLinkTime, const std::shared_ptr<Configuration>& configuration, Timer& timer,
                  std::function<void()> retry) {
  const int64_t now = Utils::GetCurrentTimeSeconds();
  const uint64_t elapsed = static_cast<uint64_t>(now - lastLinkTime);
  const unsigned minimum =
      configuration ? configuration->GetConfigValueAsUInt32(ConfigName::MINIMUM_LINKING_INTERVAL_SECONDS, 0) : 0;
  if (elapsed >= minimum) {
    lastLinkTime = now;
    timer.Cancel();  // a delayed start still pending would only repeat this one
    return true;
  }
  const uint32_t delay = minimum - static_cast<uint32_t>(elapsed);
  LOG_INFO("IAuthenticator::SendLinkStartMessage(): last link message sent %d seconds ago, delaying %d seconds to honor "
           "minimum linking interval of %d seconds",
           static_cast<int>(elapsed), static_cast<int>(delay), static_cast<int>(minimum));
  timer.Arm(delay, std::move(retry));
  return false;
}

}  // namespace

void IAuthenticator::SendLinkStartMessage(BytesCallback callback) {
  mLinkBytesCallback = std::move(callback);
  // The timer is a member: destroying the authenticator cancels it, so |this| stays valid.
  if (!LinkStartDue(mLastLinkTime, mConfiguration, mStartLinkTimer, [this] { OnStartLinkTimer(); })) return;
  // Used once: a later timer firing falls back to the JSON form.
  BytesCallback send = std::move(mLinkBytesCallback);
  mLinkBytesCallback = nullptr;
  if (send) send(LinkMessages::LinkStartBytes());
}

void IAuthenticator::SendLinkStartMessage(JsonCallback callback) {
  mLinkSendCallback = std::move(callback);
  if (!LinkStartDue(mLastLinkTime, mConfiguration, mStartLinkTimer, [this] { OnStartLinkTimer(); })) return;
  if (!mLinkSendCallback) return;
  // A copy: the callback may hand this authenticator a new one while it runs.
  JsonCallback send = mLinkSendCallback;
  send(LinkMessages::Link(mAccount ? mAccount->GetDeviceId() : std::string(), LinkMessages::LinkStartBytes()));
}

void IAuthenticator::CancelLinkStart() {
  if (mStartLinkTimer.IsPending()) LOG_DEBUG("IAuthenticator::CancelLinkStart(): delayed link start dropped");
  mStartLinkTimer.Cancel();
  mLinkBytesCallback = nullptr;
}

void IAuthenticator::OnStartLinkTimer() {
  LOG_INFO("IAuthenticator::HandleStartLinkTimer()");
  if (mLinkBytesCallback) {
    BytesCallback callback = mLinkBytesCallback;
    SendLinkStartMessage(std::move(callback));
  } else {
    JsonCallback callback = mLinkSendCallback;
    SendLinkStartMessage(std::move(callback));
  }
}

}  // namespace velto
