// Downloads of DeviceUpdater: the working files, the libcurl transfers on the main loop, and
// what happens to a finished image.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Configuration.h"
#include "core/DeviceProfile.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "core/VerifiedHttps.h"
#include "ota/DeviceUpdater.h"
#include "ota/ImageHeader.h"
#include "softhub/IProduct.h"

namespace velto {

namespace {

constexpr size_t kMaxUrlFileBytes = 8192;
constexpr uint64_t kSyncStep = 1u << 20;

// What lies at a working file's path.
enum class Leftover { NONE, OURS, FOREIGN };

// Not following a symlink: a file of ours is a regular file that this process's user owns.
Leftover Inspect(const std::string& path, uint64_t& size) {
  size = 0;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return Leftover::NONE;
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || info.st_nlink != 1) return Leftover::FOREIGN;
  size = static_cast<uint64_t>(info.st_size);
  return Leftover::OURS;
}

bool IsOurs(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_nlink == 1;
}

// A fresh file of ours at |path| (whatever was there is removed first); -1 on failure.
int CreateFresh(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  // O_EXCL: a file that appears between the unlink and here is never written through.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) (void)fchmod(fd, 0600);
  return fd;
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// The URL a resumable leftover came from; empty when there is none we can trust.
std::string ReadUrlFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::string();
  std::string text;
  if (IsOurs(fd)) {
    char buffer[kMaxUrlFileBytes + 1];
    const ssize_t count = read(fd, buffer, sizeof(buffer));
    if (count > 0 && static_cast<size_t>(count) <= kMaxUrlFileBytes) text.assign(buffer, static_cast<size_t>(count));
  }
  close(fd);
  return text;
}

bool WriteUrlFile(const std::string& path, const std::string& url) {
  const int fd = CreateFresh(path);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, url.data(), url.size());
  return close(fd) == 0 && written;
}

std::string UrlFileName(const std::string& filename) { return filename + ".url"; }

}  // namespace

// One download: owned by the connections map of the updater.
struct DeviceUpdater::ConnInfo {
  ~ConnInfo() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (fd >= 0) close(fd);
  }
  DeviceUpdater* owner = nullptr;
  CURL* easy = nullptr;
  std::string url;
  char errorText[CURL_ERROR_SIZE] = {};
  int fd = -1;
  std::string filename;
  std::string deviceId;
  std::shared_ptr<SelfDeviceInfo> selfProgress;
  // Bytes the file held when the request went out, and holds now.
  uint64_t resumeFrom = 0;
  uint64_t written = 0;
  // Bytes whose write-back has been started (the hub's own image only).
  uint64_t syncStarted = 0;
  // First byte of a partial answer as its Content-Range says; -1 when it said nothing.
  long long rangeStart = -1;
  bool bodyStarted = false;
  // Only a 200 or 206 body is the image; an error page is read and dropped.
  bool keepBody = false;
  bool writeFailed = false;
};

DeviceUpdater::DeviceUpdater(event_base* base, std::shared_ptr<IPeripheralManager>& peripheralManager,
                             std::shared_ptr<Configuration>& configuration, std::shared_ptr<IProduct>& product,
                             std::shared_ptr<DeviceProfile>& profile,
                             std::shared_ptr<ConnectivityManager>& connectivityManager,
                             HostProgressHook hostProgress)
    : mPeripheralManager(peripheralManager),
      mConfiguration(configuration),
      mProduct(product),
      mProfile(profile),
      mConnectivityManager(connectivityManager),
      mBase(base),
      mHostProgress(std::move(hostProgress)),
      mViewerId(configuration->GetConfigValueAsString(ConfigName::HUB_ID, "") + ".DeviceUpdater") {
  // The multi handle's callbacks reach this object through a plain pointer: the handle is a
  // member and dies with it.
  mCurl = std::make_unique<CurlMulti>(base, [this](CURL* easy, CURLcode result) { OnDownloadFinished(easy, result); });
}

