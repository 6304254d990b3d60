#pragma once

#include <vector>

// Messages the hub sends to peripherals again and again, serialised once.
namespace velto {
namespace PeripheralPayloads {

// HeartbeatVSPMessage (02 00 FD 00), written to 0xFE02.
const std::vector<unsigned char>& Heartbeat();
// HeartbeatDeprecatedVSPMessage (02 00 1A 00), written to 0xFFFC by devices without 0xFE02.
const std::vector<unsigned char>& HeartbeatDeprecated();
// The application acknowledgement the hub writes to 0xFE04 for a piece received on
// |attribute|; null for attributes that are not acknowledged (only 0xFFFD, 0xFFFB and 0xFE01).
const std::vector<unsigned char>* AppAck(unsigned attribute);

}  // namespace PeripheralPayloads
}  // namespace velto
