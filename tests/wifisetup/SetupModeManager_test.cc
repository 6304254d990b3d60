// The setup-mode detector's own decisions, over a fake peripheral manager: what it writes,
// which answers it believes, and which events forget a device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/HexBytes.h"
#include "support/HubSynodFakes.h"
#include "wifisetup/SetupModeManager.h"

namespace velto {
namespace {

using testing::FakePeripheralManager;
using testing::FromHex;
using testing::Journal;

constexpr const char* kId = "0a0b0c0d0e0f1011";
constexpr int kSetupMode = SetupModeManager::kSetupModeBit;

// The host callback captures this and appends to detected, so a Detector must stay where it was
// built; copying it would leave the callback writing to the original.
struct Detector {
  Detector() {
    manager = std::make_shared<FakePeripheralManager>(&journal);
    // The first two arguments are null, so nothing here runs a loop or reads a config: each test
    // calls the detector's listener methods itself and checks the outcome right after.
    detector = std::make_shared<SetupModeManager>(
        nullptr, nullptr, manager, [this](const std::string& id, const std::string& association,
                                          unsigned long long version) {
          detected.push_back(id + " " + association + " " + std::to_string(version));
        });
  }
  // Hands the bytes to the detector as if they had arrived on the answer attribute; the fake
  // manager plays no part in it.
  void Answer(const std::string& hex, Status status = Status::OK) {
    detector->OnUpdateVAttribute(kId, SetupModeManager::kAnswerAttribute, FromHex(hex), status);
  }
  Journal journal;
  std::shared_ptr<FakePeripheralManager> manager;
  std::shared_ptr<SetupModeManager> detector;
  std::vector<std::string> detected;
};

// The first two bytes are a little-endian count of what follows: 0x18 is 24, for f800, 0200, the
// 12 id bytes a1 to ac and an 8-byte little-endian version 7.
const std::string kAnswer = "1800f8000200a1a2a3a4a5a6a7a8a9aaabac0700000000000000";

TEST(SetupModeManager, AsksOnceWithTheRequestAndOnlyWhileNoCentralHoldsTheDevice) {
  Detector d;
  d.detector->OnAdvertisement(kId, kSetupMode | SetupModeManager::kCentralConnectedBit, -50);
  d.detector->OnAdvertisement(kId, 0, -50);
  EXPECT_TRUE(d.journal.empty());
  d.detector->OnAdvertisement(kId, kSetupMode, -50);
  d.detector->OnAdvertisement(kId, kSetupMode, -50);
  // Comparing the whole journal also proves that the second advertisement wrote nothing. The
  // request has the answer's layout: 0400 counts the four bytes f8000100.
  EXPECT_EQ(d.journal, Journal{"Write " + std::string(kId) + " 65026 0400f8000100 "});
}

// In the fifth byte, 02 announces the id and version, and 06 adds the bit 04 that ends tracking.
// 01 announces neither, so the device stays tracked and untold, while 03 announces them with
// nothing behind it, which forgets the device.
TEST(SetupModeManager, WhatEachAnswerDoes) {
  const struct {
    const char* name;
    std::string hex;
    Status status;
    bool tracked;
    bool told;
  } cases[] = {
      {"an answer with the association id", kAnswer, Status::OK, true, true},
      {"the device is done", "1800f8000600a1a2a3a4a5a6a7a8a9aaabac0700000000000000", Status::OK, false, false},
      {"an error status", kAnswer, Status::TIMED_OUT, false, false},
      {"not a message", "ffff", Status::OK, false, false},
      {"another message type", "0400ea0001fe", Status::OK, true, false},
      {"an answer without an id", "0400f8000101", Status::OK, true, false},
      {"announced fields missing", "0400f8000300", Status::OK, false, false},
  };
  for (const auto& c : cases) {
    // A new detector for each case, since a device still tracked from the previous one would
    // change the result.
    Detector d;
    d.detector->OnAdvertisement(kId, kSetupMode, -50);
    d.Answer(c.hex, c.status);
    EXPECT_EQ(d.detector->IsTracked(kId), c.tracked) << c.name;
    EXPECT_EQ(d.detected.size(), c.told ? 1u : 0u) << c.name;
  }
}

TEST(SetupModeManager, FailuresForgetADeviceOnlyUntilItHasAnswered) {
  const struct {
    const char* name;
    std::function<void(SetupModeManager&)> event;
  } cases[] = {
      {"disconnect", [](SetupModeManager& m) { m.OnConnect(kId, false, 0, 0); }},
      {"connection error", [](SetupModeManager& m) { m.OnConnectionError(kId, Status::TIMED_OUT, {}); }},
      {"request error", [](SetupModeManager& m) { m.OnError(kId, Status::FAIL, 65026, ""); }},
  };
  for (const auto& c : cases) {
    // Each event runs against two detectors that differ only in whether the answer came first.
    Detector asking;
    asking.detector->OnAdvertisement(kId, kSetupMode, -50);
    c.event(*asking.detector);
    EXPECT_FALSE(asking.detector->IsTracked(kId)) << c.name;

    Detector answered;
    answered.detector->OnAdvertisement(kId, kSetupMode, -50);
    answered.Answer(kAnswer);
    c.event(*answered.detector);
    EXPECT_TRUE(answered.detector->IsTracked(kId)) << c.name;
  }
  // Unavailable forgets even an answered device.
  Detector d;
  d.detector->OnAdvertisement(kId, kSetupMode, -50);
  d.Answer(kAnswer);
  d.detector->OnAvailable(kId, false, 0, 0);
  EXPECT_FALSE(d.detector->IsTracked(kId));
}

TEST(SetupModeManager, ARefusedWriteIsTriedAgainOnTheNextAdvertisement) {
  Detector d;
  d.manager->writeStatus = Status::CONNECTION_NOT_ALLOWED;
  d.detector->OnAdvertisement(kId, kSetupMode, -50);
  EXPECT_FALSE(d.detector->IsTracked(kId));
  d.manager->writeStatus = Status::OK;
  d.detector->OnAdvertisement(kId, kSetupMode, -50);
  EXPECT_TRUE(d.detector->IsTracked(kId));
  // The refused write is journaled too, so two entries mean that each advertisement made its own
  // attempt.
  EXPECT_EQ(d.journal.size(), 2u);
}

}  // namespace
}  // namespace velto
