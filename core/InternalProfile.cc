/*
 * Hands out the generated profile array and its length through two separate calls; a reader needs
 * both, because the pointer alone does not tell where the bytes end.
 */
#include "core/InternalProfile.h"

#include "core/Logger.h"

namespace velto {

// Defined in the source generated from InternalProfile.table.
extern const unsigned char kInternalProfileBytes[];
extern const unsigned kInternalProfileLength;

const unsigned char* InternalProfile::GetProfileBytes() {
  LOG_DEBUG("InternalProfile::GetProfileBytes(): using prod profile");
  return kInternalProfileBytes;
}

unsigned InternalProfile::GetProfileLength() {
  LOG_DEBUG("InternalProfile::GetProfileLength(): using prod profile");
  return kInternalProfileLength;
}

}  // namespace velto
