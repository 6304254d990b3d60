// Version 1 firmware transfer (raw answers on 65023/65024) under arbitrary answers,
// disconnections and time-outs; see OtaFuzzSupport.h for the input and the checks.
#include "OtaFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::RunTransfer(false, data, size);
  return 0;
}
