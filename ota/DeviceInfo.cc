/*
 * Sends an update image to one peripheral, packet by packet, at the offsets the device asks for.
 * Start or Resume writes a command; the answer arrives in OnUpdateVAttribute, where mState picks
 * the handler, and the handler sends the packet that the answer names. The packet timer repeats
 * whatever stays unanswered, and Done ends the transfer once and tells the host. mVersion2 chooses
 * between framed messages and raw bytes on separate attributes. Objects must be owned by a
 * shared_ptr, since the methods and timers take references to themselves. SelfDeviceInfo uses just
 * the progress reports.
 */
#include "ota/DeviceInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ByteReader.h"
#include "core/Configuration.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/IPeripheralManager.h"
#include "peripherals/VSPMessage.h"
#include "peripherals/VSPMessageFactory.h"

namespace velto {

namespace {

unsigned ReadSetting(const Configuration& settings, ConfigName name) {
  return settings.GetConfigValueAsUInt32(name, 0);
}

// The 4-byte little-endian number that a version 2 answer of |type| carries. False (with the
// message's own data length in |length|, or -1 when it is another message) otherwise.
bool ReadV2Number(const std::vector<unsigned char>& value, VSPMessage::Type type, uint32_t& number, int& length) {
  length = -1;
  auto message = VSPMessageFactory::CreateVSPMessage(value);
  if (!message || message->GetType() != type) return false;
  const auto& data = message->GetAttributeData();
  length = static_cast<int>(data.size());
  ByteReader reader(data);
  // Exactly four bytes are accepted, lowest first: 00 02 00 00 reads as 512.
  return data.size() == 4 && reader.ReadLE32(number);
}

bool IsReadyMessage(const std::vector<unsigned char>& value) {
  auto message = VSPMessageFactory::CreateVSPMessage(value);
  return message && message->GetType() == VSPMessage::READY;
}

}  // namespace

DeviceInfo::DeviceInfo(ITransferHost& host, const std::string& deviceId, const std::string& filename)
    : DeviceInfo(host, deviceId, true) {
  mFilename = filename;
}

DeviceInfo::DeviceInfo(ITransferHost& host, const std::string& deviceId, bool askVersion)
    : mHost(host),
      mDeviceId(deviceId),
      mPacketTimer(host.GetEventBase()),
      mProgressTimer(host.GetEventBase()),
      mDeviceWaitTimer(host.GetEventBase()) {
  // When the question itself fails, the device is treated as version 1, whatever the call left in
  // mVersion2.
  if (askVersion && mHost.GetPeripherals().SupportsOTAV2(mDeviceId, mVersion2) != Status::OK) mVersion2 = false;
}

DeviceInfo::~DeviceInfo() { CloseFile(); }

void DeviceInfo::SetUpdateState(int state) {
  LOG_DEBUG("DeviceUpdater::DeviceInfo::SetUpdateState(): stateOld=%d stateNew=%d", mState, state);
  mState = state;
}

// Can be called repeatedly: mFd is -1 afterwards, and SendPacketAtOffset opens the file again when
// it needs it.
void DeviceInfo::CloseFile() {
  if (mFd >= 0) close(mFd);
  mFd = -1;
}

void DeviceInfo::ArmPacketTimer(bool first) {
  const unsigned ack = ReadSetting(mHost.GetSettings(), ConfigName::OTA_PERIPHERAL_ACK_TIMEOUT_SECONDS);
  // Larger packets take longer to write and check; the first one also waits while the device
  // prepares its flash.
  uint32_t seconds = ack * (mPacketSize / 50 + 1);
  if (first) seconds *= 5;
  // The timer holds a weak reference, so it does not keep a dropped transfer alive; the lock keeps
  // the object alive while the handler runs.
  mPacketTimer.Arm(seconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->PacketTimerFire();
  });
}

void DeviceInfo::ArmProgressTimer() {
  const unsigned period = ReadSetting(mHost.GetSettings(), ConfigName::OTA_PERIPHERAL_PROGRESS_PERIOD_SECONDS);
  // A period of 0 would fire on every loop turn: no periodic reports then.
  if (period == 0) {
    mProgressTimer.Cancel();
    return;
  }
  mProgressTimer.Arm(period, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->ProgressTimerFire();
  });
}