DeviceUpdater::~DeviceUpdater() {
  // Easy handles leave the multi handle before either is freed.
  while (!mConnections.empty()) {
    const std::string deviceId = mConnections.begin()->first;
    const std::string filename = mConnections.begin()->second->filename;
    ReleaseDownload(deviceId);
    // A peripheral's image is fetched afresh next time; the hub's own resumes from its file.
    if (!IsOwnId(deviceId)) (void)unlink(filename.c_str());
  }
  mCurl.reset();
  for (auto* transfers : {&mActiveTransfers, &mInterruptedTransfers, &mWaitingForReady})
    for (const auto& transfer : *transfers) (void)unlink(transfer.second->GetFilename().c_str());
}

Status DeviceUpdater::DownloadFile(const std::string& deviceId, const std::string& url) {
  const std::string filename = WorkingFileName(deviceId);
  const bool own = IsOwnId(deviceId);
  // A replaced download must be gone before the file is measured and reopened: its buffered
  // bytes would otherwise land in the new file.
  ReleaseDownload(deviceId);

  uint64_t leftover = 0;
  const Leftover found = Inspect(filename, leftover);
  uint64_t resumeAt = 0;
  if (found == Leftover::FOREIGN) {
    LOG_WARNING("DeviceUpdater::DownloadFile(%s, %s): filename %s is not a file of ours, removing...",
                deviceId.c_str(), url.c_str(), filename.c_str());
  } else if (found == Leftover::OURS && leftover > 0) {
    if (!own) {
      LOG_INFO("DeviceUpdater::DownloadFile(%s, %s): filename %s already exists and is of size %lu, removing...",
               deviceId.c_str(), url.c_str(), filename.c_str(), static_cast<unsigned long>(leftover));
    } else if (ReadUrlFile(UrlFileName(filename)) == url && leftover < kMaxImageBytes) {
      LOG_INFO("DeviceUpdater::DownloadFile(%s, %s): filename %s already exists and is of size %lu", deviceId.c_str(),
               url.c_str(), filename.c_str(), static_cast<unsigned long>(leftover));
      resumeAt = leftover;
    } else {
      LOG_INFO("DeviceUpdater::DownloadFile(%s, %s): filename %s already exists and is of size %lu, from another "
               "download, removing...",
               deviceId.c_str(), url.c_str(), filename.c_str(), static_cast<unsigned long>(leftover));
    }
  }
  if (resumeAt == 0 && found != Leftover::NONE && unlink(filename.c_str()) != 0 && errno != ENOENT) {
    const int error = errno;
    LOG_ERROR("DeviceUpdater::DownloadFile(%s, %s): error removing file %s, %d:%s", deviceId.c_str(), url.c_str(),
              filename.c_str(), error, std::strerror(error));
  }

  if (mInterruptedTransfers.erase(deviceId) != 0)
    LOG_INFO("DeviceUpdater::DownloadFile(%s, %s): device was previously interrupted", deviceId.c_str(), url.c_str());
  mWaitingForReady.erase(deviceId);
  auto active = mActiveTransfers.find(deviceId);
  if (active != mActiveTransfers.end()) {
    LOG_INFO("DeviceUpdater::DownloadFile(%s, %s): device was actively transferring file, stopping...",
             deviceId.c_str(), url.c_str());
    auto info = active->second;
    mActiveTransfers.erase(active);
    info->Stop(true);
  }

  auto info = std::make_unique<ConnInfo>();
  info->owner = this;
  info->url = url;
  info->filename = filename;
  info->deviceId = deviceId;
  info->easy = curl_easy_init();
  if (info->easy == nullptr) {
    LOG_ERROR("DeviceUpdater::DownloadFile(%s, %s): curl_easy_init() failed!!!", deviceId.c_str(), url.c_str());
    return Status::FAIL;
  }
  if (resumeAt > 0) {
    info->fd = open(filename.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat now {};
    if (info->fd >= 0 && (!IsOurs(info->fd) || fstat(info->fd, &now) != 0 ||
                          static_cast<uint64_t>(now.st_size) != resumeAt)) {
      close(info->fd);
      info->fd = -1;
    }
  } else {
    info->fd = CreateFresh(filename);
    if (info->fd >= 0 && own && !WriteUrlFile(UrlFileName(filename), url))
      LOG_WARNING("DeviceUpdater::DownloadFile(%s, %s): unable to note the url beside %s; no resume for it",
                  deviceId.c_str(), url.c_str(), filename.c_str());
  }
  if (info->fd < 0) {
    const int error = errno;
    LOG_ERROR("DeviceUpdater::DownloadFile(%s, %s): unable to open file %s, %d:%s", deviceId.c_str(), url.c_str(),
              filename.c_str(), error, std::strerror(error));
    return Status::FILE_IO_ERROR;
  }
  info->resumeFrom = resumeAt;
  info->written = resumeAt;

  CURL* easy = info->easy;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &DeviceUpdater::CurlWriteData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, info.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &DeviceUpdater::CurlHeaderData);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, info.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, info->errorText);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, info.get());
  VerifiedHttps::SetOptions(easy);
  // A plain range rather than libcurl's resume: libcurl gives up on a server that answers 200,
  // where the hub can take the whole image instead (the write callback starts the file over).
  std::string range;
  if (resumeAt > 0) {
    range = std::to_string(resumeAt) + "-";
    curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(mConfiguration->GetConfigValueAsUInt32(
                       ConfigName::OTA_DOWNLOAD_LOW_SPEED_TIME_SECONDS, 0)));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT,
                   static_cast<long>(mConfiguration->GetConfigValueAsUInt32(ConfigName::OTA_DOWNLOAD_LOW_SPEED_LIMIT, 0)));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, kTotalTimeLimitSeconds);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxImageBytes));

  if (own) info->selfProgress = std::make_shared<SelfDeviceInfo>(*this, deviceId);

  LOG_INFO("DeviceUpdater::DownloadFile(%s, %s): adding easy %p to multi %p", deviceId.c_str(), url.c_str(),
           static_cast<void*>(easy), static_cast<void*>(mCurl.get()));
  if (mCurl->Add(easy) != Status::OK) {
    LOG_ERROR("DeviceUpdater::DownloadFile(%s, %s): error from curl_multi_add_handle %d", deviceId.c_str(),
              url.c_str(), -1);
    info.reset();
    RemoveWorkingFiles(deviceId, filename);
    return Status::FAIL;
  }
  auto progress = info->selfProgress;
  mConnections[deviceId] = std::move(info);
  if (progress) {
    progress->Start();
    progress->SetOffset(static_cast<unsigned>(resumeAt));
  }
  return Status::OK;
}

