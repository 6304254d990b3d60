#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "peripherals/IPeripheralManager.h"

// Per peripheral, what the hub's status record shows of it: last signal strength and when it
// was last heard, since when it is connected, how many notifications it sent and how many of
// its operations failed. A listener of the peripheral manager that only counts.
//
// Only devices that became available or connected are tracked (the ones the sessions serve;
// devices only ever heard advertising are not), and at most kMaxTracked of them: past that the
// least recently heard one is forgotten. Main loop thread only.
namespace velto {

class PeripheralActivity : public IPeripheralManagerListener {
 public:
  static constexpr size_t kMaxTracked = 256;

  struct Entry {
    int rssi = 0;
    bool hasRssi = false;
    int64_t lastHeardMillis = 0;
    int64_t connectedSinceMillis = 0;  // 0: not connected
    uint64_t notifications = 0;
    uint64_t errors = 0;
  };

  // |now| gives wall-clock milliseconds (the system clock when empty).
  explicit PeripheralActivity(std::function<int64_t()> now = {});

  // Snapshot by device id.
  const std::map<std::string, Entry>& Entries() const { return mEntries; }

  void OnAdvertisement(const std::string& deviceId, int updates, int rssi) override;
  void OnAvailable(const std::string& deviceId, bool available, int rssi, int updates) override;
  void OnConnect(const std::string& deviceId, bool connected, int rssi, int updates) override;
  void OnUpdateVAttribute(const std::string& deviceId, unsigned attribute, const std::vector<unsigned char>& data,
                          Status status) override;
  void OnRSSI(const std::string& deviceId, int rssi) override;
  void OnProbeConnection(const std::string& deviceId, Status status) override;
  void OnBLEStats(const std::string&, double, double, double) override {}
  void OnConnectionError(const std::string& deviceId, Status status, const std::map<int, int>& errorCounts) override;
  void OnError(const std::string& deviceId, Status status, unsigned attribute, const std::string& requestId) override;

 private:
  // The entry of |deviceId|, made (forgetting the least recently heard one when full) when
  // |create| is set; null otherwise when untracked.
  Entry* Find(const std::string& deviceId, bool create);
  void Heard(Entry& entry, int rssi);

  std::function<int64_t()> mNow;
  std::map<std::string, Entry> mEntries;
};

}  // namespace velto
