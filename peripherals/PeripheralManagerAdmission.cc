#include "peripherals/PeripheralManager.h"

#include "core/Logger.h"
#include "peripherals/Peripheral.h"

// The peripherals' door to the radio: connection attempts through the admission, the adapter's
// connection answers on their way into it, the radio pass-throughs, and the radio's own state
// (up or down, taken by peripheral mode).
namespace velto {

ConnectionAdmission::AttemptId PeripheralManager::Connect(const std::string& address,
                                                          ConnectionAdmission::Started started,
                                                          ConnectionAdmission::Done done) {
  return mAdmission.Request(address, std::move(started), std::move(done));
}

void PeripheralManager::CancelConnect(ConnectionAdmission::AttemptId attempt) { mAdmission.Cancel(attempt); }

void PeripheralManager::TimeOutConnect(ConnectionAdmission::AttemptId attempt) { mAdmission.TimeOut(attempt); }

void PeripheralManager::ReleaseConnection(const std::string& address) { mAdmission.Release(address); }

size_t PeripheralManager::SlotsStillWanted() const {
  const size_t waiting = mAdmission.WaitingForSlotCount();
  if (waiting == 0) return 0;
  size_t closing = 0;
  for (const auto& entry : mPeripherals)
    if (entry.second.peripheral->GetState() == Peripheral::DISCONNECTING) ++closing;
  return waiting > closing ? waiting - closing : 0;
}

void PeripheralManager::HandleConnectEvent(const std::string& address, Status status) {
  // The admission passes the outcome on to the attempt's owner, if it still wants it.
  mAdmission.OnConnectResult(address, status);
}

void PeripheralManager::HandleDisconnectEvent(const std::string& address, Status status, int reason) {
  // The daemon link going down reports every open connection before the radio itself: from the
  // first such report the radio counts as gone, so the peripherals hold their reconnection
  // instead of retrying against a closed link.
  if (reason == Peripheral::kReasonLinkDown) {
    mBluetoothEnabled = false;
    // Nothing more is outstanding at that daemon, and nothing may start on the closed link.
    mAdmission.LinkDown();
  }
  const ConnectionAdmission::Closed closed = mAdmission.OnDisconnected(address);
  if (closed == ConnectionAdmission::Closed::kUnwanted) {
    LOG_DEBUG("PeripheralManager::OnDisconnect(%s): unwanted connection closed", address.c_str());
    return;
  }
  auto peripheral = FindByAddress(address, "OnDisconnect");
  if (!peripheral) return;
  // A close the admission knows nothing of can't end an attempt in progress: it belongs to a
  // connection that is already over.
  const int state = peripheral->GetState();
  if (closed == ConnectionAdmission::Closed::kUnknown && reason != Peripheral::kReasonLinkDown &&
      state != Peripheral::CONNECTED && state != Peripheral::DISCONNECTING) {
    LOG_ERROR("PeripheralManager::OnDisconnect(%s): address not in our current connections list!", address.c_str());
    return;
  }
  peripheral->HandleDisconnect(status, reason);
}

// ---- radio pass-throughs -----------------------------------------------------------------------------

void PeripheralManager::DiscoverServices(const std::string& address) {
  const Status status = mAdapter->DiscoverServices(address);
  if (status == Status::OK) return;
  LOG_ERROR("PeripheralManager::DiscoverServices(%s): error starting discovery", address.c_str());
  ReportToPeripheral(address, [](Peripheral& peripheral) { peripheral.HandleDiscovery(0, 0, true); });
}

void PeripheralManager::Read(const std::string& address, unsigned attribute) {
  const Status status = mAdapter->Read(address, attribute);
  if (status == Status::OK) return;
  ReportToPeripheral(address, [attribute, status](Peripheral& peripheral) {
    peripheral.HandleRead(attribute, std::vector<unsigned char>(), status);
  });
}

void PeripheralManager::Write(const std::string& address, unsigned attribute, const std::vector<unsigned char>& data) {
  const Status status = mAdapter->Write(address, attribute, data);
  if (status == Status::OK) return;
  ReportToPeripheral(address,
                     [attribute, status](Peripheral& peripheral) { peripheral.HandleWrite(attribute, status); });
}

void PeripheralManager::SetNotify(const std::string& address, unsigned attribute) {
  const Status status = mAdapter->SetNotify(address, attribute);
  if (status == Status::OK) return;
  ReportToPeripheral(address,
                     [attribute, status](Peripheral& peripheral) { peripheral.HandleSetNotify(attribute, status); });
}

void PeripheralManager::DisconnectFromAddress(const std::string& address) {
  if (!mAdapter->Disconnect(address)) OnDisconnect(address, Status::FAIL, Peripheral::kReasonNone);
}

void PeripheralManager::Unavailable(const std::string& address) { mAdapter->Unavailable(address); }

void PeripheralManager::RebootDetected(const std::string& address) { mAdapter->RebootDetected(address); }

bool PeripheralManager::DiscoverAfterEveryConnect() { return mAdapter->DiscoverAfterEveryConnect(); }

// ---- the radio's state ---------------------------------------------------------------------------------

void PeripheralManager::HandleBluetoothStateChange(bool enabled) {
  LOG_INFO("PeripheralManager::HandleBluetoothStateChange(%s)", enabled ? "enabled" : "disabled");
  mBluetoothEnabled = enabled;
  // A daemon that comes back starts in central mode; a peripheral-mode flag left over from
  // before would block every connection until the next mode report.
  if (!enabled) mPeripheralMode = false;
  // Nothing is outstanding at a daemon the hub lost; the peripherals then leave their attempts.
  if (!enabled) mAdmission.LinkDown();
  std::vector<std::shared_ptr<Peripheral>> peripherals;
  peripherals.reserve(mPeripherals.size());
  for (auto& entry : mPeripherals) peripherals.push_back(entry.second.peripheral);
  for (auto& peripheral : peripherals) peripheral->HandleBluetoothStateChange(enabled);
  if (enabled) mAdapter->StartScan();
  // Not StopScan when disabled: the link reconnects on its own while the scan is wanted, and a
  // restarted daemon must find the hub again.
}

void PeripheralManager::HandlePeripheralModeChange(bool enabled) {
  LOG_INFO("PeripheralManager::HandlePeripheralModeChange(%s)", enabled ? "enabled" : "disabled");
  mPeripheralMode = enabled;
  std::vector<std::shared_ptr<Peripheral>> peripherals;
  peripherals.reserve(mPeripherals.size());
  for (auto& entry : mPeripherals) peripherals.push_back(entry.second.peripheral);
  // Each peripheral leaves its connection attempt itself, so the admission's queue empties.
  for (auto& peripheral : peripherals) peripheral->HandlePeripheralModeChange(enabled);
}

void PeripheralManager::PrepareForPeripheralMode(std::function<void()> callback) {
  mPeripheralModeCallback = std::move(callback);
  mPeripheralMode = true;
  std::vector<std::shared_ptr<Peripheral>> connected;
  for (auto& entry : mPeripherals) {
    const int state = entry.second.peripheral->GetState();
    if (state != Peripheral::IDLE && state != Peripheral::DISCONNECTING) connected.push_back(entry.second.peripheral);
  }
  // All entered first: a device that was only connecting is done at once, inside Disconnect(),
  // and the callback waits for the last of them.
  for (auto& peripheral : connected) mNotYetDisconnected.insert(peripheral->DeviceId());
  mPreparingPeripheralMode = true;
  for (auto& peripheral : connected) {
    LOG_INFO("Peripheral::PrepareForPeripheralMode(): device %s connected at the moment, disconnecting now...",
             peripheral->DeviceId().c_str());
    peripheral->Disconnect();
    if (mNotYetDisconnected.count(peripheral->DeviceId()))
      LOG_INFO("PeripheralManager::PrepareForPeripheralMode(): device %s not fully prepared",
               peripheral->DeviceId().c_str());
  }
  mPreparingPeripheralMode = false;
  if (mNotYetDisconnected.empty() && mPeripheralModeCallback) mPeripheralModeCallback();
}

void PeripheralManager::DeviceDisconnected(const std::string& deviceId) {
  if (mNotYetDisconnected.erase(deviceId) == 0) return;
  LOG_INFO("PeripheralManager::DeviceDisconnected(%s): device is fully prepared for peripheral mode, remaining %u",
           deviceId.c_str(), static_cast<unsigned>(mNotYetDisconnected.size()));
  if (mNotYetDisconnected.empty() && !mPreparingPeripheralMode && mPeripheralModeCallback) mPeripheralModeCallback();
}

}  // namespace velto
