#include "softhub/CommandAttribute.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace velto {
namespace {

using Bytes = std::vector<unsigned char>;

TEST(CommandAttributeFactory, ResultsAndCodes) {
  const struct {
    const char* name;
    Bytes value;
    uint8_t result;
    int code;  // -1: no command
  } cases[] = {
      {"empty", {}, 253, -1},
      {"code 0", {0}, 254, -1},
      {"code 11", {11}, 254, -1},
      {"code 13", {13}, 254, -1},
      {"code 255", {255}, 254, -1},
      {"plain 1", {1}, 0, 1},
      {"plain 12 with trailing bytes", {12, 9, 9}, 0, 12},
      {"list change exact", {5, 0, 1, 0xAB}, 0, 5},
      {"list change one short", {5, 0, 2, 0xAB}, 253, 5},
      {"list change without length", {5, 1}, 253, 5},
      {"id length wraps a byte", {5, 1, 0xFF, 0xAA, 0xBB}, 253, 5},
      {"view exact", {6, 1, 0, 1, 0xAA, 1, 0xBB}, 0, 6},
      {"view device id one short", {6, 1, 0, 1, 0xAA, 2, 0xBB}, 253, 6},
      {"view without device id length", {6, 1, 0, 1, 0xAA}, 253, 6},
      {"view seconds cut", {6, 1}, 253, 6},
      {"claim exact", {7, 0, 0, 0, 0}, 0, 7},
      {"peripheral mode", {8, 1}, 0, 8},
      {"peripheral mode short", {8}, 253, 8},
      {"wifi mode", {9, 0}, 0, 9},
  };
  for (const auto& c : cases) {
    std::shared_ptr<CommandAttribute> command;
    EXPECT_EQ(CommandAttributeFactory::Parse(c.value, command), c.result) << c.name;
    ASSERT_EQ(command != nullptr, c.code >= 0) << c.name;
    if (command) {
      EXPECT_EQ(command->GetCommand(), c.code) << c.name;
    }
  }
}

TEST(CommandAttributeFactory, FieldsOfTheStateChanges) {
  std::shared_ptr<CommandAttribute> command;
  ASSERT_EQ(CommandAttributeFactory::Parse({6, 0x2C, 0x01, 2, 0xAA, 0x0B, 3, 0xBB, 0xCC, 0x0D, 0xEE}, command), 0);
  auto view = std::dynamic_pointer_cast<DeviceViewStateChangeCommand>(command);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->seconds, 300);
  EXPECT_EQ(view->accountId, "aa0b");
  EXPECT_EQ(view->deviceId, "bbcc0d");

  ASSERT_EQ(CommandAttributeFactory::Parse({7, 0xFF, 0xFF, 0, 1, 0x01}, command), 0);
  auto claim = std::dynamic_pointer_cast<ClaimStateChangeCommand>(command);
  ASSERT_NE(claim, nullptr);
  EXPECT_EQ(claim->seconds, 65535);
  EXPECT_EQ(claim->accountId, "");
  EXPECT_EQ(claim->deviceId, "01");

  ASSERT_EQ(CommandAttributeFactory::Parse({5, 0x02, 2, 0x0A, 0x0B}, command), 0);
  auto list = std::dynamic_pointer_cast<PeripheralListChangeCommand>(command);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->added);
  EXPECT_EQ(list->deviceId, "0a0b");

  ASSERT_EQ(CommandAttributeFactory::Parse({9, 0x00}, command), 0);
  auto wifi = std::dynamic_pointer_cast<WifiModeCommand>(command);
  ASSERT_NE(wifi, nullptr);
  EXPECT_FALSE(wifi->enable);
}

}  // namespace
}  // namespace velto
