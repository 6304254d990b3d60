#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Events for the service held while the stream is down, in the order they were produced, to be
// sent once the hub is logged in again. Each event is kept as the line the stream would have
// written, so that holding it costs its text and sending it later costs no second encoding.
//
// Bounded whatever the outage's length: at most |maxPerDevice| events of one device and
// |maxBytes| in all, where an event counts its line plus kEventOverhead for its bookkeeping.
// Past a bound the oldest events go first (the device's own for the per-device bound, those of
// all devices for the byte bound); every event dropped that way is counted in Overflowed().
//
// Main loop thread only.
namespace velto {

class OutageSpool {
 public:
  static constexpr size_t kMaxEventsPerDevice = 1024;
  static constexpr size_t kMaxBytes = 1024 * 1024;
  // What an event costs beyond its text: its queue entry, its string's header and allocation.
  static constexpr size_t kEventOverhead = 64;

  struct Event {
    std::string deviceId;
    // The complete line, "\n" included.
    std::string line;
  };

  explicit OutageSpool(size_t maxPerDevice = kMaxEventsPerDevice, size_t maxBytes = kMaxBytes);

  // Adds the newest event of |deviceId|.
  void Add(const std::string& deviceId, std::string line);
  // Puts |events| (oldest first) back ahead of every event held: they were produced before
  // anything added since, and never left.
  void Restore(std::vector<Event> events);

  // Removes and returns the events of |deviceId|, oldest first.
  std::vector<Event> TakeDevice(const std::string& deviceId);
  // Removes and returns every event, in the order they were produced.
  std::vector<Event> TakeAll();
  // Drops the events of every device for which |keep| answers false; returns how many.
  size_t DropUnless(const std::function<bool(const std::string& deviceId)>& keep);
  // Drops everything; returns how many events that was.
  size_t Clear();

  size_t Size() const { return mCount; }
  bool Empty() const { return mCount == 0; }
  // Bytes counted against the bound (lines plus overhead).
  size_t Bytes() const { return mBytes; }
  // Events dropped by the bounds since the last ResetOverflowed().
  uint64_t Overflowed() const { return mOverflowed; }
  void ResetOverflowed() { mOverflowed = 0; }

 private:
  struct Entry {
    int64_t order;
    std::string line;
  };
  static size_t Cost(const std::string& line) { return line.size() + kEventOverhead; }
  void PushBack(const std::string& deviceId, std::string line);
  void PopFront(std::map<std::string, std::deque<Entry>>::iterator device);
  void EnforceByteBound();

  const size_t mMaxPerDevice;
  const size_t mMaxBytes;
  // Per device, its events oldest first; |order| ranks events of all devices.
  std::map<std::string, std::deque<Entry>> mDevices;
  int64_t mNextOrder = 0;
  // Below every order handed out so far, for restored events.
  int64_t mFrontOrder = 0;
  size_t mCount = 0;
  size_t mBytes = 0;
  uint64_t mOverflowed = 0;
};

}  // namespace velto
