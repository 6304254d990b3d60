#pragma once

#include <cstdint>
#include <random>

// When the transport tries to connect again. The first retry after a failure is immediate, the
// ones after it wait start × 1, 2, 4 … seconds up to a maximum, each with ±20 % jitter so a
// fleet of hubs that lost the service together doesn't come back in step.
//
// A link that dies young counts as a failed attempt: a server (or load balancer) that accepts
// and hangs up at once gets the same back-off as one that refuses, instead of a reconnect with a
// full TLS handshake in a tight loop. Only a link that stayed up for the start interval proves
// the service healthy and earns an immediate reconnect. Main loop thread only.
namespace velto {

class ReconnectBackoff {
 public:
  ReconnectBackoff();

  // The delay before the next attempt, in seconds; steps the back-off.
  uint32_t NextDelaySeconds(uint32_t startSeconds, uint32_t maxSeconds);
  // Back to an immediate first retry (the owner closed the socket).
  void Reset();

  // A connection opened at |nowMillis| (steady clock).
  void OnLinkUp(int64_t nowMillis);
  // The open connection was lost at |nowMillis|: when it stayed up for at least |startSeconds|
  // the back-off starts over, else it goes on where it was. Does nothing without a link up.
  void OnLinkLost(int64_t nowMillis, uint32_t startSeconds);

  uint32_t Multiplier() const { return mMultiplier; }

 private:
  uint32_t mMultiplier = 0;
  int64_t mLinkUpMillis = -1;
  std::mt19937 mGenerator;
};

}  // namespace velto
