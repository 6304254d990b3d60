/*
 * Checks that CommandExecutor::Create returns a LinuxCommandExecutor bound to the given event
 * base, and that a registered command returns its handler's status.
 */
#include <gtest/gtest.h>

#include <event2/event.h>

#include "platform/linux/LinuxCommandExecutor.h"

namespace velto {
namespace {

TEST(LinuxCommandExecutor, CreateBindsTheMainBase) {
  event_base* base = event_base_new();
  ASSERT_NE(base, nullptr);
  {
    auto executor = CommandExecutor::Create(base);
    auto* linux = dynamic_cast<LinuxCommandExecutor*>(executor.get());
    ASSERT_NE(linux, nullptr);
    EXPECT_EQ(linux->GetBase(), base);
    executor->RegisterCommand(CommandName::SET_LOG_LEVEL, [](json_object*) { return Status::OK; });
    EXPECT_EQ(executor->ExecuteCommand("CommandName::SET_LOG_LEVEL", nullptr), Status::OK);
  }
  // Freed only after the inner block has released the executor, which refers to this base.
  event_base_free(base);
}

}  // namespace
}  // namespace velto
