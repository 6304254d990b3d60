// Parses arbitrary bytes as a device profile image, both through the structural check that
// guards installation and through the loader. Beyond "no crash": an image the check accepts
// loads whole (its version and format are taken, no record is refused), and the store that any
// input leaves behind can be walked and checksummed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/Configuration.h"
#include "core/DeviceProfile.h"
#include "core/Utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto configuration = std::make_shared<velto::Configuration>();
  velto::DeviceProfile profile(configuration);
  const bool valid = velto::DeviceProfile::ValidateImage(data, size) == velto::Status::OK;
  profile.LoadProfile(data, size);
  if (valid) {
    if (profile.GetFormatVersion() != velto::DeviceProfile::kFormatVersion) abort();
    if (profile.GetProfileVersion() != velto::Utils::LE64(data + velto::DeviceProfile::kVersionOffset)) abort();
  }
  size_t walked = 0;
  profile.IterateOverAttributes([&](const velto::DeviceAttribute&) { ++walked; });
  if (walked != profile.Size()) abort();
  (void)profile.CalculateCRC();
  return 0;
}
