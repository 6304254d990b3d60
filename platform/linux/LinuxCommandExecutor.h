#pragma once

#include "core/CommandExecutor.h"

// The Linux command executor: the registry bound to the main loop's base. Main loop thread only.
namespace velto {

class LinuxCommandExecutor : public CommandExecutor {
 public:
  // |base| is not owned; the run loop frees it only after releasing the executor.
  explicit LinuxCommandExecutor(event_base* base) : mBase(base) {}

  event_base* GetBase() const { return mBase; }

 private:
  event_base* mBase;
};

}  // namespace velto
