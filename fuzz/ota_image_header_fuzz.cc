// The header of a downloaded image for the hub itself: read as a header and, when it says
// "profile", checked and loaded as the profile the updater would install.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "FormattingLogger.h"
#include "core/Configuration.h"
#include "core/DeviceProfile.h"
#include "ota/ImageHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    fuzzsupport::InstallFormattingLogger();
    return true;
  }();
  (void)once;
  velto::ImageHeader header;
  if (velto::ImageHeader::Parse(data, size, header) != velto::Status::OK) {
    if (size >= velto::ImageHeader::kSize) abort();
    return 0;
  }
  if (header.bytes.size() != velto::ImageHeader::kSize || header.type != (data[0] | (data[1] << 8))) abort();
  if (!header.IsProfile()) return 0;
  if (velto::DeviceProfile::ValidateImage(data, size) != velto::Status::OK) return 0;
  auto configuration = std::make_shared<velto::Configuration>();
  velto::DeviceProfile profile(configuration);
  profile.LoadProfile(data, size);
  return 0;
}
