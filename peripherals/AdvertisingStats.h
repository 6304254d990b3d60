#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// Statistics a peripheral keeps from its advertisements and connections, and the 256-bit window
// counters of the advertising check. Main loop thread only.
namespace velto {

class Configuration;

// A 32-byte number read little-endian: eight 32-bit words, least significant first.
struct uint256_t {
  std::array<uint32_t, 8> words{};
  // The 32 bytes as the HMAC of a window key takes them.
  std::array<unsigned char, 32> Bytes() const;
  static uint256_t FromUInt32(uint32_t value);
};

// out = in + 1 modulo 2^256. |in| and |out| may be the same.
void Inc256(const uint256_t* in, uint256_t* out);

// Signal-strength samples of one window, closed after a configured number of seconds.
class RSSIStatCalculator {
 public:
  static constexpr size_t kMaxSamples = 500;

  // |configuration| (may be null: defaults) is not owned and must outlive the calculator; the
  // peripheral that owns both keeps it alive.
  explicit RSSIStatCalculator(const Configuration* configuration);

  // Adds |rssi| at |nowSeconds| (opening a window when none is open). True when the window has
  // run longer than its period and was closed; |mean| and |deviation| then hold its result.
  bool AddSample(int rssi, uint64_t nowSeconds, int& mean, int& deviation);
  // Closes the window now, whatever its age. False when it held no samples.
  bool CalculateStats(int& mean, int& deviation);

  size_t SampleCount() const { return mSamples.size(); }
  uint64_t PeriodStart() const { return mPeriodStart; }

 private:
  unsigned ReadPeriod() const;

  const Configuration* mConfiguration;
  uint64_t mPeriodStart = 0;  // 0: no window open
  // The window's last kMaxSamples samples; once full, a ring whose oldest sample is at |mOldest|.
  // One byte each: a radio reports RSSI in dBm as a signed byte, and values beyond it are
  // clamped. A busy advertiser fills a window, so this is most of a known device's memory.
  std::vector<int8_t> mSamples;
  unsigned mPeriod;
  uint32_t mOldest = 0;
};

// Advertising period and connect times of one device, for LogBleStats.
class BLEStats {
 public:
  static constexpr size_t kMaxConnectTimes = 50;

  // Reads its sample period from |configuration| (may be null: defaults) once, here.
  explicit BLEStats(const Configuration* configuration);

  void AddAdvertisement(uint64_t nowMillis);
  void AddConnectTime(uint64_t millis);
  // The stored average advertising period; without one yet, the average of the window open now
  // (which is then stored). 0 when nothing was counted.
  double AdvertisingPeriod(uint64_t nowMillis);
  // Mean and standard deviation (divisor n - 1) of the connect times; NaN where undefined (no
  // mean without a sample, no deviation with a single one).
  void ConnectTimeStats(double& mean, double& deviation) const;

 private:
  uint64_t mWindowStart = 0;  // 0: no window open
  double mAveragePeriod = 0;
  std::vector<uint64_t> mConnectTimes;  // oldest first
  uint32_t mPeriodSeconds;
  unsigned mCount = 0;
};

}  // namespace velto