Status DeviceInfo::SendStartCommand() {
  if (mVersion2) {
    return mHost.GetPeripherals().WriteVAttribute(mDeviceId, kMessageAttribute, OtaStartMessage().Serialize(), "");
  }
  // The version 1 answer repeats the first command byte after 0x10: HandleStartAnswer expects 0x10
  // 0x01, and HandleResumeAnswer 0x10 0x07.
  return mHost.GetPeripherals().WriteVAttribute(mDeviceId, kControlAttribute, {0x01, 0x04}, "");
}

Status DeviceInfo::SendResumeCommand() {
  if (mVersion2) {
    return mHost.GetPeripherals().WriteVAttribute(mDeviceId, kMessageAttribute, OtaResumeMessage().Serialize(), "");
  }
  return mHost.GetPeripherals().WriteVAttribute(mDeviceId, kControlAttribute, {0x07}, "");
}

Status DeviceInfo::Start() {
  // Keeps this object alive until the method returns, even if a call to the host drops the last
  // other reference. The other entry points do the same.
  auto self = shared_from_this();
  if (mFinished) return Status::CANCELLED;
  mDeviceWaitTimer.Cancel();
  struct stat info {};
  mTotal = (stat(mFilename.c_str(), &info) == 0 && info.st_size > 0) ? static_cast<uint32_t>(info.st_size) : 0;
  mOffset = 0;
  mNextOffset = 0;
  mAttempts = 0;
  mRebooted = false;
  // A size agreed in an earlier run no longer holds. A version 2 answer sets a new one; a version
  // 1 device stays at the default.
  mPacketSize = kDefaultPacketSize;
  const Status status = SendStartCommand();
  if (status == Status::OK) {
    SetUpdateState(START_SENT);
    ArmProgressTimer();
  }
  ArmPacketTimer(true);
  return status;
}

// Continues after Pause, which leaves mState as it was. Unlike Start, it keeps the total and the
// agreed packet size, and lets the device say where to go on.
Status DeviceInfo::Resume() {
  auto self = shared_from_this();
  if (mFinished) return Status::CANCELLED;
  mDeviceWaitTimer.Cancel();
  struct stat info {};
  // The result is given by the return value alone; Done is not called here.
  if (stat(mFilename.c_str(), &info) != 0 || info.st_size <= 0) return Status::NOT_FOUND;
  // No packet has gone out in these states, so there is no offset to ask for.
  if (mState == IDLE || mState == START_SENT) return Start();
  mAttempts = 0;
  // Sent again at each time-out when unanswered, so a lost command or a failed write costs one
  // time-out, not the transfer.
  if (SendResumeCommand() == Status::OK)
    LOG_DEBUG("DeviceUpdater::DeviceInfo::Resume(): device %s sent resuming command, waiting for response",
              mDeviceId.c_str());
  SetUpdateState(RESUME_SENT);
  ArmPacketTimer(true);
  ArmProgressTimer();
  return Status::OK;
}

void DeviceInfo::Pause() {
  auto self = shared_from_this();
  LOG_INFO("DeviceUpdater::DeviceInfo::Pause(): device %s, state %d", mDeviceId.c_str(), mState);
  // Stop sets the state to IDLE, but Resume needs the old one to choose between starting over and
  // asking for an offset.
  const int state = mState;
  Stop(true);
  // The descriptor is not held through what may be a long absence.
  CloseFile();
  mState = state;
  // Must come after Stop, which cancels this same timer.
  AwaitDevice();
}

// Limits how long a paused transfer waits. Start, Resume and Stop cancel the timer, and arming it
// again begins a new full wait.
void DeviceInfo::AwaitDevice() {
  if (mFinished) return;
  mDeviceWaitTimer.Arm(kDeviceWaitLimitSeconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->DeviceWaitTimerFire();
  });
}

void DeviceInfo::DeviceWaitTimerFire() {
  auto self = shared_from_this();
  LOG_WARNING("DeviceUpdater::DeviceInfo::DeviceWaitTimerFire(): device %s not back for the update within %d "
              "seconds, update given up at offset %u",
              mDeviceId.c_str(), static_cast<int>(kDeviceWaitLimitSeconds), mOffset);
  Done(Status::DEVICE_NOT_AVAILABLE);
}

