#pragma once

#include <cstdint>
#include <string>

// One network of another hub's Wi-Fi list, as a Wi-Fi list fetch reports it. Part of the
// installed interface (Tavlo::GetWifiSSIDListFromHub): includes nothing of the hub's internals.
namespace velto {

struct WifiSSIDEntry {
  std::string ssid;
  int16_t rssi = 0;
  bool secure = false;
  bool connected = false;
};

}  // namespace velto
