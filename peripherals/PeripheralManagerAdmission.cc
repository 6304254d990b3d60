#include "peripherals/PeripheralManager.h"

#include "core/Logger.h"
#include "peripherals/Peripheral.h"

// The peripherals' door to the connection admission, and the adapter's connection answers on
// their way into it.
namespace velto {

ConnectionAdmission::AttemptId PeripheralManager::Connect(const std::string& address,
                                                          ConnectionAdmission::Started started,
                                                          ConnectionAdmission::Done done) {
  return mAdmission.Request(address, std::move(started), std::move(done));
}

void PeripheralManager::CancelConnect(ConnectionAdmission::AttemptId attempt) { mAdmission.Cancel(attempt); }

void PeripheralManager::TimeOutConnect(ConnectionAdmission::AttemptId attempt) { mAdmission.TimeOut(attempt); }

void PeripheralManager::ReleaseConnection(const std::string& address) { mAdmission.Release(address); }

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

}  // namespace velto
