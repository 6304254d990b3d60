#include "peripherals/PeripheralActivity.h"

#include <utility>

#include "core/Utils.h"

namespace velto {

PeripheralActivity::PeripheralActivity(std::function<int64_t()> now)
    : mNow(now ? std::move(now) : std::function<int64_t()>([] { return Utils::GetCurrentTimeMillis(); })) {}

PeripheralActivity::Entry* PeripheralActivity::Find(const std::string& deviceId, bool create) {
  auto it = mEntries.find(deviceId);
  if (it != mEntries.end()) return &it->second;
  if (!create) return nullptr;
  if (mEntries.size() >= kMaxTracked) {
    // Rare (more served devices than the table holds): a linear pass is cheap enough.
    auto oldest = mEntries.begin();
    for (auto e = mEntries.begin(); e != mEntries.end(); ++e)
      if (e->second.lastHeardMillis < oldest->second.lastHeardMillis) oldest = e;
    mEntries.erase(oldest);
  }
  return &mEntries[deviceId];
}

void PeripheralActivity::Heard(Entry& entry, int rssi) {
  entry.lastHeardMillis = mNow();
  // The peripherals report 0 when they have no reading.
  if (rssi != 0) {
    entry.rssi = rssi;
    entry.hasRssi = true;
  }
}

void PeripheralActivity::OnAdvertisement(const std::string& deviceId, int, int rssi) {
  if (Entry* entry = Find(deviceId, false)) Heard(*entry, rssi);
}

void PeripheralActivity::OnAvailable(const std::string& deviceId, bool available, int rssi, int) {
  Entry* entry = Find(deviceId, available);
  if (entry != nullptr && available) Heard(*entry, rssi);
}

void PeripheralActivity::OnConnect(const std::string& deviceId, bool connected, int rssi, int) {
  Entry* entry = Find(deviceId, connected);
  if (entry == nullptr) return;
  if (connected) {
    Heard(*entry, rssi);
    entry->connectedSinceMillis = mNow();
  } else {
    entry->connectedSinceMillis = 0;
  }
}

void PeripheralActivity::OnUpdateVAttribute(const std::string& deviceId, unsigned, const std::vector<unsigned char>&,
                                            Status status) {
  Entry* entry = Find(deviceId, false);
  if (entry == nullptr) return;
  entry->lastHeardMillis = mNow();
  if (status == Status::OK) {
    ++entry->notifications;
  } else {
    ++entry->errors;
  }
}

void PeripheralActivity::OnRSSI(const std::string& deviceId, int rssi) {
  if (Entry* entry = Find(deviceId, false)) Heard(*entry, rssi);
}

void PeripheralActivity::OnProbeConnection(const std::string& deviceId, Status status) {
  if (status == Status::OK) return;
  if (Entry* entry = Find(deviceId, false)) ++entry->errors;
}

void PeripheralActivity::OnConnectionError(const std::string& deviceId, Status, const std::map<int, int>&) {
  if (Entry* entry = Find(deviceId, false)) ++entry->errors;
}

void PeripheralActivity::OnError(const std::string& deviceId, Status, unsigned, const std::string&) {
  if (Entry* entry = Find(deviceId, false)) ++entry->errors;
}

}  // namespace velto
