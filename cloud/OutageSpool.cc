#include "cloud/OutageSpool.h"

#include <algorithm>
#include <utility>

namespace velto {

OutageSpool::OutageSpool(size_t maxPerDevice, size_t maxBytes)
    : mMaxPerDevice(maxPerDevice == 0 ? 1 : maxPerDevice), mMaxBytes(maxBytes) {}

void OutageSpool::Add(const std::string& deviceId, std::string line) {
  auto device = mDevices.find(deviceId);
  if (device != mDevices.end() && device->second.size() >= mMaxPerDevice) {
    PopFront(device);
    ++mOverflowed;
  }
  PushBack(deviceId, std::move(line));
  EnforceByteBound();
}

void OutageSpool::Restore(std::vector<Event> events) {
  // Newest first onto the fronts, each below everything already held.
  for (auto event = events.rbegin(); event != events.rend(); ++event) {
    auto& queue = mDevices[event->deviceId];
    if (queue.size() >= mMaxPerDevice) {
      // Older than all the device holds: it is the one the bound drops.
      ++mOverflowed;
      continue;
    }
    mBytes += Cost(event->line);
    ++mCount;
    queue.push_front({--mFrontOrder, std::move(event->line)});
  }
  EnforceByteBound();
}

std::vector<OutageSpool::Event> OutageSpool::TakeDevice(const std::string& deviceId) {
  std::vector<Event> out;
  auto device = mDevices.find(deviceId);
  if (device == mDevices.end()) return out;
  out.reserve(device->second.size());
  for (auto& entry : device->second) {
    mBytes -= Cost(entry.line);
    out.push_back({deviceId, std::move(entry.line)});
  }
  mCount -= device->second.size();
  mDevices.erase(device);
  return out;
}

std::vector<OutageSpool::Event> OutageSpool::TakeAll() {
  struct Ranked {
    int64_t order;
    const std::string* deviceId;
    std::string* line;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(mCount);
  for (auto& device : mDevices)
    for (auto& entry : device.second) ranked.push_back({entry.order, &device.first, &entry.line});
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.order < b.order; });
  std::vector<Event> out;
  out.reserve(ranked.size());
  for (const auto& item : ranked) out.push_back({*item.deviceId, std::move(*item.line)});
  mDevices.clear();
  mCount = 0;
  mBytes = 0;
  return out;
}

size_t OutageSpool::DropUnless(const std::function<bool(const std::string& deviceId)>& keep) {
  size_t dropped = 0;
  for (auto device = mDevices.begin(); device != mDevices.end();) {
    if (keep(device->first)) {
      ++device;
      continue;
    }
    for (const auto& entry : device->second) mBytes -= Cost(entry.line);
    dropped += device->second.size();
    mCount -= device->second.size();
    device = mDevices.erase(device);
  }
  return dropped;
}

size_t OutageSpool::Clear() {
  const size_t dropped = mCount;
  mDevices.clear();
  mCount = 0;
  mBytes = 0;
  return dropped;
}

void OutageSpool::PushBack(const std::string& deviceId, std::string line) {
  mBytes += Cost(line);
  ++mCount;
  mDevices[deviceId].push_back({mNextOrder++, std::move(line)});
}

void OutageSpool::PopFront(std::map<std::string, std::deque<Entry>>::iterator device) {
  mBytes -= Cost(device->second.front().line);
  --mCount;
  device->second.pop_front();
  if (device->second.empty()) mDevices.erase(device);
}

void OutageSpool::EnforceByteBound() {
  while (mBytes > mMaxBytes && mCount > 0) {
    // The oldest event of all heads one of the device queues.
    auto oldest = mDevices.begin();
    for (auto device = mDevices.begin(); device != mDevices.end(); ++device)
      if (device->second.front().order < oldest->second.front().order) oldest = device;
    PopFront(oldest);
    ++mOverflowed;
  }
}

}  // namespace velto
