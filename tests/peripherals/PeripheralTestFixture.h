/*
 * Sets up a manager whose radio, clock and listener are all under the test's control. Manager
 * calls go down to the fake adapter, which notes them and returns a preset result; the radio's
 * answers don't come by themselves, so a test or a helper feeds them in through the manager's
 * On... methods. Events the manager passes up end in the recording listener. The helpers run the
 * loop after each such step, which a test that calls the manager directly has to do itself.
 * Devices are known by a small index from which address, id and advertisement are derived.
 */
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Configuration.h"
#include "core/Timer.h"
#include "core/Utils.h"
#include "peripherals/AdvertisingSecret.h"
#include "peripherals/IBlueToothAdapter.h"
#include "peripherals/Peripheral.h"
#include "peripherals/PeripheralManager.h"
#include "support/CapturingLogger.h"
#include "support/HexBytes.h"
#include "support/MainLoop.h"

// A peripheral manager on the manual clock, between a scripted radio and a recording listener.
// Radio calls and listener events are kept as short text lines, so a test compares sequences.
namespace velto {
namespace testing {

// The return values only say whether a request was taken. Whether a connect, discovery or write
// then succeeds is up to the test, which reports it to the manager.
class FakeAdapter : public IBlueToothAdapter {
 public:
  void StartScan() override { calls.push_back("scan"); }
  void StopScan() override { calls.push_back("stopscan"); }
  bool Connect(const std::string& address) override {
    calls.push_back("con " + address);
    return connectResult;
  }
  bool CancelConnect(const std::string& address) override {
    calls.push_back("can " + address);
    return cancelResult;
  }
  bool Disconnect(const std::string& address) override {
    calls.push_back("dis " + address);
    return disconnectResult;
  }
  Status DiscoverServices(const std::string& address) override {
    calls.push_back("kat " + address);
    return discoverResult;
  }
  Status SetNotify(const std::string& address, unsigned attribute) override {
    // Attributes are padded to four hex digits, so 0x100 is written as "0100" and expected lines
    // must use that form.
    calls.push_back("nen " + address + " " + Utils::Hex(static_cast<int>(attribute), 4));
    return Status::OK;
  }
  Status Read(const std::string& address, unsigned attribute) override {
    calls.push_back("rea " + address + " " + Utils::Hex(static_cast<int>(attribute), 4));
    return Status::OK;
  }
  Status Write(const std::string& address, unsigned attribute, const std::vector<unsigned char>& data) override {
    calls.push_back("wri " + address + " " + Utils::Hex(static_cast<int>(attribute), 4) + " " + Utils::Data2Hex(data));
    return writeResult;
  }
  void ForgetConnection(const std::string& address) override { calls.push_back("forget " + address); }
  // Not recorded, like the reboot notice below, so neither call can turn up in a compared
  // sequence.
  void Unavailable(const std::string&) override {}
  void RebootDetected(const std::string&) override {}
  bool DiscoverAfterEveryConnect() override { return false; }
  unsigned MaxNumberOfSimultaneousConnections() override { return maxConnections; }
  bool SerializeConnectionOperations() override { return serialize; }
  bool HasListener() const { return mListener != nullptr; }

  // Calls made since the last Take(), then forgets them.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }

  std::vector<std::string> calls;
  bool connectResult = true;
  bool cancelResult = true;
  bool disconnectResult = true;
  Status discoverResult = Status::OK;
  Status writeResult = Status::OK;
  unsigned maxConnections = 8;
  // Connects go out one at a time unless a test clears this; only then can more than one attempt
  // be open, up to maxConnections.
  bool serialize = true;
};

class RecordingListener : public IPeripheralManagerListener {
 public:
  // Kept apart from the other events, since the many advertisements a test sends would otherwise
  // clutter each sequence Take() returns.
  void OnAdvertisement(const std::string& id, int updates, int rssi) override {
    adverts.push_back(id + " " + std::to_string(updates) + " " + std::to_string(rssi));
  }
  void OnAvailable(const std::string& id, bool available, int rssi, int updates) override {
    Add("available " + id + " " + std::to_string(available) + " " + std::to_string(rssi) + " " +
        std::to_string(updates));
  }
  void OnConnect(const std::string& id, bool connected, int, int) override {
    Add("connect " + id + " " + std::to_string(connected));
  }
  void OnUpdateVAttribute(const std::string& id, unsigned attribute, const std::vector<unsigned char>& data,
                          Status) override {
    Add("update " + id + " " + Utils::Hex(static_cast<int>(attribute), 4) + " " + Utils::Data2Hex(data));
  }
  void OnRSSI(const std::string&, int) override {}
  void OnProbeConnection(const std::string& id, Status status) override {
    Add("probe " + id + " " + StatusToString(status));
  }
  void OnBLEStats(const std::string& id, double, double, double) override { Add("stats " + id); }
  void OnConnectionError(const std::string& id, Status status, const std::map<int, int>&) override {
    Add("connection-error " + id + " " + StatusToString(status));
  }
  void OnError(const std::string& id, Status status, unsigned attribute, const std::string& requestId) override {
    Add("error " + id + " " + StatusToString(status) + " " + std::to_string(attribute) + " " + requestId);
  }
  void OnAdvertisingCheckFail(const std::string& id) override { Add("check-fail " + id); }

  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }
  // Counts without clearing. The match is by prefix, so "connect" would also count
  // "connection-error" lines; a trailing space tells them apart. An event shorter than the prefix
  // does not match.
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& e : events)
      if (e.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
  }

