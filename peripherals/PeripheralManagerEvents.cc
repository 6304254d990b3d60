// The peripheral manager's adapter events (each becomes a task on the main loop), its own
// failure reports to peripherals, and the two commands it serves: LOG_BLE_STATS and
// LIMITED_TIME_RSSI_REPORTING.
#include <json-c/json.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include "core/Configuration.h"
#include "core/EventTask.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/Peripheral.h"
#include "peripherals/PeripheralManager.h"

namespace velto {

namespace {

class ConnectTask : public CommonTaskBase {
 public:
  ConnectTask(std::shared_ptr<PeripheralManager> manager, std::string address, Status status)
      : CommonTaskBase(std::move(manager), std::move(address)), mStatus(status) {}
  void Run() override { mPeripheralManager->HandleConnectEvent(mAddress, mStatus); }

 private:
  Status mStatus;
};

class DisconnectTask : public CommonTaskBase {
 public:
  DisconnectTask(std::shared_ptr<PeripheralManager> manager, std::string address, Status status, int reason)
      : CommonTaskBase(std::move(manager), std::move(address)), mStatus(status), mReason(reason) {}
  void Run() override { mPeripheralManager->HandleDisconnectEvent(mAddress, mStatus, mReason); }

 private:
  Status mStatus;
  int mReason;
};

class DiscoveryTask : public CommonTaskBase {
 public:
  DiscoveryTask(std::shared_ptr<PeripheralManager> manager, std::string address, unsigned attribute,
                unsigned properties, bool done)
      : CommonTaskBase(std::move(manager), std::move(address)),
        mAttribute(attribute),
        mProperties(properties),
        mDone(done) {}
  void Run() override {
    if (auto peripheral = mPeripheralManager->FindByAddress(mAddress, "OnDiscovery"))
      peripheral->HandleDiscovery(mAttribute, mProperties, mDone);
  }

 private:
  unsigned mAttribute;
  unsigned mProperties;
  bool mDone;
};

class SetNotifyTask : public CommonTaskBase {
 public:
  SetNotifyTask(std::shared_ptr<PeripheralManager> manager, std::string address, unsigned attribute, Status status)
      : CommonTaskBase(std::move(manager), std::move(address)), mAttribute(attribute), mStatus(status) {}
  void Run() override {
    if (auto peripheral = mPeripheralManager->FindByAddress(mAddress, "OnDiscovery"))
      peripheral->HandleSetNotify(mAttribute, mStatus);
  }

 private:
  unsigned mAttribute;
  Status mStatus;
};

class ReadTask : public CommonTaskBase {
 public:
  ReadTask(std::shared_ptr<PeripheralManager> manager, std::string address, unsigned attribute,
           std::vector<unsigned char> data, Status status)
      : CommonTaskBase(std::move(manager), std::move(address)),
        mAttribute(attribute),
        mData(std::move(data)),
        mStatus(status) {}
  void Run() override {
    if (auto peripheral = mPeripheralManager->FindByAddress(mAddress, "OnRead"))
      peripheral->HandleRead(mAttribute, mData, mStatus);
  }

 private:
  unsigned mAttribute;
  std::vector<unsigned char> mData;
  Status mStatus;
};

class WriteTask : public CommonTaskBase {
 public:
  WriteTask(std::shared_ptr<PeripheralManager> manager, std::string address, unsigned attribute, Status status)
      : CommonTaskBase(std::move(manager), std::move(address)), mAttribute(attribute), mStatus(status) {}
  void Run() override {
    if (auto peripheral = mPeripheralManager->FindByAddress(mAddress, "OnWrite"))
      peripheral->HandleWrite(mAttribute, mStatus);
  }

