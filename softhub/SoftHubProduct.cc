#include "softhub/SoftHubProduct.h"

#include "core/Account.h"
#include "core/Configuration.h"
#include "core/DeviceProfile.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/VSPMessage.h"
#include "softhub/IAuthenticator.h"
#include "softhub/SoftHubSetup.h"
#include "softhub/VSPSession.h"

namespace velto {

namespace {

constexpr uint16_t kProfileImageType = 4;
// Only adds a log line with the association id; the code is passed on to the command function like
// any other.
constexpr int16_t kAssociationNeededCode = -100;

const char* SituationText(IHubSituation::Situation situation) {
  return situation == IHubSituation::NOT_TALKING_TO_SYNOD ? "Situation::NOT_TALKING_TO_SYNOD" : "unknown situation";
}

// The result ends in a slash unless it is empty, so file names can be appended directly.
// "/var/hub" becomes "/var/hub/", and "/var/hub/0/" when a legion count is configured. The count
// only has to be non-empty; its value is not looked at.
std::string SetupDirectory(const std::shared_ptr<Configuration>& configuration) {
  std::string directory =
      configuration ? configuration->GetConfigValueAsString(ConfigName::SOFT_HUB_SETUP_PATH, "") : std::string();
  if (!directory.empty() && directory.back() != '/') directory += '/';
  // A legion of soft hubs keeps one store per hub in numbered subdirectories and runs as the
  // first one: that is the device this product answers for.
  if (configuration && !configuration->GetConfigValueAsString(ConfigName::SELF_AWARE_LEGION_COUNT, "").empty())
    directory += "0/";
  return directory;
}

}  // namespace

Status IProduct::ValidateOTAImage(const std::string& path) { return DeviceProfile::ValidateImageFile(path); }

std::shared_ptr<SoftHubProduct> SoftHubProduct::Create(event_base* base, std::shared_ptr<Configuration> configuration,
                                                       std::shared_ptr<CommandExecutor> executor,
                                                       std::shared_ptr<DeviceProfile> profile,
                                                       const std::string& accountId,
                                                       std::shared_ptr<IPeripheralManager> peripheralManager,
                                                       CommandFunction commandFunction, Host host) {
  std::shared_ptr<SoftHubProduct> product(new SoftHubProduct(base, std::move(configuration), std::move(executor),
                                                             std::move(profile), accountId,
                                                             std::move(peripheralManager), std::move(commandFunction),
                                                             std::move(host)));
  // The session outlives the product when an authenticator still holds it: its error handler
  // reaches the product only while the product exists.
  std::weak_ptr<SoftHubProduct> weak = product;
  product->mSession = std::make_shared<VSPSessionSoftHub>(product->mSetup, [weak](int16_t code) {
    auto self = weak.lock();
    return self ? self->HandleErrorFromServer(code) : Status::FAIL;
  });
  // A session whose outbound counters are used up under its key asks the service for a new
  // negotiation the way the relink timer does.
  product->mSession->SetRenegotiationHandler([weak] {
    if (auto self = weak.lock()) self->SendError(self->mAccountId, kRelinkErrorCode);
  });
  return product;
}

// The configuration is copied into the base, not moved, since SetupDirectory reads it afterwards.
// The hub type is read from host before the move into mHost, as base classes are initialised
// before members.
SoftHubProduct::SoftHubProduct(event_base* base, std::shared_ptr<Configuration> configuration,
                               std::shared_ptr<CommandExecutor> executor, std::shared_ptr<DeviceProfile> profile,
                               const std::string& accountId, std::shared_ptr<IPeripheralManager> peripheralManager,
                               CommandFunction commandFunction, Host host)
    : CommonProduct(base, configuration, std::move(executor), std::move(profile), accountId,
                    std::move(peripheralManager), std::move(commandFunction), host.hubType),
      mHost(std::move(host)),
      mSetup(std::make_shared<SoftHubSetup>(SetupDirectory(configuration), SoftHubSetup::CONSUMER)) {}

SoftHubProduct::~SoftHubProduct() = default;

Status SoftHubProduct::Start() {
  // The result of loading is what Start returns. A saved session that cannot be restored is only
  // logged, and session info of another size is passed over, so neither stops the start.
  const Status status = mSetup->Load();
  const std::vector<unsigned char>& info = mSetup->GetSessionInfo();
  if (info.size() == VSPSession::kSessionInfoSize) {
    const Status restored = mSession->RestoreSessionInfo(info);
    if (restored != Status::OK)
      LOG_ERROR("SoftHubProduct::Start(): unable to restore the saved session status=%s", StatusToString(restored));
  }
  return status;
}

void SoftHubProduct::Stop() {
  // The authenticator holds the product and the product the authenticator: letting go of it here
  // lets both die at the end of the run. No timer of the product fires once the loop has ended.
  mAuthenticators.clear();
  mDelegates.clear();
  mRelinkTimers.clear();
  mViewingHolders.clear();
  mClaimHolders.clear();
}

std::shared_ptr<IHubSituation> SoftHubProduct::GetHubSituation() {
  // The situation object is the product itself, so whoever holds the result keeps the product
  // alive.
  return std::static_pointer_cast<SoftHubProduct>(shared_from_this());
}

void SoftHubProduct::SetProductDelegate(const std::string& accountId, std::shared_ptr<IProductDelegate> delegate) {
  // Each account's session has its own delegate: removing one account never silences another.
  if (!delegate) {
    mDelegates.erase(accountId);
    mAuthenticators.erase(accountId);
    mRelinkTimers.erase(accountId);
    return;
  }
  mDelegates[accountId] = std::move(delegate);
  if (mRelinkTimers.count(accountId) == 0) mRelinkTimers.emplace(accountId, std::make_unique<Timer>(mBase));
  std::vector<unsigned char> value;
  if (mProfile && mProfile->GetAttributeValue(kRelinkAttribute, value) == Status::OK) {
    if (value.size() < 4) {
      LOG_ERROR("SoftHubProduct::SetProductDelegate(): relink interval of %d bytes in the profile",
                static_cast<int>(value.size()));
      return;
    }
    const int seconds = static_cast<int>(Utils::LE32(value.data()));
    mRelinkIntervals[accountId] = seconds;
    LOG_DEBUG("SoftHubProduct::SetProductDelegate(): relink interval %d seconds", seconds);
    SetRelinkTimer(accountId);
  }
}

// Arms the account's timer with its current interval. It needs both map entries, so it does
// nothing for an account without a delegate set or without a known interval.
void SoftHubProduct::SetRelinkTimer(const std::string& accountId) {
  auto timer = mRelinkTimers.find(accountId);
  auto interval = mRelinkIntervals.find(accountId);
  // An interval of 0 leaves the running schedule alone (and never spins a zero-delay timer).
  if (timer == mRelinkTimers.end() || interval == mRelinkIntervals.end() || interval->second == 0) return;
  std::weak_ptr<CommonProduct> weak = weak_from_this();
  // The account id is captured by value because the callback runs long after the caller's string
  // may be gone. The weak pointer keeps a pending timer from holding the product alive.
  timer->second->Arm(static_cast<uint32_t>(interval->second), [weak, accountId] {
    if (auto self = weak.lock()) std::static_pointer_cast<SoftHubProduct>(self)->HandleRelinkTimer(accountId);
  });
}

void SoftHubProduct::HandleRelinkTimer(const std::string& accountId) {
  LOG_DEBUG("SoftHubProduct::HandleRelinkTimer(): for account %s", accountId.c_str());
  SendError(accountId, kRelinkErrorCode);
  SetRelinkTimer(accountId);
}

int SoftHubProduct::GetRelinkInterval(const std::string& accountId) const {
  auto it = mRelinkIntervals.find(accountId);
  // 0 stands both for an unknown account and for an interval that was set to 0.
  return it == mRelinkIntervals.end() ? 0 : it->second;
}

bool SoftHubProduct::IsRelinkTimerPending(const std::string& accountId) const {
  auto it = mRelinkTimers.find(accountId);
  return it != mRelinkTimers.end() && it->second->IsPending();
}

void SoftHubProduct::LinkingComplete(const std::string& accountId) {
  LOG_DEBUG("SoftHubProduct::LinkingComplete(%s)", accountId.c_str());
  SetRelinkTimer(accountId);
  auto authenticator = mAuthenticators.find(accountId);
  if (authenticator != mAuthenticators.end() && authenticator->second) authenticator->second->CancelLinkStart();
}

std::shared_ptr<IAuthenticator> SoftHubProduct::GetAuthenticator(std::shared_ptr<Account> account) {
  if (!mHost.createAuthenticator) {
    LOG_ERROR("SoftHubProduct::GetAuthenticator(%s): no authenticator available",
              account ? account->GetAccountId().c_str() : "");
    return nullptr;
  }
  auto authenticator =
      mHost.createAuthenticator(mBase, mConfiguration, account, mSetup, mSession, shared_from_this());
  if (!authenticator) return nullptr;
  // The stored access document is the association's own: only the account the hub runs under
  // logs in with it. Any other account keeps its own device id and token.
  const std::string accountId = account ? account->GetAccountId() : std::string();
  const bool ownAccount = accountId == mAccountId || accountId == mSetup->GetAccountId();
  if (ownAccount && !mSetup->GetSynodToken().empty())
    authenticator->UpdateAccount(std::make_shared<Account>(accountId, mSetup->GetSynodToken()));
  mAuthenticators[accountId] = authenticator;
  return authenticator;
}

Status SoftHubProduct::NewVAttributeData(const std::string& accountId, const std::vector<unsigned char>& data,
                                         uint16_t channel) {
  auto self = shared_from_this();  // the delegate may drop the product while it is answered
  std::shared_ptr<VSPMessage> message;
  const Status status = mSession->OnNewMessagingData(data, message);
  if (status != Status::OK) {
    LOG_ERROR("SoftHubProduct::NewVAttributeData(%s, %s, %d): error processing incoming data status=%s",
              accountId.c_str(), Utils::Data2Hex(data).c_str(), channel, StatusToString(status));
    SendError(accountId, kDecryptErrorCode);
    return status;
  }
  if (!message) {
    LOG_ERROR("SoftHubProduct::NewVAttributeData(%s, %s, %d): unable to parse vsp message", accountId.c_str(),
              Utils::Data2Hex(data).c_str(), channel);
    return Status::FAIL;
  }

  const uint16_t id = message->GetAttributeId();
  if (id >= kFirstSettingAttribute && id <= kLastSettingAttribute) {
    if (message->GetType() != VSPMessage::GET && message->GetType() != VSPMessage::SET) {
      LOG_ERROR("SoftHubProduct::NewVAttributeData(%s, %s, %d): unhandled vsp type %d", accountId.c_str(),
                Utils::Data2Hex(data).c_str(), channel, static_cast<int>(message->GetType()));
      return Status::INVALID_PARAM;
    }
    return HandleSettingAttribute(accountId, *message);
  }
  if (message->GetType() == VSPMessage::SET) {
    switch (id) {
      case kCrcAttribute:
        return HandleCrcAttribute(accountId, *message);
      case kRelinkAttribute:
        return HandleRelinkAttribute(accountId, *message);
      case kAccessDocumentAttribute:
        return HandleAccessDocument(accountId, *message);
      case kCommandAttribute:
        return HandleCommandAttribute(accountId, *message);
      default:
        break;
    }
  }
  LOG_WARNING("SoftHubProduct::NewVAttributeData(%s, %s, %d): unhandled attribute id %d", accountId.c_str(),
              Utils::Data2Hex(data).c_str(), channel, id);
  return Status::OK;
}

Status SoftHubProduct::HandleSettingAttribute(const std::string& accountId, const VSPMessage& message) {
  const uint16_t id = message.GetAttributeId();
  std::vector<unsigned char> value;
  Status status = Status::OK;
  if (message.GetType() == VSPMessage::GET) {
    status = mProfile->GetAttributeValue(id, value);
  } else {
    value = message.GetAttributeData();
    status = mProfile->SetAttributeValue(id, value);
  }
  if (status == Status::OK) SendUpdate(accountId, id, message.GetRequestId(), value);
  return status;
}

Status SoftHubProduct::HandleCrcAttribute(const std::string& accountId, const VSPMessage& message) {
  const std::vector<unsigned char>& value = message.GetAttributeData();
  if (value.size() < 4) {
    LOG_ERROR("SoftHubProduct::NewVAttributeData(): crc value of %d bytes, expected 4", static_cast<int>(value.size()));
    return Status::INVALID_PARAM;
  }
  // The highest byte comes first here, unlike in the relink interval: 00 00 00 01 is 1 in this
  // order but would be 16777216 in the other.
  const uint32_t serverCrc = Utils::BE32(value.data());
  const uint32_t ourCrc = mProfile->CalculateCRC();
  if (serverCrc != ourCrc) {
    LOG_INFO("SoftHubProduct::NewVAttributeData(): mismatch between server crc %u and our crc %u", serverCrc, ourCrc);
    // The mismatch is answered by the whole set of attributes, not by an update of the crc
    // attribute; equal values send nothing.
    SendAllAttributes(accountId);
  }
  return Status::OK;
}

Status SoftHubProduct::HandleRelinkAttribute(const std::string& accountId, const VSPMessage& message) {
  const std::vector<unsigned char>& value = message.GetAttributeData();
  if (value.size() < 4) {
    LOG_ERROR("SoftHubProduct::NewVAttributeData(): relink interval of %d bytes, expected 4",
              static_cast<int>(value.size()));
    return Status::INVALID_PARAM;
  }
  const int seconds = static_cast<int>(Utils::LE32(value.data()));
  LOG_DEBUG("SoftHubProduct::NewVAttributeData(): setting relink timer of %d seconds for account %s", seconds,
            accountId.c_str());
  mRelinkIntervals[accountId] = seconds;
  SetRelinkTimer(accountId);
  const Status stored = mProfile->SetAttributeValue(kRelinkAttribute, value);
  if (stored != Status::OK)
    LOG_WARNING("SoftHubProduct::NewVAttributeData(): unable to store the relink interval status=%s",
                StatusToString(stored));
  SendUpdate(accountId, kRelinkAttribute, message.GetRequestId(), value);
  return Status::OK;
}

Status SoftHubProduct::HandleAccessDocument(const std::string& accountId, const VSPMessage& message) {
  const std::vector<unsigned char>& value = message.GetAttributeData();
  const std::string document(value.begin(), value.end());  // holds the stream token: never logged
  // The setup takes the token first, so an authenticator requested while the host handles the new
  // account already gets it from GetAuthenticator.
  mSetup->SetSynodToken(document);
  if (mHost.updateAccount) mHost.updateAccount(std::make_shared<Account>(accountId, document));
  // Linking counts as finished once the document has arrived. No update is sent in reply.
  LinkingComplete(accountId);
  return Status::OK;
}

Status SoftHubProduct::HandleCommandAttribute(const std::string& accountId, const VSPMessage& message) {
  const std::vector<unsigned char>& value = message.GetAttributeData();
  std::shared_ptr<CommandAttribute> command;
  uint8_t result = CommandAttributeFactory::Parse(value, command);
  if (result == CommandAttribute::RESULT_OK && command) {
    result = ProcessCommandAttribute(accountId, command);
  } else if (result == CommandAttribute::RESULT_MALFORMED) {
    LOG_ERROR("SoftHubProduct::NewVAttributeData(%s, %s): error parsing command attribute", accountId.c_str(),
              Utils::Data2Hex(value).c_str());
  } else if (result == CommandAttribute::RESULT_NOT_SUPPORTED) {
    LOG_INFO("SoftHubProduct::NewVAttributeData(%s, %s): not supported command", accountId.c_str(),
             Utils::Data2Hex(value).c_str());
  }
  const uint8_t code = command ? command->GetCommand() : (value.empty() ? 0 : value[0]);
  SendUpdate(accountId, kCommandAttribute, message.GetRequestId(), {code, result});
  return Status::OK;
}

void SoftHubProduct::SendUpdate(const std::string& accountId, uint16_t attributeId, uint8_t requestId,
                                const std::vector<unsigned char>& value) {
  auto update = std::make_shared<UpdateVSPMessage>(attributeId, requestId, value, UpdateVSPMessage::STATE_OK,
                                                   UpdateVSPMessage::REASON_RESPONSE);
  std::vector<unsigned char> frame;
  if (PrepareOutboundData(accountId, update, frame) != Status::OK) return;
  if (auto delegate = Delegate(accountId)) delegate->OnVAttributeUpdate(frame, kEncryptedChannel);
}

void SoftHubProduct::SendError(const std::string& accountId, uint16_t code) {
  std::vector<unsigned char> bytes;
  if (ErrorMessage(code, 0).Serialize(bytes) != Status::OK) return;
  if (auto delegate = Delegate(accountId)) delegate->OnVAttributeUpdate(bytes, kUnencryptedChannel);
}

void SoftHubProduct::SendAllAttributes(const std::string& accountId) {
  auto delegate = Delegate(accountId);
  bool stopped = false;
  mProfile->IterateOverAttributes([&](const DeviceAttribute& attribute) {
    if (stopped) return;
    auto update = std::make_shared<UpdateVSPMessage>(attribute.id, 0, attribute.value, UpdateVSPMessage::STATE_OK,
                                                     UpdateVSPMessage::REASON_ALL_ATTRIBUTES);
    std::vector<unsigned char> frame;
    const Status status = PrepareOutboundData(accountId, update, frame);
    if (status != Status::OK) {
      LOG_ERROR("SoftHubProduct::SendAllAttributes(%s): error preparing update vsp message for attribute %d status=%s",
                accountId.c_str(), attribute.id, StatusToString(status));
      // A session that cannot frame anything more (counter used up under its key, no key, or no
      // durable counter) would fail every attribute after this one the same way.
      stopped = status == Status::CRYPTO_ERROR || status == Status::NOT_CONNECTED || status == Status::FILE_IO_ERROR;
      return;
    }
    if (delegate) delegate->OnVAttributeUpdate(frame, kEncryptedChannel);
  });
}

// Called by the session through the handler installed in Create. What the command function returns
// goes back to the session, and NOT_SUPPORTED stands in when the host gave none.
Status SoftHubProduct::HandleErrorFromServer(int16_t code) {
  LOG_INFO("SoftHubProduct::HandleErrorFromServer(%d)", code);
  if (code == kAssociationNeededCode)
    LOG_INFO("SoftHubProduct::HandleErrorFromServer(%d): association needed for ass id %s", code,
             mSetup->GetAssociationId().c_str());
  return mCommandFunction ? mCommandFunction(code) : Status::NOT_SUPPORTED;
}

void SoftHubProduct::ViewingStateChange(const std::string& accountId, bool viewing) {
  const bool before = !mViewers.empty();
  if (viewing) {
    mViewers.insert(accountId);
  } else {
    mViewers.erase(accountId);
  }
  const bool after = !mViewers.empty();
  // Logs only a change between no viewers and some. With A and B viewing, A's leaving logs nothing
  // and B's leaving logs "false". A repeated report from one account changes nothing, since the
  // accounts form a set.
  if (before != after)
    LOG_VERBOSE("SoftHubProduct::ViewingStateChange(): being viewed by somebody %s", after ? "true" : "false");
}

void SoftHubProduct::LoggedIntoSynod(const std::string& accountId) {
  if (!Delegate(accountId))
    LOG_ERROR("SoftHubProduct::LoggedIntoSynod(%s): no product delegate for account id!", accountId.c_str());
}

// Empties the set for all accounts, not just the one named, and without the log line that
// ViewingStateChange would write.
void SoftHubProduct::LoggedOffSynod(const std::string& /*accountId*/) { mViewers.clear(); }

void SoftHubProduct::NewBarcodeScanResult(const std::string& text, int result) {
  LOG_INFO("SoftHubProduct::NewBarcodeScanResult(%s, %d)", text.c_str(), result);
}

bool SoftHubProduct::LocalOtaAllowed(int type, uint64_t size) {
  LOG_INFO("SoftHubProduct::LocalOtaAllowed(%d, %llu)", type, static_cast<unsigned long long>(size));
  return true;
}

void SoftHubProduct::LocalOtaComplete(const std::vector<unsigned char>& header, const std::string& path) {
  // The type is the first two bytes of the header, lowest first: 04 00 gives 4, a profile image,
  // which stops the run. A header shorter than two bytes gives -1, which matches no image type and
  // is merely logged.
  const int type = header.size() >= 2 ? Utils::LE16(header.data()) : -1;
  LOG_INFO("SoftHubProduct::LocalOtaComplete(%d, %s)", type, path.c_str());
  // A new profile takes effect with a fresh run: every component reads its settings anew.
  if (type == kProfileImageType && mHost.stopRun) mHost.stopRun();
}

// Situations are logged and have no effect on the session, the timers or the delegate.
void SoftHubProduct::SituationStarted(Situation situation) {
  LOG_WARNING("SoftHubProduct::SituationStarted(%s)", SituationText(situation));
}

void SoftHubProduct::SituationEnded(Situation situation) {
  LOG_WARNING("SoftHubProduct::SituationEnded(%s)", SituationText(situation));
}

}  // namespace velto
