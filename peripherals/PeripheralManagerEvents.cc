// The peripheral manager's adapter events (gathered in batches, one task each), its own
// failure reports to peripherals, and the two commands it serves: LOG_BLE_STATS and
// LIMITED_TIME_RSSI_REPORTING.
#include <json-c/json.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>
#include <utility>

#include "core/Configuration.h"
#include "core/EventTask.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/AdapterEventBatch.h"
#include "peripherals/Peripheral.h"
#include "peripherals/PeripheralManager.h"

namespace velto {

namespace {

// Runs a batch of adapter events: the manager's pending batch, or one of its own (an event
// from another thread travels alone).
class AdapterEventsTask : public CommonTaskBase {
 public:
  explicit AdapterEventsTask(std::shared_ptr<PeripheralManager> manager)
      : CommonTaskBase(std::move(manager), std::string()) {}
  AdapterEventsTask(std::shared_ptr<PeripheralManager> manager, AdapterEventBatch batch)
      : CommonTaskBase(std::move(manager), std::string()), mBatch(std::move(batch)), mOwn(true) {}
  // A task destroyed unrun (the loop shutting down) takes the pending batch with it, so the next
  // event queues a task of its own instead of waiting for this one.
  ~AdapterEventsTask() override {
    if (!mRan && !mOwn) mPeripheralManager->DropPendingAdapterEvents();
  }
  void Run() override {
    mRan = true;
    if (mOwn) {
      mPeripheralManager->HandleAdapterEvents(mBatch);
    } else {
      mPeripheralManager->HandlePendingAdapterEvents();
    }
  }

