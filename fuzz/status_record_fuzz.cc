// Feeds arbitrary text to the status record's reader (the file `tavlo --status` reads) and to
// the table it prints. Beyond "no crash": a record that parses serialises and parses again to
// the same record, and the table never carries a control character but its line ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/StatusView.h"
#include "core/StatusRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  velto::HubStatus status;
  if (velto::StatusRecord::Parse(text, status) != velto::Status::OK) return 0;
  const std::string serialised = velto::StatusRecord::Serialize(status);
  velto::HubStatus again;
  if (velto::StatusRecord::Parse(serialised, again) != velto::Status::OK) abort();
  if (velto::StatusRecord::Serialize(again) != serialised) abort();
  const std::string table = velto::app::FormatTable(status, 1700000000000);
  for (unsigned char c : table)
    if ((c < 0x20 && c != '\n') || c == 0x7f) abort();
  return 0;
}
