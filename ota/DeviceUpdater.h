#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/ConnectivityManager.h"
#include "core/Status.h"
#include "ota/CurlMulti.h"
#include "ota/DeviceInfo.h"
#include "ota/IDeviceUpdater.h"
#include "peripherals/IPeripheralManager.h"

struct event_base;

// Firmware updates: downloads an image over HTTPS into a working file in OTA_WORKING_PATH on
// the main loop (libcurl's multi interface on libevent), then transfers it to the peripheral
// (DeviceInfo) or, for the hub itself, installs a profile image or hands the image to the
// product. Downloads are suspended while the internet is unreachable and resumed when it
// returns; the hub's own image resumes where its file ends. Progress and errors go to every
// delegate (one per cloud session) and to the host's callback.
//
// Owned by the run loop through a shared pointer; registered there as a connectivity watcher
// and a peripheral-manager listener, and Stop()ped before it is released. Main loop thread only.
//
// Source files: DeviceUpdater.cc (requests, routing of device events, transfers),
// DeviceUpdaterDownload.cc (working files, libcurl, finished downloads).
namespace velto {

class Configuration;
class DeviceProfile;
class IProduct;

// The host application's view of update progress: state (IDeviceUpdaterDelegate::OtaState),
// device id, offset and total. The run loop forwards it to the host's callback; empty: nobody.
using HostProgressHook =
    std::function<void(unsigned state, const std::string& deviceId, unsigned offset, unsigned total)>;

class DeviceUpdater : public IDeviceUpdater,
                      public IPeripheralManagerListener,
                      public ConnectivityManager::IConnectivityWatcher,
                      public ITransferHost,
                      public std::enable_shared_from_this<DeviceUpdater> {
 public:
  using DeviceInfo = velto::DeviceInfo;
  using SelfDeviceInfo = velto::SelfDeviceInfo;

  // No image is larger: a bigger download is aborted and its file removed.
  static constexpr uint64_t kMaxImageBytes = 16u << 20;
  // A download that is still running after this long is aborted, however fast it moves.
  static constexpr long kTotalTimeLimitSeconds = 3600;
  static constexpr long kConnectTimeoutSeconds = 60;

  // |base| (the main loop) is not owned and outlives the updater; the collaborators are shared.
  DeviceUpdater(event_base* base, std::shared_ptr<IPeripheralManager>& peripheralManager,
                std::shared_ptr<Configuration>& configuration, std::shared_ptr<IProduct>& product,
                std::shared_ptr<DeviceProfile>& profile, std::shared_ptr<ConnectivityManager>& connectivityManager,
                HostProgressHook hostProgress);
  ~DeviceUpdater() override;
  DeviceUpdater(const DeviceUpdater&) = delete;
  DeviceUpdater& operator=(const DeviceUpdater&) = delete;

  // IDeviceUpdater. A peripheral's update starts with a connection probe; the hub's own at once.
  // Only https URLs; ids that are neither the hub's own nor a device id are refused.
  Status PerformUpdate(const std::string& deviceId, const std::string& url) override;
  void AddDelegate(std::shared_ptr<IDeviceUpdaterDelegate> delegate) override;
  Status DeleteDelegate(std::shared_ptr<IDeviceUpdaterDelegate> delegate) override;

  Status StartOTADownload(const std::string& deviceId, const std::string& url);
  // Leaves the connectivity watchers and drops the delegates; downloads and transfers end with
  // the object.
  void Stop();

  // IPeripheralManagerListener
  void OnAdvertisement(const std::string&, int, int) override {}
  void OnAvailable(const std::string& deviceId, bool available, int rssi, int flags) override;
  void OnConnect(const std::string& deviceId, bool connected, int rssi, int updates) override;
  void OnUpdateVAttribute(const std::string& deviceId, unsigned attribute, const std::vector<unsigned char>& value,
                          Status status) override;
  void OnRSSI(const std::string&, int) override {}
  void OnProbeConnection(const std::string& deviceId, Status status) override;
  void OnBLEStats(const std::string&, double, double, double) override {}
  // Connection attempts were given up: a transfer waiting for the device to come back ends.
  void OnConnectionError(const std::string& deviceId, Status status, const std::map<int, int>& errorCounts) override;
  void OnError(const std::string& deviceId, Status status, unsigned attribute, const std::string& requestId) override;
  void OnAdvertisingCheckFail(const std::string&) override {}

  // ConnectivityManager::IConnectivityWatcher
  void OnConnectivityChange(bool connected) override;

  // ITransferHost
  event_base* GetEventBase() override { return mBase; }
  IPeripheralManager& GetPeripherals() override { return *mPeripheralManager; }
  const Configuration& GetSettings() override { return *mConfiguration; }
  void ReportProgress(IDeviceUpdaterDelegate::OtaState state, const std::string& deviceId, unsigned offset, unsigned total) override;
  void UpdateDone(const std::string& deviceId, Status status) override;

  // Where a device's image is kept while it downloads and transfers.
  std::string WorkingFileName(const std::string& deviceId) const;

  // What is going on for a device (tests, diagnostics).
  bool IsPendingProbe(const std::string& deviceId) const { return mPendingProbes.count(deviceId) != 0; }
  bool IsDownloading(const std::string& deviceId) const { return mDownloads.count(deviceId) != 0; }
  bool IsDownloadInterrupted(const std::string& deviceId) const {
    return mInterruptedDownloads.count(deviceId) != 0;
  }
  std::shared_ptr<DeviceInfo> GetActiveTransfer(const std::string& deviceId) const;
  std::shared_ptr<DeviceInfo> GetInterruptedTransfer(const std::string& deviceId) const;
  std::shared_ptr<DeviceInfo> GetWaitingTransfer(const std::string& deviceId) const;
  bool IsReady(const std::string& deviceId) const { return mReadyDevices.count(deviceId) != 0; }
  size_t DelegateCount() const { return mDelegates.size(); }

 private:
  struct ConnInfo;

  bool IsOwnId(const std::string& deviceId) const;
  Status DownloadFile(const std::string& deviceId, const std::string& url);
  // Stops the download of |deviceId| (if any) at once: out of the multi handle, handle freed,
  // file closed. Nothing is reported.
  void ReleaseDownload(const std::string& deviceId);
  void OnDownloadFinished(CURL* easy, CURLcode result);
  void DownloadDone(const std::string& deviceId, const std::string& filename, Status status);
  void InstallOwnImage(const std::string& deviceId, const std::string& filename);
  void StartTransfer(const std::string& deviceId, const std::string& filename);
  // Starts or resumes an interrupted transfer; on success it is active again, on failure it ends.
  void RestartInterrupted(const std::string& deviceId, bool start, const char* operation, bool flag);
  void ReportError(const std::string& deviceId, Status status, unsigned attributeId);
  void RemoveWorkingFiles(const std::string& deviceId, const std::string& filename);

  static size_t CurlWriteData(char* data, size_t size, size_t count, void* user);
  static size_t CurlHeaderData(char* data, size_t size, size_t count, void* user);
  size_t WriteData(ConnInfo& info, const char* data, size_t length);

  std::shared_ptr<IPeripheralManager> mPeripheralManager;
  std::shared_ptr<Configuration> mConfiguration;
  std::shared_ptr<IProduct> mProduct;
  std::shared_ptr<DeviceProfile> mProfile;
  std::shared_ptr<ConnectivityManager> mConnectivityManager;
  event_base* mBase;
  HostProgressHook mHostProgress;
  std::map<std::string, std::string> mPendingProbes;
  std::map<std::string, std::string> mDownloads;
  std::map<std::string, std::shared_ptr<DeviceInfo>> mActiveTransfers;
  std::map<std::string, std::shared_ptr<DeviceInfo>> mInterruptedTransfers;
  std::string mViewerId;
  std::set<std::string> mReadyDevices;
  std::map<std::string, std::shared_ptr<DeviceInfo>> mWaitingForReady;
  std::map<std::string, std::string> mInterruptedDownloads;
  std::vector<std::shared_ptr<IDeviceUpdaterDelegate>> mDelegates;
  std::unique_ptr<CurlMulti> mCurl;
  std::map<std::string, std::unique_ptr<ConnInfo>> mConnections;
};

}  // namespace velto