 private:
  AdapterEventBatch mBatch;
  bool mOwn = false;
  bool mRan = false;
};

// The manager's own report of a radio operation the adapter refused.
class ReportTask : public CommonTaskBase {
 public:
  // |call| must own what it needs: it runs later, after the function that built it has returned,
  // so captured references to locals would dangle.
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
bool Queue(std::unique_ptr<IEventTask> task, const char* operation, const std::string& label) {
  const Status status = EventTask::AddTask(std::move(task));
  if (status == Status::OK) return true;
  LOG_ERROR("PeripheralManager::%s(%s): unable to add event task status=%s", operation, label.c_str(),
            StatusToString(status));
  return false;
}

using Kind = AdapterEventBatch::Kind;

AdapterEventBatch::Event MakeEvent(Kind kind) {
  AdapterEventBatch::Event event;
  event.kind = kind;
  return event;
}

}  // namespace

// The listener operations may run inside the manager's own calls into the adapter: they only
// add their event to the pending batch, which one task handles on the main loop. A manager
// that is being destroyed takes nothing more.
void PeripheralManager::Deliver(const AdapterEventBatch::Event& event, const std::string& address,
                                const unsigned char* data, size_t size, const char* operation) {
  const bool onLoop = std::this_thread::get_id() == mLoopThread;
  // While a batch waits, its task holds the manager: the event just joins it.
  if (onLoop && mEventsTaskQueued) {
    mPendingEvents.Add(event, address, data, size);
    return;
  }
  auto self = weak_from_this().lock();
  if (!self) return;
  if (!onLoop) {
    AdapterEventBatch batch;
    batch.Add(event, address, data, size);
    (void)Queue(std::make_unique<AdapterEventsTask>(std::move(self), std::move(batch)), operation, address);
    return;
  }
  mPendingEvents.Add(event, address, data, size);
  if (Queue(std::make_unique<AdapterEventsTask>(std::move(self)), operation, address)) {
    mEventsTaskQueued = true;
    return;
  }
  mPendingEvents.Clear();  // nothing would handle them: dropped, as the error line says
}

bool PeripheralManager::DeferUntilEventsHandled(std::function<void()> handled) {
  // Only while a batch waits, which always has its task queued.
  if (mPendingEvents.Empty()) return false;
  mEventsHandledCallbacks.push_back(std::move(handled));
  return true;
}

void PeripheralManager::DropPendingAdapterEvents() {
  mEventsTaskQueued = false;
  mPendingEvents.Clear();
  std::vector<std::function<void()>> handled;
  handled.swap(mEventsHandledCallbacks);
  for (auto& callback : handled) callback();
}

void PeripheralManager::HandlePendingAdapterEvents() {
  mEventsTaskQueued = false;
  // Events raised while this batch runs (the manager calls into the adapter) form the next one.
  mRunningEvents.Swap(mPendingEvents);
  std::vector<std::function<void()>> handled;
  handled.swap(mEventsHandledCallbacks);
  HandleAdapterEvents(mRunningEvents);
  mRunningEvents.Clear();
  for (auto& callback : handled) callback();
}

void PeripheralManager::HandleAdapterEvents(const AdapterEventBatch& batch) {
  // The events of a batch came in one read: one clock reading serves their advertisements.
  int64_t now = -1;
  for (const auto& event : batch.Events()) {
    mEventAddress.assign(batch.Address(event));
    const std::string& address = mEventAddress;
    auto data = [&]() -> const std::vector<unsigned char>& {
      mEventData.assign(batch.Data(event), batch.Data(event) + event.dataSize);
      return mEventData;
    };
    switch (event.kind) {
      case Kind::CONNECT:
        HandleConnectEvent(address, event.status);
        break;
      case Kind::DISCONNECT:
        HandleDisconnectEvent(address, event.status, event.value);
        break;
      case Kind::DISCOVERY:
        if (auto peripheral = FindByAddress(address, "OnDiscovery"))
          peripheral->HandleDiscovery(event.attribute, event.properties, event.flag);
        break;
      case Kind::SET_NOTIFY:
        if (auto peripheral = FindByAddress(address, "OnDiscovery"))
          peripheral->HandleSetNotify(event.attribute, event.status);
        break;
      case Kind::READ:
        if (auto peripheral = FindByAddress(address, "OnRead"))
          peripheral->HandleRead(event.attribute, data(), event.status);
        break;
      case Kind::WRITE:
        if (auto peripheral = FindByAddress(address, "OnWrite")) peripheral->HandleWrite(event.attribute, event.status);
        break;
      case Kind::ADVERTISEMENT:
        if (now < 0) now = Utils::GetSteadyTimeMillis();
        HandleAdvertisementEvent(address, data(), event.value, now);
        break;
      case Kind::NOTIFICATION:
        if (auto peripheral = FindByAddress(address, "OnNotification"))
          peripheral->HandleNotification(event.attribute, data());
        break;
      case Kind::BLUETOOTH_STATE:
        HandleBluetoothStateChange(event.flag);
        break;
      case Kind::PERIPHERAL_MODE:
        HandlePeripheralModeChange(event.flag);
        break;
    }
  }
}

void PeripheralManager::OnConnect(const std::string& address, Status status) {
  auto event = MakeEvent(Kind::CONNECT);
  event.status = status;
  Deliver(event, address, nullptr, 0, "OnConnect");
}

void PeripheralManager::OnDisconnect(const std::string& address, Status status, int reason) {
  auto event = MakeEvent(Kind::DISCONNECT);
  event.status = status;
  event.value = reason;
  Deliver(event, address, nullptr, 0, "OnDisconnect");
}

void PeripheralManager::OnDiscovery(const std::string& address, unsigned attribute, unsigned properties, bool done) {
  auto event = MakeEvent(Kind::DISCOVERY);
  event.attribute = attribute;
  event.properties = properties;
  event.flag = done;
  Deliver(event, address, nullptr, 0, "OnDiscovery");
}

void PeripheralManager::OnSetNotify(const std::string& address, unsigned attribute, Status status) {
  auto event = MakeEvent(Kind::SET_NOTIFY);
  event.attribute = attribute;
  event.status = status;
  Deliver(event, address, nullptr, 0, "OnSetNotify");
}

void PeripheralManager::OnRead(const std::string& address, unsigned attribute, const std::vector<unsigned char>& data,
                               Status status) {
  auto event = MakeEvent(Kind::READ);
  event.attribute = attribute;
  event.status = status;
  Deliver(event, address, data.data(), data.size(), "OnRead");
}

void PeripheralManager::OnWrite(const std::string& address, unsigned attribute, Status status) {
  auto event = MakeEvent(Kind::WRITE);
  event.attribute = attribute;
  event.status = status;
  Deliver(event, address, nullptr, 0, "OnWrite");
}

void PeripheralManager::OnAdvertisement(const std::string& address, const std::vector<unsigned char>& data,
                                        int rssi) {
  auto event = MakeEvent(Kind::ADVERTISEMENT);
  event.value = rssi;
  Deliver(event, address, data.data(), data.size(), "OnAdvertisement");
}

void PeripheralManager::OnNotification(const std::string& address, unsigned attribute,
                                       const std::vector<unsigned char>& data) {
  auto event = MakeEvent(Kind::NOTIFICATION);
  event.attribute = attribute;
  Deliver(event, address, data.data(), data.size(), "OnNotification");
}

void PeripheralManager::OnBluetoothStateChange(bool up) {
  auto event = MakeEvent(Kind::BLUETOOTH_STATE);
  event.flag = up;
  Deliver(event, up ? "true" : "false", nullptr, 0, "OnBluetoothStateChange");
}

void PeripheralManager::OnPeripheralModeChange(bool enabled) {
  auto event = MakeEvent(Kind::PERIPHERAL_MODE);
  event.flag = enabled;
  Deliver(event, enabled ? "true" : "false", nullptr, 0, "OnPeripheralModeChange");
}

void PeripheralManager::ReportToPeripheral(const std::string& address, std::function<void(Peripheral&)> call) {
  if (auto self = weak_from_this().lock())
    (void)Queue(std::make_unique<ReportTask>(self, address, std::move(call)), "ReportToPeripheral", address);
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

// Works in two phases: the loop only collects values into locals, and nothing is changed until a
// non-zero duration has been found. A rejected command thus leaves configuration, timer and
// statistics as they were. No reference to |arguments| is released here.
Status PeripheralManager::HandleLimitedTimeRssiReporting(json_object* arguments) {
  const char* text = json_object_to_json_string_ext(arguments, JSON_C_TO_STRING_PLAIN);
  std::string threshold;
  std::string samplePeriod;
  bool haveThreshold = false;
  bool haveSamplePeriod = false;
  unsigned duration = 0;
  const bool isArray = json_object_is_type(arguments, json_type_array);
  // json-c expects a real array here. Anything else counts as zero elements, skips the loop and
  // ends as INVALID_PARAM through the duration check.
  const size_t count = isArray ? json_object_array_length(arguments) : 0;
  for (size_t i = 0; i < count; ++i) {
    json_object* element = json_object_array_get_idx(arguments, i);
    const char* elementText = json_object_to_json_string_ext(element, JSON_C_TO_STRING_PLAIN);
    json_object* name = nullptr;
    json_object* value = nullptr;
    // The type is tested before the lookup, and short-circuiting keeps |name| from being examined
    // unless it was found. A malformed element is logged and skipped; the good ones around it
    // still count.
    if (!json_object_is_type(element, json_type_object) || !json_object_object_get_ex(element, "name", &name) ||
        !json_object_is_type(name, json_type_string)) {
      LOG_ERROR("PeripheralManager::LIMITED_TIME_RSSI_REPORTING(%s): missing config name", elementText);
      continue;
    }
    // The value must be a JSON string: "60" is accepted, a bare 60 is reported as missing.
    if (!json_object_object_get_ex(element, "value", &value) || !json_object_is_type(value, json_type_string)) {
      LOG_ERROR("PeripheralManager::LIMITED_TIME_RSSI_REPORTING(%s): missing config value", elementText);
      continue;
    }
    const std::string key = json_object_get_string(name);
    const std::string content = json_object_get_string(value);
    // If a name occurs twice the later element wins; names other than these three are ignored
    // without a message.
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
  // Zero covers both a command without a duration entry and one whose entry parses to 0; either
  // way there would be no moment at which to revert the settings.
  if (duration == 0) {
    LOG_ERROR("PeripheralManager::LIMITED_TIME_RSSI_REPORTING(%s): missing timeout value", text);
    return Status::INVALID_PARAM;
  }
  // Only settings named in the command are touched. The flags decide this, not a test for an empty
  // string, so a setting given as "" is still written.
  if (haveThreshold) mConfiguration->SetConfigValue(ConfigName::PERIPHERAL_RSSI_CHANGE_REPORT_THRESHOLD, threshold);
  if (haveSamplePeriod) mConfiguration->SetConfigValue(ConfigName::PERIPHERAL_RSSI_SAMPLE_PERIOD_SECONDS, samplePeriod);
  // The weak pointer keeps the timer from extending the manager's life; if the manager is gone
  // when it fires, nothing happens.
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
    // Writing "" back would leave the setting present; removing it makes it unset again.
    if (saved.empty()) {
      mConfiguration->RemoveConfigValue(name);
    } else {
      mConfiguration->SetConfigValue(name, saved);
    }
  };
  // Both settings go back, even if the command changed just one, and whatever was set in the
  // meantime is overwritten.
  restore(ConfigName::PERIPHERAL_RSSI_SAMPLE_PERIOD_SECONDS, mSavedRssiSamplePeriod);
  restore(ConfigName::PERIPHERAL_RSSI_CHANGE_REPORT_THRESHOLD, mSavedRssiChangeThreshold);
}

}  // namespace velto
