// Riding through outages of the stream: the grace window during which the session keeps its
// devices served, activated and connected after losing the stream, the spool that holds their
// events meanwhile, and the replay once the hub is logged in again.
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "cloud/HubSynod.h"
#include "core/Logger.h"
#include "core/Utils.h"

namespace velto {

namespace {

constexpr const char* kGraceEnvironment = "TAVLO_OUTAGE_GRACE_SECONDS";
constexpr unsigned kMaxGraceSeconds = 3600;

long long SecondsSince(int64_t startMillis) {
  return static_cast<long long>((Utils::GetSteadyTimeMillis() - startMillis) / 1000);
}

unsigned long long Count(uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

unsigned HubSynod::GraceSecondsFromEnvironment() {
  const char* text = std::getenv(kGraceEnvironment);
  if (text == nullptr || *text == '\0') return kDefaultGraceSeconds;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || text[0] == '-' || value > kMaxGraceSeconds) {
    LOG_WARNING("HubSynod::GraceSecondsFromEnvironment(): %s=%s is not 0 to %u seconds, using %u", kGraceEnvironment,
                text, kMaxGraceSeconds, kDefaultGraceSeconds);
    return kDefaultGraceSeconds;
  }
  return static_cast<unsigned>(value);
}

HubSynod::OutageStats HubSynod::GetOutageStats() const {
  OutageStats stats = mOutage;
  stats.inWindow = mGraceActive;
  stats.held = mSpool.Size();
  if (mGraceActive) stats.dropped += mSpool.Overflowed();
  return stats;
}

bool HubSynod::RidesOutOutage() const {
  // Only a stream that served something is worth waiting for; a session that is stopping or
  // moving to another account lets go at once.
  return mGraceSeconds > 0 && !mStopped && !mDeliberateClose && (mLoggedIn || mGraceActive);
}

void HubSynod::StartGraceWindow() {
  mGraceActive = true;
  mOutageStartSteady = Utils::GetSteadyTimeMillis();
  const uint64_t lifetimeOutages = mOutage.outages + 1;
  const uint64_t reconnects = mOutage.reconnects;
  // The spool may still hold events that a link broken during the last replay did not take.
  const uint64_t held = mSpool.Size();
  mOutage = OutageStats();
  mOutage.startMillis = Utils::GetCurrentTimeMillis();
  mOutage.outages = lifetimeOutages;
  mOutage.reconnects = reconnects;
  mOutage.spooled = held;
  LOG_INFO("HubSynod::StartGraceWindow(): stream lost, keeping %d devices served for %u seconds",
           static_cast<int>(mDevices.size()), mGraceSeconds);
  std::weak_ptr<HubSynod> weak = weak_from_this();
  if (!mGraceTimer.Arm(mGraceSeconds, [weak] {
        if (auto self = weak.lock()) self->HandleGraceWindowExpired();
      }))
    LOG_ERROR("HubSynod::StartGraceWindow(): unable to arm the grace window timer");
}

void HubSynod::HandleGraceWindowExpired() {
  if (!mGraceActive) return;
  auto self = shared_from_this();
  EndGraceWindow(WindowEnd::EXPIRED);
  // As a lost stream did without a window; back in already, the hub keeps serving itself.
  LetGoOfDevices(mLoggedIn);
}

void HubSynod::EndGraceWindow(WindowEnd how) {
  const bool wasActive = mGraceActive;
  mGraceActive = false;
  mAwaitingList = false;
  mGraceTimer.Cancel();
  const long long seconds = wasActive ? SecondsSince(mOutageStartSteady) : 0;
  const uint64_t overflowed = mSpool.Overflowed();
  mSpool.ResetOverflowed();
  mOutage.dropped += overflowed;
  if (how == WindowEnd::RECOVERED) {
    // Only for the devices still served; the rest were let go by the list.
    const size_t unserved = mSpool.DropUnless([this](const std::string& id) { return IsServed(id); });
    mOutage.dropped += unserved;
    const uint64_t before = mOutage.replayed;
    mOutage.replayed += ReplaySpooled(mSpool.TakeAll());
    LOG_INFO("HubSynod::EndGraceWindow(): recovered after %lld s with %llu events replayed, %llu dropped", seconds,
             Count(mOutage.replayed - before), Count(overflowed + unserved));
  } else {
    const size_t dropped = mSpool.Clear();
    mOutage.dropped += dropped;
    LOG_INFO("HubSynod::EndGraceWindow(): %s after %lld s with %llu events dropped",
             how == WindowEnd::EXPIRED ? "expired" : "ended", seconds, Count(overflowed + dropped));
  }
  if (overflowed > 0)
    LOG_WARNING("HubSynod::EndGraceWindow(): spool limit (%u events per device, %u bytes) reached during the outage, "
                "%llu oldest events dropped",
                static_cast<unsigned>(OutageSpool::kMaxEventsPerDevice), static_cast<unsigned>(OutageSpool::kMaxBytes),
                Count(overflowed));
}

void HubSynod::AbandonGraceWindow() {
  if (!mGraceActive) return;
  EndGraceWindow(WindowEnd::ABANDONED);
  LetGoOfDevices(false);
}

void HubSynod::LetGoOfDevices(bool keepOwn) {
  const std::string own = keepOwn ? OwnDeviceId() : std::string();
  std::map<std::string, bool> devices;
  devices.swap(mDevices);
  for (const auto& entry : devices) {
    if (keepOwn && entry.first == own) {
      mDevices.insert(entry);
      continue;
    }
    mPeripheralManager->Activate(entry.first, false);
  }
}

bool HubSynod::SpoolsFor(const std::string& deviceId) const {
  if (!mGraceActive || !IsServed(deviceId)) return false;
  if (!mLoggedIn) return !(mMuted && deviceId == OwnDeviceId());
  // Back in, waiting for the list: the peripherals' new events queue behind their spooled ones.
  return mAwaitingList && deviceId != OwnDeviceId();
}

void HubSynod::SpoolEvent(const std::string& deviceId, const std::string& event, json_object* data) {
  JsonPtr message = ISynod::SayMessage(event, Json::Retain(data));
  mSpool.Add(deviceId, Json::ToString(message.get()) + "\n");
  ++mOutage.spooled;
}

size_t HubSynod::ReplaySpooled(std::vector<OutageSpool::Event> events) {
  size_t sent = 0;
  for (; sent < events.size(); ++sent) {
    const int result = mSynod->SendLine(events[sent].line);
    if (result >= 0) {
      ++mStats.eventsRelayed;
      continue;
    }
    if (result != ISynod::kNotSent) {
      ++sent;  // the broken link may have taken it: never twice
      ++mOutage.dropped;
    }
    break;
  }
  if (sent < events.size()) {
    LOG_WARNING("HubSynod::ReplaySpooled(): stream lost while replaying, %d events kept for the next log-in",
                static_cast<int>(events.size() - sent));
    std::vector<OutageSpool::Event> rest(std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(sent)),
                                         std::make_move_iterator(events.end()));
    mSpool.Restore(std::move(rest));
  }
  return sent;
}

void HubSynod::OnUnsentLines(const std::string& lines) {
  // Only events about served devices are worth a second try ("say" lines); log-in, link and
  // private messages belong to the connection that is gone.
  std::vector<OutageSpool::Event> events;
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;  // a heartbeat
    JsonPtr message = Json::Parse(line);
    std::string deviceId;
    if (!Json::GetString(Json::GetObject(Json::GetObject(message.get(), "say"), "data"), "id", deviceId) ||
        !IsServed(deviceId))
      continue;
    events.push_back({deviceId, line + "\n"});
  }
  if (events.empty()) return;
  LOG_INFO("HubSynod::OnUnsentLines(): %d events the stream never sent go back into the spool",
           static_cast<int>(events.size()));
  mOutage.spooled += events.size();
  mSpool.Restore(std::move(events));
}

}  // namespace velto
