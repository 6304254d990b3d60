#include "ota/DeviceUpdater.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/Configuration.h"
#include "core/DeviceProfile.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/VSPMessage.h"
#include "peripherals/VSPMessageFactory.h"
#include "softhub/IProduct.h"

// Update requests, the routing of device events to the transfers, and the ends of transfers.
namespace velto {

namespace {

constexpr unsigned kRebootedFlag = 0x02;

bool IsPeripheralId(const std::string& id) {
  if (id.size() != 16) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The hub's own id names a working file too: it must not be able to leave the folder.
bool IsSafeFileNamePart(const std::string& id) {
  if (id.empty() || id.size() > 128 || id[0] == '.') return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

bool IsHttpsUrl(const std::string& url) {
  static const char kScheme[] = "https://";
  if (url.size() <= sizeof(kScheme) - 1) return false;
  for (size_t i = 0; i < sizeof(kScheme) - 1; ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

bool IsReadyMessage(const std::vector<unsigned char>& value) {
  auto message = VSPMessageFactory::CreateVSPMessage(value);
  return message && message->GetType() == VSPMessage::READY;
}

}  // namespace

bool DeviceUpdater::IsOwnId(const std::string& deviceId) const {
  return deviceId == mConfiguration->GetConfigValueAsString(ConfigName::HUB_ID, "");
}

std::string DeviceUpdater::WorkingFileName(const std::string& deviceId) const {
  return mConfiguration->GetConfigValueAsString(ConfigName::OTA_WORKING_PATH, "") + "ota.update." + deviceId;
}

Status DeviceUpdater::PerformUpdate(const std::string& deviceId, const std::string& url) {
  const bool own = IsOwnId(deviceId);
  if (own ? !IsSafeFileNamePart(deviceId) : !IsPeripheralId(deviceId)) {
    LOG_ERROR("DeviceUpdater::PerformUpdate(%s): not a device id", deviceId.c_str());
    return Status::INVALID_PARAM;
  }
  // Refused before any request: an image comes from a verified server or not at all.
  if (!IsHttpsUrl(url)) {
    LOG_ERROR("DeviceUpdater::PerformUpdate(%s, %s): only https downloads are allowed", deviceId.c_str(),
              url.c_str());
    return Status::OTA_DOWNLOAD_FAILED;
  }
  if (own) return StartOTADownload(deviceId, url);
  mPendingProbes[deviceId] = url;
  const Status status = mPeripheralManager->ProbeConnection(deviceId);
  if (status != Status::OK) mPendingProbes.erase(deviceId);
  return status;
}

void DeviceUpdater::AddDelegate(std::shared_ptr<IDeviceUpdaterDelegate> delegate) {
  if (delegate) mDelegates.push_back(std::move(delegate));
}

Status DeviceUpdater::DeleteDelegate(std::shared_ptr<IDeviceUpdaterDelegate> delegate) {
  for (auto it = mDelegates.begin(); it != mDelegates.end(); ++it) {
    if (*it == delegate) {
      LOG_VERBOSE("DeviceUpdater::DeleteListener");
      mDelegates.erase(it);
      return Status::OK;
    }
  }
  return Status::NOT_FOUND;
}

void DeviceUpdater::Stop() {
  if (mConnectivityManager) {
    LOG_VERBOSE("ConnectivityManager::UnregisterConnectivityWatcher(): unregister watcher");
    mConnectivityManager->UnregisterConnectivityWatcher(this);
  }
  mDelegates.clear();
}

Status DeviceUpdater::StartOTADownload(const std::string& deviceId, const std::string& url) {
  auto running = mDownloads.find(deviceId);
  if (running != mDownloads.end())
    LOG_WARNING("DeviceUpdater::StartOTADownload(%s, %s): device id already downloading url %s", deviceId.c_str(),
                url.c_str(), running->second.c_str());
  const Status status = DownloadFile(deviceId, url);
  if (status != Status::OK) {
    LOG_ERROR("DeviceUpdater::StartOTADownload(%s, %s): error downloading file status=%s", deviceId.c_str(),
              url.c_str(), StatusToString(status));
    return status;
  }
  mDownloads[deviceId] = url;
  if (!IsOwnId(deviceId)) (void)mPeripheralManager->ViewingStateChange(mViewerId, deviceId, true);
  return Status::OK;
}

void DeviceUpdater::OnProbeConnection(const std::string& deviceId, Status status) {
  auto pending = mPendingProbes.find(deviceId);
  if (pending == mPendingProbes.end()) return;
  LOG_INFO("DeviceUpdater::OnProbeConnection(%s, %s)", deviceId.c_str(), StatusToString(status));
  const std::string url = pending->second;
  mPendingProbes.erase(pending);
  if (status != Status::OK) return;
  const Status started = StartOTADownload(deviceId, url);
  if (started != Status::OK) ReportError(deviceId, started, 0);
}

void DeviceUpdater::OnConnectivityChange(bool connected) {
  auto self = shared_from_this();
  LOG_INFO("DeviceUpdater::OnConnectivityChange(%s): active downloads %d, interrupted downloads %d",
           connected ? "true" : "false", static_cast<int>(mDownloads.size()),
           static_cast<int>(mInterruptedDownloads.size()));
  if (!connected) {
    for (const auto& download : mDownloads) {
      const std::string filename = WorkingFileName(download.first);
      struct stat info {};
      const unsigned long size = stat(filename.c_str(), &info) == 0 ? static_cast<unsigned long>(info.st_size) : 0;
      LOG_INFO("DeviceUpdater::OnConnectivityChange(%s): device %s downloading from %s interrupted, file size %lu",
               "false", download.first.c_str(), download.second.c_str(), size);
      // Stopped for good: a resumed download is a new request.
      ReleaseDownload(download.first);
      mInterruptedDownloads[download.first] = download.second;
      // Nothing to send while the image can't arrive: the device need not stay connected.
      if (!IsOwnId(download.first)) (void)mPeripheralManager->ViewingStateChange(mViewerId, download.first, false);
    }
    mDownloads.clear();
    return;
  }
  std::map<std::string, std::string> interrupted;
  interrupted.swap(mInterruptedDownloads);
  for (const auto& download : interrupted) {
    LOG_INFO("DeviceUpdater::OnConnectivityChange(%s): resuming download for device %s from %s", "true",
             download.first.c_str(), download.second.c_str());
    const Status status = StartOTADownload(download.first, download.second);
    if (status != Status::OK) ReportError(download.first, status, 0);
  }
}

// ---- transfers ---------------------------------------------------------------------------------

std::shared_ptr<DeviceInfo> DeviceUpdater::GetActiveTransfer(const std::string& deviceId) const {
  auto found = mActiveTransfers.find(deviceId);
  return found != mActiveTransfers.end() ? found->second : nullptr;
}

std::shared_ptr<DeviceInfo> DeviceUpdater::GetInterruptedTransfer(const std::string& deviceId) const {
  auto found = mInterruptedTransfers.find(deviceId);
  return found != mInterruptedTransfers.end() ? found->second : nullptr;
}

std::shared_ptr<DeviceInfo> DeviceUpdater::GetWaitingTransfer(const std::string& deviceId) const {
  auto found = mWaitingForReady.find(deviceId);
  return found != mWaitingForReady.end() ? found->second : nullptr;
}

void DeviceUpdater::StartTransfer(const std::string& deviceId, const std::string& filename) {
  auto info = std::make_shared<DeviceInfo>(*this, deviceId, filename);
  // Kept connected from here on, so that a version 2 device can say it is ready.
  (void)mPeripheralManager->ViewingStateChange(mViewerId, deviceId, true);
  if (info->IsVersion2() && mReadyDevices.count(deviceId) == 0) {
    LOG_INFO("DeviceUpdater::DownloadDone(%s, %s): device not ready for OTA yet", deviceId.c_str(), filename.c_str());
    mWaitingForReady[deviceId] = info;
    info->AwaitDevice();
    return;
  }
  mActiveTransfers[deviceId] = info;
  const Status status = info->Start();
  if (status != Status::OK) {
    LOG_ERROR("DeviceUpdater::DownloadDone(%s, %s): unable to start sending OTA to device status=%s",
              deviceId.c_str(), filename.c_str(), StatusToString(status));
    info->Done(status);
  }
}

void DeviceUpdater::RestartInterrupted(const std::string& deviceId, bool start, const char* operation, bool flag) {
  auto found = mInterruptedTransfers.find(deviceId);
  if (found == mInterruptedTransfers.end()) return;
  auto info = found->second;
  mInterruptedTransfers.erase(found);
  mActiveTransfers[deviceId] = info;
  const Status status = start ? info->Start() : info->Resume();
  if (status == Status::OK) return;
  LOG_ERROR("DeviceUpdater::%s(%s, %s): unable to resume sending OTA to device status=%s", operation,
            deviceId.c_str(), flag ? "true" : "false", StatusToString(status));
  info->Done(status);
}

void DeviceUpdater::OnUpdateVAttribute(const std::string& deviceId, unsigned attribute,
                                       const std::vector<unsigned char>& value, Status status) {
  if (attribute < DeviceInfo::kControlAttribute || attribute > DeviceInfo::kReadyAttribute) return;
  auto self = shared_from_this();
  const std::string hex = Utils::Data2Hex(value);
  if (auto active = GetActiveTransfer(deviceId)) {
    LOG_VERBOSE("DeviceUpdater::OnUpdateVAttribute(%s, %d, %s): active update", deviceId.c_str(),
                static_cast<int>(attribute), hex.c_str());
    active->OnUpdateVAttribute(attribute, value, status);
  } else if (auto interrupted = GetInterruptedTransfer(deviceId)) {
    LOG_VERBOSE("DeviceUpdater::OnUpdateVAttribute(%s, %d, %s): interrupted update", deviceId.c_str(),
                static_cast<int>(attribute), hex.c_str());
    if (interrupted->IsVersion2() && attribute == DeviceInfo::kReadyAttribute && status == Status::OK &&
        IsReadyMessage(value)) {
      LOG_INFO("DeviceUpdater::OnUpdateVAttribute(%s): device that was interrupted while in the midst of "
               "transferring OTA bits says it's READY, rebooted %s",
               deviceId.c_str(), interrupted->IsRebooted() ? "true" : "false");
      mReadyDevices.insert(deviceId);
      RestartInterrupted(deviceId, interrupted->IsRebooted(), "OnUpdateVAttribute", interrupted->IsRebooted());
      return;
    }
  }
  if (attribute != DeviceInfo::kReadyAttribute || status != Status::OK || mReadyDevices.count(deviceId) != 0) return;
  if (!IsReadyMessage(value)) return;
  LOG_DEBUG("DeviceUpdater::OnUpdateVAttribute(%s): got READY message from device", deviceId.c_str());
  mReadyDevices.insert(deviceId);
  auto waiting = mWaitingForReady.find(deviceId);
  if (waiting == mWaitingForReady.end()) return;
  auto info = waiting->second;
  mWaitingForReady.erase(waiting);
  mActiveTransfers[deviceId] = info;
  const Status started = info->Start();
  if (started != Status::OK) {
    LOG_ERROR("DeviceUpdater::OnUpdateVAttribute(%s): unable to start sending OTA to device status=%s",
              deviceId.c_str(), StatusToString(started));
    info->Done(started);
  }
}

void DeviceUpdater::OnConnect(const std::string& deviceId, bool connected, int /*rssi*/, int /*updates*/) {
  auto self = shared_from_this();
  if (!connected) {
    mReadyDevices.erase(deviceId);
    auto active = mActiveTransfers.find(deviceId);
    if (active == mActiveTransfers.end()) return;
    LOG_INFO("DeviceUpdater::OnConnect(%s, %s): device got disconnected while in the midst of transferring OTA bits",
             deviceId.c_str(), "false");
    auto info = active->second;
    mActiveTransfers.erase(active);
    mInterruptedTransfers[deviceId] = info;
    info->Pause();
    return;
  }
  auto interrupted = GetInterruptedTransfer(deviceId);
  // A version 2 device says when it is ready.
  if (!interrupted || interrupted->IsVersion2()) return;
  RestartInterrupted(deviceId, false, "OnConnect", true);
}

void DeviceUpdater::OnAvailable(const std::string& deviceId, bool available, int /*rssi*/, int flags) {
  if (!available) return;
  auto interrupted = GetInterruptedTransfer(deviceId);
  if (!interrupted) return;
  auto self = shared_from_this();
  const bool rebooted = (static_cast<unsigned>(flags) & kRebootedFlag) != 0;
  if (interrupted->IsVersion2()) {
    if (rebooted) interrupted->SetRebooted(true);
    return;
  }
  LOG_INFO("DeviceUpdater::OnAvailable(%s, %s): device that was interrupted while in the midst of transferring OTA "
           "bits is available",
           deviceId.c_str(), "true");
  RestartInterrupted(deviceId, rebooted, "OnAvailable", true);
}

void DeviceUpdater::OnConnectionError(const std::string& deviceId, Status status,
                                      const std::map<int, int>& /*errorCounts*/) {
  // Nothing reconnects the device now: a transfer that waits for it would wait for ever, its
  // image kept and the device viewed.
  std::shared_ptr<DeviceInfo> info = GetInterruptedTransfer(deviceId);
  if (!info) info = GetWaitingTransfer(deviceId);
  if (!info) return;
  auto self = shared_from_this();
  LOG_WARNING("DeviceUpdater::OnConnectionError(%s, %s): connections given up while the update waited for the device",
              deviceId.c_str(), StatusToString(status));
  info->Done(status == Status::OK ? Status::CONNECTION_FAILED : status);
}

void DeviceUpdater::OnError(const std::string& deviceId, Status status, unsigned attribute,
                            const std::string& /*requestId*/) {
  if (attribute != DeviceInfo::kControlAttribute && attribute != DeviceInfo::kDataAttribute) return;
  if (mActiveTransfers.count(deviceId) == 0) return;
  ReportError(deviceId, status, attribute);
}

void DeviceUpdater::UpdateDone(const std::string& deviceId, Status status) {
  auto self = shared_from_this();
  LOG_INFO("DeviceUpdater::UpdateDone(%s): status=%s", deviceId.c_str(), StatusToString(status));
  // Kept alive until the end of this call: the transfer may be the caller.
  std::shared_ptr<DeviceInfo> info;
  for (auto* transfers : {&mActiveTransfers, &mInterruptedTransfers, &mWaitingForReady}) {
    auto found = transfers->find(deviceId);
    if (found == transfers->end()) continue;
    if (!info) info = found->second;
    transfers->erase(found);
  }
  if (!info) {
    LOG_WARNING("DeviceUpdater::UpdateDone(%s): unable to find device in active updates", deviceId.c_str());
  } else if (!info->GetFilename().empty()) {
    LOG_INFO("DeviceUpdater::UpdateDone(%s): removing update file %s", deviceId.c_str(), info->GetFilename().c_str());
    if (std::remove(info->GetFilename().c_str()) != 0 && errno != ENOENT) {
      const int error = errno;
      LOG_ERROR("DeviceUpdater::UpdateDone(%s): error removing file %s, %d:%s", deviceId.c_str(),
                info->GetFilename().c_str(), error, std::strerror(error));
    }
  }
  (void)mPeripheralManager->ViewingStateChange(mViewerId, deviceId, false);
  if (status != Status::OK) ReportError(deviceId, status, 0);
  const Status disconnected = mPeripheralManager->Disconnect(deviceId);
  if (disconnected != Status::OK)
    LOG_ERROR("DeviceUpdater::UpdateDone(%s): error disconnecting from device status=%s", deviceId.c_str(),
              StatusToString(disconnected));
}

void DeviceUpdater::ReportProgress(IDeviceUpdaterDelegate::OtaState state, const std::string& deviceId, unsigned offset,
                                   unsigned total) {
  // Copied: a delegate may leave the list while it is called.
  const auto delegates = mDelegates;
  for (const auto& delegate : delegates) delegate->OnOTAProgress(state, deviceId, offset, total);
  if (mHostProgress) mHostProgress(state, deviceId, offset, total);
}

void DeviceUpdater::ReportError(const std::string& deviceId, Status status, unsigned attributeId) {
  const auto delegates = mDelegates;
  for (const auto& delegate : delegates) delegate->OnOTAError(deviceId, status, attributeId);
}

}  // namespace velto
