// Version 2 firmware transfer (attribute messages: start, write and resume answers, ready)
// under arbitrary answers, disconnections and time-outs; see OtaFuzzSupport.h.
#include "OtaFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::RunTransfer(true, data, size);
  return 0;
}
