#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Status.h"

// Daemon link events on their way to the main loop, gathered so that everything one read of the
// link produced travels in one task. An event is a few numbers; its address and data bytes go
// into one byte store shared by the batch, so adding an event allocates nothing once the batch
// has grown to the size of a read (Clear keeps the capacity). Not thread-safe.
namespace velto {

class AdapterEventBatch {
 public:
  enum class Kind : uint8_t {
    CONNECT,
    DISCONNECT,
    DISCOVERY,
    SET_NOTIFY,
    READ,
    WRITE,
    ADVERTISEMENT,
    NOTIFICATION,
    BLUETOOTH_STATE,
    PERIPHERAL_MODE,
  };

  struct Event {
    Kind kind = Kind::CONNECT;
    bool flag = false;           // done (discovery), up (radio), enabled (peripheral mode)
    Status status = Status::OK;  // connect, disconnect, set notify, read, write
    int value = 0;               // reason (disconnect), rssi (advertisement)
    unsigned attribute = 0;
    unsigned properties = 0;
    // Where the address and the data lie in the batch's bytes.
    uint32_t addressOffset = 0;
    uint32_t addressSize = 0;
    uint32_t dataOffset = 0;
    uint32_t dataSize = 0;
  };

  // Appends |event| with its address and data (the offsets of |event| are filled in here).
  void Add(Event event, std::string_view address, const unsigned char* data = nullptr, size_t size = 0) {
    event.addressOffset = static_cast<uint32_t>(mBytes.size());
    event.addressSize = static_cast<uint32_t>(address.size());
    mBytes.insert(mBytes.end(), address.begin(), address.end());
    event.dataOffset = static_cast<uint32_t>(mBytes.size());
    event.dataSize = static_cast<uint32_t>(size);
    if (size > 0) mBytes.insert(mBytes.end(), data, data + size);
    mEvents.push_back(event);
  }

  bool Empty() const { return mEvents.empty(); }
  size_t Size() const { return mEvents.size(); }
  const std::vector<Event>& Events() const { return mEvents; }
  // Drops every event; the storage is kept for the next batch.
  void Clear() {
    mEvents.clear();
    mBytes.clear();
  }
  void Swap(AdapterEventBatch& other) {
    mEvents.swap(other.mEvents);
    mBytes.swap(other.mBytes);
  }

  std::string_view Address(const Event& event) const {
    return std::string_view(mBytes.data() + event.addressOffset, event.addressSize);
  }
  const unsigned char* Data(const Event& event) const {
    return reinterpret_cast<const unsigned char*>(mBytes.data()) + event.dataOffset;
  }

 private:
  std::vector<Event> mEvents;
  std::vector<char> mBytes;
};

}  // namespace velto