void DeviceUpdater::ReleaseDownload(const std::string& deviceId) {
  auto found = mConnections.find(deviceId);
  if (found == mConnections.end()) return;
  std::unique_ptr<ConnInfo> info = std::move(found->second);
  mConnections.erase(found);
  mCurl->Remove(info->easy);
}

size_t DeviceUpdater::CurlHeaderData(char* data, size_t size, size_t count, void* user) {
  auto* info = static_cast<ConnInfo*>(user);
  const size_t length = size * count;
  static const char kRange[] = "content-range:";
  if (length >= 5 && std::strncmp(data, "HTTP/", 5) == 0) {
    // A new response (after a redirect, or a final one after 100 Continue).
    info->rangeStart = -1;
  } else if (length > sizeof(kRange) - 1 && strncasecmp(data, kRange, sizeof(kRange) - 1) == 0) {
    std::string value(data + sizeof(kRange) - 1, length - (sizeof(kRange) - 1));
    const size_t bytes = value.find("bytes");
    if (bytes != std::string::npos) {
      size_t i = bytes + 5;
      while (i < value.size() && value[i] == ' ') ++i;
      long long start = 0;
      bool digits = false;
      for (; i < value.size() && value[i] >= '0' && value[i] <= '9' && start < (1LL << 50); ++i) {
        start = start * 10 + (value[i] - '0');
        digits = true;
      }
      if (digits) info->rangeStart = start;
    }
  }
  return length;
}

size_t DeviceUpdater::CurlWriteData(char* data, size_t size, size_t count, void* user) {
  auto* info = static_cast<ConnInfo*>(user);
  return info->owner->WriteData(*info, data, size * count);
}

