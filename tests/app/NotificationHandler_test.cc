/*
 * Checks the exact text that the notification handler prints for each event, including events that
 * must print nothing and numbers beyond 32-bit ranges.
 */
#include "app/NotificationHandler.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace velto {
namespace app {
namespace {

// The handler is built before the capture starts and destroyed after it ends, so the result holds
// only what the call itself printed.
std::string Printed(const std::function<void(NotificationHandler&)>& call) {
  NotificationHandler handler;
  ::testing::internal::CaptureStdout();
  call(handler);
  return ::testing::internal::GetCapturedStdout();
}

TEST(NotificationHandler, PrintsWhatTheOperatorSees) {
  // The OTA state is printed as its number: OTA_PROGRESS appears as 1.
  EXPECT_EQ(Printed([](NotificationHandler& h) { h.OtaStatus(Tavlo::OTA_PROGRESS, "0011223344556677", 40, 4096); }),
            "Tavlo ota function 1::0011223344556677::40::4096\n");
  EXPECT_EQ(Printed([](NotificationHandler& h) { h.SetupModeDeviceDetected("dev", "assoc", 7); }),
            "********Setup mode device detected device id = dev, ass id = assoc, profile version = 7\n");
  // No run, no configuration: the id is empty.
  EXPECT_EQ(Printed([](NotificationHandler& h) { h.InitializationComplete(); }), "Tavlo init finished, id \n");
}

TEST(NotificationHandler, QuietNotifications) {
  EXPECT_EQ(Printed([](NotificationHandler& h) { h.RunComplete(Tavlo::INotificationCallback::STOPPED); }), "");
  EXPECT_EQ(Printed([](NotificationHandler& h) { h.SecureHubAssociationNeeded("assoc"); }), "");
}

// 3000000000 would turn negative if printed as a signed 32-bit int, and 5000000000 does not fit 32
// bits at all.
TEST(NotificationHandler, LargeNumbersPrintWhole) {
  EXPECT_EQ(Printed([](NotificationHandler& h) { h.OtaStatus(Tavlo::OTA_END, "d", 3000000000u, 4000000000u); }),
            "Tavlo ota function 2::d::3000000000::4000000000\n");
  EXPECT_EQ(Printed([](NotificationHandler& h) { h.SetupModeDeviceDetected("d", "a", 5000000000ull); }),
            "********Setup mode device detected device id = d, ass id = a, profile version = 5000000000\n");
}

}  // namespace
}  // namespace app
}  // namespace velto
