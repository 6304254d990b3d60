#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/CommandExecutor.h"
#include "core/Configuration.h"
#include "core/DeviceProfile.h"
#include "core/StopFlag.h"
#include "core/Tavlo.h"

struct event_base;

// The running hub's shared objects, for the facade's own source files and their tests.
// Components never reach for these: they get what they need handed in when they are created.
namespace velto {

class ConnectivityManager;
class DeviceUpdater;
class HubSynod;
class IPeripheralManager;
class IProduct;
class WifiCredentialManager;

namespace TavloInternal {

// The configuration of the run in progress; empty outside a run. Any thread.
std::shared_ptr<Configuration> GetConfiguration();
// The command executor of the run in progress; empty outside a run. Main loop thread.
std::shared_ptr<CommandExecutor> GetCommandExecutor();
// The device profile of the run in progress; empty outside a run. Main loop thread.
std::shared_ptr<DeviceProfile> GetDeviceProfile();
// The main loop's base; null outside a run. Main loop thread.
event_base* GetMainEvent();
// The peripheral manager, product and connectivity monitor of the run in progress; empty
// outside a run. Main loop thread.
std::shared_ptr<IPeripheralManager> GetPeripheralManager();
std::shared_ptr<IProduct> GetProduct();
std::shared_ptr<ConnectivityManager> GetConnectivityManager();
// The firmware updater of the run in progress; empty outside a run. Main loop thread.
std::shared_ptr<DeviceUpdater> GetDeviceUpdater();

// The Wi-Fi credential manager of the run in progress: created after the other components, a
// listener of the peripheral manager, registered with every cloud session for the target's
// attributes; stopped (unhooked and released) at shutdown. Main loop thread.
void StartWifiCredentialManager(event_base* base, std::shared_ptr<Configuration> configuration,
                                std::shared_ptr<IPeripheralManager> peripheralManager);
void StopWifiCredentialManager();
std::shared_ptr<WifiCredentialManager> GetWifiCredentialManager();
// Registers (or unregisters) the manager with a session as the handler of the target's
// credential and network-list attributes.
void RegisterWifiAttributes(const std::shared_ptr<HubSynod>& session);
void UnregisterWifiAttributes(const std::shared_ptr<HubSynod>& session);

// The cloud sessions by account id (sActiveAccounts). Main loop thread.
std::map<std::string, std::shared_ptr<HubSynod>> GetSessions();
// Stops every cloud session; they stay registered (a later association may start them again).
void StopAllSessions();
// Starts every registered session again (a stopped one reconnects).
void StartAllSessions();
// Shutdown: stops every session, unhooks it from the peripheral manager and the product, and
// forgets it.
void EndAllSessions();

// Ends the run as Stop() does, but with |reason| handed to RunComplete: a stop the hub makes
// itself tells the host why. Any thread.
void StopRun(Tavlo::INotificationCallback::CompleteReason reason);

// Tests only: |hook| runs on the loop thread after each check of the stop flag, right before
// the dispatch (the moment a Stop() from another thread is easiest to lose). Set it only while
// no run is in progress; an empty function removes it.
void SetBeforeDispatchHook(std::function<void()> hook);

}  // namespace TavloInternal
}  // namespace velto
