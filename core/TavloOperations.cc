#include <memory>
#include <string>
#include <utility>

#include "core/Configuration.h"
#include "core/EventTask.h"
#include "core/Logger.h"
#include "core/Tavlo.h"
#include "core/TavloInternal.h"
#include "peripherals/IPeripheralManager.h"
#include "softhub/SoftHubSetup.h"

// The facade's viewing, association and signal operations for host applications. Like the
// account operations they only queue their work for the main loop.
namespace velto {

namespace {

using CompleteReason = Tavlo::INotificationCallback::CompleteReason;

// The viewer id under which the host's own user views devices.
constexpr char kLocalViewingId[] = "___localViewingId___";

const char* BoolText(bool value) { return value ? "true" : "false"; }

class LocalViewingTask : public IEventTask {
 public:
  LocalViewingTask(std::string deviceId, bool viewing) : mDeviceId(std::move(deviceId)), mViewing(viewing) {}
  void Run() override {
    auto manager = TavloInternal::GetPeripheralManager();
    if (!manager) return;
    const Status status = manager->ViewingStateChange(kLocalViewingId, mDeviceId, mViewing);
    if (status != Status::OK)
      LOG_WARNING("Tavlo::LocalViewingStateChange(%s, %s): unable to change viewing state status=%s",
                  mDeviceId.c_str(), BoolText(mViewing), StatusToString(status));
  }

 private:
  std::string mDeviceId;
  bool mViewing;
};

class AssociationCompletedTask : public IEventTask {
 public:
  explicit AssociationCompletedTask(Tavlo::AssociationStatus status) : mStatus(status) {}
  void Run() override {
    switch (mStatus) {
      case Tavlo::ASSOCIATION_OK:
        // The association holds again: sessions stopped when it was found missing reconnect.
        TavloInternal::StartAllSessions();
        break;
      case Tavlo::ASSOCIATION_ERROR:
        TavloInternal::StopRun(CompleteReason::ASSOCIATION_FAILED);
        break;
      case Tavlo::ASSOCIATION_DELETED:
        DeleteSetupFiles();
        TavloInternal::StopRun(CompleteReason::ASSOCIATION_REMOVED);
        break;
    }
  }

 private:
  static void DeleteSetupFiles() {
    auto configuration = TavloInternal::GetConfiguration();
    const std::string path =
        configuration ? configuration->GetConfigValueAsString(ConfigName::SOFT_HUB_SETUP_PATH, "") : std::string();
    SoftHubSetup setup(path, SoftHubSetup::CONSUMER);
    if (setup.DeleteFiles() != 0) LOG_WARNING("Tavlo::SecureHubAssociationCompleted(): error removing setup files!");
  }

  Tavlo::AssociationStatus mStatus;
};

}  // namespace

Status Tavlo::LocalViewingStateChange(const std::string& deviceId, bool viewing) {
  const Status status = EventTask::AddTask(std::make_unique<LocalViewingTask>(deviceId, viewing));
  if (status != Status::OK)
    LOG_ERROR("Tavlo::LocalViewingStateChange(%s, %s): unable to add event task status=%s", deviceId.c_str(),
              BoolText(viewing), StatusToString(status));
  return status;
}

void Tavlo::SecureHubAssociationCompleted(AssociationStatus status) {
  if (status != ASSOCIATION_OK && status != ASSOCIATION_ERROR && status != ASSOCIATION_DELETED) {
    LOG_ERROR("Tavlo::SecureHubAssociationCompleted(%d): unknown association status", static_cast<int>(status));
    return;
  }
  // While the run still starts (or associates) the report only decides how it ends.
  if (!IsInitialized()) {
    if (status == ASSOCIATION_ERROR) sHubRunResultType = 1;
    if (status == ASSOCIATION_DELETED) sHubRunResultType = 3;
    return;
  }
  const Status queued = EventTask::AddTask(std::make_unique<AssociationCompletedTask>(status));
  if (queued != Status::OK)
    LOG_ERROR("Tavlo::SecureHubAssociationCompleted(): unable to add event task status=%s", StatusToString(queued));
}

int Tavlo::ConvertRSSIToBars(signed char rssi) {
  if (rssi >= 0) return rssi;  // no reading: passed on as it is
  if (rssi < -99) return 0;
  if (rssi < -89) return 1;
  if (rssi < -79) return 2;
  if (rssi < -69) return 3;
  if (rssi < -59) return 4;
  return 5;
}

}  // namespace velto
