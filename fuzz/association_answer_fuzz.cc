// Feeds arbitrary text to the association flow's readers of the service's JSON answers: the
// association request's answer and every kind of stage answer. Beyond "no crash": an accepted
// association id is never empty, and a body every reader refuses leaves their outputs empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "softhub/AssociationFlow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  using velto::AssociationFlow;

  std::string associationId;
  if (AssociationFlow::ParseAssociationId(body, associationId) == velto::Status::OK && associationId.empty()) abort();

  (void)AssociationFlow::ParseStage(body);

  velto::AssociationData serviceData;
  (void)AssociationFlow::ParseServiceData(body, serviceData);

  AssociationFlow::Result complete;
  if (AssociationFlow::ParseComplete(body, complete) != velto::Status::OK &&
      (!complete.deviceId.empty() || !complete.accountId.empty() || !complete.synodHost.empty()))
    abort();
  return 0;
}
