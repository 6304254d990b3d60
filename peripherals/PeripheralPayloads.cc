/*
 * Builds the constant messages the hub repeats, each on first use in a function-local static that
 * C++ initialises once even when threads race, and hands out references or pointers that stay
 * valid while the program runs.
 */
#include "peripherals/PeripheralPayloads.h"

#include <map>

#include "peripherals/VSPMessage.h"

namespace velto {
namespace PeripheralPayloads {

namespace {
// The channels whose pieces the hub acknowledges on 0xFE04.
constexpr unsigned kAppAckChannels[] = {0xFFFD, 0xFFFB, 0xFE01};

// Filled from kAppAckChannels alone and not changed afterwards, so adding a channel to that array
// is enough to give it a payload.
const std::map<unsigned, std::vector<unsigned char>>& AppAckMap() {
  static const std::map<unsigned, std::vector<unsigned char>> sMap = [] {
    std::map<unsigned, std::vector<unsigned char>> map;
    for (unsigned attribute : kAppAckChannels)
      map[attribute] = AppAckVSPMessage(static_cast<uint16_t>(attribute)).Serialize();
    return map;
  }();
  return sMap;
}
}  // namespace

const std::vector<unsigned char>& Heartbeat() {
  static const std::vector<unsigned char> sPayload = HeartbeatVSPMessage().Serialize();
  return sPayload;
}

const std::vector<unsigned char>& HeartbeatDeprecated() {
  static const std::vector<unsigned char> sPayload = HeartbeatDeprecatedVSPMessage().Serialize();
  return sPayload;
}

const std::vector<unsigned char>* AppAck(unsigned attribute) {
  const auto& map = AppAckMap();
  auto it = map.find(attribute);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace PeripheralPayloads
}  // namespace velto
