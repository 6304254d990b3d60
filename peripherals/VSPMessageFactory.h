#pragma once

#include <memory>
#include <vector>

#include "peripherals/VSPMessage.h"

// Turns received bytes into the VSPMessage subclass of their type. Stateless; any thread.
namespace velto {

class VSPMessageFactory {
 public:
  // |bytes| holds one complete message; bytes after its declared length are ignored. Returns an
  // empty pointer (after an ERROR log) for a truncated message, a length inside it that runs past
  // the message, or a type that is never received.
  static std::shared_ptr<VSPMessage> CreateVSPMessage(const std::vector<unsigned char>& bytes);
};

}  // namespace velto
