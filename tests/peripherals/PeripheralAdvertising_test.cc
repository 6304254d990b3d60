#include <algorithm>

#include "tests/peripherals/PeripheralTestFixture.h"

namespace velto {
namespace testing {
namespace {

using Advertising = PeripheralFixture;

const Bytes kSecret = FromHex("5ec2e75ec2e75ec2e75ec2e75ec2e75e");

// |data| (15 bytes or more) signed with the key of window |index|.
Bytes Signed(Bytes data, uint32_t index) {
  unsigned char digest[2];
  EXPECT_TRUE(AdvertisingSecret::Digest(kSecret, index, data.data(), data.size(), digest));
  data[13] = digest[0];
  data[14] = digest[1];
  return data;
}

TEST(AdvertisingWindows, StartOneWindowBeforeTheCurrentOneAndAdvance) {
  const struct {
    const char* name;
    unsigned sinceLink;
    uint32_t first;
  } cases[] = {{"two windows since link", 7300, 1}, {"first window", 100, 0}, {"one window", 3600, 0}};
  for (const auto& c : cases) {
    AdvertisingSecret secret;
    ASSERT_TRUE(secret.Set(kSecret, 3600, c.sinceLink)) << c.name;
    EXPECT_EQ(secret.WindowIndex(0), c.first) << c.name;
    EXPECT_EQ(secret.WindowIndex(2), c.first + 2) << c.name;
    ASSERT_TRUE(secret.Recalculate(true));
    EXPECT_EQ(secret.WindowIndex(0), c.first + 1) << c.name;
  }
  AdvertisingSecret none;
  EXPECT_FALSE(none.Set({}, 3600, 0));
}

TEST(AdvertisingWindows, Inc256CarriesAcrossWords) {
  uint256_t number;
  number.words[0] = 0xFFFFFFFF;
  number.words[1] = 0xFFFFFFFF;
  Inc256(&number, &number);
  EXPECT_EQ(number.words[0], 0u);
  EXPECT_EQ(number.words[1], 0u);
  EXPECT_EQ(number.words[2], 1u);
  for (auto& w : number.words) w = 0xFFFFFFFF;
  Inc256(&number, &number);
  for (auto w : number.words) EXPECT_EQ(w, 0u);
}

// A window keeps only its last 500 samples: once full, each new sample replaces the oldest.
TEST(RssiStats, AWindowKeepsItsLastFiveHundredSamples) {
  const struct {
    const char* name;
    int older;       // samples of -100 first
    int newer;       // then samples of -50
    int wantMean;
  } cases[] = {
      {"not full", 100, 100, -75},
      {"exactly full", 250, 250, -75},
      {"half replaced", 500, 250, -75},
      {"all replaced", 500, 500, -50},
      {"replaced more than once", 700, 1100, -50},
  };
  for (const auto& c : cases) {
    RSSIStatCalculator stats(nullptr);
    int mean = 0;
    int deviation = 0;
    for (int i = 0; i < c.older; ++i) ASSERT_FALSE(stats.AddSample(-100, 1000, mean, deviation)) << c.name;
    for (int i = 0; i < c.newer; ++i) ASSERT_FALSE(stats.AddSample(-50, 1000, mean, deviation)) << c.name;
    EXPECT_EQ(stats.SampleCount(), std::min<size_t>(c.older + c.newer, RSSIStatCalculator::kMaxSamples)) << c.name;
    ASSERT_TRUE(stats.CalculateStats(mean, deviation)) << c.name;
    EXPECT_EQ(mean, c.wantMean) << c.name;
    EXPECT_EQ(stats.SampleCount(), 0u) << c.name;
  }
}

// A sample is held in a byte: values a radio cannot report are clamped, never wrapped.
TEST(RssiStats, SamplesBeyondAByteAreClamped) {
  const struct {
    const char* name;
    int rssi;
    int wantMean;
  } cases[] = {{"in range", -70, -70}, {"below", -1000, -128}, {"above", 70000, 127}, {"edge", -128, -128}};
  for (const auto& c : cases) {
    RSSIStatCalculator stats(nullptr);
    int mean = 0;
    int deviation = 0;
    ASSERT_FALSE(stats.AddSample(c.rssi, 1000, mean, deviation)) << c.name;
    ASSERT_TRUE(stats.CalculateStats(mean, deviation)) << c.name;
    EXPECT_EQ(mean, c.wantMean) << c.name;
  }
}

TEST(AdvertisingWindows, WindowKeysMatchAnIndependentHmac) {
  // Computed with Python's hmac module: key(i) = HMAC(secret, i as 32 LE bytes); digest bytes
  // 26 and 27 of HMAC(key(2), first 13 bytes zero-padded to 32).
  Bytes data = FromHex("0a0b0001020304050607080000");
  data.resize(15, 0);
  unsigned char digest[2];
  ASSERT_TRUE(AdvertisingSecret::Digest(FromHex("000102030405060708090a0b0c0d0e0f"), 2, data.data(), data.size(),
                                        digest));
  EXPECT_EQ(ToHex(Bytes(digest, digest + 2)), "154d");
}

// The window that matched last is tried first; it moves with its counter when the windows
// advance and is forgotten when it leaves them. Every answer must stay right along the way.
TEST(AdvertisingWindows, TriesTheWindowThatMatchedLastFirst) {
  AdvertisingSecret secret;
  ASSERT_TRUE(secret.Set(kSecret, 3600, 7300));  // windows 1, 2, 3
  EXPECT_EQ(secret.LastMatched(), -1);
  auto match = [&](uint32_t index, unsigned char salt) {
    Bytes data(15, 0);
    data[0] = salt;
    data = Signed(data, index);
    return secret.Match(data.data(), data.size());
  };
  const struct {
    const char* name;
    int advance;     // windows moved on first
    uint32_t signs;  // window counter the device signs with
    int want;        // index Match answers
    int last;        // the window tried first afterwards
  } steps[] = {
      {"current window", 0, 2, 1, 1},
      {"next window", 0, 3, 2, 2},
      {"forged digest", 0, 9, -1, 2},
      {"earliest window", 0, 1, 0, 0},
      {"last window again", 0, 3, 2, 2},
      {"advance: the window moves down", 1, 3, 1, 1},
      {"advance twice: it is the first", 1, 3, 0, 0},
      {"it leaves the windows", 1, 3, -1, -1},
      {"new windows still match", 0, 6, 2, 2},
  };
  unsigned char salt = 0;
  for (const auto& step : steps) {
    for (int i = 0; i < step.advance; ++i) ASSERT_TRUE(secret.Recalculate(true)) << step.name;
    EXPECT_EQ(match(step.signs, ++salt), step.want) << step.name;
    EXPECT_EQ(secret.LastMatched(), step.last) << step.name;
  }
  ASSERT_TRUE(secret.Set(FromHex("00112233445566778899aabbccddeeff"), 0, 0));
  EXPECT_EQ(secret.LastMatched(), -1) << "new windows start afresh";
  EXPECT_EQ(match(5, ++salt), -1);
}

class Checked : public PeripheralFixture {
 protected:
  void SetUp() override {
    Activate(0);
    manager->SetAdvertisingSecretData(DeviceId(0), kSecret, 3600, 7300);  // windows 1, 2, 3
    listener->Take();
  }
};

TEST_F(Checked, PassesInEachOfTheThreeWindowsAndFailsOncePerWindow) {
  for (uint32_t window : {1u, 2u, 3u}) {
    Bytes data = Advert(0, 0);
    data[0] = static_cast<unsigned char>(window);  // each one differs, so each one is checked
    Advertise(Address(0), Signed(data, window));
    EXPECT_EQ(listener->Count("check-fail"), 0u) << window;
  }
  Bytes stranger = Advert(0, 0);
  stranger[0] = 0x77;
  stranger = Signed(stranger, 7);
  Advertise(Address(0), stranger);
  stranger[1] = 0x01;
  stranger = Signed(stranger, 7);
  Advertise(Address(0), stranger);
  EXPECT_EQ(listener->Count("check-fail"), 1u);
  EXPECT_TRUE(logger->Contains("failed advertising check due to sha data mismatch"));
  EXPECT_TRUE(Get(0)->HasFlag(Peripheral::AVAILABLE)) << "a failed check only reports";
  // The next window advance allows another report and moves the windows on (now 2, 3, 4).
  clock.Advance(3600);
  Advertise(Address(0), stranger);
  EXPECT_EQ(listener->Count("check-fail"), 2u);
  Bytes data = Advert(0, 0);
  data[0] = 0x44;
  Advertise(Address(0), Signed(data, 4));
  EXPECT_EQ(listener->Count("check-fail"), 2u);
}

// A device that went silent and is heard again is checked as before.
TEST_F(Checked, ChecksAsBeforeAfterTheDeviceWentSilent) {
  Bytes data = Advert(0, 0);
  data[0] = 0x01;
  Advertise(Address(0), Signed(data, 2));
  clock.Advance(31);
  ASSERT_FALSE(Get(0)->HasFlag(Peripheral::AVAILABLE));
  data[0] = 0x02;
  Advertise(Address(0), Signed(data, 2));
  EXPECT_EQ(logger->Count("passed security check"), 2u);
  data[0] = 0x03;
  Advertise(Address(0), Signed(data, 9));
  EXPECT_EQ(listener->Count("check-fail"), 1u);
}

TEST_F(Checked, RepeatedAdvertisementIsCheckedOnlyOncePerWindow) {
  const Bytes good = Signed(Advert(0, 0), 2);
  Advertise(Address(0), good);
  EXPECT_FALSE(Get(0)->IsCheckPending());
  Advertise(Address(0), good);
  EXPECT_EQ(logger->Count("passed security check"), 1u);
}

TEST_F(Checked, ShortAdvertisementsCountAsMissingData) {
  for (size_t size : {12u, 13u, 14u}) {
    Bytes data = Advert(0, 0, size);
    data[0] = static_cast<unsigned char>(size);
    Advertise(Address(0), data);
  }
  EXPECT_EQ(listener->Count("check-fail"), 1u);
  EXPECT_EQ(logger->Count("failed advertising check due to missing data"), 1u);
  Advertise(Address(0), Advert(0, 0, 10));  // no device id: dropped before any field is read
  EXPECT_TRUE(logger->Contains("advertisement of 10 bytes carries no device id, dropped"));
}

TEST_F(Checked, LinkingMarker) {
  Bytes marked = Advert(0, 0);
  marked[13] = AdvertisingSecret::kLinkingAdvertisingShaParts[0];
  marked[14] = AdvertisingSecret::kLinkingAdvertisingShaParts[1];
  // Checked once with a valid digest first, so no check is pending.
  Advertise(Address(0), Signed(Advert(0, 0), 2));
  Advertise(Address(0), marked);
  EXPECT_TRUE(logger->Contains("failed advertising check due to data/flag mismatch"));
  Bytes linking = marked;
  linking[2] = Peripheral::REBOOTED;
  Advertise(Address(0), linking);
  EXPECT_TRUE(logger->Contains("is linking ignoring advertising check"));
  EXPECT_FALSE(Get(0)->HasSecret());
  linking[0] = 9;
  Advertise(Address(0), linking);
  EXPECT_EQ(listener->Count("check-fail"), 1u);
}

// Only the linking marker or a genuine advertisement may drop the secret: a forged one with the
// REBOOTED bit is a failed check, and the check stays on for the advertisements after it.
TEST_F(Checked, OnlyTheMarkerOrAGenuineRebootDropsTheSecret) {
  const struct {
    const char* name;
    bool marker;      // the linking marker in the digest field (linking byte 0)
    int signs;        // window the digest is made with; -1 a forged digest
    bool pending;     // a check is pending (a new secret just came)
    bool wantSecret;  // the secret is kept
    const char* wantFailure;
  } cases[] = {
      {"forged digest", false, -1, false, true, "sha data mismatch"},
      {"forged digest while a check is pending", false, -1, true, true, "sha data mismatch"},
      {"digest of a window long past", false, 0, false, true, "sha data mismatch"},
      {"genuine digest", false, 2, false, false, nullptr},
      {"linking marker", true, -1, false, false, nullptr},
      {"linking marker while a check is pending", true, -1, true, false, nullptr},
  };
  for (const auto& c : cases) {
    manager->SetAdvertisingSecretData(DeviceId(0), kSecret, 3600, 7300);
    if (!c.pending) Advertise(Address(0), Signed(Advert(0, 0), 2));
    listener->Take();
    logger->Clear();
    Bytes rebooted = Advert(0, Peripheral::REBOOTED);
    rebooted[0] = 0x5a;
    if (c.marker) {
      rebooted[13] = AdvertisingSecret::kLinkingAdvertisingShaParts[0];
      rebooted[14] = AdvertisingSecret::kLinkingAdvertisingShaParts[1];
    } else {
      rebooted = Signed(rebooted, c.signs < 0 ? 9 : static_cast<uint32_t>(c.signs));
    }
    Advertise(Address(0), rebooted);
    EXPECT_EQ(Get(0)->HasSecret(), c.wantSecret) << c.name;
    EXPECT_EQ(listener->Count("check-fail"), c.wantFailure ? 1u : 0u) << c.name;
    if (c.wantFailure) {
      EXPECT_TRUE(logger->Contains(std::string("failed advertising check due to ") + c.wantFailure)) << c.name;
      // Still checked: the next forged advertisement of the next window is reported too.
      clock.Advance(3600);
      Bytes forged = Advert(0, 0);
      forged[0] = 0x6b;
      Advertise(Address(0), Signed(forged, 9));
      EXPECT_EQ(listener->Count("check-fail"), 2u) << c.name;
      clock.Advance(3600);  // a new window, so the next case may report again
    } else {
      EXPECT_TRUE(logger->Contains("is linking ignoring advertising check")) << c.name;
    }
  }
}

TEST_F(Checked, TheSecretNeverReachesTheLog) {
  Advertise(Address(0), Signed(Advert(0, 0), 9));
  for (const auto& line : logger->Lines()) EXPECT_EQ(line.text.find(ToHex(kSecret)), std::string::npos) << line.text;
}

TEST_F(Advertising, RssiThresholdAndSignificantChanges) {
  Activate(0);
  listener->Take();
  clock.Advance(30);  // unavailable on timeout
  listener->Take();
  Advertise(Address(0), Advert(0, 0), -91);
  EXPECT_TRUE(listener->Take().empty()) << "below the threshold";
  Advertise(Address(0), Advert(0, 0), -90);
  EXPECT_EQ(listener->Take(), (std::vector<std::string>{"available " + DeviceId(0) + " 1 -90 0"}));

  configuration->SetConfigValue(ConfigName::PERIPHERAL_RSSI_CHANGE_REPORT_THRESHOLD, "5");
  clock.Advance(61);
  Advertise(Address(0), Advert(0, 0), -60);  // closes the window of mixed samples
  // Two closed windows of 60 s, means -60 and -70: the second is reported although the device
  // was available and its status did not change.
  for (int mean : {-60, -70}) {
    Advertise(Address(0), Advert(0, 0), mean);
    clock.Advance(61);
    listener->Take();
    Advertise(Address(0), Advert(0, 0), mean);
  }
  EXPECT_EQ(listener->Take(), (std::vector<std::string>{"available " + DeviceId(0) + " 1 -70 0"}));
}

TEST_F(Advertising, LimitedStatusChangeReporting) {
  Activate(0);
  listener->Take();
  adapter->Take();
  Advertise(Address(0), Advert(0, Peripheral::UPDATE_PENDING));
  EXPECT_TRUE(listener->Take().empty());
  configuration->SetConfigValue(ConfigName::PERIPHERAL_LIMITED_STATUS_CHANGE_REPORTING, "0");
  Advertise(Address(0), Advert(0, 0));
  EXPECT_EQ(listener->Take(), (std::vector<std::string>{"available " + DeviceId(0) + " 1 -50 0"}));
}

TEST_F(Advertising, NotActivatedDevicesOnlyStoreTheirAdvertisement) {
  Advertise(Address(0), Advert(0, 0));
  EXPECT_TRUE(listener->Take().empty());
  EXPECT_EQ(listener->adverts.size(), 1u);
  EXPECT_FALSE(Get(0)->HasFlag(Peripheral::AVAILABLE));
  ASSERT_EQ(manager->Activate(DeviceId(0), true), Status::OK);
  EXPECT_TRUE(Get(0)->HasFlag(Peripheral::AVAILABLE));
}

// A device nobody serves that asks to be connected to (setup mode) is followed like a served
// one: available while it advertises, unavailable (and forgotten) after the available timeout,
// available again when it comes back. Other unserved devices stay silent.
TEST_F(Advertising, AnUnservedDeviceAskingForConnectionsGoesUnavailableWhenSilent) {
  const std::string id = DeviceId(0);
  Advertise(Address(0), Advert(0, Peripheral::CONNECT_OVERRIDE));
  EXPECT_EQ(listener->Take(), (std::vector<std::string>{"available " + id + " 1 -50 4"}));
  Advertise(Address(0), Advert(0, Peripheral::CONNECT_OVERRIDE));
  EXPECT_TRUE(listener->Take().empty());
  clock.Advance(30);
  EXPECT_EQ(listener->Take(), (std::vector<std::string>{"available " + id + " 0 -50 4"}));
  EXPECT_EQ(Get(0), nullptr) << "forgotten with the other quiet devices";
  Advertise(Address(0), Advert(0, Peripheral::CONNECT_OVERRIDE));
  EXPECT_EQ(listener->Take(), (std::vector<std::string>{"available " + id + " 1 -50 4"}));

  Advertise(Address(1), Advert(1, 0));
  clock.Advance(30);
  for (const auto& event : listener->Take()) EXPECT_EQ(event.find(DeviceId(1)), std::string::npos) << event;
}

}  // namespace
}  // namespace testing
}  // namespace velto
