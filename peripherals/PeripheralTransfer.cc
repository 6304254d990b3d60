// Request queues and attribute transfer of a Peripheral: discovery, subscriptions, writes with
// their flow control (write response or the device's application acknowledgement on 0xFE03),
// reads, notifications, the reassembly of long messages and the acknowledgements the hub
// writes to 0xFE04.
#include <cstdio>
#include <iterator>

#include "core/Configuration.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/Peripheral.h"
#include "peripherals/PeripheralManager.h"
#include "peripherals/Settings.h"
#include "peripherals/PeripheralPayloads.h"
#include "peripherals/VSPMessageFactory.h"

namespace velto {

namespace {
// Channels whose data carries a length field and may come in pieces. Both ranges include their
// ends, so 0xFE04 and 0xFFFE belong, while 0xFE05 and 0xFFFF are reported as they come.
bool IsMessageChannel(unsigned attribute) {
  return (attribute >= 0xFE01 && attribute <= 0xFE04) || (attribute >= 0xFFFB && attribute <= 0xFFFE);
}

// Has no default case, so a compiler can warn when a new ReqType isn't listed. A value outside the
// enumeration falls through to null, which ToString() turns into text such as "unknown 9".
const char* TypeName(Peripheral::ReqType type) {
  switch (type) {
    case Peripheral::ReqType::GetRssi: return "ReqType::GetRssi";
    case Peripheral::ReqType::Discover: return "ReqType::Discover";
    case Peripheral::ReqType::Write: return "ReqType::Write";
    case Peripheral::ReqType::Read: return "ReqType::Read";
    case Peripheral::ReqType::SetNotify: return "ReqType::SetNotify";
    case Peripheral::ReqType::ProbeConnection: return "ReqType::ProbeConnection";
  }
  return nullptr;
}
}  // namespace

std::string Peripheral::Request::ToString() const {
  std::string name;
  if (const char* known = TypeName(type)) {
    name = known;
  } else {
    // At most 8 characters of text, 11 for a 32-bit int and the terminator, 20 in all, so 32 bytes
    // hold it.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "unknown %d", static_cast<int>(type));
    name = buffer;
  }
  return "Request(" + name + ", vAttr=" + std::to_string(attribute) + ", dataLen=" + std::to_string(data.size()) +
         ", flags=" + std::to_string(flags) + ", requestId=" + requestId + ")";
}

// ---- queueing ------------------------------------------------------------------------------------

Status Peripheral::QueueRequest(Request request, const char* operation) {
  // Three outcomes: a connected, discovered device gets the request at once; one that is connected
  // but not yet discovered, or that may be connected to, has it parked in pendingQueue until
  // DoPendingOps() moves it; otherwise it is refused and not stored. For a parked request OK means
  // accepted, not carried out.
  bool allowed = false;
  const bool connected = CheckConnectionToPeripheral(false, &allowed);
  if (connected && (mFlags & DISCOVERED)) return Send(std::move(request));
  if (connected || allowed) {
    EnsureLink().pendingQueue.push_back(std::move(request));
    return Status::OK;
  }
  const bool isWrite = request.type == ReqType::Write;
  const int attribute = static_cast<int>(request.attribute);
  if (mUpdates & NOT_CONNECTABLE) {
    LOG_DEBUG("Peripheral::%s(): device %s advertising as not connectable, ignoring %s for attribute %d", operation,
              mDeviceId.c_str(), isWrite ? "write" : "read", attribute);
  } else if ((mFlags & ACTIVATED) || !isWrite) {
    LOG_INFO("Peripheral::%s(): not allowed to connect to device %s", operation, mDeviceId.c_str());
  } else {
    LOG_WARNING("Peripheral::Write(): device %s not activated, ignoring write for attribute %d", mDeviceId.c_str(),
                attribute);
  }
  return Status::CONNECTION_NOT_ALLOWED;
}

Status Peripheral::Write(unsigned attribute, const std::vector<unsigned char>& data, TransferFlags flags,
                         const std::string& requestId) {
  return QueueRequest(Request(ReqType::Write, attribute, data, flags, requestId), "Write");
}

Status Peripheral::Read(unsigned attribute, TransferFlags flags, const std::string& requestId) {
  return QueueRequest(Request(ReqType::Read, attribute, {}, flags, requestId), "Read");
}

// ---- the active queue ------------------------------------------------------------------------------

Status Peripheral::Send(Request request) {
  ArmIdleTimer();
  RequestQueue& queue = EnsureLink().activeQueue;
  queue.push_back(std::move(request));
  // Only a request that finds the queue empty is started here. With a length of 2 or more the head
  // is still in progress, and its completion starts the next through DequeueRequest(), so queued
  // requests go out one by one.
  return queue.size() == 1 ? Next() : Status::OK;
}

// Starts the head but leaves it queued while the radio works; HandleWrite(), HandleRead(),
// HandleSetNotify() or the application acknowledgement removes it. Discover and ProbeConnection
// wait for no such completion and are dequeued on the spot, which calls Next() again for the
// request behind them.
Status Peripheral::Next() {
  ArmIdleTimer();
  const Request* next = ActiveHead();
  if (!next) return Status::OK;
  const Request& head = *next;
  LOG_TRACE("Peripheral::Next: processing request %s", head.ToString().c_str());
  if (mState == DISCONNECTING) {
    LOG_INFO("Peripheral::Next(): device %s in disconnecting state, stopping processing of pending queue size %d",
             mDeviceId.c_str(), static_cast<int>(ActiveCount()));
    return Status::NOT_CONNECTED;
  }
  switch (head.type) {
    case ReqType::Discover:
      mManager->DiscoverServices(mAddress);
      DequeueRequest();
      break;
    case ReqType::Write:
      mManager->Write(mAddress, head.attribute, head.data);
      break;
    case ReqType::Read:
      mManager->Read(mAddress, head.attribute);
      break;
    case ReqType::SetNotify:
      mManager->SetNotify(mAddress, head.attribute);
      break;
    case ReqType::ProbeConnection: {
      // Listeners may drop the last outside reference to this peripheral; |self| keeps it alive
      // for the DequeueRequest() that follows.
      auto self = shared_from_this();
      mManager->ForEachListener(
          [&](IPeripheralManagerListener& listener) { listener.OnProbeConnection(mDeviceId, Status::OK); });
      DequeueRequest();
      break;
    }
    default:
      return Status::FAIL;
  }
  return Status::OK;
}

void Peripheral::DequeueRequest() {
  if (!ActiveHead()) return;
  mLink->activeQueue.pop_front();
  mLink->awaitingAppAck = false;
  mLink->earlyAppAck = false;
  mLink->appAckTimer.Cancel();
  if (!mLink->activeQueue.empty()) Next();
}

void Peripheral::DoPendingOps() {
  if (!mLink) return;
  Link& link = *mLink;
  // Decided before the move: if something was already active, its completion will reach the new
  // entries, and a second Next() would send the head twice. With two subscriptions active and one
  // write pending, the write becomes third and nothing is started here.
  const bool start = link.activeQueue.empty() && !link.pendingQueue.empty();
  for (auto& request : link.pendingQueue) {
    LOG_VERBOSE("Peripheral::DoPendingOps(): device %s moving request %s from pending to active queue",
                mDeviceId.c_str(), request.ToString().c_str());
    link.activeQueue.push_back(std::move(request));
  }
  link.pendingQueue.clear();
  if (start) Next();
}

void Peripheral::EnableUpdates() {
  bool subscribing = false;
  for (const auto& entry : Attributes()) {
    if (entry.first == kNeverNotifyChannel) continue;
    if (entry.second & (kPropNotify | kPropIndicate)) {
      Send(Request(ReqType::SetNotify, entry.first));
      subscribing = true;
    }
  }
  if (!subscribing) LinkReady();
  DoPendingOps();
}

// ---- completions ---------------------------------------------------------------------------------

void Peripheral::HandleDiscovery(unsigned attribute, unsigned properties, bool done) {
  auto self = shared_from_this();
  if (mState != CONNECTED) {
    // A late answer for a connection that is gone would subscribe on a link that isn't there.
    LOG_DEBUG("Peripheral::HandleDiscovery(): device %s not connected, state %d, ignoring attribute %d",
              mDeviceId.c_str(), mState, static_cast<int>(attribute));
    return;
  }
  if (!done) {
    LOG_VERBOSE("Peripheral::HandleDiscovery(): device %s, attribute %d, props %d", mDeviceId.c_str(),
                static_cast<int>(attribute), static_cast<int>(properties));
    EnsureLink().attributes[attribute] = properties;
    return;
  }
  if (mFlags & DISCOVERED) return;  // a repeated closing entry
  if (mLink) mLink->connectTimer.Cancel();  // the discovery's time limit
  if (!Attributes().empty()) {
    mFlags |= DISCOVERED;
    EnableUpdates();
    return;
  }
  LOG_WARNING("Peripheral::HandleDiscovery(): device %s done with discovery yet has no attribute channels",
              mDeviceId.c_str());
  mFlags &= ~static_cast<uint64_t>(DISCOVERED);
  mManager->ForEachListener(
      [&](IPeripheralManagerListener& listener) { listener.OnError(mDeviceId, Status::EMPTY_RESULT, 0, ""); });
  // Nothing can be carried out on such a link: it counts as a failed connection.
  LinkSetupFailed("found no attribute channels");
}

bool Peripheral::AnswersAClosedConnection(const char* operation, unsigned attribute) const {
  if (mState == CONNECTED || mState == DISCONNECTING) return false;
  // What it was for was settled when the connection closed: a failure now would be reported a
  // second time, without its request, and would reconnect the device for nothing.
  LOG_DEBUG("Peripheral::%s(): device %s not connected, state %d, ignoring the answer for attribute %d", operation,
            mDeviceId.c_str(), mState, static_cast<int>(attribute));
  return true;
}

void Peripheral::HandleWrite(unsigned attribute, Status status) {
  auto self = shared_from_this();
  if (AnswersAClosedConnection("HandleWrite", attribute)) return;
  const Request* head = ActiveHead();
  const bool headIsThisWrite = head && head->type == ReqType::Write && head->attribute == attribute;
  if (status != Status::OK) {
    LOG_ERROR("Peripheral::HandleWrite(): device %s had a write error for attribute %d status=%s", mDeviceId.c_str(),
              static_cast<int>(attribute), StatusToString(status));
    if (status == Status::NOT_CONNECTED) return;
    // Acknowledgements to 0xFE04 go outside the queue: the head's request id is not theirs.
    const std::string requestId = (attribute == kAppAckOutChannel || !head) ? std::string() : head->requestId;
    mManager->ForEachListener(
        [&](IPeripheralManagerListener& listener) { listener.OnError(mDeviceId, status, attribute, requestId); });
    mFlags |= RECONNECT;
    Disconnect();
  }
  if (attribute == kAppAckOutChannel) return;
  if (!headIsThisWrite) {
    LOG_DEBUG("Peripheral::HandleWrite(): device %s, write completion for attribute %d is not for the queue's head",
              mDeviceId.c_str(), static_cast<int>(attribute));
    return;
  }
  const auto& attributes = Attributes();
  auto properties = attributes.find(attribute);
  const bool withResponse = properties != attributes.end() && (properties->second & kPropWriteWithResponse);
  Link& link = EnsureLink();
  // An acknowledgement that came before the completion releases the write now.
  if (withResponse || attribute == kOtaDataChannel || attribute == kOtaControlChannel || status != Status::OK ||
      link.earlyAppAck) {
    DequeueRequest();
    return;
  }
  // The device confirms this write with an application acknowledgement on 0xFE03; bounded, so
  // a device that never answers cannot hold the queue for ever.
  link.awaitingAppAck = true;
  ArmTimer<&Peripheral::HandleAppAckTimerFire>(
      link.appAckTimer, Settings::ReadUnsigned(*mConfiguration, ConfigName::PERIPHERAL_IDLE_TIMEOUT_SECONDS, 14));
}

void Peripheral::HandleAppAckTimerFire() {
  if (!IsAwaitingAppAck() || !ActiveHead()) return;
  auto self = shared_from_this();
  mLink->awaitingAppAck = false;
  const Request head = *ActiveHead();
  LOG_WARNING("Peripheral::HandleAppAckTimerFire(): device %s, no application acknowledgement for %s",
              mDeviceId.c_str(), head.ToString().c_str());
  mManager->ForEachListener([&](IPeripheralManagerListener& listener) {
    listener.OnError(mDeviceId, Status::TIMED_OUT, head.attribute, head.requestId);
  });
  // Reported once and dropped, like a failed write: the rest of its message goes with the link.
  mFlags |= RECONNECT;
  Disconnect();
  DequeueRequest();
}

void Peripheral::HandleSetNotify(unsigned attribute, Status status) {
  auto self = shared_from_this();
  if (AnswersAClosedConnection("HandleSetNotify", attribute)) return;
  const Request* head = ActiveHead();
  const bool forHead = head && head->type == ReqType::SetNotify;
  if (status != Status::OK) {
    LOG_ERROR("Peripheral::HandleSetNotify(): device %s had a set notify error for attribute %d status=%s",
              mDeviceId.c_str(), static_cast<int>(attribute), StatusToString(status));
    // Counts as a failed connection: retried after a back-off, given up at the limit.
    LinkSetupFailed("refused a subscription");
  } else if (forHead && mState == CONNECTED) {
    bool more = false;
    for (auto it = std::next(mLink->activeQueue.begin()); it != mLink->activeQueue.end(); ++it)
      more = more || it->type == ReqType::SetNotify;
    if (!more) LinkReady();
  }
  if (forHead) DequeueRequest();
}

void Peripheral::HandleRead(unsigned attribute, const std::vector<unsigned char>& data, Status status) {
  auto self = shared_from_this();
  if (AnswersAClosedConnection("HandleRead", attribute)) return;
  if (status == Status::OK) {
    HandleUpdate(attribute, data);
  } else {
    LOG_ERROR("Peripheral::HandleRead(): device %s had a read error for attribute %d status=%s", mDeviceId.c_str(),
              static_cast<int>(attribute), StatusToString(status));
    const Request* head = ActiveHead();
    const std::string requestId = head ? head->requestId : std::string();
    mManager->ForEachListener(
        [&](IPeripheralManagerListener& listener) { listener.OnError(mDeviceId, status, attribute, requestId); });
  }
  const Request* head = ActiveHead();
  if (head && head->type == ReqType::Read) DequeueRequest();
}

void Peripheral::HandleNotification(unsigned attribute, const std::vector<unsigned char>& data) {
  auto self = shared_from_this();
  HandleUpdate(attribute, data);
}

// ---- received data ---------------------------------------------------------------------------------

void Peripheral::HandleUpdate(unsigned attribute, const std::vector<unsigned char>& data) {
  const auto& attributes = Attributes();
  auto properties = attributes.find(attribute);
  if (properties == attributes.end()) {
    LOG_DEBUG("Peripheral::HandleUpdate(%d): device %s, attribute not discovered, data ignored",
              static_cast<int>(attribute), mDeviceId.c_str());
    return;
  }
  if (mFlags & MUTED) return;
  // Copied: a listener may change the attribute table while it is called.
  const unsigned props = properties->second;
  if (mManager->IsSlotWanted()) {
    // Another device waits for a slot: what this one sends of its own accord no longer keeps
    // it connected, only the requests sent to it do, so it gives way within one idle timeout.
    // Remembered, in case nobody waits any more when the timer comes due.
    Link& link = EnsureLink();
    link.unheededUpdateMillis = Utils::GetSteadyTimeMillis();
    link.updateUnheeded = true;
  } else {
    ArmIdleTimer();
  }
  auto report = [&](const std::vector<unsigned char>& value) {
    mManager->ForEachListener([&](IPeripheralManagerListener& listener) {
      listener.OnUpdateVAttribute(mDeviceId, attribute, value, Status::OK);
    });
  };
  if (attribute == kOtaDataChannel || attribute == kOtaControlChannel) {
    report(data);
    return;
  }
  if (IsMessageChannel(attribute)) {
    auto& accumulators = EnsureLink().accumulators;
    auto& accumulator = accumulators[attribute];
    if (!accumulator) {
      if (data.size() < 2) {
        // Without its length field the piece can't start a message.
        LOG_ERROR("Peripheral::HandleUpdate(%d): device %s, first piece of %d bytes has no length",
                  static_cast<int>(attribute), mDeviceId.c_str(), static_cast<int>(data.size()));
        accumulators.erase(attribute);
        return;
      }
      accumulator = std::make_shared<VSPAccumulator>();
      accumulator->expectedLength = data[0] + 256u * data[1];
      accumulator->buffer = data;
    } else {
      accumulator->buffer.insert(accumulator->buffer.end(), data.begin(), data.end());
    }
    if (accumulator->buffer.size() >= accumulator->expectedLength + 2) {
      const auto complete = std::move(accumulator);
      accumulators.erase(attribute);
      if (attribute == kAppAckInChannel) {
        auto message = VSPMessageFactory::CreateVSPMessage(complete->buffer);
        if (message && message->GetType() == VSPMessage::APP_ACK) {
          const Request* head = ActiveHead();
          const bool forHead = head && head->type == ReqType::Write && head->attribute == message->GetAttributeId();
          if (forHead && IsAwaitingAppAck()) {
            DequeueRequest();
          } else if (forHead) {
            // Came before the radio confirmed the write: kept for the write's completion.
            LOG_DEBUG("Peripheral::HandleUpdate(%d): device %s, application acknowledgement before the write "
                      "completion, kept",
                      static_cast<int>(attribute), mDeviceId.c_str());
            mLink->earlyAppAck = true;
          } else {
            LOG_INFO("Peripheral::HandleUpdate(%d): device %s, application acknowledgement for attribute %d not "
                     "awaited, ignored",
                     static_cast<int>(attribute), mDeviceId.c_str(), static_cast<int>(message->GetAttributeId()));
          }
          return;
        }
      }
      report(complete->buffer);
    }
  } else {
    report(data);
  }
  // Each piece received on an acknowledged channel is acknowledged on 0xFE04, outside the queue.
  // Looked up afresh: a listener may have changed the table meanwhile.
  if (Attributes().count(kAppAckOutChannel) && (props & kPropNotify)) {
    const auto* payload = PeripheralPayloads::AppAck(attribute);
    if (!payload) {
      LOG_ERROR("Peripheral::HandleUpdate(%d): missing payload for attribute!", static_cast<int>(attribute));
    } else {
      mManager->Write(mAddress, kAppAckOutChannel, *payload);
    }
  }
}

}  // namespace velto