void DeviceInfo::Stop(bool reportEnd) {
  mPacketTimer.Cancel();
  mProgressTimer.Cancel();
  mDeviceWaitTimer.Cancel();
  mAttempts = 0;
  // Looks at mState before it becomes IDLE, so an end is reported only when packets were being
  // sent.
  if (reportEnd && mState == SENDING) UpdateProgress(IDeviceUpdaterDelegate::OTA_END, mOffset);
  SetUpdateState(IDLE);
}

void DeviceInfo::Done(Status status) {
  if (mFinished) return;
  auto self = shared_from_this();
  // Set before the host is called, so a nested Done or a late answer does nothing.
  mFinished = true;
  // Passes false because Done reports the end itself; with true the host would hear of it twice.
  Stop(false);
  CloseFile();
  // mOffset is the start of the last packet, not the end of the image. With 1000 bytes in packets
  // of 400 it stops at 800, while success reports 1000.
  UpdateProgress(IDeviceUpdaterDelegate::OTA_END, status == Status::OK ? mTotal : mOffset);
  // Comes last, when timers, file and state are already settled, because the host may let go of
  // the transfer here.
  mHost.UpdateDone(mDeviceId, status);
}

// Sends a 4-byte little-endian offset followed by up to mPacketSize bytes of the file. Finding no
// bytes at |offset| means the image is complete and ends the transfer with OK. For 1000 bytes in
// packets of 400, offset 800 gives a packet of 4 + 200 bytes, and a request for offset 1000
// finishes.
Status DeviceInfo::SendPacketAtOffset(unsigned offset) {
  auto self = shared_from_this();
  if (mFd < 0) {
    // O_NOFOLLOW makes the open fail when the file name itself is a symbolic link.
    mFd = open(mFilename.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (mFd < 0) {
      LOG_ERROR("DeviceUpdater::DeviceInfo::SendPacketAtOffset(%u): open_failed for filename=%s, deviceId=%s error=%s",
                offset, mFilename.c_str(), mDeviceId.c_str(), std::strerror(errno));
      return Status::FILE_IO_ERROR;
    }
  }
  if (mPacket.size() != mPacketSize + 4) mPacket.assign(mPacketSize + 4, 0);
  size_t filled = 0;
  // pread may return less than asked, so reading goes on until the packet is full or the file
  // ends. It takes the position as an argument, so a resend or a jump back needs no seek.
  while (filled < mPacketSize) {
    const ssize_t count =
        pread(mFd, mPacket.data() + 4 + filled, mPacketSize - filled, static_cast<off_t>(offset) + filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      LOG_ERROR("DeviceUpdater::DeviceInfo::SendPacketAtOffset(%u): read_failed for filename=%s, deviceId=%s error=%s",
                offset, mFilename.c_str(), mDeviceId.c_str(), std::strerror(errno));
      SetUpdateState(IDLE);
      CloseFile();
      return Status::FILE_IO_ERROR;
    }
    if (count == 0) break;
    filled += static_cast<size_t>(count);
  }
  if (filled == 0) {
    SetUpdateState(IDLE);
    CloseFile();
    LOG_INFO("DeviceUpdater::DeviceInfo::SendPacketAtOffset(%u): complete for filename=%s, deviceId=%s size=%d", offset,
             mFilename.c_str(), mDeviceId.c_str(), static_cast<int>(mTotal));
    Done(Status::OK);
    return Status::OK;
  }
  // Offset and state are set before the write, so the answer is handled as an ack and
  // PacketTimerFire knows which packet to repeat.
  mOffset = offset;
  mNextOffset = offset + static_cast<uint32_t>(filled);
  Utils::LE32(offset, mPacket.data());
  SetUpdateState(SENDING);
  // Copies only the filled part; a short last packet would otherwise carry bytes left from the one
  // before it.
  const std::vector<unsigned char> packet(mPacket.begin(), mPacket.begin() + static_cast<long>(4 + filled));
  // The write results are ignored on purpose: a lost packet brings no ack, and the packet timer
  // sends it again.
  if (mVersion2) {
    (void)mHost.GetPeripherals().WriteVAttribute(mDeviceId, kMessageAttribute, OtaWriteMessage(packet).Serialize(),
                                                 "");
  } else {
    (void)mHost.GetPeripherals().WriteVAttribute(mDeviceId, kDataAttribute, packet, "");
  }
  ArmPacketTimer(offset == 0);
  return Status::OK;
}

// Sends the packet that an answer asked for. True means that a packet went out and the transfer
// goes on; false means that Done has run, also when the image was complete, so callers must not
// report progress then. With an mTotal of 1000, offset 1000 finishes with OK and 1001 ends with
// INVALID_PARAM.
bool DeviceInfo::SendRequested(unsigned attributeId, const std::string& hex, const char* statusText,
                               uint32_t offset) {
  // An offset past the end is no request the image can satisfy: finishing there would call a
  // partial transfer a success.
  if (offset > mTotal) {
    LOG_ERROR("DeviceUpdater::DeviceInfo::OnUpdateVAttribute(%d, %s, %s): deviceId=%s asked for offset=%u beyond the "
              "image size %u",
              static_cast<int>(attributeId), hex.c_str(), statusText, mDeviceId.c_str(), offset, mTotal);
    Done(Status::INVALID_PARAM);
    return false;
  }
  mPacketTimer.Cancel();
  // The device has answered, so the attempt limit counts only time-outs in a row.
  mAttempts = 0;
  const Status sent = SendPacketAtOffset(offset);
  if (sent != Status::OK) {
    LOG_ERROR("DeviceUpdater::DeviceInfo::OnUpdateVAttribute(%d, %s, %s): deviceId=%s got an error trying to send "
              "update packet at offset=%d status=%s",
              static_cast<int>(attributeId), hex.c_str(), statusText, mDeviceId.c_str(), static_cast<int>(offset),
              StatusToString(sent));
    Done(sent);
    return false;
  }
  return !mFinished;
}

// Takes every update for this transfer. |attributeId| is only logged; the state and the bytes
// decide what an update means.
void DeviceInfo::OnUpdateVAttribute(unsigned attributeId, const std::vector<unsigned char>& value, Status status) {
  auto self = shared_from_this();
  const std::string hex = Utils::Data2Hex(value);
  const char* statusText = StatusToString(status);
  LOG_VERBOSE("DeviceUpdater::DeviceInfo::OnUpdateVAttribute(%d, %s, %s): deviceId=%s, update state=%d",
              static_cast<int>(attributeId), hex.c_str(), statusText, mDeviceId.c_str(), mState);
  if (mFinished) return;
  if (status != Status::OK) {
    // Other errors do not end the transfer: the packet timer is still armed and repeats what was
    // sent.
    if (status == Status::CONNECTION_FAILED) Done(Status::CONNECTION_FAILED);
    return;
  }
  // A version 2 device announces itself with a ready message whenever it connects; that is no
  // answer to what was sent.
  if (mVersion2 && IsReadyMessage(value)) {
    LOG_DEBUG("DeviceUpdater::DeviceInfo::OnUpdateVAttribute(%d, %s, %s): deviceId=%s, ready message ignored",
              static_cast<int>(attributeId), hex.c_str(), statusText, mDeviceId.c_str());
    return;
  }
  switch (mState) {
    case START_SENT: HandleStartAnswer(attributeId, value, statusText); break;
    case SENDING: HandleAck(attributeId, value, statusText); break;
    case RESUME_SENT: HandleResumeAnswer(attributeId, value, statusText); break;
    // In IDLE nothing is awaited, so a late answer is dropped.
    default: break;
  }
}

void DeviceInfo::HandleStartAnswer(unsigned attributeId, const std::vector<unsigned char>& value,
                                   const char* statusText) {
  const std::string hex = Utils::Data2Hex(value);
  // Stays 0 for an answer that cannot be read, which therefore ends the transfer just like a
  // refusal.
  unsigned result = 0;
  if (mVersion2) {
    uint32_t size = 0;
    int length = -1;
    if (ReadV2Number(value, VSPMessage::OTA_START, size, length)) {
      // 0 refuses; a size no attribute message can carry is refused as well.
      if (size != 0 && size <= kMaxPacketSize) {
        // The number in a version 2 answer is the packet size the device wants; a version 1 answer
        // carries only a result byte, where 1 accepts.
        mPacketSize = size;
        result = 1;
      }
    } else if (length >= 0) {
      LOG_WARNING("DeviceUpdater::DeviceInfo::OnUpdateVAttribute(%d, %s, %s): incorrect data for start response v2",
                  static_cast<int>(attributeId), hex.c_str(), statusText);
    }
  } else if (value.size() >= 3 && value[0] == 0x10 && value[1] == 0x01) {
    result = value[2];
  } else {
    LOG_ERROR("DeviceUpdater::DeviceInfo::OnUpdateVAttribute(%d, %s, %s): incorrect data for start response",
              static_cast<int>(attributeId), hex.c_str(), statusText);
  }
  if (result != 1) {
    LOG_ERROR("DeviceUpdater::DeviceInfo::OnUpdateVAttribute(%d, %s, %s): deviceId=%s error in start response %d",
              static_cast<int>(attributeId), hex.c_str(), statusText, mDeviceId.c_str(), static_cast<int>(result));
    Done(Status::OTA_START_ERROR);
    return;
  }
  mPacket.assign(mPacketSize + 4, 0);
  // The start is reported once the first packet is out, so a transfer that fails or finishes at
  // once reports only its end.
  if (SendRequested(attributeId, hex, statusText, 0)) UpdateProgress(IDeviceUpdaterDelegate::OTA_START, 0);
}

// An ack names the offset the device wants next, not the one it received, so the device can skip
// ahead or have a part repeated. An ack that cannot be read counts as offset 0 and sends the image
// again from its beginning.
void DeviceInfo::HandleAck(unsigned attributeId, const std::vector<unsigned char>& value, const char* statusText) {
  const std::string hex = Utils::Data2Hex(value);
  uint32_t next = 0;
  if (mVersion2) {
    int length = -1;
    if (!ReadV2Number(value, VSPMessage::OTA_WRITE, next, length)) {
      next = 0;
      if (length >= 0)
        LOG_WARNING("DeviceUpdater::DeviceInfo::OnUpdateVAttribute(%d, %s, %s): incorrect data for ack response v2",
                    static_cast<int>(attributeId), hex.c_str(), statusText);
    }
  } else {
    ByteReader reader(value);
    if (value.size() != 4 || !reader.ReadLE32(next)) {
      next = 0;
      LOG_ERROR("DeviceUpdater::DeviceInfo::OnUpdateVAttribute(%d, %s, %s): deviceId=%s incorrect data for data ack "
                "response",
                static_cast<int>(attributeId), hex.c_str(), statusText, mDeviceId.c_str());
    }
  }
  // Must be tested before SendRequested, which would take the value for an offset. Stopping early
  // at the device's wish counts as success.
  if (next == kStopOffset) {
    LOG_DEBUG("DeviceUpdater::DeviceInfo::OnUpdateVAttribute(%d, %s, %s): stopping since peripheral doesn't want us to "
              "continue, sent offset = %d",
              static_cast<int>(attributeId), hex.c_str(), statusText, static_cast<int>(mOffset));
    Done(Status::OK);
    return;
  }
  (void)SendRequested(attributeId, hex, statusText, next);
}

// Goes on at the offset the device gives. A refusal or an unreadable answer leaves the offset at
// 0, so the image is sent from the beginning instead of the transfer being given up.
void DeviceInfo::HandleResumeAnswer(unsigned attributeId, const std::vector<unsigned char>& value,
                                    const char* statusText) {
  const std::string hex = Utils::Data2Hex(value);
  uint32_t offset = 0;
  if (mVersion2) {
    int length = -1;
    if (!ReadV2Number(value, VSPMessage::OTA_RESUME, offset, length)) {
      offset = 0;
      if (length >= 0)
        LOG_ERROR("DeviceUpdater::DeviceInfo::OnUpdateVAttribute(%d, %s, %s): deviceId=%s incorrect data for offset "
                  "response v2",
                  static_cast<int>(attributeId), hex.c_str(), statusText, mDeviceId.c_str());
    }
  } else if (value.size() < 3 || value[0] != 0x10 || value[1] != 0x07) {
    LOG_ERROR("DeviceUpdater::DeviceInfo::OnUpdateVAttribute(%d, %s, %s): deviceId=%s incorrect data for offset "
              "response",
              static_cast<int>(attributeId), hex.c_str(), statusText, mDeviceId.c_str());
  } else if (value[2] != 1) {
    LOG_WARNING("DeviceUpdater::DeviceInfo::OnUpdateVAttribute(%d, %s, %s): deviceId=%s, error from device when asking "
                "for offset %02x",
                static_cast<int>(attributeId), hex.c_str(), statusText, mDeviceId.c_str(), value[2]);
  } else {
    // The offset follows the result byte: 10 07 01 00 04 00 00 resumes at 1024.
    ByteReader reader(value.data() + 3, value.size() - 3);
    if (!reader.ReadLE32(offset)) {
      offset = 0;
      LOG_ERROR("DeviceUpdater::DeviceInfo::OnUpdateVAttribute(%d, %s, %s): deviceId=%s incorrect data for offset "
                "response",
                static_cast<int>(attributeId), hex.c_str(), statusText, mDeviceId.c_str());
    }
  }
  if (!SendRequested(attributeId, hex, statusText, offset)) return;
  LOG_INFO("DeviceUpdater::DeviceInfo::OnUpdateVAttribute(%d, %s, %s): deviceId=%s, resuming sending of data at "
           "offset=%d",
           static_cast<int>(attributeId), hex.c_str(), statusText, mDeviceId.c_str(), static_cast<int>(offset));
  UpdateProgress(IDeviceUpdaterDelegate::OTA_START, offset);
}

void DeviceInfo::PacketTimerFire() {
  auto self = shared_from_this();
  LOG_DEBUG("DeviceUpdater::DeviceInfo::PacketTimerFire(): deviceId=%s had no reply, attempt %d, state %d",
            mDeviceId.c_str(), static_cast<int>(mAttempts), mState);
  // Compares the count from before this time-out. With a limit of 3, the first three time-outs
  // send again and the fourth gives up, so a packet goes out at most four times without an answer.
  const unsigned before = mAttempts++;
  if (before >= ReadSetting(mHost.GetSettings(), ConfigName::OTA_MAX_SEND_ATTEMPTS)) {
    SetUpdateState(IDLE);
    CloseFile();
    Done(Status::TIMED_OUT);
    return;
  }
  switch (mState) {
    case SENDING: {
      const unsigned attempts = mAttempts;
      const Status sent = SendPacketAtOffset(mOffset);
      // Puts the count back after the resend, so that sending again is never taken for progress.
      mAttempts = attempts;
      if (sent != Status::OK) Done(sent);
      break;
    }
    case START_SENT:
      (void)SendStartCommand();
      // The timer fires once per arming, so each repeated command needs a new one, with the long
      // first wait.
      ArmPacketTimer(true);
      break;
    case RESUME_SENT:
      (void)SendResumeCommand();
      ArmPacketTimer(true);
      break;
    default: break;
  }
}

void DeviceInfo::ProgressTimerFire() {
  auto self = shared_from_this();
  if (mState == SENDING) UpdateProgress(IDeviceUpdaterDelegate::OTA_PROGRESS, mOffset);
  // Armed again in every state, so reports go on by themselves once sending begins. The period is
  // read anew each time, and a setting of 0 ends the reports.
  ArmProgressTimer();
}

void DeviceInfo::UpdateProgress(IDeviceUpdaterDelegate::OtaState state, unsigned offset) {
  mHost.ReportProgress(state, mDeviceId, offset, mTotal);
}

// Passes false because no peripheral is involved and there is no version to ask for.
SelfDeviceInfo::SelfDeviceInfo(ITransferHost& host, const std::string& deviceId) : DeviceInfo(host, deviceId, false) {}

// Hides DeviceInfo::Start rather than overriding it, as the return types differ; a call through a
// DeviceInfo reference runs the peripheral version. Nothing is reported until SetDownloadSize
// changes the state.
void SelfDeviceInfo::Start() {
  ArmProgressTimer();
  mOffset = 0;
}

// Called once the size is known. mTotal has to be set first because the start report carries it,
// and SENDING is what lets ProgressTimerFire report.
void SelfDeviceInfo::SetDownloadSize(unsigned total) {
  mTotal = total;
  UpdateProgress(IDeviceUpdaterDelegate::OTA_START, mOffset);
  SetUpdateState(SENDING);
}

// Cancels only the progress timer, the one Start arms, and reports the end in any state, unlike
// the base class's Stop.
void SelfDeviceInfo::Stop() {
  mProgressTimer.Cancel();
  UpdateProgress(IDeviceUpdaterDelegate::OTA_END, mOffset);
  SetUpdateState(IDLE);
}

}  // namespace velto
