#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Status.h"
#include "core/Timer.h"
#include "ota/IDeviceUpdater.h"

struct event_base;

// The transfer of one downloaded firmware image to one peripheral, in acknowledged packets
// written through the peripheral manager, and the device's answers that drive it. Two protocol
// versions: 1 with raw bytes on 65023 (control) and 65024 (data), 2 with attribute messages on
// 65026 (answers on 65023 to 65025, the ready message on 65025). The device chooses every
// offset; the hub only sends what it is asked for. Main loop thread only.
namespace velto {

class Configuration;
class IPeripheralManager;

// What a transfer needs from the updater that owns it. The host owns its transfers and
// outlives them.
class ITransferHost {
 public:
  virtual ~ITransferHost() = default;
  virtual event_base* GetEventBase() = 0;
  virtual IPeripheralManager& GetPeripherals() = 0;
  virtual const Configuration& GetSettings() = 0;
  // To every delegate, then to the host application's callback.
  virtual void ReportProgress(IDeviceUpdaterDelegate::OtaState state, const std::string& deviceId, unsigned offset,
                              unsigned total) = 0;
  // The transfer of |deviceId| has ended (exactly once per transfer).
  virtual void UpdateDone(const std::string& deviceId, Status status) = 0;
};

class DeviceInfo : public std::enable_shared_from_this<DeviceInfo> {
 public:
  enum State { IDLE = 0, SENDING = 1, START_SENT = 2, RESUME_SENT = 3 };

  static constexpr unsigned kControlAttribute = 65023;
  static constexpr unsigned kDataAttribute = 65024;
  static constexpr unsigned kReadyAttribute = 65025;
  static constexpr unsigned kMessageAttribute = 65026;
  static constexpr unsigned kDefaultPacketSize = 16;
  // The largest packet one attribute message carries: the message's 16-bit length field
  // counts type and request id, and the packet starts with its 4-byte offset.
  static constexpr unsigned kMaxPacketSize = 0xFFFF - 2 - 4;
  static constexpr uint32_t kStopOffset = 0xFFFFFFFF;
  // How long a transfer waits for its device to come back (or to say it is ready) before the
  // update is given up: long enough for a restart or a walk out of range and back.
  static constexpr uint32_t kDeviceWaitLimitSeconds = 600;

  // |host| must outlive the transfer. Asks the peripheral manager which version the device
  // speaks.
  DeviceInfo(ITransferHost& host, const std::string& deviceId, const std::string& filename);
  virtual ~DeviceInfo();
  DeviceInfo(const DeviceInfo&) = delete;
  DeviceInfo& operator=(const DeviceInfo&) = delete;

  // Sends the start command; the write's status.
  Status Start();
  // After a disconnection: asks the device where to go on (or starts afresh when the start was
  // never answered). NOT_FOUND when the image file is gone.
  Status Resume();
  // On disconnection: timers stop, the state is kept for Resume, and the device is awaited.
  void Pause();
  // The transfer waits for its device (gone, or not ready yet): unless Start or Resume comes
  // within kDeviceWaitLimitSeconds, it ends with Status::DEVICE_NOT_AVAILABLE.
  void AwaitDevice();
  void Stop(bool reportEnd);
  // Ends the transfer (only the first call counts) and tells the host.
  void Done(Status status);
  Status SendPacketAtOffset(unsigned offset);
  // An answer from the device (an update of 65023, 65024 or 65025).
  void OnUpdateVAttribute(unsigned attributeId, const std::vector<unsigned char>& value, Status status);
  void PacketTimerFire();
  void ProgressTimerFire();
  void DeviceWaitTimerFire();
  void UpdateProgress(IDeviceUpdaterDelegate::OtaState state, unsigned offset);

  const std::string& GetDeviceId() const { return mDeviceId; }
  const std::string& GetFilename() const { return mFilename; }
  int GetState() const { return mState; }
  bool IsVersion2() const { return mVersion2; }
  unsigned GetOffset() const { return mOffset; }
  unsigned GetTotal() const { return mTotal; }
  unsigned GetPacketSize() const { return mPacketSize; }
  bool IsRebooted() const { return mRebooted; }
  void SetRebooted(bool rebooted) { mRebooted = rebooted; }
  bool IsFinished() const { return mFinished; }

 protected:
  // For the hub's own download, which has no peripheral to ask.
  DeviceInfo(ITransferHost& host, const std::string& deviceId, bool askVersion);

  void SetUpdateState(int state);
  void ArmProgressTimer();

  ITransferHost& mHost;
  std::string mDeviceId;
  std::string mFilename;
  uint32_t mTotal = 0;
  uint32_t mOffset = 0;
  uint32_t mNextOffset = 0;
  unsigned mAttempts = 0;
  std::vector<unsigned char> mPacket;
  int mState = IDLE;
  Timer mPacketTimer;
  Timer mProgressTimer;
  Timer mDeviceWaitTimer;
  bool mVersion2 = false;
  unsigned mPacketSize = kDefaultPacketSize;
  bool mRebooted = false;
  int mFd = -1;
  bool mFinished = false;

 private:
  // The start or resume command for the current version; the write's status.
  Status SendStartCommand();
  Status SendResumeCommand();
  void ArmPacketTimer(bool first);
  void CloseFile();
  void HandleStartAnswer(unsigned attributeId, const std::vector<unsigned char>& value, const char* statusText);
  void HandleAck(unsigned attributeId, const std::vector<unsigned char>& value, const char* statusText);
  void HandleResumeAnswer(unsigned attributeId, const std::vector<unsigned char>& value, const char* statusText);
  // Sends the packet the device asked for, or ends the transfer when the offset lies beyond the
  // image or the send fails. False when the transfer has ended.
  bool SendRequested(unsigned attributeId, const std::string& hex, const char* statusText, uint32_t offset);
};

// Progress of the hub's own image while it downloads: the same reports as a transfer.
class SelfDeviceInfo : public DeviceInfo {
 public:
  SelfDeviceInfo(ITransferHost& host, const std::string& deviceId);

  // Starts the periodic reports from offset 0.
  void Start();
  // Total announced by the server: reports OTA_START at the current offset.
  void SetDownloadSize(unsigned total);
  void SetOffset(unsigned offset) { mOffset = offset; }
  void AddBytes(unsigned count) { mOffset += count; }
  bool HasTotal() const { return mState == SENDING; }
  // Reports OTA_END at the current offset.
  void Stop();
};

}  // namespace velto
