#include <gtest/gtest.h>

#include <string>

#include "peripherals/PeripheralActivity.h"

// Per-peripheral activity for the status record: what is counted, and that the table stays
// bounded.
namespace velto {
namespace {

struct Clock {
  int64_t now = 1000;
};

TEST(PeripheralActivity, TracksServedDevicesOnly) {
  Clock clock;
  PeripheralActivity activity([&clock] { return clock.now; });
  // Advertisements of a device that never became available are not tracked.
  activity.OnAdvertisement("aa01", 0, -50);
  activity.OnUpdateVAttribute("aa01", 1, {1}, Status::OK);
  EXPECT_TRUE(activity.Entries().empty());

  activity.OnAvailable("aa01", true, -55, 0);
  clock.now = 2000;
  activity.OnConnect("aa01", true, 0, 0);
  clock.now = 3000;
  activity.OnUpdateVAttribute("aa01", 1, {1}, Status::OK);
  activity.OnUpdateVAttribute("aa01", 1, {2}, Status::OK);
  activity.OnUpdateVAttribute("aa01", 1, {}, Status::TIMED_OUT);
  activity.OnError("aa01", Status::NOT_CONNECTED, 1, "r1");
  activity.OnConnectionError("aa01", Status::CONNECTION_FAILED, {});
  activity.OnProbeConnection("aa01", Status::OK);
  clock.now = 4000;
  activity.OnAdvertisement("aa01", 0, -70);

  const auto& entry = activity.Entries().at("aa01");
  EXPECT_EQ(entry.notifications, 2u);
  EXPECT_EQ(entry.errors, 3u);
  EXPECT_TRUE(entry.hasRssi);
  EXPECT_EQ(entry.rssi, -70);
  EXPECT_EQ(entry.lastHeardMillis, 4000);
  EXPECT_EQ(entry.connectedSinceMillis, 2000);

  // A reading of 0 is no reading; a disconnect ends "connected since".
  activity.OnConnect("aa01", false, 0, 0);
  EXPECT_EQ(activity.Entries().at("aa01").rssi, -70);
  EXPECT_EQ(activity.Entries().at("aa01").connectedSinceMillis, 0);
}

TEST(PeripheralActivity, ForgetsTheLeastRecentlyHeardWhenFull) {
  Clock clock;
  PeripheralActivity activity([&clock] { return clock.now; });
  for (size_t i = 0; i < PeripheralActivity::kMaxTracked; ++i) {
    clock.now = 1000 + static_cast<int64_t>(i);
    activity.OnAvailable("dev" + std::to_string(i), true, -40, 0);
  }
  // dev0 is heard again; dev1 is now the least recently heard.
  clock.now = 100000;
  activity.OnAdvertisement("dev0", 0, -41);
  activity.OnAvailable("new", true, -42, 0);
  EXPECT_EQ(activity.Entries().size(), PeripheralActivity::kMaxTracked);
  EXPECT_EQ(activity.Entries().count("dev0"), 1u);
  EXPECT_EQ(activity.Entries().count("dev1"), 0u);
  EXPECT_EQ(activity.Entries().count("new"), 1u);
}

}  // namespace
}  // namespace velto
