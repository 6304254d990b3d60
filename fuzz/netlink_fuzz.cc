// Datagrams from the kernel's routing socket as the connectivity monitor reads them: any bytes
// must give a list of changes and a status, never a read past the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/linux/LinuxConnectivityManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<velto::LinuxConnectivityManager::InterfaceChange> changes;
  (void)velto::LinuxConnectivityManager::ParseNetlinkMessages(data, size, changes);
  // Every change needs a whole message header of its own.
  if (changes.size() > size / 16) abort();
  return 0;
}