  std::vector<std::string> events;
  std::vector<std::string> adverts;

 private:
  void Add(std::string event) { events.push_back(std::move(event)); }
};

class PeripheralFixture : public ::testing::Test {
 protected:
  static constexpr const char* kAddress = "aa:bb";
  static constexpr const char* kDeviceId = "0102030405060708";

  PeripheralFixture() {
    configuration->SetupDefaults();
    adapter = std::make_shared<FakeAdapter>();
    manager = PeripheralManager::Create(loop.base(), configuration, adapter, nullptr);
    adapter->SetListener(manager);
    listener = std::make_shared<RecordingListener>();
    manager->AddListener(listener);
    // Calls made during set-up are dropped, so a test's first Take() starts with its own.
    adapter->Take();
  }
  ~PeripheralFixture() override {
    // Needs a non-null manager: a test that resets the pointer has to put a new one in place.
    manager->Stop();
    logger->Uninstall();
  }

  // An advertisement: 2 bytes, updates, the 8 id bytes of |index|, heartbeat request, linking
  // byte, 2 digest bytes.
  static Bytes Advert(int index, int updates, size_t size = 15) {
    Bytes data(size, 0);
    data[2] = static_cast<unsigned char>(updates);
    // Bytes 3 to 10 get the values 1 to 8, then the last one becomes 8 + index: index 0 gives
    // 0102030405060708 and index 1 ends in 09. Ids stay distinct for indexes 0 to 247; at 248 the
    // byte wraps to 0. The bounds allow short, cut-off advertisements.
    for (size_t i = 0; i < 8 && 3 + i < size; ++i) data[3 + i] = static_cast<unsigned char>(i + 1);
    if (size > 10) data[10] = static_cast<unsigned char>(8 + index);
    return data;
  }
  static std::string Address(int index) { return std::string("addr") + std::to_string(index); }
  // Cut from the advertisement itself, so the two can't drift apart. The temporary buffer lives
  // until the whole expression is done, which keeps the pointer valid.
  static std::string DeviceId(int index) {
    return Utils::Data2Hex(Advert(index, 0).data() + 3, 8);
  }

  void Advertise(const std::string& address, const Bytes& data, int rssi = -50) {
    manager->OnAdvertisement(address, data, rssi);
    clock.RunUntilIdle();
  }
  std::shared_ptr<Peripheral> Get(int index) { return manager->GetPeripheral(DeviceId(index)); }

  // Device |index| advertises and is activated; connects it when |attributes| are given,
  // answering discovery with them and completing every subscription.
  void Activate(int index) {
    // The device has to be heard first, because activating an unknown id returns NOT_FOUND.
    Advertise(Address(index), Advert(index, 0));
    // A failed ASSERT leaves only this helper, and the calling test goes on; this is also why the
    // helpers that assert return void.
    ASSERT_EQ(manager->Activate(DeviceId(index), true), Status::OK);
    clock.RunUntilIdle();
  }
  void Connect(int index, const std::map<unsigned, unsigned>& attributes) {
    Activate(index);
    manager->OnConnect(Address(index), Status::OK);
    clock.RunUntilIdle();
    for (const auto& a : attributes) manager->OnDiscovery(Address(index), a.first, a.second, false);
    // The last argument true ends the discovery; the entries before it pass false and arrive in
    // ascending attribute order, as the map keeps them.
    manager->OnDiscovery(Address(index), 0, 0, true);
    clock.RunUntilIdle();
    for (const auto& a : attributes) {
      // Only attributes with a 0x30 bit get a subscription answer, so 0x10 does and 0x08 does not.
      // 0xFFF7 is left out whatever its bits.
      if ((a.second & 0x30) && a.first != 0xFFF7) {
        manager->OnSetNotify(Address(index), a.first, Status::OK);
        clock.RunUntilIdle();
      }
    }
    adapter->Take();
    listener->Take();
  }
  void Run() { clock.RunUntilIdle(); }
  // Lets |seconds| pass one at a time, device |index| advertising (so it stays available).
  void PassAdvertising(int index, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      // Single steps let timers fire between advertisements; one large step would leave the device
      // silent for the whole span.
      clock.Advance(1);
      Advertise(Address(index), Advert(index, 0));
    }
  }
  // Fails |count| connection attempts of device |index| in a row, waiting out each back-off.
  void FailAttempts(int index, int count) {
    for (int i = 0; i < count; ++i) {
      // Waits at most 60 s for the next attempt to open, then the ASSERT below reports which one
      // never did. The device must already be known, since Get() returns null otherwise.
      for (int waited = 0; Get(index)->GetState() != Peripheral::CONNECTING && waited < 60; ++waited)
        PassAdvertising(index, 1);
      ASSERT_EQ(Get(index)->GetState(), Peripheral::CONNECTING) << "attempt " << i;
      manager->OnConnect(Address(index), Status::FAIL);
      Run();
    }
  }

  // Members are built in this order and destroyed in reverse. The logger is in place before the
  // constructor body creates the manager, so that output is captured too, and the loop outlives
  // the manager that was given its base.
  std::shared_ptr<CapturingLogger> logger = CapturingLogger::Install(Logger::TRACE);
  MainLoop loop;
  ManualClock clock;
  std::shared_ptr<Configuration> configuration = std::make_shared<Configuration>();
  std::shared_ptr<FakeAdapter> adapter;
  std::shared_ptr<PeripheralManager> manager;
  std::shared_ptr<RecordingListener> listener;
};

}  // namespace testing
}  // namespace velto
