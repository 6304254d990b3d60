#pragma once

#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>

#include "core/Status.h"
#include "core/Utils.h"
#include "peripherals/IBlueToothAdapter.h"
#include "peripherals/IPeripheralRoleHandler.h"

// gMock stand-ins for the daemon link's listener and peripheral role. By default every listener
// call is also written to Events() as one text ("OnRead AA fe01 0102 Status::OK"), so a test can
// check a whole sequence with one comparison.
namespace velto {
namespace testing {

class MockAdapterListener : public IBlueToothAdapterListener {
 public:
  MOCK_METHOD(void, OnConnect, (const std::string& address, Status status), (override));
  MOCK_METHOD(void, OnDisconnect, (const std::string& address, Status status, int reason), (override));
  MOCK_METHOD(void, OnDiscovery, (const std::string& address, unsigned attribute, unsigned properties, bool done),
              (override));
  MOCK_METHOD(void, OnSetNotify, (const std::string& address, unsigned attribute, Status status), (override));
  MOCK_METHOD(void, OnRead,
              (const std::string& address, unsigned attribute, const std::vector<unsigned char>& data, Status status),
              (override));
  MOCK_METHOD(void, OnWrite, (const std::string& address, unsigned attribute, Status status), (override));
  MOCK_METHOD(void, OnAdvertisement, (const std::string& address, const std::vector<unsigned char>& data, int rssi),
              (override));
  MOCK_METHOD(void, OnNotification,
              (const std::string& address, unsigned attribute, const std::vector<unsigned char>& data), (override));
  MOCK_METHOD(void, OnBluetoothStateChange, (bool up), (override));
  MOCK_METHOD(void, OnPeripheralModeChange, (bool enabled), (override));
  // Defaults to false (every event handled at once) unless a test says otherwise.
  MOCK_METHOD(bool, DeferUntilEventsHandled, (std::function<void()> handled), (override));

  // Installs the recording defaults.
  void Record() {
    using ::testing::_;
    using ::testing::Invoke;
    // ON_CALL sets behaviour only and demands no call, so a test that never connects still passes.
    // The lambda captures this, which is valid because the mock itself stores the action.
    ON_CALL(*this, OnConnect(_, _)).WillByDefault(Invoke([this](const std::string& a, Status s) {
      Add("OnConnect " + a + " " + StatusToString(s));
    }));
    ON_CALL(*this, OnDisconnect(_, _, _)).WillByDefault(Invoke([this](const std::string& a, Status s, int r) {
      Add("OnDisconnect " + a + " " + StatusToString(s) + " " + std::to_string(r));
    }));
    // Attributes are padded to four hex digits and properties to two, so 0xfe01 with 0x12 gives
    // "fe01 12" and the closing entry gives "0000 00 done".
    ON_CALL(*this, OnDiscovery(_, _, _, _))
        .WillByDefault(Invoke([this](const std::string& a, unsigned attribute, unsigned properties, bool done) {
          Add("OnDiscovery " + a + " " + Utils::Hex(static_cast<int>(attribute), 4) + " " +
              Utils::Hex(static_cast<int>(properties), 2) + (done ? " done" : ""));
        }));
    ON_CALL(*this, OnSetNotify(_, _, _)).WillByDefault(Invoke([this](const std::string& a, unsigned attribute, Status s) {
      Add("OnSetNotify " + a + " " + Utils::Hex(static_cast<int>(attribute), 4) + " " + StatusToString(s));
    }));
    // Empty data still keeps its two separators, so a failed read shows a double space: "OnRead X
    // fe01  Status::FAIL".
    ON_CALL(*this, OnRead(_, _, _, _))
        .WillByDefault(Invoke([this](const std::string& a, unsigned attribute, const std::vector<unsigned char>& d,
                                     Status s) {
          Add("OnRead " + a + " " + Utils::Hex(static_cast<int>(attribute), 4) + " " + Utils::Data2Hex(d) + " " +
              StatusToString(s));
        }));
    ON_CALL(*this, OnWrite(_, _, _)).WillByDefault(Invoke([this](const std::string& a, unsigned attribute, Status s) {
      Add("OnWrite " + a + " " + Utils::Hex(static_cast<int>(attribute), 4) + " " + StatusToString(s));
    }));
    ON_CALL(*this, OnAdvertisement(_, _, _))
        .WillByDefault(Invoke([this](const std::string& a, const std::vector<unsigned char>& d, int rssi) {
          Add("OnAdvertisement " + a + " " + Utils::Data2Hex(d) + " " + std::to_string(rssi));
        }));
    ON_CALL(*this, OnNotification(_, _, _))
        .WillByDefault(Invoke([this](const std::string& a, unsigned attribute, const std::vector<unsigned char>& d) {
          Add("OnNotification " + a + " " + Utils::Hex(static_cast<int>(attribute), 4) + " " + Utils::Data2Hex(d));
        }));
    // The std::string wrapper is needed because two character pointers can't be joined with +.
    ON_CALL(*this, OnBluetoothStateChange(_)).WillByDefault(Invoke([this](bool up) {
      Add(std::string("OnBluetoothStateChange ") + (up ? "true" : "false"));
    }));
  }

  // Returns a reference to the live vector, so later callbacks and ClearEvents() change what the
  // caller sees. Copy it to keep a snapshot.
  const std::vector<std::string>& Events() const { return mEvents; }
  size_t EventCount() const { return mEvents.size(); }
  void ClearEvents() { mEvents.clear(); }

 private:
  void Add(std::string event) { mEvents.push_back(std::move(event)); }
  std::vector<std::string> mEvents;
};

// Without a scripted action, HandleCommand returns a default-constructed Status, so a test that
// depends on the result has to set it with Return.
class MockPeripheralRole : public IPeripheralRoleHandler {
 public:
  MOCK_METHOD(void, SetListener, (std::shared_ptr<IBlueToothAdapterListener> listener), (override));
  MOCK_METHOD(void, WebSocketConnectionChange, (bool connected), (override));
  MOCK_METHOD(Status, HandleCommand, (const std::vector<std::string>& tokens), (override));
};

}  // namespace testing
}  // namespace velto