 private:
  unsigned mAttribute;
  Status mStatus;
};

class NotificationTask : public CommonTaskBase {
 public:
  NotificationTask(std::shared_ptr<PeripheralManager> manager, std::string address, unsigned attribute,
                   std::vector<unsigned char> data)
      : CommonTaskBase(std::move(manager), std::move(address)), mAttribute(attribute), mData(std::move(data)) {}
  void Run() override {
    if (auto peripheral = mPeripheralManager->FindByAddress(mAddress, "OnNotification"))
      peripheral->HandleNotification(mAttribute, mData);
  }

 private:
  unsigned mAttribute;
  std::vector<unsigned char> mData;
};

// The most frequent event by far: a legacy advertisement (at most 31 bytes) travels inside the
// task, and reaches the manager in a vector reused from one advertisement to the next, so the
// hand-over allocates nothing but the task.
class AdvertisementTask : public CommonTaskBase {
 public:
  AdvertisementTask(std::shared_ptr<PeripheralManager> manager, std::string address,
                    const std::vector<unsigned char>& data, int rssi)
      : CommonTaskBase(std::move(manager), std::move(address)), mSize(data.size()), mRssi(rssi) {
    if (mSize <= mInline.size()) {
      std::copy(data.begin(), data.end(), mInline.begin());
    } else {
      mLong = data;
    }
  }
  void Run() override {
    if (mSize > mInline.size()) {
      mPeripheralManager->HandleAdvertisementEvent(mAddress, mLong, mRssi);
      return;
    }
    // Taken out while in use, so a nested advertisement (none is expected) would not share it.
    thread_local std::vector<unsigned char> tReused;
    std::vector<unsigned char> data = std::move(tReused);
    data.assign(mInline.begin(), mInline.begin() + static_cast<std::ptrdiff_t>(mSize));
    mPeripheralManager->HandleAdvertisementEvent(mAddress, data, mRssi);
    tReused = std::move(data);
  }

 private:
  std::array<unsigned char, 31> mInline{};
  std::vector<unsigned char> mLong;
  size_t mSize;
  int mRssi;
};

class BluetoothStateChangeTask : public CommonTaskBase {
 public:
  BluetoothStateChangeTask(std::shared_ptr<PeripheralManager> manager, bool enabled)
      : CommonTaskBase(std::move(manager), std::string()), mEnabled(enabled) {}
  void Run() override { mPeripheralManager->HandleBluetoothStateChange(mEnabled); }

 private:
  bool mEnabled;
};

class PeripheralModeChangeTask : public CommonTaskBase {
 public:
  PeripheralModeChangeTask(std::shared_ptr<PeripheralManager> manager, bool enabled)
      : CommonTaskBase(std::move(manager), std::string()), mEnabled(enabled) {}
  void Run() override { mPeripheralManager->HandlePeripheralModeChange(mEnabled); }

 private:
  bool mEnabled;
};

// The manager's own report of a radio operation the adapter refused.
class ReportTask : public CommonTaskBase {
 public:
  ReportTask(std::shared_ptr<PeripheralManager> manager, std::string address,
             std::function<void(Peripheral&)> call)
      : CommonTaskBase(std::move(manager), std::move(address)), mCall(std::move(call)) {}
  void Run() override {
    if (auto peripheral = mPeripheralManager->FindByAddress(mAddress, "ReportToPeripheral")) mCall(*peripheral);
  }

