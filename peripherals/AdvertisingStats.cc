/*
 * Keeps windowed statistics of signal strength and advertising intervals, a bounded list of
 * connect times, and 256-bit counter arithmetic. A window opens with the first sample after the
 * last close, and a start of 0 means none is open. No timer runs here, so a window that gets no
 * more samples stays open past its period. Callers pass the clock in: seconds for the RSSI window,
 * milliseconds for the advertising one.
 */
#include "peripherals/AdvertisingStats.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/Configuration.h"

namespace velto {

std::array<unsigned char, 32> uint256_t::Bytes() const {
  std::array<unsigned char, 32> out{};
  for (size_t i = 0; i < words.size(); ++i) {
    // Lowest byte first whatever the host's byte order: a word of 0x12345678 gives the bytes 78 56
    // 34 12.
    for (size_t b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<unsigned char>(words[i] >> (8 * b));
  }
  return out;
}

uint256_t uint256_t::FromUInt32(uint32_t value) {
  uint256_t number;
  number.words[0] = value;
  return number;
}

void Inc256(const uint256_t* in, uint256_t* out) {
  uint256_t result = *in;
  for (auto& word : result.words) {
    // A word that wraps to 0 carries into the next: {0xffffffff, 0, ...} becomes {0, 1, ...}.
    if (++word != 0) break;  // no carry into the next word
  }
  *out = result;
}

RSSIStatCalculator::RSSIStatCalculator(const Configuration* configuration)
    : mConfiguration(configuration), mPeriod(ReadPeriod()) {}

unsigned RSSIStatCalculator::ReadPeriod() const {
  return mConfiguration ? mConfiguration->GetConfigValueAsUInt32(ConfigName::PERIPHERAL_RSSI_SAMPLE_PERIOD_SECONDS, 60)
                        : 60;
}

bool RSSIStatCalculator::AddSample(int rssi, uint64_t nowSeconds, int& mean, int& deviation) {
  if (mPeriodStart == 0) mPeriodStart = nowSeconds;
  const auto sample = static_cast<int8_t>(std::clamp(rssi, -128, 127));
  if (mSamples.size() < kMaxSamples) {
    mSamples.push_back(sample);
  } else {
    // Full: the newest sample takes the oldest one's place (the statistics ignore order).
    mSamples[mOldest] = sample;
    // |mOldest| stays 0 until the vector is full, so the first overwrite hits the first sample
    // added; after index 499 it returns to 0.
    mOldest = static_cast<uint32_t>((mOldest + 1) % kMaxSamples);
  }
  // The age must exceed the period: with a period of 60, a sample at 60 seconds leaves the window
  // open and one at 61 closes it.
  if (nowSeconds - mPeriodStart <= mPeriod) return false;
  return CalculateStats(mean, deviation);
}

bool RSSIStatCalculator::CalculateStats(int& mean, int& deviation) {
  const size_t n = mSamples.size();
  double sum = 0;
  for (int8_t sample : mSamples) sum += sample;
  const double average = n ? sum / static_cast<double>(n) : 0.0;
  double squares = 0;
  for (int8_t sample : mSamples) squares += (sample - average) * (sample - average);
  // One sample has no spread; 0 rather than a division by zero.
  const double spread = n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) : 0.0;
  // The casts truncate toward zero: samples -70 and -71 average -70.5 and give a mean of -70, and
  // their spread of 0.707 becomes 0.
  mean = static_cast<int>(average);
  deviation = static_cast<int>(spread);
  mPeriodStart = 0;
  mPeriod = ReadPeriod();
  mSamples.clear();
  mSamples.shrink_to_fit();
  mOldest = 0;
  return n > 0;
}

BLEStats::BLEStats(const Configuration* configuration)
    : mPeriodSeconds(configuration ? configuration->GetConfigValueAsUInt32(
                                         ConfigName::PERIPHERAL_BLE_STATS_SAMPLE_PERIOD_SECONDS, 60)
                                   : 60) {}

void BLEStats::AddAdvertisement(uint64_t nowMillis) {
  if (mWindowStart == 0) {
    mWindowStart = nowMillis;
    mCount = 1;
    return;
  }
  ++mCount;
  if (nowMillis - mWindowStart > static_cast<uint64_t>(mPeriodSeconds) * 1000) {
    mAveragePeriod = static_cast<double>(nowMillis - mWindowStart) / mCount;
    mWindowStart = 0;
    mCount = 0;
  }
}

void BLEStats::AddConnectTime(uint64_t millis) {
  mConnectTimes.push_back(millis);
  if (mConnectTimes.size() > kMaxConnectTimes) mConnectTimes.erase(mConnectTimes.begin());
}

double BLEStats::AdvertisingPeriod(uint64_t nowMillis) {
  // 0 stands for no average yet, so a non-zero interim value stored here is returned unchanged
  // until a window closes and replaces it.
  if (mAveragePeriod == 0 && mWindowStart != 0 && mCount > 0)
    mAveragePeriod = static_cast<double>(nowMillis - mWindowStart) / mCount;
  return mAveragePeriod;
}

void BLEStats::ConnectTimeStats(double& mean, double& deviation) const {
  const size_t n = mConnectTimes.size();
  // Not a number where there is nothing to compute from: no mean without a sample, no spread
  // with one.
  mean = std::numeric_limits<double>::quiet_NaN();
  deviation = std::numeric_limits<double>::quiet_NaN();
  if (n == 0) return;
  double sum = 0;
  for (uint64_t t : mConnectTimes) sum += static_cast<double>(t);
  mean = sum / static_cast<double>(n);
  if (n < 2) return;
  double squares = 0;
  for (uint64_t t : mConnectTimes) squares += (static_cast<double>(t) - mean) * (static_cast<double>(t) - mean);
  deviation = std::sqrt(squares / static_cast<double>(n - 1));
}

}  // namespace velto