size_t DeviceUpdater::WriteData(ConnInfo& info, const char* data, size_t length) {
  if (!info.bodyStarted) {
    info.bodyStarted = true;
    long code = 0;
    curl_easy_getinfo(info.easy, CURLINFO_RESPONSE_CODE, &code);
    info.keepBody = code == 200 || code == 206;
    if (code == 200 && info.written > 0) {
      // The server ignored the range and sends the whole image: it replaces the partial file.
      LOG_INFO("DeviceUpdater::CurlWriteData(%s): server sent the whole file, starting over", info.deviceId.c_str());
      if (ftruncate(info.fd, 0) != 0) {
        info.writeFailed = true;
        return 0;
      }
      info.written = 0;
      info.resumeFrom = 0;
      info.syncStarted = 0;
    } else if (code == 206 && info.rangeStart != static_cast<long long>(info.written)) {
      LOG_ERROR("DeviceUpdater::CurlWriteData(%s): partial answer starts at %lld, the file holds %llu bytes",
                info.deviceId.c_str(), info.rangeStart, static_cast<unsigned long long>(info.written));
      return 0;
    }
    if (info.keepBody && info.selfProgress && !info.selfProgress->HasTotal()) {
      curl_off_t announced = -1;
      curl_easy_getinfo(info.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      const uint64_t total = info.written + (announced > 0 ? static_cast<uint64_t>(announced) : 0);
      info.selfProgress->SetOffset(static_cast<unsigned>(info.written));
      info.selfProgress->SetDownloadSize(static_cast<unsigned>(total));
    }
  }
  if (!info.keepBody) return length;
  if (length > kMaxImageBytes - info.written) {
    LOG_ERROR("DeviceUpdater::CurlWriteData(%s): image larger than %llu bytes, aborted", info.deviceId.c_str(),
              static_cast<unsigned long long>(kMaxImageBytes));
    return 0;
  }
  if (!WriteAll(info.fd, data, length)) {
    const int error = errno;
    LOG_ERROR("DeviceUpdater::CurlWriteData(%s): error writing file %s, %d:%s", info.deviceId.c_str(),
              info.filename.c_str(), error, std::strerror(error));
    info.writeFailed = true;
    return 0;
  }
  info.written += length;
  if (info.selfProgress) {
    info.selfProgress->AddBytes(static_cast<unsigned>(length));
    // Write-back starts as the image arrives (without waiting for it), so that the sync at the
    // end has little left to do and holds the loop only briefly.
    if (info.written - info.syncStarted >= kSyncStep) {
      (void)sync_file_range(info.fd, static_cast<off_t>(info.syncStarted),
                            static_cast<off_t>(info.written - info.syncStarted), SYNC_FILE_RANGE_WRITE);
      info.syncStarted = info.written;
    }
  }
  return length;
}

void DeviceUpdater::OnDownloadFinished(CURL* easy, CURLcode result) {
  auto self = shared_from_this();
  ConnInfo* raw = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
  if (raw == nullptr) return;
  auto found = mConnections.find(raw->deviceId);
  if (found == mConnections.end() || found->second.get() != raw) return;
  std::unique_ptr<ConnInfo> info = std::move(found->second);
  mConnections.erase(found);

  char* effective = nullptr;
  long code = 0;
  curl_off_t downloaded = 0;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
  LOG_INFO("DeviceUpdater::CheckMultiInfos(): done: %s => %s (%llu) %llu:%d:%s", effective ? effective : "",
           info->url.c_str(), static_cast<unsigned long long>(downloaded), static_cast<unsigned long long>(code),
           static_cast<int>(result), info->errorText);

  Status status = Status::OK;
  if (result != CURLE_OK) {
    status = info->writeFailed ? Status::FILE_IO_ERROR : Status::OTA_DOWNLOAD_FAILED;
  } else if (code == 416 && info->resumeFrom > 0) {
    // The range starts at the end: the file was already complete.
  } else if (code < 200 || code > 299) {
    status = Status::OTA_DOWNLOAD_FAILED;
  }
  // The hub's own image is durable before it is installed or handed on. A peripheral's is not
  // worth the wait: after a restart it is downloaded afresh anyway.
  const bool synced = status != Status::OK || !info->selfProgress || fdatasync(info->fd) == 0;
  const bool closed = close(info->fd) == 0;
  info->fd = -1;
  if (status == Status::OK && (!synced || !closed)) {
    const int error = errno;
    LOG_ERROR("DeviceUpdater::CheckMultiInfos(): error closing file %s %d:%s", info->filename.c_str(), error,
              std::strerror(error));
    status = Status::FILE_IO_ERROR;
  }
  if (info->selfProgress) info->selfProgress->Stop();
  const std::string deviceId = info->deviceId;
  const std::string filename = info->filename;
  info.reset();
  DownloadDone(deviceId, filename, status);
}

void DeviceUpdater::RemoveWorkingFiles(const std::string& deviceId, const std::string& filename) {
  for (const std::string& path : {filename, UrlFileName(filename)}) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int error = errno;
      LOG_ERROR("DeviceUpdater::RemoveWorkingFiles(%s): error removing file %s, %d:%s", deviceId.c_str(),
                path.c_str(), error, std::strerror(error));
    }
  }
}

