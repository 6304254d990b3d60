#pragma once

// What a Wi-Fi hand-over to another hub (or a fetch of its network list) reports to its caller.
// A progress report of the target hub arrives as its progress byte with the top bit flipped
// (0x80 to 0xFF for the target's steps 0 to 0x7F).
namespace velto {

enum SetupWifiState : int {
  SETUP_WIFI_STARTED = 0,
  SETUP_WIFI_HUB_AVAILABLE = 1,
  SETUP_WIFI_HUB_CONNECTED = 2,
  SETUP_WIFI_SUCCEEDED = 3,
  SETUP_WIFI_CANCELLED = 4,
  // Timed out waiting for the target hub to advertise.
  SETUP_WIFI_TIMED_OUT_ADVERTISING = 5,
  // Timed out after a connection error, or while waiting to reach the target.
  SETUP_WIFI_TIMED_OUT_CONNECTING = 6,
  // Timed out waiting for the target's acknowledgement, the service write or the list.
  SETUP_WIFI_TIMED_OUT_WAITING = 7,
  // Timed out while the target was still linking, or in any other step.
  SETUP_WIFI_TIMED_OUT_OTHER = 8,
  SETUP_WIFI_FAILED = 9,
};

}  // namespace velto
