#pragma once

#include <functional>
#include <memory>

#include "core/CommandExecutor.h"
#include "core/Configuration.h"
#include "core/DeviceProfile.h"

struct event_base;

// The running hub's shared objects, for the facade's own source files and their tests.
// Components never reach for these: they get what they need handed in when they are created.
namespace velto {
namespace TavloInternal {

// The configuration of the run in progress; empty outside a run. Any thread.
std::shared_ptr<Configuration> GetConfiguration();
// The command executor of the run in progress; empty outside a run. Main loop thread.
std::shared_ptr<CommandExecutor> GetCommandExecutor();
// The device profile of the run in progress; empty outside a run. Main loop thread.
std::shared_ptr<DeviceProfile> GetDeviceProfile();
// The main loop's base; null outside a run. Main loop thread.
event_base* GetMainEvent();

// Tests only: |hook| runs on the loop thread after each check of the stop flag, right before
// the dispatch (the moment a Stop() from another thread is easiest to lose). Set it only while
// no run is in progress; an empty function removes it.
void SetBeforeDispatchHook(std::function<void()> hook);

}  // namespace TavloInternal
}  // namespace velto