void DeviceUpdater::DownloadDone(const std::string& deviceId, const std::string& filename, Status status) {
  const bool own = IsOwnId(deviceId);
  if (mDownloads.erase(deviceId) == 0)
    LOG_WARNING("DeviceUpdater::DownloadDone(%s, %s): couldn't find device id in download map", deviceId.c_str(),
                filename.c_str());
  if (status != Status::OK) {
    LOG_ERROR("DeviceUpdater::DownloadDone(%s, %s): error downloading file status=%s", deviceId.c_str(),
              filename.c_str(), StatusToString(status));
    if (!own) (void)mPeripheralManager->ViewingStateChange(mViewerId, deviceId, false);
    RemoveWorkingFiles(deviceId, filename);
    ReportError(deviceId, status, 0);
    return;
  }
  if (own) {
    InstallOwnImage(deviceId, filename);
    return;
  }
  if (mActiveTransfers.count(deviceId) != 0) {
    LOG_WARNING("DeviceUpdater::DownloadDone(%s, %s): already appear to be sending OTA to device %s",
                deviceId.c_str(), filename.c_str(), deviceId.c_str());
    return;
  }
  // The transfer takes the viewing over: the device stays connected without a gap.
  StartTransfer(deviceId, filename);
}

void DeviceUpdater::InstallOwnImage(const std::string& deviceId, const std::string& filename) {
  ImageHeader header;
  size_t bytesRead = 0;
  if (ImageHeader::Read(filename, header, bytesRead) != Status::OK) {
    if (bytesRead == 0) {
      LOG_WARNING("DeviceUpdater::DownloadDone(%s, %s): unable to open downloaded file", deviceId.c_str(),
                  filename.c_str());
    } else {
      LOG_ERROR("DeviceUpdater::DownloadDone(%s, %s): error reading ota image header from file, bytes read %d",
                deviceId.c_str(), filename.c_str(), static_cast<int>(bytesRead));
    }
    RemoveWorkingFiles(deviceId, filename);
    ReportError(deviceId, Status::FILE_IO_ERROR, 0);
    return;
  }
  // Complete: nothing to resume from any more.
  (void)unlink(UrlFileName(filename).c_str());
  if (header.IsProfile()) {
    LOG_INFO("DeviceUpdater::DownloadDone(%s, %s): update is a profile for us", deviceId.c_str(), filename.c_str());
    const Status saved = mProfile ? mProfile->SaveProfile(filename) : Status::NOT_SUPPORTED;
    if (saved != Status::OK) {
      LOG_ERROR("DeviceUpdater::DownloadDone(%s, %s): error updating local profile status=%s", deviceId.c_str(),
                filename.c_str(), StatusToString(saved));
      RemoveWorkingFiles(deviceId, filename);
      ReportError(deviceId, saved, 0);
      return;
    }
  }
  if (mProduct) mProduct->LocalOtaComplete(header.bytes, filename);
}

}  // namespace velto