 private:
  std::function<void(Peripheral&)> mCall;
};

// A statistic as the log shows it: "NaN" where it is undefined.
std::string StatText(double value) {
  if (std::isnan(value)) return "NaN";
  char text[64];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

// Queues |task|; |operation| and |label| name it in the error line when the loop refuses it.
void Queue(std::unique_ptr<IEventTask> task, const char* operation, const std::string& label) {
  const Status status = EventTask::AddTask(std::move(task));
  if (status != Status::OK)
    LOG_ERROR("PeripheralManager::%s(%s): unable to add event task status=%s", operation, label.c_str(),
              StatusToString(status));
}

}  // namespace

// The listener operations may run on any thread and inside the manager's own calls into the
// adapter: they only copy their data into a task. A manager that is being destroyed takes
// nothing more.
void PeripheralManager::OnConnect(const std::string& address, Status status) {
  if (auto self = weak_from_this().lock()) Queue(std::make_unique<ConnectTask>(self, address, status), "OnConnect", address);
}

void PeripheralManager::OnDisconnect(const std::string& address, Status status, int reason) {
  if (auto self = weak_from_this().lock())
    Queue(std::make_unique<DisconnectTask>(self, address, status, reason), "OnDisconnect", address);
}

void PeripheralManager::OnDiscovery(const std::string& address, unsigned attribute, unsigned properties, bool done) {
  if (auto self = weak_from_this().lock())
    Queue(std::make_unique<DiscoveryTask>(self, address, attribute, properties, done), "OnDiscovery", address);
}

void PeripheralManager::OnSetNotify(const std::string& address, unsigned attribute, Status status) {
  if (auto self = weak_from_this().lock())
    Queue(std::make_unique<SetNotifyTask>(self, address, attribute, status), "OnSetNotify", address);
}

void PeripheralManager::OnRead(const std::string& address, unsigned attribute, const std::vector<unsigned char>& data,
                               Status status) {
  if (auto self = weak_from_this().lock())
    Queue(std::make_unique<ReadTask>(self, address, attribute, data, status), "OnRead", address);
}

void PeripheralManager::OnWrite(const std::string& address, unsigned attribute, Status status) {
  if (auto self = weak_from_this().lock())
    Queue(std::make_unique<WriteTask>(self, address, attribute, status), "OnWrite", address);
}

void PeripheralManager::OnAdvertisement(const std::string& address, const std::vector<unsigned char>& data,
                                        int rssi) {
  if (auto self = weak_from_this().lock())
    Queue(std::make_unique<AdvertisementTask>(std::move(self), address, data, rssi), "OnAdvertisement", address);
}

void PeripheralManager::OnNotification(const std::string& address, unsigned attribute,
                                       const std::vector<unsigned char>& data) {
  if (auto self = weak_from_this().lock())
    Queue(std::make_unique<NotificationTask>(self, address, attribute, data), "OnNotification", address);
}

void PeripheralManager::OnBluetoothStateChange(bool up) {
  if (auto self = weak_from_this().lock())
    Queue(std::make_unique<BluetoothStateChangeTask>(self, up), "OnBluetoothStateChange", up ? "true" : "false");
}

void PeripheralManager::OnPeripheralModeChange(bool enabled) {
  if (auto self = weak_from_this().lock())
    Queue(std::make_unique<PeripheralModeChangeTask>(self, enabled), "OnPeripheralModeChange",
          enabled ? "true" : "false");
}

void PeripheralManager::ReportToPeripheral(const std::string& address, std::function<void(Peripheral&)> call) {
  if (auto self = weak_from_this().lock())
    Queue(std::make_unique<ReportTask>(self, address, std::move(call)), "ReportToPeripheral", address);
}

// ---- commands -----------------------------------------------------------------------------------------

void PeripheralManager::LogBleStats() {
  const uint64_t now = static_cast<uint64_t>(Utils::GetSteadyTimeMillis());
  std::vector<std::shared_ptr<Peripheral>> activated;
  for (auto& entry : mPeripherals) {
    if (entry.second.peripheral->HasFlag(Peripheral::ACTIVATED)) activated.push_back(entry.second.peripheral);
  }
  for (auto& peripheral : activated) {
    const double period = peripheral->Stats().AdvertisingPeriod(now);
    double mean = 0;
    double deviation = 0;
    peripheral->Stats().ConnectTimeStats(mean, deviation);
    const std::string& deviceId = peripheral->DeviceId();
    LOG_INFO("PeripheralManager::LogBleStats(%s): average advertisements period: %s ms, connect time average: %s ms, "
             "connect time stddev: %s ms",
             deviceId.c_str(), StatText(period).c_str(), StatText(mean).c_str(), StatText(deviation).c_str());
    ForEachListener(
        [&](IPeripheralManagerListener& listener) { listener.OnBLEStats(deviceId, period, mean, deviation); });
  }
}

Status PeripheralManager::HandleLimitedTimeRssiReporting(json_object* arguments) {
  const char* text = json_object_to_json_string_ext(arguments, JSON_C_TO_STRING_PLAIN);
  std::string threshold;
  std::string samplePeriod;
  bool haveThreshold = false;
  bool haveSamplePeriod = false;
  unsigned duration = 0;
  const bool isArray = json_object_is_type(arguments, json_type_array);
  const size_t count = isArray ? json_object_array_length(arguments) : 0;
  for (size_t i = 0; i < count; ++i) {
    json_object* element = json_object_array_get_idx(arguments, i);
    const char* elementText = json_object_to_json_string_ext(element, JSON_C_TO_STRING_PLAIN);
    json_object* name = nullptr;
    json_object* value = nullptr;
    if (!json_object_is_type(element, json_type_object) || !json_object_object_get_ex(element, "name", &name) ||
        !json_object_is_type(name, json_type_string)) {
      LOG_ERROR("PeripheralManager::LIMITED_TIME_RSSI_REPORTING(%s): missing config name", elementText);
      continue;
    }
    if (!json_object_object_get_ex(element, "value", &value) || !json_object_is_type(value, json_type_string)) {
      LOG_ERROR("PeripheralManager::LIMITED_TIME_RSSI_REPORTING(%s): missing config value", elementText);
      continue;
    }
    const std::string key = json_object_get_string(name);
    const std::string content = json_object_get_string(value);
    if (key == ConfigNameToString(ConfigName::PERIPHERAL_RSSI_CHANGE_REPORT_THRESHOLD)) {
      threshold = content;
      haveThreshold = true;
    } else if (key == ConfigNameToString(ConfigName::PERIPHERAL_RSSI_SAMPLE_PERIOD_SECONDS)) {
      samplePeriod = content;
      haveSamplePeriod = true;
    } else if (key == ConfigNameToString(ConfigName::PERIPHERAL_RSSI_LIMITED_TIME_REPORTING_SECONDS)) {
      duration = Utils::Parse<unsigned>(content);
    }
  }
  if (duration == 0) {
    LOG_ERROR("PeripheralManager::LIMITED_TIME_RSSI_REPORTING(%s): missing timeout value", text);
    return Status::INVALID_PARAM;
  }
  if (haveThreshold) mConfiguration->SetConfigValue(ConfigName::PERIPHERAL_RSSI_CHANGE_REPORT_THRESHOLD, threshold);
  if (haveSamplePeriod) mConfiguration->SetConfigValue(ConfigName::PERIPHERAL_RSSI_SAMPLE_PERIOD_SECONDS, samplePeriod);
  mRssiLimitedTimer.Arm(duration, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->HandleRSSILimitedChangeTimer();
  });
  for (auto& entry : mPeripherals) entry.second.peripheral->ResetStats();
  return Status::OK;
}

void PeripheralManager::HandleRSSILimitedChangeTimer() {
  LOG_DEBUG("PeripheralManager::HandleRSSILimitedChangeTimer(): reverting back to default values for RSSI sample "
            "period %s and change report threshold %s",
            mSavedRssiSamplePeriod.c_str(), mSavedRssiChangeThreshold.c_str());
  // An empty saved value means the setting was unset when the manager was built.
  auto restore = [this](ConfigName name, const std::string& saved) {
    if (saved.empty()) {
      mConfiguration->RemoveConfigValue(name);
    } else {
      mConfiguration->SetConfigValue(name, saved);
    }
  };
  restore(ConfigName::PERIPHERAL_RSSI_SAMPLE_PERIOD_SECONDS, mSavedRssiSamplePeriod);
  restore(ConfigName::PERIPHERAL_RSSI_CHANGE_REPORT_THRESHOLD, mSavedRssiChangeThreshold);
}

}  // namespace velto
