/*
 * Carries out commands the service sends to the hub and undoes timed ones when their time is up.
 * ProcessCommandAttribute picks a handler by command code; a view or claim is applied at once,
 * then a TimerHolder is kept in a map per kind, keyed by account and device. When its timer fires,
 * the holder calls back into the product, which switches the state off and drops the holder. The
 * product has to be owned by a shared_ptr before it handles a view or claim, because those paths
 * call shared_from_this. Construction also writes the hub's capability bits into the device
 * profile.
 */
#include "softhub/CommonProduct.h"

#include "core/Account.h"
#include "core/DeviceProfile.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/IPeripheralManager.h"
#include "softhub/IAuthenticator.h"
#include "softhub/VSPSession.h"

namespace velto {

namespace {

const char* BoolText(bool value) { return value ? "true" : "false"; }

// The separator keeps different pairs apart: without it "a" + "bc" and "ab" + "c" would share one
// holder. Parsed ids are hex text, so a colon can't occur inside one.
std::string HolderKey(const std::string& accountId, const std::string& deviceId) { return accountId + ":" + deviceId; }

}  // namespace

// The product's maps own the holders, so the holder refers back weakly; a shared_ptr here would
// form a cycle and keep both alive.
CommonProduct::TimerHolder::TimerHolder(event_base* base, std::string accountId, std::string deviceId, int type,
                                        std::weak_ptr<CommonProduct> product)
    : mAccountId(std::move(accountId)),
      mDeviceId(std::move(deviceId)),
      mType(type),
      mTimer(base),
      mProduct(std::move(product)) {}

void CommonProduct::TimerHolder::Start(uint16_t seconds) {
  // The callback captures a bare pointer to the holder, so it must not run once the holder is
  // gone; the timer is a member and ends with it.
  mTimer.Arm(seconds, [this] { OnTimerFire(); });
}

// Locking the weak pointer keeps the product alive through the whole expiry. If the product is
// already gone, the expiry has nothing to switch off.
void CommonProduct::TimerHolder::OnTimerFire() {
  auto product = mProduct.lock();
  if (!product) return;
  // Copies: the product drops this holder while handling the expiry.
  const std::string accountId = mAccountId;
  const std::string deviceId = mDeviceId;
  // The call may destroy this holder, so no member may be touched after it.
  product->TimerExpiredFunction(accountId, deviceId, mType);
}

CommonProduct::CommonProduct(event_base* base, std::shared_ptr<Configuration> configuration,
                             std::shared_ptr<CommandExecutor> executor, std::shared_ptr<DeviceProfile> profile,
                             std::string accountId, std::shared_ptr<IPeripheralManager> peripheralManager,
                             CommandFunction commandFunction, int hubType)
    : mBase(base),
      mConfiguration(std::move(configuration)),
      mExecutor(std::move(executor)),
      mProfile(std::move(profile)),
      mAccountId(std::move(accountId)),
      mPeripheralManager(std::move(peripheralManager)),
      mCommandFunction(std::move(commandFunction)) {
  // Needs mProfile, so it runs after the member initializers. The hub type isn't stored; it
  // matters only for this choice of bits.
  SetCapabilities(hubType);
}

CommonProduct::~CommonProduct() = default;

void CommonProduct::SetCapabilities(int hubType) {
  if (!mProfile) return;
  std::vector<unsigned char> value;
  // Only a profile that declares the attribute advertises capabilities.
  if (mProfile->GetAttributeValue(kCapabilityAttribute, value) != Status::OK) return;
  std::vector<CapabilityBit> bits = {COMMAND_ACK, VIEW, ROUTER};
  if (hubType == 1) bits.insert(bits.end(), {ADD_REMOVE_DEVICE, CLAIM, ENTERPRISE});
  // Every byte index a capability of this product can use is present, set or not.
  const size_t needed = WIFI_SETUP_PROGRESS / 8 + 1;
  // Only ever grows the value: bytes the profile already holds beyond the needed size stay. A
  // capability added to the list above must not lie in a later byte than WIFI_SETUP_PROGRESS, or
  // the write below could run past the end.
  if (value.size() < needed) value.resize(needed, 0);
  // Bits count from the most significant end of each byte: index 10 lands in byte 1 with shift 7 -
  // 2 = 5, which is mask 0x20. OR keeps the bits the profile had set before.
  for (CapabilityBit bit : bits) value[bit / 8] |= static_cast<unsigned char>(1u << (7 - bit % 8));
  const Status status = mProfile->SetAttributeValue(kCapabilityAttribute, value);
  if (status == Status::OK) {
    LOG_DEBUG("CommonProduct::CommonProduct(): set device capability of %s", Utils::Data2Hex(value).c_str());
  } else {
    LOG_ERROR("CommonProduct::CommonProduct(): unable to set device capability of %s status=%s",
              Utils::Data2Hex(value).c_str(), StatusToString(status));
  }
}

Status CommonProduct::PrepareOutboundData(const std::string& /*accountId*/, std::shared_ptr<VSPMessage> message,
                                          std::vector<unsigned char>& out) {
  // There is one session whatever the account, so the account id is ignored.
  if (!mSession) return Status::NOT_CONNECTED;
  return mSession->PrepareOutboundData(std::move(message), out);
}

std::shared_ptr<IProductDelegate> CommonProduct::Delegate(const std::string& accountId) const {
  // Uses find because operator[] would insert an empty delegate for an unknown account.
  auto found = mDelegates.find(accountId);
  return found != mDelegates.end() ? found->second : nullptr;
}

// The casts are unchecked and rely on the code matching the class, as it does for commands built
// by CommandAttributeFactory. Codes that parse well but have no case here, such as 8, 9 or the
// bare code 1, are answered with RESULT_NOT_SUPPORTED (254).
uint8_t CommonProduct::ProcessCommandAttribute(const std::string& accountId,
                                               const std::shared_ptr<CommandAttribute>& command) {
  if (!command) return CommandAttribute::RESULT_MALFORMED;
  switch (command->GetCommand()) {
    case CommandAttribute::DEVICE_VIEW_STATE_CHANGE:
      return HandleDeviceViewStateChangeCommand(std::static_pointer_cast<DeviceViewStateChangeCommand>(command));
    case CommandAttribute::CLAIM_STATE_CHANGE:
      return HandleClaimStateChangeCommand(std::static_pointer_cast<ClaimStateChangeCommand>(command));
    case CommandAttribute::PERIPHERAL_LIST_CHANGE:
      return HandlePeripheralListChangeCommand(accountId,
                                               std::static_pointer_cast<PeripheralListChangeCommand>(command));
    default:
      return CommandAttribute::RESULT_NOT_SUPPORTED;
  }
}

uint8_t CommonProduct::HandlePeripheralListChangeCommand(const std::string& accountId,
                                                         const std::shared_ptr<PeripheralListChangeCommand>& command) {
  // The list that changed is the one of the account whose service sent the command.
  if (auto delegate = Delegate(accountId)) delegate->OnPeripheralListChanged(command->added, command->deviceId);
  // The answer is OK even when the account has no delegate to tell.
  return CommandAttribute::RESULT_OK;
}

uint8_t CommonProduct::HandleDeviceViewStateChangeCommand(
    const std::shared_ptr<DeviceViewStateChangeCommand>& command) {
  LOG_DEBUG("CommonProduct::HandleDeviceViewStateChangeCommand(%s, %s, %u)", command->accountId.c_str(),
            command->deviceId.c_str(), static_cast<unsigned>(command->seconds));
  return HandleStateChangeCommand(*command, TimerHolder::VIEWING);
}

uint8_t CommonProduct::HandleClaimStateChangeCommand(const std::shared_ptr<ClaimStateChangeCommand>& command) {
  LOG_DEBUG("CommonProduct::HandleClaimStateChangeCommand(%s, %s, %u)", command->accountId.c_str(),
            command->deviceId.c_str(), static_cast<unsigned>(command->seconds));
  return HandleStateChangeCommand(*command, TimerHolder::CLAIM);
}

// Viewing and claims follow one pattern on their own holder maps: apply the state now, then keep
// (or drop) a holder whose timer switches it off again.
uint8_t CommonProduct::HandleStateChangeCommand(const StateChangeCommand& command, int type) {
  auto self = shared_from_this();  // a delegate or the peripheral manager may drop the product
  const bool on = command.seconds != 0;
  const std::string key = type == TimerHolder::VIEWING
                              ? HandleViewingStateChange(command.accountId, command.deviceId, on)
                              : HandleClaimStateChange(command.accountId, command.deviceId, on);
  // The map is searched only after the state change, since the calls made there can run outside
  // code and an iterator taken earlier might no longer be valid.
  auto& holders = type == TimerHolder::VIEWING ? mViewingHolders : mClaimHolders;
  auto it = holders.find(key);
  if (it != holders.end()) {
    if (on) {
      // A repeated command restarts the existing holder, so a pair has at most one per kind. For
      // example, 30 seconds followed by 60 for the same pair calls Start twice on one holder.
      it->second->Start(command.seconds);
    } else {
      holders.erase(it);
    }
  } else if (on) {
    auto holder = std::make_shared<TimerHolder>(mBase, command.accountId, command.deviceId, type, weak_from_this());
    holders.emplace(key, holder);
    holder->Start(command.seconds);
  } else if (type == TimerHolder::VIEWING) {
    // Reached when an "off" finds no holder, for instance because its timer has already expired.
    // The state was still switched off above, so this is only logged and the answer stays OK.
    LOG_INFO("CommonProduct::HandleDeviceViewStateChangeCommand(%s, %s, %s): missing view holder!!!",
             command.accountId.c_str(), command.deviceId.c_str(), BoolText(false));
  } else {
    LOG_INFO("CommonProduct::HandleClaimStateChangeCommand(%s, %s, %s): missing claim holder!!!",
             command.accountId.c_str(), command.deviceId.c_str(), BoolText(false));
  }
  return CommandAttribute::RESULT_OK;
}

void CommonProduct::TimerExpiredFunction(const std::string& accountId, const std::string& deviceId, int type) {
  LOG_DEBUG("CommonProduct::TimerExpiredFunction(%s, %s, %d)", accountId.c_str(), deviceId.c_str(), type);
  auto self = shared_from_this();
  if (type == TimerHolder::VIEWING) {
    // The argument is evaluated first: the state goes off, the key comes back by value, and only
    // then is the holder erased. Erasing by key does nothing if the entry has already gone.
    mViewingHolders.erase(HandleViewingStateChange(accountId, deviceId, false));
  } else if (type == TimerHolder::CLAIM) {
    mClaimHolders.erase(HandleClaimStateChange(accountId, deviceId, false));
  } else {
    LOG_ERROR("CommonProduct::TimerExpiredFunction(%s, %s, %d): unhandled type", accountId.c_str(), deviceId.c_str(),
              type);
  }
}

std::string CommonProduct::HandleViewingStateChange(const std::string& accountId, const std::string& deviceId,
                                                    bool viewing) {
  // The hub itself is known by the device id of any account it serves.
  bool hubItself = false;
  for (const auto& entry : mAuthenticators) {
    // Mixing the account pointer with nullptr yields a temporary; binding it to a const reference
    // keeps it alive until the end of the loop body.
    const std::shared_ptr<Account>& own = entry.second ? entry.second->GetAccount() : nullptr;
    if (own && own->GetDeviceId() == deviceId) hubItself = true;
  }
  if (hubItself) {
    ViewingStateChange(accountId, viewing);  // the hub itself is being viewed
  } else if (mPeripheralManager) {
    const Status status = mPeripheralManager->ViewingStateChange(accountId, deviceId, viewing);
    // A failure is only logged and the key is returned all the same, so the holder is still kept
    // or dropped as the command asked.
    if (status != Status::OK)
      LOG_WARNING("CommonProduct::HandleViewingStateChange(%s, %s, %s): unable to change viewing state status=%s",
                  accountId.c_str(), deviceId.c_str(), BoolText(viewing), StatusToString(status));
  }
  return HolderKey(accountId, deviceId);
}

// Unlike viewing, a claim has no special case for the hub's own device id: it goes to the
// peripheral manager whichever device it names. Without a manager only the key is produced.
std::string CommonProduct::HandleClaimStateChange(const std::string& accountId, const std::string& deviceId,
                                                  bool claim) {
  if (mPeripheralManager) {
    const Status status = mPeripheralManager->ClaimStateChange(accountId, deviceId, claim);
    if (status != Status::OK)
      LOG_WARNING("CommonProduct::HandleClaimStateChange(%s, %s, %s): unable to change claiming state status=%s",
                  accountId.c_str(), deviceId.c_str(), BoolText(claim), StatusToString(status));
  }
  return HolderKey(accountId, deviceId);
}

}  // namespace velto
