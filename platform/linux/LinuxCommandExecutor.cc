/*
 * Supplies the platform's CommandExecutor factory, which returns a LinuxCommandExecutor holding
 * the caller's base.
 */
#include "platform/linux/LinuxCommandExecutor.h"

#include <memory>

namespace velto {

std::shared_ptr<CommandExecutor> CommandExecutor::Create(event_base* base) {
  return std::make_shared<LinuxCommandExecutor>(base);
}

}  // namespace velto
