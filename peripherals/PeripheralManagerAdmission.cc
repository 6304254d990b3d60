/*
 * Starts connections through mAdapter or holds them back in the FIFO mWaitingConnections.
 * Connect() tries the adapter at once unless the connection limit or serialization forbids it;
 * ProcessNextWaitingConnection() later takes requests from the front, and CancelConnect() can
 * withdraw one. mConnectingAddress names the last attempt started, and mCurrentConnections holds
 * an address from the moment the adapter accepts the attempt, not from the finished connection.
 */
#include "peripherals/PeripheralManager.h"

#include "core/Configuration.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/Peripheral.h"

// Connection admission: connections go to the daemon link one at a time and wait their turn when
// the link's limit is reached.
namespace velto {

void PeripheralManager::Connect(const std::string& address, std::function<void()> callback) {
  // Attempts still in progress count too: with a limit of 3 and three addresses in the set, the
  // request waits.
  if (mAdapter->MaxNumberOfSimultaneousConnections() <= mCurrentConnections.size()) {
    mWaitingConnections.push_back({address, std::move(callback)});
    LOG_INFO("PeripheralManager::Connect(%s): added connection request for device to waiting queue, size = %d",
             address.c_str(), static_cast<int>(mWaitingConnections.size()));
    return;
  }
  if (mAdapter->SerializeConnectionOperations() && !mConnectingAddress.empty()) {
    mWaitingConnections.push_back({address, std::move(callback)});
    LOG_INFO("PeripheralManager::Connect(%s): serializing connections, added connection request for device to "
             "waiting queue, size = %d",
             address.c_str(), static_cast<int>(mWaitingConnections.size()));
    return;
  }
  if (mAdapter->Connect(address)) {
    mConnectingAddress = address;
    mCurrentConnections.insert(address);
    // Runs once the adapter has accepted the attempt; on refusal the callback is dropped and the
    // peripheral gets FAIL.
    if (callback) callback();
    return;
  }
  ReportToPeripheral(address, [](Peripheral& peripheral) { peripheral.HandleConnect(Status::FAIL); });
}

// Refused attempts are reported and skipped until one starts or the queue is empty. The limit
// isn't checked here, so a caller must have a free slot.
void PeripheralManager::ProcessNextWaitingConnection(const std::string& caller) {
  while (!mWaitingConnections.empty()) {
    WaitingConnectionInfo next = std::move(mWaitingConnections.front());
    mWaitingConnections.pop_front();
    LOG_INFO("PeripheralManager::ProcessNextWaitingConnection(%s): starting connection for waiting device %s, size = "
             "%d",
             caller.c_str(), next.address.c_str(), static_cast<int>(mWaitingConnections.size()));
    if (mAdapter->Connect(next.address)) {
      mConnectingAddress = next.address;
      mCurrentConnections.insert(next.address);
      if (next.callback) next.callback();
      return;
    }
    LOG_ERROR("ProcessNextWaitingConnection(%s): error starting connection for waiting device %s", caller.c_str(),
              next.address.c_str());
    ReportToPeripheral(next.address, [](Peripheral& peripheral) { peripheral.HandleConnect(Status::FAIL); });
  }
}

void PeripheralManager::CancelConnect(const std::string& address) {
  if (address != mConnectingAddress) {
    auto it = std::find_if(mWaitingConnections.begin(), mWaitingConnections.end(),
                           [&](const WaitingConnectionInfo& info) { return info.address == address; });
    if (it != mWaitingConnections.end()) {
      mWaitingConnections.erase(it);
      ReportToPeripheral(address, [](Peripheral& peripheral) { peripheral.HandleConnect(Status::CANCELLED); });
      return;
    }
  }
  // Reached for the attempt in progress and for an address that isn't queued; only a refusal is
  // reported from here.
  if (!mAdapter->CancelConnect(address)) {
    LOG_ERROR("PeripheralManager::CancelConnect(%s): error cancelling connect", address.c_str());
    ReportToPeripheral(address, [](Peripheral& peripheral) { peripheral.HandleConnect(Status::CANCELLED); });
  }
}

void PeripheralManager::DropWaitingConnections() {
  // Dropped requests get neither their callback nor a report.
  mWaitingConnections.clear();
  mConnectingAddress.clear();
}

// ---- radio pass-throughs -------------------------------------------------------------------------------

}  // namespace velto
