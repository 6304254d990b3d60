#include "cloud/OutageSpool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto {
namespace {

std::vector<std::string> Lines(const std::vector<OutageSpool::Event>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(event.deviceId + ":" + event.line);
  return out;
}

TEST(OutageSpool, KeepsTheOrderAcrossDevicesAndPutsRestoredEventsFirst) {
  OutageSpool spool;
  spool.Add("a", "1\n");
  spool.Add("b", "2\n");
  spool.Add("a", "3\n");
  spool.Restore({{"b", "r1\n"}, {"a", "r2\n"}});
  EXPECT_EQ(spool.Size(), 5u);
  EXPECT_EQ(Lines(spool.TakeAll()), (std::vector<std::string>{"b:r1\n", "a:r2\n", "a:1\n", "b:2\n", "a:3\n"}));
  EXPECT_TRUE(spool.Empty());
  EXPECT_EQ(spool.Bytes(), 0u);
}

TEST(OutageSpool, PerDeviceBoundDropsThatDevicesOldest) {
  OutageSpool spool(3, OutageSpool::kMaxBytes);
  for (int i = 0; i < 5; ++i) spool.Add("a", std::to_string(i) + "\n");
  spool.Add("b", "x\n");
  EXPECT_EQ(spool.Overflowed(), 2u);
  // A restored event is older than all the device holds: at the bound it is the one dropped.
  spool.Restore({{"a", "old\n"}});
  EXPECT_EQ(spool.Overflowed(), 3u);
  EXPECT_EQ(Lines(spool.TakeDevice("a")), (std::vector<std::string>{"a:2\n", "a:3\n", "a:4\n"}));
  EXPECT_EQ(Lines(spool.TakeAll()), (std::vector<std::string>{"b:x\n"}));
}

TEST(OutageSpool, ByteBoundDropsTheOldestOfAllDevices) {
  const size_t cost = 2 + OutageSpool::kEventOverhead;  // a one-character line
  OutageSpool spool(100, 3 * cost);
  spool.Add("a", "1\n");
  spool.Add("b", "2\n");
  spool.Add("b", "3\n");
  EXPECT_EQ(spool.Bytes(), 3 * cost);
  spool.Add("c", "4\n");
  EXPECT_EQ(spool.Overflowed(), 1u);
  EXPECT_LE(spool.Bytes(), 3 * cost);
  EXPECT_EQ(Lines(spool.TakeAll()), (std::vector<std::string>{"b:2\n", "b:3\n", "c:4\n"}));
}

TEST(OutageSpool, MemoryStaysWithinTheBoundHoweverMuchIsAdded) {
  OutageSpool spool;
  const std::string line(200, 'x');
  for (int i = 0; i < 100000; ++i) spool.Add("device" + std::to_string(i % 50), line);
  EXPECT_LE(spool.Bytes(), OutageSpool::kMaxBytes);
  EXPECT_EQ(spool.Size() + spool.Overflowed(), 100000u);
}

TEST(OutageSpool, DropUnlessKeepsOnlyTheChosenDevices) {
  OutageSpool spool;
  spool.Add("keep", "1\n");
  spool.Add("gone", "2\n");
  spool.Add("gone", "3\n");
  EXPECT_EQ(spool.DropUnless([](const std::string& id) { return id == "keep"; }), 2u);
  EXPECT_EQ(spool.Overflowed(), 0u);  // not a bound
  EXPECT_EQ(Lines(spool.TakeAll()), (std::vector<std::string>{"keep:1\n"}));
  spool.Add("a", "x\n");
  EXPECT_EQ(spool.Clear(), 1u);
}

}  // namespace
}  // namespace velto
