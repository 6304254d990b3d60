#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Status.h"

struct event_base;

// The hub's view of the Bluetooth radio: scan, connect, discover, read, write, subscribe.
// Results come back through IBlueToothAdapterListener. A peripheral is named by its address,
// the daemon's own text token, never parsed or normalised. Main loop thread only.
namespace velto {

class CommandExecutor;
class Configuration;

// Receiver of the adapter's results and events; every call arrives on the main loop thread.
class IBlueToothAdapterListener {
 public:
  virtual ~IBlueToothAdapterListener() = default;

  // A connection attempt ended: OK connected; CANCELLED (the answer to a cancel), NOT_ALLOWED or
  // FAIL not connected; BUSY the radio can't start it now.
  virtual void OnConnect(const std::string& address, Status status) = 0;
  // The connection is gone. |reason| is the daemon's code, -1 when it sent none, -3 when the
  // daemon link itself went down.
  virtual void OnDisconnect(const std::string& address, Status status, int reason) = 0;
  // One discovered attribute; |done| marks the closing entry (attribute 0).
  virtual void OnDiscovery(const std::string& address, unsigned attribute, unsigned properties, bool done) = 0;
  virtual void OnSetNotify(const std::string& address, unsigned attribute, Status status) = 0;
  // |data| is empty on failure.
  virtual void OnRead(const std::string& address, unsigned attribute, const std::vector<unsigned char>& data,
                      Status status) = 0;
  virtual void OnWrite(const std::string& address, unsigned attribute, Status status) = 0;
  virtual void OnAdvertisement(const std::string& address, const std::vector<unsigned char>& data, int rssi) = 0;
  virtual void OnNotification(const std::string& address, unsigned attribute,
                              const std::vector<unsigned char>& data) = 0;
  // The daemon link came up (true) or went down (false).
  virtual void OnBluetoothStateChange(bool up) = 0;
  // Raised by the hub's own peripheral role, never by the central-role link.
  virtual void OnPeripheralModeChange(bool enabled) = 0;

  // Whether events delivered so far still wait to be handled. When they do, the result is true
  // and |handled| runs once on the main loop after they have been; the adapter reads nothing
  // more from the daemon meanwhile, so a daemon that sends faster than the hub handles is held
  // back by its socket instead of growing the hub's memory. The default handles each event as
  // it comes.
  virtual bool DeferUntilEventsHandled(std::function<void()> handled) {
    (void)handled;
    return false;
  }
};

class IBlueToothAdapter {
 public:
  // Builds the platform adapter (the link to the local BLE daemon). The link is not opened
  // until StartScan(). |base| is the main loop and must outlive the adapter.
  static std::shared_ptr<IBlueToothAdapter> Create(event_base* base, std::shared_ptr<Configuration> configuration,
                                                   std::shared_ptr<CommandExecutor> executor);

  // Reasons OnDisconnect gives besides the daemon's own codes.
  static constexpr int kReasonNone = -1;
  static constexpr int kReasonLinkDown = -3;

  virtual ~IBlueToothAdapter() = default;

  // The adapter holds a strong reference: clear it with SetListener(nullptr) at shutdown, since
  // the listener usually owns the adapter.
  virtual void SetListener(std::shared_ptr<IBlueToothAdapterListener> listener) { mListener = std::move(listener); }
  virtual void StartScan() = 0;
  virtual void StopScan() = 0;
  // True when the request left; the outcome arrives through OnConnect.
  virtual bool Connect(const std::string& address) = 0;
  virtual bool CancelConnect(const std::string& address) = 0;
  virtual bool Disconnect(const std::string& address) = 0;
  // Drops what the adapter knows of |address|'s connection, whose close the radio never
  // confirmed; a late report about it is then ignored.
  virtual void ForgetConnection(const std::string& address) { (void)address; }
  // OK when the request left, NOT_CONNECTED without an open connection, FAIL when the send
  // was refused. The outcome arrives through the listener.
  virtual Status DiscoverServices(const std::string& address) = 0;
  virtual Status SetNotify(const std::string& address, unsigned attribute) = 0;
  virtual Status Read(const std::string& address, unsigned attribute) = 0;
  virtual Status Write(const std::string& address, unsigned attribute, const std::vector<unsigned char>& data) = 0;
  virtual void Unavailable(const std::string& address) = 0;
  virtual void RebootDetected(const std::string& address) = 0;
  virtual bool DiscoverAfterEveryConnect() = 0;
  virtual unsigned MaxNumberOfSimultaneousConnections() = 0;
  virtual bool SerializeConnectionOperations() = 0;

 protected:
  std::shared_ptr<IBlueToothAdapterListener> mListener;
};

}  // namespace velto
