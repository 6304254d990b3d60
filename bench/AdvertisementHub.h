#pragma once

// A hub's advertisement path in one process, for the advertisement benchmarks: a libevent loop
// with the event-task queue bound to it, the BLE daemon link (fed its lines directly, as if read
// from its socket) and the peripheral manager behind it.

#include <event2/event.h>
#include <event2/thread.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/Configuration.h"
#include "core/EventTask.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/AdvertisingSecret.h"
#include "peripherals/LinuxBluetoothAdapter.h"
#include "peripherals/PeripheralManager.h"

namespace velto {
namespace bench {

const std::vector<unsigned char> kAdvertisingSecret = {0x5e, 0xc2, 0xe7, 0x00, 0x11, 0x22, 0x33, 0x44,
                                                       0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc};
// Linked 7,300 s ago with a period of 3,600 s: the hub checks windows 1, 2 and 3, and a device
// whose clock agrees with the hub's signs with window 2.
constexpr unsigned kPeriod = 3600;
constexpr unsigned kSecondsSinceLink = 7300;
constexpr uint32_t kCurrentWindow = 2;

inline std::vector<unsigned char> DeviceIdBytes(int device) {
  std::vector<unsigned char> id(8, 0xd0);
  Utils::LE32(static_cast<unsigned>(device), id.data());
  return id;
}

// A Bluetooth address as the daemon writes it, made from |number| under |prefix|.
inline std::string Address(unsigned prefix, unsigned number) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", prefix & 0xff, (number >> 24) & 0xff,
                (number >> 16) & 0xff, (number >> 8) & 0xff, number & 0xff, 0x42);
  return text;
}

// The "adv" line of |device| with a 15-byte advertisement whose first two bytes are |salt|
// (so successive adverts differ and each is checked), signed with window |window|, or carrying
// a digest no window makes when |window| is negative.
inline std::string AdvertLine(int device, unsigned salt, long window, int rssi = -50) {
  std::vector<unsigned char> data(15, 0);
  Utils::LE16(salt, data.data());
  const auto id = DeviceIdBytes(device);
  std::copy(id.begin(), id.end(), data.begin() + 3);
  unsigned char digest[2] = {0x00, 0x00};
  if (window >= 0) {
    AdvertisingSecret::Digest(kAdvertisingSecret, static_cast<uint32_t>(window), data.data(), data.size(), digest);
  } else {
    // Some window's digest, flipped: never a match for the windows the hub checks.
    AdvertisingSecret::Digest(kAdvertisingSecret, kCurrentWindow, data.data(), data.size(), digest);
    digest[0] ^= 0x5a;
  }
  data[13] = digest[0];
  data[14] = digest[1];
  return "adv " + Address(0xd0, static_cast<unsigned>(device)) + " " + Utils::Data2Hex(data) + " " +
         std::to_string(rssi) + "\n";
}

struct AdvertisementHub {
  AdvertisementHub() {
    // The daemon link connects from a worker thread and hands the result over as a task, as in
    // the hub: libevent must take events from other threads safely.
    static const bool threaded = evthread_use_pthreads() == 0;
    (void)threaded;
    Logger::sLogLevel.store(Logger::NONE);
    base = event_base_new();
    EventTask::Initialize(base);
    EventTask::Start();
    config->SetupDefaults();
    adapter = LinuxBluetoothAdapter::Create(base, config, nullptr);
    manager = PeripheralManager::Create(base, config, adapter, nullptr);
    adapter->SetListener(manager);
  }
  ~AdvertisementHub() {
    manager->Stop();
    manager.reset();
    adapter.reset();
    EventTask::Stop();
    EventTask::FreeBase();
  }
  AdvertisementHub(const AdvertisementHub&) = delete;
  AdvertisementHub& operator=(const AdvertisementHub&) = delete;

  void Feed(const std::string& text) {
    adapter->ProcessReceivedBytes(text.data(), text.size());
    while (EventTask::PendingCount() > 0) event_base_loop(base, EVLOOP_NONBLOCK);
  }

  // Makes devices |first| to |first + count - 1| known: heard, holding their secret, activated,
  // and heard again |adverts| times with genuine advertisements (signed with the current
  // window; each one an RSSI sample of the window that stays open). Their connection attempts
  // can't be sent (the daemon link is down): they rest until the link comes up.
  // Devices arrive a batch at a time, as the link reads their lines from its socket.
  void AddKnownDevices(int first, int count, int adverts = 1) {
    for (int batch = first; batch < first + count; batch += kBatchLines) {
      const int end = std::min(first + count, batch + kBatchLines);
      std::string lines;
      for (int d = batch; d < end; ++d) lines += AdvertLine(d, 0, kCurrentWindow);
      Feed(lines);
      for (int d = batch; d < end; ++d) {
        const std::string id = Utils::Data2Hex(DeviceIdBytes(d));
        manager->SetAdvertisingSecretData(id, kAdvertisingSecret, kPeriod, kSecondsSinceLink);
        (void)manager->Activate(id, true);
      }
      Feed("");
      for (int round = 1; round <= adverts; ++round) {
        lines.clear();
        for (int d = batch; d < end; ++d) lines += AdvertLine(d, static_cast<unsigned>(round), kCurrentWindow);
        Feed(lines);
      }
    }
  }

  static constexpr int kBatchLines = 64;

  event_base* base = nullptr;
  std::shared_ptr<Configuration> config = std::make_shared<Configuration>();
  std::shared_ptr<LinuxBluetoothAdapter> adapter;
  std::shared_ptr<PeripheralManager> manager;
};

}  // namespace bench
}  // namespace velto
