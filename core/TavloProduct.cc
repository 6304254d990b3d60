#include <memory>
#include <string>

#include "core/Tavlo.h"
#include "core/TavloInternal.h"
#include "softhub/IProduct.h"
#include "softhub/SoftHubAuthenticator.h"
#include "softhub/SoftHubProduct.h"

// The product is made here, in the composition root, because it needs the facade (hub type,
// ending the run) and the facade is out of the soft hub folder's reach.
namespace velto {

std::shared_ptr<IProduct> IProduct::Create(event_base* base, std::shared_ptr<Configuration> config,
                                           std::shared_ptr<CommandExecutor> executor,
                                           std::shared_ptr<DeviceProfile> profile, const std::string& accountId,
                                           std::shared_ptr<IPeripheralManager> peripheralManager,
                                           CommandFunction commandFunction) {
  SoftHubProduct::Host host;
  host.hubType = Tavlo::sHubType;
  // The hub stops itself to take up a newly installed profile: the host hears that reason, not
  // STOPPED, so it (or a supervisor) knows to start the hub again.
  host.stopRun = [] {
    Tavlo::sHubRunResultType = 0;
    TavloInternal::StopRun(Tavlo::INotificationCallback::PROFILE_INSTALLED);
  };
  host.createAuthenticator = [](event_base* eventBase, std::shared_ptr<Configuration> configuration,
                                 std::shared_ptr<Account> account, std::shared_ptr<SoftHubSetup> setup,
                                 std::shared_ptr<VSPSession> session, std::shared_ptr<IProduct> product) {
    return std::make_shared<SoftHubAuthenticator>(eventBase, std::move(configuration), std::move(account),
                                                  std::move(setup), std::move(session), std::move(product));
  };
  // A new stream access document reaches the account's cloud session through the facade, which
  // queues it: the product hands it over while the session is dispatching a message.
  host.updateAccount = [](std::shared_ptr<Account> account) { (void)Tavlo::UpdateAccount(account); };
  return SoftHubProduct::Create(base, std::move(config), std::move(executor), std::move(profile), accountId,
                                std::move(peripheralManager), std::move(commandFunction), std::move(host));
}

}  // namespace velto
